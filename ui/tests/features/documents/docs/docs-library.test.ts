// @vitest-environment jsdom
// The documents window's library operations and exports over the fake bridge, files store
// and service: copy names, imports from disk and their refusals, duplicates opened by
// their ids, the folder dialogs' moves with the service's refusals, and the names the save
// dialog proposes.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { resetCryptoProvider } from '../../../../src/lib/crypto/provider';
import { QVDOC_DOCUMENT_CAP, QVDOC_MIME, newQvdoc, readQvdoc, writeQvdoc } from '../../../../src/lib/documents/qvdoc';
import { base64ToBytes } from '../../../../src/lib/base64';
import { setCsrfTokens } from '../../../../src/lib/service/csrf';
import { convertImport, pathName } from '../../../../src/features/documents/docs/library';
import { DocsModel, defaultDocsDeps } from '../../../../src/features/documents/docs/docsState';
import { screenDrainContext } from '../../../../src/lib/files/screen';
import { DocsOps, realOpsDeps } from '../../../../src/features/documents/docs/operations';
import { copyName } from '../../../../src/features/documents/docs/tabs';
import { signInAs } from '../../../support/fake-address-book';
import { FakeBridge } from '../../../support/fake-bridge';
import { FakeFiles, OWN_KEY, cipherOf, folderManifest, manifest } from '../../../support/fake-files';
import { FakeService } from '../../../support/fake-service';
import { MarkdownWorkers } from '../../../support/markdown-worker';

let bridge: FakeBridge;
let files: FakeFiles;
let svc: FakeService;
let uploads: string[];
let diskText: Map<string, string>;
let saved: Array<{ path: string; bytes: Uint8Array }>;
let proposed: string[];
let nextId: number;
let workers: MarkdownWorkers;

const qvdoc = (title: string, body: string) => {
  const d = newQvdoc(title, '2026-12-01T10:00:00Z');
  d.bodyHtml = body;
  return writeQvdoc(d);
};
function seedDoc(id: string, name: string, parentId = 'root') {
  files.addFile({ id, parentId, version: 2, headersBlob: manifest(name, [OWN_KEY], QVDOC_MIME), content: cipherOf(qvdoc(name, `<p>${name}</p>`)) });
}
/// The names of the documents now in a folder of the store.
const namesIn = (parent: string) =>
  [...files.files.values()]
    .filter((f) => f.parentId === parent)
    .map((f) => JSON.parse(f.headersBlob.replace(/^SEALED\([^)]*\):/, '')).filename as string)
    .sort();

beforeEach(() => {
  bridge = new FakeBridge().install();
  files = new FakeFiles(bridge);
  svc = new FakeService(bridge);
  resetCryptoProvider();
  signInAs();
  setCsrfTokens({ filesMutate: 'FT' });
  uploads = [];
  diskText = new Map();
  saved = [];
  proposed = [];
  nextId = 1;
  workers = new MarkdownWorkers().install();
  files.addFolder('root', null, 'Notes');
  files.folders.get('root')!.headersBlob = folderManifest('Notes', [OWN_KEY], 'notesRoot');
  files.addFolder('work', 'root', 'Work');
  files.addFolder('deep', 'work', 'Deep');
  bridge.on('http_upload_file_from_store', ({ fileId }) => {
    uploads.push(fileId as string);
    return { status: 201, headers: [], body: JSON.stringify({ id: `srv-${nextId++}` }) };
  });
  bridge.on('plugin:dialog|open', () => [...diskText.keys()][0] ?? null);
  bridge.on('read_text_file', ({ path, maxBytes }) => {
    const text = diskText.get(path as string);
    if (text === undefined) throw 'No such file or directory (os error 2)';
    if (new TextEncoder().encode(text).length > (maxBytes as number)) throw `file is larger than ${maxBytes as number} bytes`;
    return text;
  });
  bridge.on('plugin:dialog|save', ({ defaultPath }) => {
    proposed.push(defaultPath as string);
    return `/tmp/out/${defaultPath as string}`;
  });
  bridge.on('write_file', ({ path, contentsB64 }) => {
    saved.push({ path: path as string, bytes: base64ToBytes(contentsB64 as string) });
    return null;
  });
});

afterEach(() => workers.uninstall());

