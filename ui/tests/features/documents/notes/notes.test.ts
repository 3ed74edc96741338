// @vitest-environment jsdom
// Markdown notes: rendering, the notes folder and its picker, importing files as notes, and
// the Markdown editor's text operations.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setClock } from '../../../../src/lib/clock';
import { ensureNotesFolder, folderPickerRows, moveErrorMessage, notesFolderIds, type NotesFolderRow } from '../../../../src/features/documents/notes/folder';
import { importNoteFiles, importSummary, type ImportFile } from '../../../../src/features/documents/notes/importing';
import { insertLinkTemplate, prefixLines, renderMarkdown, wrapSelection } from '../../../../src/features/documents/notes/markdown';
import { TICKED, UNTICKED, withTaskBoxes } from '../../../../src/features/documents/notes/ticks';
import { ServiceError } from '../../../../src/lib/service/error';
import type { FolderRowDoc } from '../../../../src/lib/service/files';
import { FakeClock } from '../../../support/fake-clock';
import { MarkdownWorkers } from '../../../support/markdown-worker';

describe('renderMarkdown', () => {
  let workers: MarkdownWorkers;
  beforeEach(() => {
    workers = new MarkdownWorkers().install();
  });
  afterEach(() => {
    workers.uninstall();
    setClock(null);
  });

  it('renders GitHub-flavoured Markdown in the worker and nothing active', async () => {
    const html = await renderMarkdown(
      [
        '# Plan',
        '',
        '- [x] done',
        '',
        '| a | b |',
        '|---|---|',
        '| 1 | 2 |',
        '',
        'Some ~~gone~~ text.',
        '',
        '<script>alert(1)</script><style>body{display:none}</style>',
        '<img src="x.png" onerror="alert(2)"> <a href="javascript:alert(3)">js</a>',
        '<form action="https://evil.example/"><input name="p"><button>Go</button></form>',
        '<iframe src="https://evil.example/"></iframe><object data="x"></object><embed src="x"><link rel="stylesheet" href="x"><base href="https://evil.example/">',
        '<a href="https://example.com/" target="_blank">out</a>',
      ].join('\n'),
    );
    expect(html).toContain('<h1>Plan</h1>');
    expect(html).toContain('<table>');
    expect(html).toContain('<del>gone</del>');
    expect(html).toContain('done');
    for (const bad of ['<script', '<style', 'onerror', 'javascript:', '<form', '<iframe', '<object', '<embed', '<link', '<base', '<button', '<input']) {
      expect(html, bad).not.toContain(bad);
    }
    expect(html).toContain('<a href="https://example.com/" target="_blank" rel="noopener noreferrer">out</a>');
    expect(workers.asked).toHaveLength(1);
    expect(workers.made[0]!.terminated).toBe(true);
  });

  it('shows a task item with its box, ticked or empty as the text has it, tight or loose', async () => {
    const shown = (html: string) => {
      const doc = new DOMParser().parseFromString(withTaskBoxes(html), 'text/html');
      return Array.from(doc.querySelectorAll('li'), (li) => li.textContent);
    };
    expect(shown(await renderMarkdown('- [x] done\n- [ ] open\n- plain'))).toEqual([`${TICKED}done`, `${UNTICKED}open`, `${UNTICKED}plain`]);
    expect(shown(await renderMarkdown('- [x] done\n\n- [ ] open\n'))).toEqual([`${TICKED}done\n`, `${UNTICKED}open\n`]);
    // a list without tasks is left as it is
    const plain = await renderMarkdown('- one\n- two');
    expect(withTaskBoxes(plain)).toBe(plain);
  });

  it.each(['', '   \n\t '])('blank text %j gives nothing, asking no worker', async (text) => {
    expect(await renderMarkdown(text)).toBe('');
    expect(workers.made).toEqual([]);
  });

  it('fails with the failure text, never the window’s stack, on quotes nested past the renderer’s stack', async () => {
    await expect(renderMarkdown(`${'>'.repeat(5000)} deep`)).rejects.toThrow('Could not show this Markdown file.');
    expect(workers.asked).toHaveLength(1);
  });

  it('fails with the failure text after the time limit, or at once when no longer wanted, and ends the worker', async () => {
    const clock = new FakeClock().install();
    workers.hold = () => true;
    const slow = renderMarkdown('*a'.repeat(10));
    clock.advance(15_000);
    await expect(slow).rejects.toThrow('Could not show this Markdown file.');
    expect(workers.made[0]!.terminated).toBe(true);

    const stop = new AbortController();
    const dropped = renderMarkdown('# gone', stop.signal);
    stop.abort();
    await expect(dropped).rejects.toThrow('Could not show this Markdown file.');
    expect(workers.made[1]!.terminated).toBe(true);
    expect(clock.pending).toBe(0);
  });
});

