// @vitest-environment jsdom
// The Notes screen as a mounted component over the fake files store and a fake service:
// the notes folder made on the first write, which folders and files are listed and how,
// the send buttons' limits, an import beside a note of the same name, the notes-changed
// sources, a hostile Markdown note shown only in the sandboxed viewer document, and a
// Markdown note rendered in the worker: its failure on the error line, and a rendering that
// ends after another note was chosen never shown.
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import NotesScreen from '../../../../src/features/documents/notes/NotesScreen.svelte';
import { safeSaveName } from '../../../../src/features/documents/notes/notesScreen';
import { bytesToBase64 } from '../../../../src/lib/base64';
import { resetCryptoProvider } from '../../../../src/lib/crypto/provider';
import { NOTES_CHANGED } from '../../../../src/lib/native/events';
import { setCsrfTokens } from '../../../../src/lib/service/csrf';
import { signInAs } from '../../../support/fake-address-book';
import { FakeBridge } from '../../../support/fake-bridge';
import { FakeFiles, folderManifest, manifest, sealBytes } from '../../../support/fake-files';
import { FakeService } from '../../../support/fake-service';
import { MarkdownWorkers } from '../../../support/markdown-worker';
import { fineSizeText as sizeText } from '../../../../src/lib/sizes';

const MiB = 1024 * 1024;
const sealedText = (text: string) => sealBytes(bytesToBase64(new TextEncoder().encode(text)));

let bridge: FakeBridge;
let files: FakeFiles;
let service: FakeService;
let target: HTMLElement;
let app: Record<string, unknown> | null = null;
let posted: string[];
let workers: MarkdownWorkers;

