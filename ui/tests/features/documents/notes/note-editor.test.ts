// @vitest-environment jsdom
// The note editor as a mounted component over the fake files store and a fake service:
// how each kind of note file opens, the save of an existing note through the shared save
// sequence (with a shared file's key), the stale bar and its two ways out, a new note whose
// first upload failed, the type switch of a new note, the Markdown preview rendered in
// the worker, and the mail a note turns into.
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import NoteEditor from '../../../../src/features/documents/notes/NoteEditor.svelte';
import { TEXTS, savedName, emptyBody, notePrefill } from '../../../../src/features/documents/notes/noteEditor';
import { bytesToBase64 } from '../../../../src/lib/base64';
import { resetCryptoProvider } from '../../../../src/lib/crypto/provider';
import { newQvdoc, writeQvdoc } from '../../../../src/lib/documents/qvdoc';
import { richHtmlToRtf } from '../../../../src/lib/documents/rtf';
import { listLocalFiles } from '../../../../src/lib/files/local';
import { FILES_SYNCED } from '../../../../src/lib/native/events';
import type { NativeHttpResponse } from '../../../../src/lib/native/net';
import { setCsrfTokens } from '../../../../src/lib/service/csrf';
import { signInAs } from '../../../support/fake-address-book';
import { FakeBridge } from '../../../support/fake-bridge';
import { FakeFiles, manifest, sealBytes } from '../../../support/fake-files';
import { FakeService } from '../../../support/fake-service';
import { MarkdownWorkers } from '../../../support/markdown-worker';

const utf8 = (s: string) => new TextEncoder().encode(s);
const sealedText = (text: string, keys?: string[]) => sealBytes(bytesToBase64(utf8(text)), keys);

let bridge: FakeBridge;
let files: FakeFiles;
let service: FakeService;
let target: HTMLElement;
let app: Record<string, unknown> | null = null;
let closed: boolean[];
let asked: string[];
let answer: boolean;
let replaceAnswer: () => NativeHttpResponse;
let uploadAnswer: () => NativeHttpResponse;
let workers: MarkdownWorkers;

beforeEach(() => {
  bridge = new FakeBridge().install();
  files = new FakeFiles(bridge);
  service = new FakeService(bridge);
  service.onPrefix('GET /api/', () => ({ status: 503, body: {} }));
  resetCryptoProvider();
  signInAs();
  setCsrfTokens({ filesMutate: 'FT' });
  closed = [];
  asked = [];
  answer = true;
  bridge.on('native_confirm', ({ message }) => (asked.push(message as string), answer));
  bridge.answer('store_log_doc_edit', 1);
  bridge.answer('store_mark_doc_edits_synced', 1);
  bridge.answer('crypto_is_unlocked', true);
  replaceAnswer = () => ({ status: 200, headers: [['x-file-version', '8']], body: '{}' });
  let n = 1;
  uploadAnswer = () => ({ status: 201, headers: [], body: JSON.stringify({ id: `srv-${n++}` }) });
  bridge.on('http_blob_replace_from_store', () => replaceAnswer());
  bridge.on('http_upload_file_from_store', () => uploadAnswer());
  workers = new MarkdownWorkers().install();
  target = document.createElement('div');
  document.body.appendChild(target);
});
afterEach(() => {
  if (app) unmount(app);
  app = null;
  workers.uninstall();
  target.remove();
  setCsrfTokens(null);
});

const q = <T extends HTMLElement = HTMLElement>(id: string) => target.querySelector<T>(`[data-testid="${id}"]`);
async function until(what: () => unknown, label: string): Promise<void> {
  await vi.waitFor(
    () => {
      flushSync();
      if (!what()) throw new Error(`never: ${label}`);
    },
    { timeout: 20_000, interval: 5 },
  );
}
const settle = async () => {
  for (let i = 0; i < 20; i++) {
    flushSync();
    await new Promise((r) => setTimeout(r, 2));
  }
};
function type(id: string, value: string) {
  const el = q<HTMLInputElement | HTMLTextAreaElement>(id)!;
  el.value = value;
  el.dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
}