describe('the notes folder', () => {
  const row = (id: string, kind: string | null, createdAt: string, extra: Partial<FolderRowDoc> = {}): FolderRowDoc => ({
    id,
    parentId: null,
    headersBlob: JSON.stringify({ name: kind === 'notesRoot' ? 'Notes' : id, kind, createdAt }),
    createdAt,
    ...extra,
  });
  const fakes = (rows: FolderRowDoc[]) => {
    const made: Array<{ parentId: string | null; blob: string; token: string }> = [];
    return {
      made,
      deps: {
        listFolders: async () => ({ rows }),
        decryptJson: async (blob: string) => {
          if (blob === 'locked') throw new Error('no key for this blob');
          return JSON.parse(blob);
        },
        encryptJsonTo: async (doc: unknown, key: string) => `enc(${key}):${JSON.stringify(doc)}`,
        createFolder: async (parentId: string | null, blob: string, token: string) => (made.push({ parentId, blob, token }), { id: 'new' }),
        now: () => '2026-12-16T07:00:00.000Z',
      },
    };
  };

  it.each<[string, FolderRowDoc[], string]>([
    ['two notes folders: the older', [row('b', 'notesRoot', '2026-02-01T00:00:00Z'), row('x', null, '2020-01-01T00:00:00Z'), row('a', 'notesRoot', '2026-03-01T00:00:00Z')], 'b'],
    ['a tie on the time: the smaller id', [row('n2', 'notesRoot', '2026-02-01T00:00:00Z'), row('n1', 'notesRoot', '2026-02-01T00:00:00Z')], 'n1'],
    [
      'a shared folder is not looked at, even when this device has no key for it',
      [row('s', 'notesRoot', '2020-01-01T00:00:00Z', { shareId: 'sh1' }), { ...row('t', null, ''), shareId: 'sh2', headersBlob: 'locked' }, row('own', 'notesRoot', '2026-01-01T00:00:00Z')],
      'own',
    ],
  ])('%s', async (_name, rows, id) => {
    const f = fakes(rows);
    expect(await ensureNotesFolder('KEY', 'tok', f.deps)).toBe(id);
    expect(f.made).toEqual([]);
  });

  it('makes one when there is none, with encrypted headers, and calls at once share the run', async () => {
    const f = fakes([row('x', null, '2020-01-01T00:00:00Z')]);
    const [a, b] = await Promise.all([ensureNotesFolder('KEY', 'tok', f.deps), ensureNotesFolder('KEY', 'tok', f.deps)]);
    expect([a, b]).toEqual(['new', 'new']);
    expect(f.made).toEqual([{ parentId: null, blob: 'enc(KEY):{"name":"Notes","createdAt":"2026-12-16T07:00:00.000Z","kind":"notesRoot"}', token: 'tok' }]);
    // A later call asks again.
    await ensureNotesFolder('KEY', 'tok', f.deps);
    expect(f.made).toHaveLength(2);
  });

  it('passes an own folder it cannot read to the caller', async () => {
    const f = fakes([{ ...row('t', null, ''), headersBlob: 'locked' }]);
    await expect(ensureNotesFolder('KEY', 'tok', f.deps)).rejects.toThrow('no key for this blob');
  });

  const tree: NotesFolderRow[] = [
    { id: 'notes', parentId: null, name: 'Notes', kind: 'notesRoot' },
    { id: 'b', parentId: 'notes', name: 'Beta' },
    { id: 'c', parentId: 'b', name: 'Child' },
    { id: 'a', parentId: 'notes', name: 'alpha' },
    { id: 'd', parentId: 'a', name: 'Deep' },
    { id: 'z', parentId: 'notes', name: 'Zed' },
    { id: 'other', parentId: null, name: 'Photos' },
    { id: 'o2', parentId: 'other', name: 'Trips' },
  ];

  it('knows the notes subtree', () => {
    expect([...notesFolderIds(tree)].sort()).toEqual(['a', 'b', 'c', 'd', 'notes', 'z']);
    expect(notesFolderIds(tree.filter((r) => r.kind !== 'notesRoot')).size).toBe(0);
  });

  it('lists every other folder for moving B with its child C', () => {
    expect(folderPickerRows(tree, 'notes', 'b', 'All notes')).toEqual([
      { id: null, name: 'All notes', depth: 0 },
      { id: 'a', name: 'alpha', depth: 1 },
      { id: 'd', name: 'Deep', depth: 2 },
      { id: 'z', name: 'Zed', depth: 1 },
    ]);
  });

  it.each<[string, unknown, string | null]>([
    ['too deep', new ServiceError(400, 'depth_exceeded', '', 'x'), 'That would nest the folder too deeply. Pick a place higher up.'],
    ['into itself', new ServiceError(409, 'cycle_detected', '', 'x'), 'A folder can’t move into itself.'],
    ['another code', new ServiceError(500, 'http_500', '', 'x'), null],
    ['no service error', new Error('depth_exceeded'), null],
  ])('move refused: %s', (_name, e, text) => expect(moveErrorMessage(e)).toBe(text));
});