async function window(): Promise<{ m: DocsModel; ops: DocsOps }> {
  const m = new DocsModel(defaultDocsDeps({ storage: { getItem: () => null, setItem: () => {} }, drain: screenDrainContext() }));
  await m.start();
  m.setLocked(false);
  return { m, ops: new DocsOps(m, realOpsDeps(async () => null)) };
}

describe('copy names', () => {
  it.each([
    ['report.qvdoc', ['Report.qvdoc'], 'report (copy).qvdoc'],
    ['Report.qvdoc', ['report.qvdoc', 'REPORT (COPY).qvdoc'], 'Report (copy 2).qvdoc'],
    ['notes', ['notes'], 'notes (copy)'],
    ['.hidden', ['.hidden'], '.hidden (copy)'],
    ['a.b.qvdoc', ['a.b.qvdoc'], 'a.b (copy).qvdoc'],
  ])('%s among %j → %s', (name, existing, want) => {
    expect(copyName(name, existing)).toBe(want);
  });
});

describe('importing', () => {
  it('Report.MD beside report.qvdoc becomes Report (copy).qvdoc, then Report (copy 2).qvdoc, each opened by its id', async () => {
    seedDoc('r', 'report.qvdoc', 'work');
    diskText.set('/home/u/Report.MD', '# Report\n\nSome *words*.');
    const { m, ops } = await window();
    m.setFolder('work');
    await ops.importFromDisk();
    expect(m.current.status).toBe('');
    await ops.importFromDisk();
    expect(namesIn('work')).toEqual(['Report (copy 2).qvdoc', 'Report (copy).qvdoc', 'report.qvdoc']);
    expect(m.current.tabs.map((t) => [t.fileId, t.name])).toEqual([
      ['srv-1', 'Report (copy)'],
      ['srv-2', 'Report (copy 2)'],
    ]);
    expect(m.current.tabs[0]!.html).toContain('<em>words</em>');
    expect(workers.asked).toEqual(['# Report\n\nSome *words*.', '# Report\n\nSome *words*.']);
    expect(files.emitted('quorvelle://notes-changed')).toContainEqual({ source: 'docs' });

    // At the top the names compared are those directly in the notes root.
    m.setFolder(null);
    await ops.importFromDisk();
    expect(namesIn('root')).toEqual(['Report.qvdoc']);
  });

  it('imports a qvdoc picked from Files into the current folder and opens it; nothing without a notes folder', async () => {
    const { m } = await window();
    const picked = { name: 'Shared plan.QVDOC', bytes: new TextEncoder().encode(qvdoc('Shared plan', '<p>from Files</p>')) };
    const ops = new DocsOps(m, realOpsDeps(async () => picked));
    m.setFolder('deep');
    await ops.importFromFiles();
    expect(namesIn('deep')).toEqual(['Shared plan.qvdoc']);
    expect(m.current.tabs.map((t) => t.name)).toEqual(['Shared plan']);
    expect(m.current.tabs[0]!.html).toContain('from Files');

    files.folders.delete('root');
    await m.reloadLibrary();
    await ops.importFromFiles();
    expect(uploads).toHaveLength(1);
  });

  it.each([
    ['a newer qvdoc', '/d/Newer.qvdoc', qvdoc('N', '<p>n</p>').replace('version="1"', 'version="2"'), 'This document was made with a newer version of Quorvelle and cannot be imported here.'],
    ['a text file', '/d/notes.txt', 'plain words', 'Only Quorvelle documents (.qvdoc) and Markdown files (.md) can be imported.'],
    ['a file over the cap', '/d/Big.md', 'x'.repeat(QVDOC_DOCUMENT_CAP + 1), 'This file is larger than a document may be.'],
    ['Markdown nested past the renderer’s stack', '/d/Deep.md', `${'>'.repeat(5000)} deep`, 'Could not show this Markdown file.'],
  ])('refuses %s with its text and uploads nothing', async (_what, path, text, message) => {
    diskText.set(path, text);
    const { m, ops } = await window();
    await ops.importFromDisk();
    expect(m.current.status).toBe(message);
    expect(uploads).toEqual([]);
    expect(files.kinds()).toEqual([]);
    expect(m.current.importing).toBe(false);
  });

  it('converts a file of exactly the cap and refuses one byte more before reading it', async () => {
    const doc = newQvdoc('Full', '2026-12-01T10:00:00Z');
    const shell = writeQvdoc({ ...doc, bodyHtml: '<p>x</p>' });
    const pad = QVDOC_DOCUMENT_CAP - new TextEncoder().encode(shell).length + 1;
    const full = writeQvdoc({ ...doc, bodyHtml: `<p>${'x'.repeat(pad)}</p>` });
    const bytes = new TextEncoder().encode(full);
    expect(bytes.length).toBe(QVDOC_DOCUMENT_CAP);
    expect((await convertImport('Full.qvdoc', bytes, '2026-12-16T09:00:00Z')).filename).toBe('Full.qvdoc');
    const over = new Uint8Array(QVDOC_DOCUMENT_CAP + 1);
    await expect(convertImport('Full.qvdoc', over, '2026-12-16T09:00:00Z')).rejects.toThrow('This file is larger than a document may be.');
    // jsdom parses the 25 MiB document twice (read, then written again): some 14 s on a quiet
    // machine, over the default 30 s beside the sanitizer build.
  }, 120_000);

  it('imports a Markdown table as a paragraph a row and a task list with its states', async () => {
    const md = '| Name | Age |\n|---|---|\n| Ann | 30 |\n\n- [x] done\n- [ ] open\n\n1. [link](https://example.org/x)\n';
    const out = await convertImport('Plan.md', new TextEncoder().encode(md), '2026-12-16T09:00:00Z');
    expect(readQvdoc(out.xml).doc.bodyHtml.replace(/\n/g, '')).toBe(
      '<p><b>Name</b> | <b>Age</b></p><p>Ann | 30</p><ul data-tasks="1"><li data-checked="true">done</li><li data-checked="false">open</li></ul>' +
        '<ol><li><a href="https://example.org/x">link</a></li></ol>',
    );
  });

  it('imports headings below level 4 as headings and inline code in the mono face, not as loose text', async () => {
    const md = '##### Five\n###### Six\ntext with `code` in it\n\n```\nblock `kept`\n```\n';
    const out = await convertImport('Deep.md', new TextEncoder().encode(md), '2026-12-16T09:00:00Z');
    expect(readQvdoc(out.xml).doc.bodyHtml.replace(/\n/g, '')).toBe(
      '<h4>Five</h4><h4>Six</h4><p>text with <span data-font="mono">code</span> in it</p><pre>block `kept`</pre>',
    );
  });

  it('imports a remote picture as its alt text, never as a picture', async () => {
    const md = 'Look: ![the bay at dusk](https://example.org/bay.png) from the pier.\n\n![](https://example.org/x.png)\n\n[![a badge](https://example.org/b.svg)](https://example.org/)\n';
    const out = await convertImport('Trip.md', new TextEncoder().encode(md), '2026-12-16T09:00:00Z');
    const read = readQvdoc(out.xml).doc;
    expect(read.bodyHtml.replace(/\n/g, '')).toBe('<p>Look: the bay at dusk from the pier.</p><p><a href="https://example.org/">a badge</a></p>');
    expect(read.media).toEqual([]);
  });

  it('rewrites an imported qvdoc, giving a document without a creation time one', async () => {
    const text = qvdoc('Old', '<p>o</p>').replace(/<created>[^<]*<\/created>\n?/, '');
    const out = await convertImport('Old.QVDOC', new TextEncoder().encode(text), '2026-12-16T09:00:00.000Z');
    expect(out).toMatchObject({ filename: 'Old.qvdoc', kind: 'qvdoc' });
    expect(readQvdoc(out.xml).doc.meta.created).not.toBe('');
  });

  it.each([
    ['/home/u/Plan.md', 'Plan.md'],
    ['C:\\Users\\u\\Plan.md', 'Plan.md'],
    ['/home/u/', 'Untitled.md'],
  ])('names %s as %s', (path, name) => {
    expect(pathName(path)).toBe(name);
  });
});