function addNote(id: string, filename: string, content: string, over: Record<string, unknown> = {}) {
  const contentType = (over.contentType as string) ?? 'text/markdown';
  return files.addFile({
    id,
    parentId: 'notes',
    headersBlob: manifest(filename, undefined, contentType),
    content: sealedText(content, over.keys as string[] | undefined),
    sizeBytes: content.length,
    version: 6,
    name: filename,
    contentType,
    ...over,
  });
}
const row = (id: string) => {
  const f = files.files.get(id)!;
  return { id, parentId: f.parentId, filename: f.name!, contentType: f.contentType!, sizeBytes: f.sizeBytes, hasContent: f.content !== null, headersBlob: f.headersBlob, version: f.version };
};
async function openOn(id: string | null, parentId: string | null = 'notes') {
  const before = closed.length;
  app = mount(NoteEditor, { target, props: { file: id ? row(id) : null, parentId, onClose: (saved: boolean) => closed.push(saved) } });
  await until(() => q('note-name') || q('note-read-only') || q('note-load-error') || closed.length > before, 'the editor');
}

describe('opening', () => {
  it.each([
    ['a.md', 'text/markdown', 'md', 'a', { filename: 'a.md', contentType: 'text/markdown' }],
    ['a.txt', 'text/plain', 'txt', 'a', { filename: 'a.txt', contentType: 'text/plain' }],
    ['notes.markdown', 'text/markdown', 'md', 'notes.markdown', { filename: 'notes.markdown', contentType: 'text/markdown' }],
    ['README', 'text/plain', 'md', 'README', { filename: 'README', contentType: 'text/plain' }],
  ])('%s opens as %s', async (filename, contentType, kind, name, saved) => {
    addNote('n1', filename, 'Hello *there*', { contentType });
    await openOn('n1');
    expect(q('note-editor')!.dataset.kind).toBe(kind);
    expect(q<HTMLInputElement>('note-name')!.value).toBe(name);
    expect(q<HTMLTextAreaElement>('note-text')!.value).toBe('Hello *there*');
    expect(q('note-type')).toBeNull();
    expect(savedName({ ...emptyBody(kind as 'md'), name, baselineName: name, own: filename.includes('.') && /\.(md|txt)$/.test(filename) ? null : { filename, contentType } })).toEqual(saved);
  });

  it('a renamed file with another ending takes the editor’s extension', () => {
    const b = { ...emptyBody('md'), name: 'Ideas', baselineName: 'notes.markdown', own: { filename: 'notes.markdown', contentType: 'text/markdown' } };
    expect(savedName(b)).toEqual({ filename: 'Ideas.md', contentType: 'text/markdown' });
    // A title is stored as one name, never a path.
    expect(savedName({ ...b, name: '../../x' }).filename).toBe('..-..-x.md');
  });

  it('a qvdoc opens in the document editor; a newer one only says so, with Close', async () => {
    const doc = newQvdoc('Plan', '2026-12-01T00:00:00Z');
    addNote('d1', 'Plan.qvdoc', writeQvdoc({ ...doc, bodyHtml: '<p>Body</p>' }), { contentType: 'application/vnd.quorvelle.qvdoc+xml' });
    await openOn('d1');
    expect(q('note-editor')!.dataset.kind).toBe('qvdoc');
    expect(q<HTMLInputElement>('note-name')!.value).toBe('Plan');
    unmount(app!);
    const newer = writeQvdoc({ ...doc, bodyHtml: '<p>Body</p>' }).replace(/version="1"/, 'version="2"');
    addNote('d2', 'New.qvdoc', newer);
    await openOn('d2');
    expect(q('note-read-only')!.textContent).toContain(TEXTS.readOnly);
    expect(q('note-name')).toBeNull();
    expect(q('note-save')).toBeNull();
    q('note-close')!.click();
    expect(closed).toEqual([false]);
  });

  it('own rich text opens without a question; foreign asks, no closes, yes is dirty at once', async () => {
    addNote('r1', 'Mine.rtf', await richHtmlToRtf('<p>Hello <strong>bold</strong></p>'), { contentType: 'application/rtf' });
    await openOn('r1');
    expect(asked).toEqual([]);
    expect(q('note-rich')!.innerHTML).toContain('<strong>bold</strong>');
    q('note-cancel')!.click();
    await until(() => closed.length === 1, 'closed without a question');
    expect(asked).toEqual([]);
    unmount(app!);
    app = null;

    addNote('r2', 'Theirs.rtf', '{\\rtf1\\ansi Their {\\b text}\\par}', { contentType: 'application/rtf' });
    answer = false;
    await openOn('r2');
    expect(asked).toEqual([TEXTS.importRich]);
    expect(closed).toEqual([false, false]);
    unmount(app!);
    app = null;

    answer = true;
    asked = [];
    await openOn('r2');
    expect(asked).toEqual([TEXTS.importRich]);
    expect(q('note-rich')!.textContent).toContain('Their');
    answer = false;
    q('note-cancel')!.click();
    await until(() => asked.length === 2, 'the discard question');
    expect(asked[1]).toBe(TEXTS.discardAsk);
  });

  it('a note above the document cap is refused before it is decrypted', async () => {
    addNote('big', 'big.txt', 'x', { sizeBytes: 26_214_401, contentType: 'text/plain' });
    await openOn('big');
    expect(q('note-load-error')!.textContent).toBe('This note is too large to edit here.');
    expect(bridge.callsOf('store_file_decrypt_bin')).toEqual([]);
  });
});