describe('importing notes', () => {
  const file = (name: string, bytes: Uint8Array | string): ImportFile => {
    const b = typeof bytes === 'string' ? new TextEncoder().encode(bytes) : bytes;
    return { name, size: b.length, bytes: async () => b };
  };

  it('names the notes, keeps them apart from what is there, and says what it left out', async () => {
    const got = await importNoteFiles([file('Plan.markdown', '# a'), file('plan.md', 'b'), file('x.pdf', '%PDF')], ['Plan.md', 'Other.txt']);
    expect(got.ready.map((n) => [n.name, n.type, n.text])).toEqual([
      ['Plan (2).md', 'text/markdown', '# a'],
      ['plan (3).md', 'text/markdown', 'b'],
    ]);
    expect(importSummary(got.ready.length, got.refused)).toBe('2 notes imported. x.pdf: only .md and .txt files can be imported.');
  });

  it.each<[string, ImportFile, string]>([
    ['1,048,577 bytes', file('big.txt', new Uint8Array(1_048_577).fill(97)), 'big.txt: over the 1 MB limit.'],
    ['a NUL', file('nul.md', 'a\u0000b'), 'nul.md: not a UTF-8 text file.'],
    ['Latin-1', file('latin.txt', new Uint8Array([0x63, 0x61, 0x66, 0xe9])), 'latin.txt: not a UTF-8 text file.'],
    ['any case of the extension', file('ODD.TXT', 'x'), '1 note imported.'],
    ['exactly 1 MiB', file('full.md', new Uint8Array(1_048_576).fill(97)), '1 note imported.'],
  ])('%s', async (_name, f, summary) => {
    const got = await importNoteFiles([f], []);
    expect(importSummary(got.ready.length, got.refused)).toBe(summary);
  });

  it.each([
    ['.md', 'Note.md'],
    ['a/b\\c:d*e?f"g<h>i|j.txt', 'a-b-c-d-e-f-g-h-i-j.txt'],
    ['Draft.v2.Markdown', 'Draft.v2.md'],
  ])('%s is named %s', async (name, want) => {
    expect((await importNoteFiles([file(name, 'x')], [])).ready[0]!.name).toBe(want);
  });

  it('says nothing for nothing', () => expect(importSummary(0, [])).toBe(''));
});

describe('Markdown operations', () => {
  // "[" and "]" mark the selection in the text.
  const sel = (marked: string) => {
    const start = marked.indexOf('[');
    const end = marked.indexOf(']') - 1;
    return { text: marked.replace('[', '').replace(']', ''), start, end };
  };
  const show = (r: { text: string; start: number; end: number }) => r.text.slice(0, r.start) + '[' + r.text.slice(r.start, r.end) + ']' + r.text.slice(r.end);

  it.each<[string, string, (t: string, s: number, e: number) => { text: string; start: number; end: number }, string]>([
    ['bold', 'a [word] b', (t, s, e) => wrapSelection(t, s, e, '**'), 'a **[word]** b'],
    ['code at a caret', 'x[]y', (t, s, e) => wrapSelection(t, s, e, '`'), 'x`[]`y'],
    ['a list over three lines, the second has it', 'o[ne\n- two\nthr]ee\nfour', (t, s, e) => prefixLines(t, s, e, '- '), '- o[ne\n- two\n- thr]ee\nfour'],
    ['the first line already has it', '- o[ne\ntw]o', (t, s, e) => prefixLines(t, s, e, '- '), '- o[ne\n- tw]o'],
    ['a heading at a caret', 'one\ntw[]o', (t, s, e) => prefixLines(t, s, e, '## '), 'one\n## tw[]o'],
    ['a caret on an empty first line', '[]\nnext', (t, s, e) => prefixLines(t, s, e, '> '), '> []\nnext'],
    ['link with nothing selected', 'see []', (t, s, e) => insertLinkTemplate(t, s, e), 'see [text]([url])'],
    ['link over a word', 'see [this] now', (t, s, e) => insertLinkTemplate(t, s, e), 'see [this]([url]) now'],
  ])('%s', (_name, marked, op, want) => {
    const { text, start, end } = sel(marked);
    const r = op(text, start, end);
    // The link's own brackets are text; the selection marks are the outer ones.
    if (want.includes('([url])')) {
      expect(r.text.slice(r.start, r.end)).toBe('url');
      expect(r.text).toBe(want.replace('[url]', 'url'));
    } else expect(show(r)).toBe(want);
  });
});