beforeEach(() => {
  bridge = new FakeBridge().install();
  files = new FakeFiles(bridge);
  service = new FakeService(bridge);
  resetCryptoProvider();
  signInAs();
  setCsrfTokens({ filesMutate: 'FT' });
  posted = [];
  service.on('GET /api/folders', { body: { rows: [] } });
  // The service makes the folder; the walk that would bring it back is the test's.
  service.on('POST /api/folders', (req) => {
    const doc = JSON.parse(req.body!) as { headersBlob: string; parentId: string | null };
    posted.push(doc.headersBlob);
    const id = `srv-folder-${posted.length}`;
    files.folders.set(id, { id, parentId: doc.parentId, headersBlob: doc.headersBlob, createdAt: '2026-12-16T00:00:00Z', deletedAt: null, name: null, kind: null, keep: false });
    return { status: 201, body: { id } };
  });
  service.onPrefix('GET /api/', () => ({ status: 503, body: {} }));
  bridge.on('http_upload_file_from_store', () => ({ status: 201, headers: [], body: '{"id":"srv-up"}' }));
  bridge.answer('crypto_is_unlocked', true);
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
const all = (id: string) => [...target.querySelectorAll<HTMLElement>(`[data-testid="${id}"]`)];
async function until(what: () => unknown, label: string): Promise<void> {
  await vi.waitFor(
    () => {
      flushSync();
      if (!what()) throw new Error(`never: ${label}`);
    },
    { timeout: 20_000, interval: 5 },
  );
}
/// A picked file; jsdom's File has no arrayBuffer of its own.
const picked = (text: string, name: string, type: string) =>
  Object.assign(new File([text], name, { type }), { arrayBuffer: async () => new TextEncoder().encode(text).buffer });
const unseal = (armored: string) => JSON.parse(armored.replace(/^SEALED\([^)]*\):/, '')) as Record<string, unknown>;

function notesRoot(id = 'notes') {
  files.folders.set(id, { id, parentId: null, headersBlob: folderManifest('Notes', undefined, 'notesRoot'), createdAt: '2026-12-01T00:00:00Z', deletedAt: null, name: null, kind: null, keep: false });
}
function note(id: string, filename: string, text: string, over: Record<string, unknown> = {}) {
  files.addFile({ id, parentId: 'notes', headersBlob: manifest(filename), content: sealedText(text), sizeBytes: text.length, version: 1, ...over });
}
async function openScreen() {
  app = mount(NotesScreen, { target, props: { onClose: () => {} } });
  await until(() => q('notes-rows') || q('notes-empty'), 'the list');
}
const names = () => all('notes-note-name').map((e) => e.textContent);

describe('the notes folder', () => {
  it.each([
    ['New note', 'new'],
    ['New folder', 'folder'],
    ['Import', 'import'],
  ])('the first “%s” makes the folder “Notes” (one POST)', async (_, how) => {
    await openScreen();
    expect(q('notes-empty')!.textContent).toContain('No notes yet. Create one with “New note”.');
    if (how === 'new') {
      q('notes-new')!.click();
      await until(() => q('note-name'), 'the editor');
      const name = q<HTMLInputElement>('note-name')!;
      name.value = 'First';
      name.dispatchEvent(new Event('input', { bubbles: true }));
      const text = q<HTMLTextAreaElement>('note-text')!;
      text.value = 'hello';
      text.dispatchEvent(new Event('input', { bubbles: true }));
      q('note-save')!.click();
    } else if (how === 'folder') {
      q('notes-new-folder')!.click();
      await until(() => q('prompt-input'), 'the prompt');
      const f = q<HTMLInputElement>('prompt-input')!;
      f.value = 'Work';
      f.dispatchEvent(new Event('input', { bubbles: true }));
      f.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    } else {
      const picker = q<HTMLInputElement>('notes-picker')!;
      Object.defineProperty(picker, 'files', { value: [picked('# hi', 'a.md', 'text/markdown')], configurable: true });
      picker.dispatchEvent(new Event('change', { bubbles: true }));
    }
    await until(() => posted.length >= 1 && (how !== 'folder' || posted.length === 2) && q('notes-rows'), 'the write');
    const roots = posted.map(unseal).filter((h) => h.kind === 'notesRoot');
    expect(roots).toEqual([{ name: 'Notes', createdAt: expect.any(String), kind: 'notesRoot' }]);
    if (how === 'folder') expect(unseal(posted[1]!)).toMatchObject({ name: 'Work' });
  });

  it('lists only the tree below the notes folder; a “Notes” elsewhere is not part of it', async () => {
    notesRoot();
    files.addFolder('sub', 'notes', 'Projects');
    files.addFolder('fake', null, 'Notes');
    note('n1', 'Plan.qvdoc', 'x');
    note('n2', 'a.md', 'x');
    note('n3', 'deep.txt', 'x', { parentId: 'sub' });
    files.addFile({ id: 'out', parentId: 'fake', headersBlob: manifest('outside.md') });
    await openScreen();
    expect(all('notes-folder-row').map((r) => r.querySelector('.name')!.textContent)).toEqual(['Projects']);
    expect(names()).toEqual(['a', 'Plan.qvdoc']);
    // A name cut short in a narrow list is whole in its title.
    expect([...all('notes-note-name'), ...all('notes-folder-row').map((r) => r.querySelector('.name')!)].map((e) => e.getAttribute('title'))).toEqual([
      'a',
      'Plan.qvdoc',
      'Projects',
    ]);
    const doc = all('notes-note-row').find((r) => r.dataset.name === 'Plan.qvdoc')!;
    expect(doc.classList.contains('doc')).toBe(true);
    doc.querySelector<HTMLElement>('.main')!.click();
    await until(() => q('notes-read-title'), 'the read view');
    expect(q('notes-read-title')!.textContent).toBe('Plan');
  });
});

describe('rows', () => {
  it('a 13 MiB note can’t be sent; a document of any size can', async () => {
    notesRoot();
    note('big', 'big.txt', 'x', { sizeBytes: 13 * MiB });
    note('doc', 'Huge.qvdoc', 'x', { sizeBytes: 40 * MiB });
    note('small', 'small.md', 'x', { sizeBytes: 100 });
    await openScreen();
    const row = (name: string) => all('notes-note-row').find((r) => r.dataset.name === name)!;
    const button = (name: string, id: string) => row(name).querySelector<HTMLButtonElement>(`[data-testid="${id}"]`)!;
    expect([button('big.txt', 'notes-row-mail').disabled, button('big.txt', 'notes-row-mail').title]).toEqual([true, 'Over the 12 MB attachment limit.']);
    expect([button('big.txt', 'notes-row-chat').disabled, button('big.txt', 'notes-row-chat').title]).toEqual([true, 'Over the 2 MB attachment limit.']);
    expect([button('Huge.qvdoc', 'notes-row-mail').disabled, button('Huge.qvdoc', 'notes-row-mail').title]).toEqual([false, 'Send in mail']);
    expect([button('Huge.qvdoc', 'notes-row-chat').disabled, button('Huge.qvdoc', 'notes-row-chat').title]).toEqual([false, 'Send in chat']);
    expect(row('small.md').textContent).toContain('100 B');
  });

  it('importing a.md beside a.md queues a (2).md and says so', async () => {
    notesRoot();
    note('n1', 'a.md', 'x');
    await openScreen();
    const picker = q<HTMLInputElement>('notes-picker')!;
    Object.defineProperty(picker, 'files', {
      value: [picked('# again', 'a.md', 'text/markdown'), picked('%PDF', 'x.pdf', 'application/pdf')],
      configurable: true,
    });
    picker.dispatchEvent(new Event('change', { bubbles: true }));
    await until(() => q('notes-summary'), 'the summary');
    expect(q('notes-summary')!.textContent).toBe('1 note imported. x.pdf: only .md and .txt files can be imported.');
    const queued = bridge
      .callsOf('outbox_enqueue')
      .filter((c) => c.kind === 'file_upload')
      .map((c) => unseal((JSON.parse(c.payloadJson as string) as { headersBlob: string }).headersBlob).filename);
    expect(queued).toEqual(['a (2).md']);
    expect(posted).toEqual([]);
  });

  it('notes-changed from “notes” is ignored, from “docs” reloads', async () => {
    notesRoot();
    note('n1', 'a.md', 'x');
    await openScreen();
    await new Promise((r) => setTimeout(r, 30));
    const lists = () => bridge.callsOf('store_list_files').length;
    const before = lists();
    bridge.deliver(NOTES_CHANGED, { source: 'notes' });
    await new Promise((r) => setTimeout(r, 20));
    expect(lists()).toBe(before);
    bridge.deliver(NOTES_CHANGED, { source: 'docs' });
    await until(() => lists() > before, 'the reload');
  });

  it('sizes and proposed names', () => {
    expect([sizeText(1023), sizeText(1536), sizeText(13 * MiB)]).toEqual(['1023 B', '1.5 KB', '13.00 MB']);
    expect([safeSaveName('a/b\\c:d\u0007', 'docx'), safeSaveName('..'), safeSaveName('Plan.md')]).toEqual(['a b c d.docx', 'Document', 'Plan.md']);
  });
});

describe('a hostile Markdown note', () => {
  const HOSTILE = '# Hi\n\n<script>window.parent.hacked = 1</script>\n\n<img src="http://127.0.0.1:9/x.png" onerror="window.parent.hacked = 2">\n\n[go](javascript:alert(1))';
  const checkFrame = (frame: HTMLIFrameElement) => {
    expect(frame.getAttribute('sandbox')).toBe('');
    const doc = frame.getAttribute('srcdoc')!;
    expect(doc).toContain("img-src data: blob:");
    expect(doc).toContain("script-src 'none'");
    expect(doc).not.toMatch(/<script|onerror|javascript:/i);
  };

  it('shows in the read view and the preview only in the sandboxed viewer document', async () => {
    notesRoot();
    note('h1', 'hostile.md', HOSTILE);
    await openScreen();
    all('notes-note-row')[0]!.querySelector<HTMLElement>('.main')!.click();
    await until(() => q('notes-read-frame'), 'the read view');
    checkFrame(q<HTMLIFrameElement>('notes-read-frame')!);
    q('notes-read-edit')!.click();
    await until(() => q('md-preview'), 'the editor');
    q('md-preview')!.click();
    await until(() => q('note-preview'), 'the preview');
    checkFrame(q<HTMLIFrameElement>('note-preview')!);
    expect((window as { hacked?: number }).hacked).toBeUndefined();
  });
});

describe('a Markdown note in the read view', () => {
  const openRow = (name: string) => {
    const row = all('notes-note-row').find((r) => r.querySelector('[data-testid="notes-note-name"]')!.textContent === name)!;
    row.querySelector<HTMLElement>('.main')!.click();
  };
  const readDoc = () => q<HTMLIFrameElement>('notes-read-frame')?.getAttribute('srcdoc') ?? '';

  it('quotes nested past the renderer’s stack show the failure text on the error line', async () => {
    notesRoot();
    note('d1', 'deep.md', `${'>'.repeat(5000)} deep`);
    await openScreen();
    openRow('deep');
    await until(() => q('notes-error'), 'the error line');
    expect(q('notes-error')!.textContent).toBe('Could not show this Markdown file.');
    expect(workers.asked).toHaveLength(1);
    expect(q('notes-read-bar')).toBeNull();
  });

  it('a note whose rendering ends after another was chosen is not shown', async () => {
    notesRoot();
    note('a1', 'slow.md', 'slow *one*');
    note('b1', 'quick.md', 'quick *one*');
    await openScreen();
    workers.hold = (t) => t.startsWith('slow');
    openRow('slow');
    await until(() => workers.asked.length === 1, 'the slow rendering');
    openRow('quick');
    await until(() => q('notes-read-title'), 'the read view');
    expect(q('notes-read-title')!.textContent).toBe('quick');
    expect(workers.made[0]!.terminated).toBe(true);
    workers.release();
    for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 2));
    flushSync();
    expect(q('notes-read-title')!.textContent).toBe('quick');
    expect(readDoc()).toContain('quick <em>one</em>');
    expect(q('notes-error')).toBeNull();

    // Opening the editor meanwhile: the slow note never takes the body.
    q('notes-back')!.click();
    flushSync();
    openRow('slow');
    await until(() => workers.asked.length === 3, 'the slow rendering again');
    q('notes-new')!.click();
    await until(() => q('note-editor'), 'the editor');
    workers.release();
    for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 2));
    q('note-cancel')!.click();
    await until(() => q('notes-rows'), 'the list');
    expect(q('notes-read-bar')).toBeNull();
    expect(q('notes-error')).toBeNull();
  });
});