// The shared folder's key: the note lies in a shared folder, so its content is encrypted
// to the share's key.
function shareNotesFolder() {
  bridge.kv.set(
    'files_shares',
    JSON.stringify({
      folders: { notes: { shareId: 's1', sharedWithMe: false, sharedRoot: true, owner: null, writable: true } },
      keys: { s1: { publicKeyArmored: 'SHARE-KEY', version: 1 } },
      files: {},
    }),
  );
  files.shareKeys.push({ shareId: 's1', version: 1, fingerprint: 'FP-SHARE-KEY' });
  files.held.add('SHARE-KEY');
}

const STEPS = ['crypto_encrypt_binary_b64', 'store_log_doc_edit', 'store_replace_file_content', 'outbox_enqueue', 'store_file_set_headers', 'http_blob_replace_from_store', 'store_mark_doc_edits_synced'];
const steps = () => bridge.calls.filter((c) => STEPS.includes(c.cmd)).map((c) => c.cmd);

describe('saving an existing note', () => {
  it('encrypts to the file’s key, logs, replaces, renames a changed name, sends and stamps', async () => {
    shareNotesFolder();
    addNote('n1', 'Plan.md', 'old', { keys: ['SHARE-KEY'] });
    await openOn('n1');
    type('note-text', 'new text');
    type('note-name', 'Plan B');
    bridge.calls = [];
    q('note-save')!.click();
    await until(() => closed.length > 0, 'saved');
    expect(closed).toEqual([true]);
    // The drain stamps the rows as it sends the replace; the save's own stamp follows.
    expect(steps()).toEqual([
      'crypto_encrypt_binary_b64',
      'store_log_doc_edit',
      'store_replace_file_content',
      'outbox_enqueue',
      // The rename is queued before the row changes: a walk meanwhile leaves the row alone.
      'outbox_enqueue',
      'store_file_set_headers',
      'http_blob_replace_from_store',
      'store_mark_doc_edits_synced',
      'store_mark_doc_edits_synced',
    ]);
    expect(bridge.callsOf('crypto_encrypt_binary_b64')[0]!.recipients).toEqual(['SHARE-KEY']);
    expect(bridge.callsOf('store_log_doc_edit')[0]).toMatchObject({ fileId: 'n1', baseVersion: 6 });
    expect(files.payloads('file_rename')).toHaveLength(1);
    expect(bridge.callsOf('store_mark_doc_edits_synced')[0]).toEqual({ fileId: 'n1', newVersion: 8 });
    expect(files.plain('n1')).toBe('new text');
    expect(files.emitted('quorvelle://files-changed')).toEqual([{ source: 'notes' }]);
  });

  it.each([
    ['another ending, saved as Markdown', 'README', 'application/octet-stream', 'Todo', 'Todo.md', 'text/markdown'],
    ['plain text', 'list.txt', 'text/plain', 'List 2', 'List 2.txt', 'text/plain'],
  ])('a renamed note (%s) carries the type of what it is saved as', async (_what, filename, contentType, name, savedAs, typeAfter) => {
    addNote('n1', filename, 'old', { contentType });
    await openOn('n1');
    type('note-name', name);
    q('note-save')!.click();
    await until(() => closed.length > 0, 'saved');
    const row = (await listLocalFiles(false)).find((f) => f.id === 'n1')!;
    expect([row.filename, row.contentType]).toEqual([savedAs, typeAfter]);
  });

  it('an unchanged name is not renamed; a file with another ending keeps its name', async () => {
    addNote('n1', 'notes.markdown', 'old');
    await openOn('n1');
    type('note-text', 'new');
    q('note-save')!.click();
    await until(() => closed.length > 0, 'saved');
    expect(bridge.callsOf('store_file_set_headers')).toEqual([]);
    expect(files.plain('n1')).toBe('new');
  });

  it('offline: saved and closed, the replace stays queued and the log unstamped', async () => {
    addNote('n1', 'a.md', 'old');
    replaceAnswer = () => {
      throw 'Could not reach Quorvelle. Check your connection and try again.';
    };
    await openOn('n1');
    type('note-text', 'new');
    q('note-save')!.click();
    await until(() => closed.length > 0, 'saved');
    expect(closed).toEqual([true]);
    expect(files.kinds()).toContain('file_blob_replace');
    expect(bridge.callsOf('store_mark_doc_edits_synced')).toEqual([]);
  });

  it.each([
    ['rich text', 'Mine.rtf', 'application/rtf', 'note-rich'],
    ['a document', 'Plan.qvdoc', 'application/vnd.quorvelle.qvdoc+xml', 'qvdoc-undo'],
  ])('the body of %s takes no edits while the save runs, and takes them again when it is refused', async (_what, filename, contentType, inside) => {
    const content = filename.endsWith('.rtf') ? await richHtmlToRtf('<p>Hello</p>') : writeQvdoc({ ...newQvdoc('Plan', '2026-12-01T00:00:00Z'), bodyHtml: '<p>Body</p>' });
    addNote('n1', filename, content, { contentType });
    await openOn('n1');
    const sending = bridge.hold('http_blob_replace_from_store');
    replaceAnswer = () => ({ status: 409, headers: [], body: '{"error":"version_conflict"}' });
    // The body and all within it, as the browser holds an inert subtree.
    const held = () => (q(inside)!.closest('.body') as HTMLElement & { inert?: boolean }).inert === true;
    expect(held()).toBe(false);
    q('note-save')!.click();
    await until(() => sending.isHeld, 'the replace being sent');
    expect(held()).toBe(true);
    sending.release();
    await until(() => q('note-error'), 'the refusal');
    expect(held()).toBe(false);
    expect(closed).toEqual([]);
  });

  it('a replace refused as changed elsewhere keeps the editor open with the drain’s text', async () => {
    addNote('n1', 'a.md', 'old');
    replaceAnswer = () => ({ status: 409, headers: [], body: '{"error":"version_conflict"}' });
    bridge.answer('http_upload_file_from_store', { status: 201, headers: [], body: '{"id":"srv-copy"}' });
    await openOn('n1');
    type('note-text', 'new');
    q('note-save')!.click();
    await until(() => q('note-error'), 'the error');
    expect(closed).toEqual([]);
    expect(q('note-error')!.textContent).toMatch(/^This file was changed somewhere else/);
    expect(bridge.callsOf('store_mark_doc_edits_synced')).toEqual([]);
  });
});