describe('duplicating', () => {
  it('Plan.qvdoc twice gives Plan (copy).qvdoc and Plan (copy 2).qvdoc with the same bytes, each opened', async () => {
    seedDoc('plan', 'Plan.qvdoc');
    const { m, ops } = await window();
    await ops.duplicate('plan');
    await ops.duplicate('plan');
    expect(namesIn('root')).toEqual(['Plan (copy 2).qvdoc', 'Plan (copy).qvdoc', 'Plan.qvdoc']);
    expect(files.plain('srv-1')).toBe(files.plain('plan'));
    expect(m.current.tabs.map((t) => t.fileId)).toEqual(['srv-1', 'srv-2']);
    expect(m.current.duplicating).toBeNull();
  });
});

describe('folders and moves', () => {
  it('the move picker leaves out the folder and what lies below it, and marks its place', async () => {
    const { ops } = await window();
    expect(ops.folderMoveRows('work').map((r) => r.name)).toEqual(['Notes']);
    expect(ops.docMoveRows().map((r) => [r.name, r.depth])).toEqual([
      ['Notes', 0],
      ['Work', 1],
      ['Deep', 2],
    ]);
    expect(ops.placeOf('root')).toBeNull();
    expect(ops.placeOf('work')).toBe('work');
  });

  it.each([
    ['depth_exceeded', 'That would nest the folder too deeply. Pick a place higher up.'],
    ['cycle_detected', 'A folder can’t move into itself.'],
  ])('a move the service refuses with %s says so', async (code, text) => {
    svc.on('PATCH /api/folders/deep', { status: 400, body: { error: code } });
    const { m, ops } = await window();
    m.set({ dialog: { kind: 'move-folder', id: 'deep' } });
    await ops.moveFolder('deep', null);
    expect(m.current.dialog).toBeNull();
    expect(m.current.status).toBe(text);
  });

  it('a new folder goes under the current folder with its name encrypted to the own key', async () => {
    let body: { parentId?: string; headersBlob?: string } = {};
    svc.on('POST /api/folders', (req) => {
      body = JSON.parse(req.body!);
      return { status: 201, body: { id: 'nf' } };
    });
    const { m, ops } = await window();
    m.setFolder('work');
    expect(ops.folderTitle()).toBe('Work');
    await ops.newFolder('  ');
    expect(body).toEqual({});
    await ops.newFolder('Ideas');
    expect(body.parentId).toBe('work');
    expect(JSON.parse(body.headersBlob!.replace(/^SEALED\(OWN-PUBLIC-KEY\):/, ''))).toMatchObject({ name: 'Ideas' });
    setCsrfTokens({});
    await ops.newFolder('Later');
    expect(m.current.status).toBe('Session not ready. Try again in a moment.');
  });

  it('moves a document without a share check and tells the notes screen', async () => {
    seedDoc('plan', 'Plan.qvdoc');
    const { m, ops } = await window();
    await ops.moveDocument('plan', 'deep');
    expect(files.files.get('plan')!.parentId).toBe('deep');
    expect(files.payloads('file_move')).toEqual([{ id: 'plan', parentId: 'deep' }]);
    expect(m.doc('plan')!.parentId).toBe('deep');
  });
});