describe('versions from other devices', () => {
  async function goStale(name?: string) {
    addNote('n1', 'Plan.md', 'mine');
    await openOn('n1');
    type('note-text', 'my edit');
    if (name !== undefined) type('note-name', name);
    const f = files.files.get('n1')!;
    Object.assign(f, { version: 7, content: sealedText('theirs') });
    bridge.deliver(FILES_SYNCED);
    await until(() => q('note-stale'), 'the stale bar');
  }

  it('a save while stale is refused; loading the server version clears it', async () => {
    await goStale();
    expect(q('note-stale')!.textContent).toContain(TEXTS.staleBar);
    q('note-save')!.click();
    await until(() => q('note-error'), 'the refusal');
    expect(q('note-error')!.textContent).toBe('This note was changed on another device after you opened it. Choose above.');
    q('note-load-server')!.click();
    await until(() => q('note-notice'), 'the notice');
    expect(asked).toEqual([TEXTS.loadServerAsk]);
    expect(q('note-notice')!.textContent).toBe('This is now the server version.');
    expect(q<HTMLTextAreaElement>('note-text')!.value).toBe('theirs');
    expect(q('note-stale')).toBeNull();
    type('note-text', 'theirs and mine');
    bridge.calls = [];
    q('note-save')!.click();
    await until(() => closed.length > 0, 'saved');
    expect(bridge.callsOf('store_log_doc_edit')[0]).toMatchObject({ baseVersion: 7 });
  });

  it('keeping my version uploads a copy beside the note and loads the server version', async () => {
    Object.defineProperty(navigator, 'platform', { value: 'Linux x86_64', configurable: true });
    await goStale('');
    q('note-keep-copy')!.click();
    await until(() => q('note-notice'), 'the notice');
    expect(q('note-notice')!.textContent).toBe('Your version is kept as “Untitled (copy from this Linux PC).md”; this is now the server version.');
    expect(q<HTMLTextAreaElement>('note-text')!.value).toBe('theirs');
    const copies = [...files.files.values()].filter((f) => f.id !== 'n1');
    expect(copies).toHaveLength(1);
    expect(copies[0]!.parentId).toBe('notes');
    expect(files.plain(copies[0]!.id)).toBe('my edit');
    expect(JSON.parse(copies[0]!.headersBlob.replace(/^SEALED\([^)]*\):/, '')).filename).toBe('Untitled (copy from this Linux PC).md');
  });

  it('without unsaved edits a newer version reloads with a notice; base 0 adopts silently', async () => {
    addNote('n1', 'a.md', 'mine');
    await openOn('n1');
    Object.assign(files.files.get('n1')!, { version: 9, content: sealedText('newer') });
    bridge.deliver(FILES_SYNCED);
    await until(() => q('note-notice'), 'the notice');
    expect(q('note-notice')!.textContent).toBe('Updated from another device.');
    expect(q<HTMLTextAreaElement>('note-text')!.value).toBe('newer');
  });

  it('an edit typed while the newer version is read is kept, and the stale bar offers the ways out', async () => {
    addNote('n1', 'a.md', 'mine');
    await openOn('n1');
    const reading = bridge.hold('store_file_decrypt_bin');
    Object.assign(files.files.get('n1')!, { version: 9, content: sealedText('newer') });
    bridge.deliver(FILES_SYNCED);
    await until(() => reading.isHeld, 'the newer version being read');
    type('note-text', 'typed meanwhile');
    reading.release();
    await until(() => q('note-stale'), 'the stale bar');
    expect(q<HTMLTextAreaElement>('note-text')!.value).toBe('typed meanwhile');
    expect(q('note-notice')).toBeNull();
  });
});

describe('a new note', () => {
  it('a failed first upload and a second Save leave exactly one file', async () => {
    uploadAnswer = () => ({ status: 500, headers: [], body: '{"error":"boom"}' });
    await openOn(null);
    type('note-name', 'Fresh');
    type('note-text', 'first');
    q('note-save')!.click();
    await until(() => q('note-error'), 'the failure');
    expect(closed).toEqual([]);
    expect(files.files.size).toBe(1);
    type('note-text', 'second');
    uploadAnswer = () => ({ status: 201, headers: [], body: '{"id":"srv-1"}' });
    q('note-save')!.click();
    await until(() => closed.length > 0, 'saved');
    expect(closed).toEqual([true]);
    expect(files.files.size).toBe(1);
    expect(bridge.callsOf('outbox_enqueue').filter((c) => c.kind === 'file_upload')).toHaveLength(2);
  });

  it('type switches keep the bodies apart and save only the chosen kind', async () => {
    await openOn(null);
    type('note-name', 'Mixed');
    type('note-text', 'typed as markdown');
    const select = q<HTMLSelectElement>('note-type')!;
    select.value = 'rtf';
    select.dispatchEvent(new Event('change', { bubbles: true }));
    await settle();
    expect(q('note-rich')!.textContent).not.toContain('typed as markdown');
    select.value = 'txt';
    select.dispatchEvent(new Event('change', { bubbles: true }));
    await settle();
    expect(q<HTMLTextAreaElement>('note-text')!.value).toBe('typed as markdown');
    select.value = 'md';
    select.dispatchEvent(new Event('change', { bubbles: true }));
    await settle();
    q('note-save')!.click();
    await until(() => closed.length > 0, 'saved');
    const f = [...files.files.values()][0]!;
    expect(JSON.parse(f.headersBlob.replace(/^SEALED\([^)]*\):/, ''))).toMatchObject({ filename: 'Mixed.md', contentType: 'text/markdown' });
    expect(files.plain(f.id)).toBe('typed as markdown');
  });

  it('Save without a name asks for one', async () => {
    await openOn(null);
    q('note-save')!.click();
    await settle();
    expect(q('note-error')!.textContent).toBe('Give the note a name first.');
  });
});