describe('exporting', () => {
  it.each([
    ['qvdoc', '', 'Untitled.qvdoc'],
    ['docx', 'Plan: Q1/Q2', 'Plan Q1 Q2.docx'],
    ['epub', 'Plan', 'Plan.epub'],
  ] as const)('%s of a tab named %j proposes %s and writes the file', async (kind, name, want) => {
    const { m, ops } = await window();
    const key = m.newTab()!;
    m.setName(key, name);
    m.setHtml(key, '<p>Body</p>');
    await ops.export(kind);
    expect(proposed).toEqual([want]);
    expect(saved[0]!.path).toBe(`/tmp/out/${want}`);
    const head = new TextDecoder().decode(saved[0]!.bytes.slice(0, 2));
    expect(head).toBe(kind === 'qvdoc' ? '<q' : 'PK');
    expect(m.tab(key)!.error).toBe('');
  });

  it('a cancelled save dialog writes nothing; a PDF opens the print view; a mail is handed over', async () => {
    bridge.on('plugin:dialog|save', () => null);
    let handed: unknown = null;
    const { m } = await window();
    const ops = new DocsOps(m, { ...realOpsDeps(async () => null), handToComposer: async (h) => void (handed = h) });
    const key = m.newTab()!;
    m.setName(key, 'Memo');
    m.setHtml(key, '<p>Hello</p>');
    await ops.export('docx');
    expect(saved).toEqual([]);
    await ops.export('pdf');
    expect(m.current.print?.doc).toContain('Hello');
    await ops.export('mail');
    expect(handed).toMatchObject({ files: [], prefill: { subject: 'Memo', body: 'Hello' } });
  });
});