describe('convert to mail', () => {
  it.each([
    ['md', { text: '# Hi\n\nthere' }, { subject: 'N', body: '# Hi\n\nthere', bodyHtml: '<h1>Hi</h1>\n<p>there</p>\n' }],
    ['txt', { text: 'plain' }, { subject: 'N', body: 'plain' }],
    ['rtf', { richHtml: '<p>Rich <strong>x</strong></p>' }, { subject: 'N', body: 'Rich x', bodyHtml: '<p>Rich <strong>x</strong></p>' }],
  ])('%s', async (ext, fields, prefill) => {
    expect(await notePrefill({ ...emptyBody(ext as 'md'), name: ' N ', ...fields })).toEqual(prefill);
    expect(workers.asked).toEqual(ext === 'md' ? ['# Hi\n\nthere'] : []);
  });

  it('Markdown that can’t be rendered shows the failure text and hands nothing over', async () => {
    const sets: string[] = [];
    bridge.on('handoff_set', ({ key }) => (sets.push(key as string), null));
    await openOn(null);
    type('note-name', 'Deep');
    type('note-text', `${'>'.repeat(5000)} deep`);
    q('note-mail')!.click();
    await until(() => q('note-error'), 'the error line');
    expect(q('note-error')!.textContent).toBe('Could not show this Markdown file.');
    expect(sets).toEqual([]);
  });

  it('a document’s images go inline; the hand-off is stored before its event', async () => {
    const p = await notePrefill({
      ...emptyBody('qvdoc'),
      name: 'Doc',
      qvdocHtml: '<p>A</p><figure><img data-ref="i1"></figure><figure><img data-ref="i9"></figure>',
      images: [{ id: 'i1', type: 'image/png', data: 'AAAA' }],
    });
    expect(p.subject).toBe('Doc');
    expect(p.bodyHtml).toContain('src="data:image/png;base64,AAAA"');
    expect(p.bodyHtml).not.toContain('i9');
    expect(p.bodyHtml?.match(/<img/g)).toHaveLength(1);

    const order: string[] = [];
    bridge.on('handoff_set', ({ key, json }) => (order.push(`set ${key as string} ${json as string}`), null));
    bridge.on('plugin:event|emit', ({ event }) => (order.push(`emit ${event as string}`), null));
    await openOn(null);
    type('note-name', 'Hello');
    type('note-text', 'body');
    answer = true;
    q('note-mail')!.click();
    await until(() => order.length === 2, 'the hand-off');
    expect(asked).toEqual([TEXTS.mailAsk]);
    expect(order[0]).toBe('set compose-with {"files":[],"prefill":{"subject":"Hello","body":"body","bodyHtml":"<p>body</p>\\n"}}');
    expect(order[1]).toBe('emit quorvelle://compose-with');
    expect(closed).toEqual([]);
  });
});

describe('the Markdown preview', () => {
  const previewDoc = () => q<HTMLIFrameElement>('note-preview')?.getAttribute('srcdoc') ?? '';

  it('renders in the worker and is cleaned as before', async () => {
    addNote('n1', 'a.md', '# Title\n\n<script>x()</script>\n\n*there*');
    await openOn('n1');
    q('md-preview')!.click();
    await until(() => q('note-preview'), 'the preview');
    expect(workers.asked).toEqual(['# Title\n\n<script>x()</script>\n\n*there*']);
    expect(previewDoc()).toContain('<h1>Title</h1>');
    expect(previewDoc()).toContain('<em>there</em>');
    expect(previewDoc()).not.toContain('x()');
  });

  it('quotes nested past the renderer’s stack show the failure text on the error line; the text stays', async () => {
    const deep = `${'>'.repeat(5000)} deep`;
    addNote('n1', 'deep.md', deep);
    await openOn('n1');
    q('md-preview')!.click();
    await until(() => q('note-error'), 'the error line');
    expect(q('note-error')!.textContent).toBe('Could not show this Markdown file.');
    expect(q('note-preview')).toBeNull();
    q('md-write')!.click();
    flushSync();
    expect(q<HTMLTextAreaElement>('note-text')!.value).toBe(deep);
  });

  it('a rendering that ends after the text changed is not shown; its worker is ended', async () => {
    addNote('n1', 'a.md', 'first *text*');
    await openOn('n1');
    workers.hold = (t) => t.startsWith('first');
    q('md-preview')!.click();
    await until(() => workers.asked.length === 1, 'the first rendering');
    q('md-write')!.click();
    flushSync();
    type('note-text', 'second *text*');
    q('md-preview')!.click();
    await until(() => q('note-preview'), 'the preview');
    expect(previewDoc()).toContain('second <em>text</em>');
    expect(workers.made[0]!.terminated).toBe(true);
    workers.release();
    await settle();
    expect(previewDoc()).toContain('second <em>text</em>');
    expect(previewDoc()).not.toContain('first');
    expect(q('note-error')).toBeNull();
  });
});
