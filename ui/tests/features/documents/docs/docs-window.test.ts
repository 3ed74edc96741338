// @vitest-environment jsdom
// The documents window over the fake bridge, files store and service: the stored tabs, the
// tab limit, what counts as unsaved, saving new and existing documents with their ids and
// versions, edits from another device, the split view, dragging tabs, closing the window,
// and the unsaved edits kept across a lock.
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { resetCryptoProvider } from '../../../../src/lib/crypto/provider';
import JSZip from 'jszip';
import { base64ToBytes } from '../../../../src/lib/base64';
import { QVDOC_MIME, newQvdoc, readQvdoc, writeQvdoc } from '../../../../src/lib/documents/qvdoc';
import { copyFileName } from '../../../../src/lib/documents/edit-log';
import { drainUploads } from '../../../../src/lib/files/drains';
import { FILES_SYNCED, LOCK_STATE } from '../../../../src/lib/native/events';
import { NativeError } from '../../../../src/lib/errors/native';
import { setCsrfTokens } from '../../../../src/lib/service/csrf';
import DocsTabBar from '../../../../src/features/documents/docs/DocsTabBar.svelte';
import DocsView from '../../../../src/features/documents/docs/DocsView.svelte';
import { DocsOps, realOpsDeps } from '../../../../src/features/documents/docs/operations';
import { DocsModel, defaultDocsDeps } from '../../../../src/features/documents/docs/docsState';
import { screenDrainContext } from '../../../../src/lib/files/screen';
import { TABS_KEY, activate, parseStoredTabs, toggleSplit } from '../../../../src/features/documents/docs/tabs';
import { DOCS_TEXTS } from '../../../../src/features/documents/docs/texts';
import DocsWindow from '../../../../src/windows/docs/DocsWindow.svelte';
import { signInAs } from '../../../support/fake-address-book';
import { FakeBridge } from '../../../support/fake-bridge';
import { FakeFiles, OWN_KEY, cipherOf, folderManifest, manifest } from '../../../support/fake-files';
import { FakeService } from '../../../support/fake-service';

const settle = async () => {
  for (let i = 0; i < 8; i++) await new Promise((r) => setTimeout(r, 0));
  flushSync();
};

export const qvdocText = (title: string, body: string, over: Partial<{ created: string }> = {}) => {
  const d = newQvdoc(title, '2026-12-01T10:00:00Z');
  d.bodyHtml = body;
  if (over.created !== undefined) d.meta.created = over.created;
  return writeQvdoc(d);
};

let bridge: FakeBridge;
let files: FakeFiles;
let svc: FakeService;
let storage: Map<string, string>;
let uploads: Array<{ id: string; headersBlob: string }>;
let uploadAnswer: () => { status: number; headers: [string, string][]; body: string };
let replaceAnswer: () => { status: number; headers: [string, string][]; body: string };
let destroyed: number;
let nextId: number;
let holds: boolean[];

export function seedDoc(id: string, name: string, body: string, o: { parentId?: string; version?: number } = {}) {
  files.addFile({
    id,
    parentId: o.parentId ?? 'root',
    version: o.version ?? 3,
    headersBlob: manifest(name, [OWN_KEY], QVDOC_MIME),
    content: cipherOf(qvdocText(name.replace(/\.qvdoc$/, ''), body)),
  });
}

beforeEach(() => {
  bridge = new FakeBridge().install();
  files = new FakeFiles(bridge);
  svc = new FakeService(bridge);
  resetCryptoProvider();
  signInAs();
  setCsrfTokens({ filesMutate: 'FT' });
  storage = new Map();
  uploads = [];
  destroyed = 0;
  nextId = 1;
  holds = [];
  files.addFolder('root', null, 'Notes');
  files.folders.get('root')!.headersBlob = folderManifest('Notes', [OWN_KEY], 'notesRoot');
  files.addFolder('work', 'root', 'Work');
  uploadAnswer = () => ({ status: 201, headers: [], body: JSON.stringify({ id: `srv-${nextId++}` }) });
  replaceAnswer = () => ({ status: 200, headers: [['x-file-version', '4']], body: '{}' });
  bridge.on('http_upload_file_from_store', ({ fileId, req }) => {
    uploads.push({ id: fileId as string, headersBlob: (req as { headersBlob: string }).headersBlob });
    return uploadAnswer();
  });
  bridge.on('http_blob_replace_from_store', () => replaceAnswer());
  bridge.on('store_log_doc_edit', () => 1);
  bridge.on('store_mark_doc_edits_synced', () => 1);
  seedDoc('plan', 'Plan.qvdoc', '<p>The plan</p>');
});

function model(): DocsModel {
  return new DocsModel(
    defaultDocsDeps({
      storage: { getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => void storage.set(k, v) },
      now: () => '2026-12-16T09:00:00.000Z',
      drain: screenDrainContext(),
      destroyWindow: async () => {
        destroyed++;
      },
      holdClose: async (h) => {
        holds.push(h);
      },
    }),
  );
}
async function started(): Promise<DocsModel> {
  const m = model();
  await m.start();
  m.setLocked(false);
  return m;
}
const tabOf = (m: DocsModel, fileId: string) => m.current.tabs.find((t) => t.fileId === fileId)!;

describe('stored tabs', () => {
  it.each([
    ['missing', null, { open: [], active: null }],
    ['not JSON', '{open', { open: [], active: null }],
    ['an array', '["a"]', { open: [], active: null }],
    ['a repeated id and a number, active not open', '{"open":["a",7,"b","a"],"active":"zz"}', { open: ['a', 'b'], active: 'a' }],
    ['active kept', '{"open":["a","b"],"active":"b"}', { open: ['a', 'b'], active: 'b' }],
    ['more than 8 ids', JSON.stringify({ open: ['1', '2', '3', '4', '5', '6', '7', '8', '9'], active: '9' }), { open: ['1', '2', '3', '4', '5', '6', '7', '8'], active: '1' }],
  ])('%s', (_what, text, want) => {
    expect(parseStoredTabs(text)).toEqual(want);
  });

  it('opens the stored ids once each in order, skipping ids no longer there, and come back after a restart', async () => {
    seedDoc('b', 'Budget.qvdoc', '<p>b</p>');
    storage.set(TABS_KEY, JSON.stringify({ open: ['b', 12, 'gone', 'plan', 'b'], active: 'nope' }));
    const m = await started();
    expect(m.current.tabs.map((t) => t.fileId)).toEqual(['b', 'plan']);
    expect(m.tab(m.current.active)?.fileId).toBe('b');

    m.newTab();
    m.activate(tabOf(m, 'plan').key);
    const again = await started();
    expect(again.current.tabs.map((t) => t.fileId)).toEqual(['b', 'plan']);
    expect(again.tab(again.current.active)?.fileId).toBe('plan');
  });
});

describe('opening, the limit and unsaved changes', () => {
  it('refuses a ninth document with the limit text, and the bar counts 8/8', async () => {
    for (let i = 1; i <= 8; i++) seedDoc(`d${i}`, `Doc ${i}.qvdoc`, `<p>${i}</p>`);
    const m = await started();
    for (let i = 1; i <= 8; i++) expect(await m.open(`d${i}`)).toBe(true);
    expect(await m.open('plan')).toBe(false);
    expect(m.current.status).toBe('At most 8 open documents. Close one first.');
    expect(m.newTab()).toBeNull();
    const target = document.createElement('div');
    const app = mount(DocsTabBar, { target, props: { model: m, s: m.current } });
    flushSync();
    expect(target.querySelector('[data-testid="docs-tab-count"]')?.textContent).toBe('8/8');
    unmount(app);
  });

  it('refuses documents it can not edit without making a tab', async () => {
    files.addFile({ id: 'later', parentId: 'root', headersBlob: manifest('Later.qvdoc', [OWN_KEY], QVDOC_MIME), content: null });
    files.addFile({ id: 'newer', parentId: 'root', headersBlob: manifest('Newer.qvdoc', [OWN_KEY], QVDOC_MIME), content: cipherOf(qvdocText('N', '<p>n</p>').replace('version="1"', 'version="2"')) });
    files.addFile({ id: 'bad', parentId: 'root', headersBlob: manifest('Bad.qvdoc', [OWN_KEY], QVDOC_MIME), content: cipherOf('<qvdoc') });
    const m = await started();
    for (const [id, text] of [
      ['later', 'This document hasn’t finished syncing yet.'],
      ['newer', 'Made with a newer version of Quorvelle. View it in Notes; editing here would lose content.'],
      ['bad', 'qvdoc: not well-formed XML'],
    ]) {
      expect(await m.open(id!)).toBe(false);
      expect(m.current.status).toBe(text);
    }
    expect(m.current.tabs).toEqual([]);
  });

  it('closes a tab whose body differs only in markup the body rules iron out; asks for a real change', async () => {
    seedDoc('h', 'Heads.qvdoc', '<h1 id="h-plan">Plan</h1>');
    const m = await started();
    await m.open('h');
    const key = tabOf(m, 'h').key;
    m.setHtml(key, '<h1>Plan</h1>');
    expect(m.current.tabs[0]!.html).not.toBe(m.current.tabs[0]!.baselineHtml);
    m.requestClose(key);
    expect(m.current.dialog).toBeNull();
    expect(m.current.tabs).toEqual([]);

    await m.open('h');
    const k2 = tabOf(m, 'h').key;
    m.setHtml(k2, '<h1>Plan B</h1>');
    m.requestClose(k2);
    expect(m.current.dialog).toEqual({ kind: 'unsaved-tab', key: k2 });
  });
});

describe('saving', () => {
  it('binds a new document to its own new file though Plan.qvdoc is in the folder, and saves it there again', async () => {
    const m = await started();
    const key = m.newTab()!;
    m.setName(key, 'Plan');
    m.setHtml(key, '<p>Mine</p>');
    expect(await m.save(key)).toBe(true);
    const t = m.tab(key)!;
    expect(t.fileId).toBe('srv-1');
    expect(t.error).toBe('');
    expect(files.plain('plan')).toContain('The plan');
    expect(files.plain('srv-1')).toContain('<p>Mine</p>');

    // The walk brings the version the upload made; edits made before it adopted it are
    // based on that version.
    files.files.get('srv-1')!.version = 1;
    m.setHtml(key, '<p>Mine, again</p>');
    expect(await m.save(key)).toBe(true);
    expect(bridge.callsOf('http_blob_replace_from_store').map((a) => (a.req as { expectedVersion?: number }).expectedVersion)).toEqual([1]);
    expect(files.plain('srv-1')).toContain('Mine, again');
    expect(files.plain('plan')).toContain('The plan');
    expect(uploads).toHaveLength(1);
  });

  it('a retried save after a failed first upload updates the queued file; it never uploads a second one', async () => {
    const m = await started();
    const key = m.newTab()!;
    m.setName(key, 'Draft');
    m.setHtml(key, '<p>one</p>');
    uploadAnswer = () => ({ status: 500, headers: [], body: '' });
    expect(await m.save(key)).toBe(false);
    const local = m.tab(key)!.fileId!;
    expect(local).toMatch(/^local:/);
    expect(m.tab(key)!.error).toBe('Upload failed (500)');

    uploadAnswer = () => ({ status: 201, headers: [], body: '{"id":"srv-draft"}' });
    m.setName(key, 'Draft 2');
    m.setHtml(key, '<p>two</p>');
    expect(await m.save(key)).toBe(true);
    expect(m.tab(key)!.fileId).toBe('srv-draft');
    expect(new Set(uploads.map((u) => u.id))).toEqual(new Set([local]));
    expect(files.plain('srv-draft')).toContain('<p>two</p>');
    expect(JSON.parse(uploads.at(-1)!.headersBlob.replace(/^SEALED\([^)]*\):/, '')).filename).toBe('Draft 2.qvdoc');
    expect(files.kinds()).not.toContain('file_upload');
  });

  it('follows the promotion another window’s drain made of a file it saved offline', async () => {
    const m = await started();
    const key = m.newTab()!;
    m.setName(key, 'Offline');
    m.setHtml(key, '<p>x</p>');
    bridge.fail('http_upload_file_from_store', 'Could not reach Quorvelle.');
    expect(await m.save(key)).toBe(true);
    const local = m.tab(key)!.fileId!;
    expect(local).toMatch(/^local:/);
    expect(JSON.parse(storage.get(TABS_KEY)!).open).toEqual([local]);

    bridge.on('http_upload_file_from_store', () => ({ status: 201, headers: [], body: '{"id":"srv-main"}' }));
    await drainUploads(screenDrainContext());
    await m.filesSynced();
    expect(m.tab(key)!.fileId).toBe('srv-main');
    expect(JSON.parse(storage.get(TABS_KEY)!).open).toEqual(['srv-main']);
  });

  it('an existing document is logged, replaced with its version expected, renamed and sent, in that order', async () => {
    const m = await started();
    await m.open('plan');
    const key = tabOf(m, 'plan').key;
    m.setName(key, 'Plan 2');
    m.setHtml(key, '<p>The plan, changed</p>');
    bridge.calls = [];
    expect(await m.save(key)).toBe(true);
    const order = bridge.calls.map((c) => c.cmd).filter((c) => ['store_log_doc_edit', 'store_replace_file_content', 'outbox_enqueue', 'http_blob_replace_from_store'].includes(c));
    expect(order).toEqual(['store_log_doc_edit', 'store_replace_file_content', 'outbox_enqueue', 'outbox_enqueue', 'http_blob_replace_from_store']);
    expect(bridge.callsOf('store_log_doc_edit')[0]).toMatchObject({ fileId: 'plan', baseVersion: 3 });
    expect(bridge.callsOf('http_blob_replace_from_store')[0]!.req).toMatchObject({ expectedVersion: 3 });
    expect(files.kinds()).toEqual(['file_rename']);
    expect(m.tab(key)!.version).toBe(4);
    expect(files.plain('plan')).toContain('The plan, changed');
    expect(files.emitted('quorvelle://files-changed')).toContainEqual({ source: 'docs' });
    expect(files.emitted('quorvelle://notes-changed')).toContainEqual({ source: 'docs' });
  });

  it('exports leave the modification time as the document was saved, before and after a save', async () => {
    const written: Uint8Array[] = [];
    bridge.on('plugin:dialog|save', ({ defaultPath }) => `/tmp/${defaultPath as string}`);
    bridge.on('write_file', ({ contentsB64 }) => void written.push(base64ToBytes(contentsB64 as string)));
    const m = await started();
    const ops = new DocsOps(m, realOpsDeps(async () => null));
    await m.open('plan');
    const key = tabOf(m, 'plan').key;
    m.setHtml(key, '<p>The plan, changed</p>');
    const modifiedOf = async (): Promise<string[]> => {
      written.length = 0;
      for (const kind of ['docx', 'epub', 'qvdoc'] as const) await ops.export(kind);
      const [docx, epub, qvdoc] = written;
      const core = await (await JSZip.loadAsync(docx!)).file('docProps/core.xml')!.async('string');
      const opf = await (await JSZip.loadAsync(epub!)).file('OEBPS/content.opf')!.async('string');
      return [
        /<dcterms:modified[^>]*>([^<]*)</.exec(core)![1]!,
        /<meta property="dcterms:modified">([^<]*)</.exec(opf)![1]!,
        readQvdoc(new TextDecoder().decode(qvdoc)).doc.meta.modified,
      ];
    };
    expect(await modifiedOf()).toEqual(Array(3).fill('2026-12-01T10:00:00Z'));
    expect(await m.save(key)).toBe(true);
    const saved = readQvdoc(files.plain('plan')!).doc.meta.modified;
    expect(saved).toBe('2026-12-16T09:00:00Z');
    m.setHtml(key, '<p>The plan, changed again</p>');
    expect(await modifiedOf()).toEqual(Array(3).fill(saved));
  });

  it('refuses what can not be saved with the tab’s error line', async () => {
    const m = await started();
    const key = m.newTab()!;
    expect(await m.save(key)).toBe(false);
    expect(m.tab(key)!.error).toBe('Give the document a name first.');
  });
});

describe('edits from another device', () => {
  async function withNewer(dirty: boolean) {
    const m = await started();
    await m.open('plan');
    const key = tabOf(m, 'plan').key;
    if (dirty) m.setHtml(key, '<p>My edit</p>');
    const f = files.files.get('plan')!;
    f.version = 5;
    f.content = cipherOf(qvdocText('Plan', '<p>From the laptop</p>'));
    await m.filesSynced();
    return { m, key };
  }

  it('reloads a clean tab and names it', async () => {
    const { m, key } = await withNewer(false);
    const t = m.tab(key)!;
    expect(t).toMatchObject({ version: 5, stale: null, epoch: 1 });
    expect(t.html).toContain('From the laptop');
    expect(m.current.status).toBe('“Plan” was updated from another device.');
  });

  it('keeps an edit made while the newer version is read, and marks the tab stale', async () => {
    const m = await started();
    await m.open('plan');
    const key = tabOf(m, 'plan').key;
    const reading = bridge.hold('store_file_decrypt_bin');
    const f = files.files.get('plan')!;
    f.version = 5;
    f.content = cipherOf(qvdocText('Plan', '<p>From the laptop</p>'));
    const synced = m.filesSynced();
    for (let i = 0; i < 100 && !reading.isHeld; i++) await settle();
    expect(reading.isHeld).toBe(true);
    m.setHtml(key, '<p>Typed meanwhile</p>');
    reading.release();
    await synced;
    expect(m.tab(key)).toMatchObject({ html: '<p>Typed meanwhile</p>', stale: 5, version: 3, epoch: 0 });
    expect(m.current.status).toBe('');
  });

  it('marks a dirty tab stale and refuses its save until one of the bar’s ways out', async () => {
    const { m, key } = await withNewer(true);
    expect(m.tab(key)!.stale).toBe(5);
    expect(await m.save(key)).toBe(false);
    expect(m.tab(key)!.error).toBe(DOCS_TEXTS.stale);
    expect(bridge.callsOf('http_blob_replace_from_store')).toEqual([]);

    await m.saveCopy(key);
    expect(m.current.status).toBe(`Your version is kept as “${copyFileName('Plan', 'qvdoc')}”; the tab now shows the server version.`);
    expect(files.plain('srv-1')).toContain('My edit');
    expect(m.tab(key)).toMatchObject({ stale: null, version: 5, error: '' });
    expect(m.tab(key)!.html).toContain('From the laptop');
  });

  it('keeps what was typed while the copy went up; the copy holds the edit it began with', async () => {
    const { m, key } = await withNewer(true);
    uploadAnswer = () => {
      m.setHtml(key, '<p>My edit, and more</p>');
      return { status: 201, headers: [], body: JSON.stringify({ id: `srv-${nextId++}` }) };
    };
    await m.saveCopy(key);
    expect(files.plain('srv-1')).toContain('My edit');
    expect(files.plain('srv-1')).not.toContain('and more');
    expect(m.tab(key)).toMatchObject({ html: '<p>My edit, and more</p>', stale: 5, version: 3 });
  });

  it('loads the server version over the edits once confirmed', async () => {
    const { m, key } = await withNewer(true);
    m.set({ dialog: { kind: 'load-server', key } });
    await m.loadServerVersion(key);
    expect(m.current.dialog).toBeNull();
    expect(m.tab(key)).toMatchObject({ stale: null, version: 5 });
    expect(m.current.status).toBe('“Plan” now shows the server version.');
    expect(uploads).toEqual([]);
  });
});

describe('the split view and the tab bar', () => {
  it.each([
    ['none', [], null, { active: null, split: { left: null, right: null, side: 'left', ratio: 0.5 } }],
    ['one tab', ['t1'], 't1', { active: null, split: { left: 't1', right: null, side: 'right', ratio: 0.5 } }],
    ['two tabs', ['t1', 't2'], 't2', { active: 't2', split: { left: 't2', right: 't1', side: 'left', ratio: 0.5 } }],
  ])('opens with %s', (_w, tabs, active, want) => {
    expect(toggleSplit({ active, split: null }, tabs)).toEqual(want);
  });

  it('activating moves the focus to a tab shown on the other side, else shows it on the focused side; closing takes the focused tab', () => {
    const opened = toggleSplit({ active: 't1', split: null }, ['t1', 't2', 't3']);
    expect(activate(opened, 't2').split).toMatchObject({ left: 't1', right: 't2', side: 'right' });
    expect(activate(opened, 't3').split).toMatchObject({ left: 't3', right: 't2', side: 'left' });
    expect(toggleSplit(activate(opened, 't2'), ['t1', 't2', 't3'])).toEqual({ active: 't2', split: null });
  });

  it('a 4 px drag activates without reordering; 5 px reorders and stores', async () => {
    seedDoc('a', 'A.qvdoc', '<p>a</p>');
    seedDoc('b', 'B.qvdoc', '<p>b</p>');
    const m = await started();
    await m.open('plan');
    await m.open('a');
    await m.open('b');
    const target = document.createElement('div');
    document.body.appendChild(target);
    let app = mount(DocsTabBar, { target, props: { model: m, s: m.current } });
    flushSync();
    const press = (el: Element, type: string, x: number) =>
      (type === 'pointerdown' ? el : window).dispatchEvent(new PointerEvent(type, { clientX: x, button: 0, pointerId: 1, bubbles: true }));
    const first = () => target.querySelector('[data-testid="docs-tab"]')!;
    const firstKey = tabOf(m, 'plan').key;

    press(first(), 'pointerdown', 100);
    press(first(), 'pointermove', 104);
    press(first(), 'pointerup', 104);
    expect(m.current.tabs.map((t) => t.fileId)).toEqual(['plan', 'a', 'b']);
    expect(m.current.active).toBe(firstKey);

    press(first(), 'pointerdown', 100);
    press(first(), 'pointermove', 105);
    press(first(), 'pointerup', 105);
    expect(m.current.tabs.map((t) => t.fileId)).toEqual(['a', 'b', 'plan']);
    expect(JSON.parse(storage.get(TABS_KEY)!).open).toEqual(['a', 'b', 'plan']);
    unmount(app);
    target.remove();
  });
});

describe('the screen', () => {
  it('splits two tabs side by side with their choosers, asks before closing a changed tab, and discards it', async () => {
    seedDoc('b', 'Budget.qvdoc', '<p>b</p>');
    const m = await started();
    await m.open('plan');
    await m.open('b');
    const target = document.createElement('div');
    document.body.appendChild(target);
    const app = mount(DocsView, { target, props: { model: m, ops: new DocsOps(m, realOpsDeps(async () => null)), pickImage: async () => null } });
    await settle();
    const q = (sel: string) => target.querySelector(sel) as HTMLElement;
    const visiblePanes = () => [...target.querySelectorAll<HTMLElement>('[data-testid="docs-pane"]')].filter((p) => p.style.display !== 'none');
    expect(visiblePanes()).toHaveLength(1);

    q('[data-testid="docs-split"]').click();
    await settle();
    expect(q('[data-testid="docs-split"]').textContent).toBe('Close split view');
    expect(visiblePanes().map((p) => p.dataset.pane).sort()).toEqual(['left', 'right']);
    expect(q('[data-testid="docs-chooser-left"]').getAttribute('aria-label')).toBe('Document on the left');
    expect(q('[data-testid="docs-divider"]').getAttribute('title')).toBe('Drag to resize; double-click for half and half');
    q('[data-testid="docs-split"]').click();
    await settle();
    expect(visiblePanes()).toHaveLength(1);

    m.setName(tabOf(m, 'b').key, 'Budget 2');
    await settle();
    const closes = target.querySelectorAll<HTMLElement>('[data-testid="docs-tab-close"]');
    closes[1]!.click();
    await settle();
    expect(q('[data-testid="confirm-dialog"]').textContent).toContain('“Budget 2” has unsaved changes.');
    q('[data-testid="confirm-ok"]').click();
    await settle();
    expect(m.current.tabs.map((t) => t.fileId)).toEqual(['plan']);
    expect(q('[data-testid="confirm-dialog"]')).toBeNull();
    unmount(app);
    target.remove();
  });
});

describe('closing the window', () => {
  it('with "Save all" and a failing save, the window stays on that tab', async () => {
    const m = await started();
    await m.open('plan');
    const key = m.newTab()!;
    m.setName(key, 'Fails');
    m.setHtml(key, '<p>f</p>');
    m.activate(tabOf(m, 'plan').key);
    m.closeRequested();
    expect(m.current.dialog).toEqual({ kind: 'unsaved-window' });
    uploadAnswer = () => ({ status: 500, headers: [], body: '' });
    expect(await m.saveAll()).toBe(false);
    expect(m.current.active).toBe(key);
    expect(destroyed).toBe(0);

    uploadAnswer = () => ({ status: 201, headers: [], body: '{"id":"srv-f"}' });
    m.closeRequested();
    expect(await m.saveAll()).toBe(true);
    expect(destroyed).toBe(1);
  });

  it.each([
    ['into the tab being saved', 'plan'],
    ['into a tab already saved', 'b'],
  ])('text typed %s during "Save all" keeps the window open and asks again', async (_where, heldFile) => {
    seedDoc('b', 'Budget.qvdoc', '<p>b</p>');
    const m = await started();
    await m.open('plan');
    await m.open('b');
    const plan = tabOf(m, 'plan').key;
    m.setHtml(plan, '<p>plan edit</p>');
    m.setHtml(tabOf(m, 'b').key, '<p>b edit</p>');
    m.closeRequested();
    const held = bridge.hold('http_blob_replace_from_store', { match: (a) => a.fileId === heldFile });
    const saving = m.saveAll();
    await held.reached;
    m.setHtml(plan, '<p>plan edit, and more</p>');
    held.release();
    expect(await saving).toBe(false);
    expect(destroyed).toBe(0);
    expect(m.current.dialog).toEqual({ kind: 'unsaved-window' });
    expect(m.tab(plan)!.html).toBe('<p>plan edit, and more</p>');
    expect(m.hasRealChanges(plan)).toBe(true);
  });

  it('goes at once without real changes, and holds the close only while something is unsaved', async () => {
    const m = await started();
    await m.open('plan');
    m.closeRequested();
    expect(destroyed).toBe(1);
    const key = tabOf(m, 'plan').key;
    m.setHtml(key, '<p>edit</p>');
    m.setHtml(key, m.tab(key)!.baselineHtml);
    expect(holds).toEqual([true, false]);
  });
  // A close that isn't held closes the window without the question: the hold is tried once
  // more, and when that fails too the edited tab says so; its text stays.
  it.each([
    ['fails once', 1, ''],
    ['keeps failing', 2, 'Closing this window won’t ask about your unsaved changes (window is gone). Save before you close it.'],
  ])('a hold that %s is tried again and the edited tab tells what it could not do', async (_n, failures, shown) => {
    let left = failures;
    const m = new DocsModel(
      defaultDocsDeps({
        storage: { getItem: () => null, setItem: () => {} },
        now: () => '2026-12-16T09:00:00.000Z',
        drain: screenDrainContext(),
        destroyWindow: async () => {},
        holdClose: async (h) => {
          holds.push(h);
          if (left-- > 0) throw new NativeError('window is gone');
        },
      }),
    );
    await m.start();
    m.setLocked(false);
    await m.open('plan');
    const key = tabOf(m, 'plan').key;
    m.setHtml(key, '<p>edit</p>');
    await settle();
    expect([holds, m.tab(key)!.error, m.tab(key)!.html]).toEqual([[true, true], shown, '<p>edit</p>']);
  });
});

describe('the window across a lock', () => {
  it('keeps an unsaved edit while locked and shows it again after the unlock', async () => {
    let unlocked = true;
    bridge.on('crypto_is_unlocked', () => unlocked);
    svc.on('GET /api/auth/csrf-token', { body: { filesMutate: 'FT' } });
    svc.on('GET /api/auth/me', { body: { username: 'alice', publicKeyArmored: OWN_KEY, displayName: 'Alice', accountType: 'personal' } });
    storage.set(TABS_KEY, JSON.stringify({ open: ['plan'], active: 'plan' }));
    const m = model();
    const target = document.createElement('div');
    document.body.appendChild(target);
    const app = mount(DocsWindow, { target, props: { model: m } });
    await settle();
    const root = target.querySelector('[data-testid="root-docs"]') as HTMLElement;
    expect(root.dataset.state).toBe('ready');
    const key = tabOf(m, 'plan').key;
    const area = () => target.querySelector('[data-testid="qvdoc-area"]') as HTMLElement;
    area().innerHTML = '<p>Unsaved words</p>';
    area().dispatchEvent(new Event('input', { bubbles: true }));
    flushSync();

    unlocked = false;
    bridge.deliver(LOCK_STATE, true);
    await settle();
    expect(root.dataset.state).toBe('locked');
    expect(target.querySelector('[data-testid="docs-window"]')?.closest('[hidden]')).not.toBeNull();

    unlocked = true;
    bridge.deliver(LOCK_STATE, false);
    await settle();
    expect(root.dataset.state).toBe('ready');
    expect(area().innerHTML).toContain('Unsaved words');
    expect(m.tab(key)!.html).toContain('Unsaved words');
    expect(m.tab(key)!.baselineHtml).not.toContain('Unsaved words');
    expect(target.querySelector('[data-testid="docs-tab-name"]')?.textContent).toBe('Plan •');

    bridge.deliver(FILES_SYNCED);
    await settle();
    unmount(app);
    target.remove();
  });
});

describe('the same document in two windows', () => {
  it('offline, the second window’s save finds the first one’s and goes stale instead of putting it out unseen', async () => {
    const a = await started();
    const b = await started();
    await a.open('plan');
    await b.open('plan');
    const ka = tabOf(a, 'plan').key;
    const kb = tabOf(b, 'plan').key;
    bridge.fail('http_blob_replace_from_store', 'Could not reach Quorvelle.');
    a.setHtml(ka, '<p>Text from A</p>');
    await a.save(ka);
    expect(files.plain('plan')).toContain('Text from A');
    // A saves again: its own queued save is no one else's.
    a.setHtml(ka, '<p>Text from A, again</p>');
    await a.save(ka);
    expect(a.tab(ka)!.stale).toBeNull();

    b.setHtml(kb, '<p>Text from B</p>');
    expect(await b.save(kb)).toBe(false);
    expect(b.tab(kb)!.stale).not.toBeNull();
    expect(b.tab(kb)!.error).toBe('This document was changed on another device after you opened it. Choose below.');
    expect(files.plain('plan')).toContain('Text from A, again');
    // The bar's "Load the server version" shows what A saved.
    await b.loadServerVersion(kb);
    expect(b.tab(kb)!.html).toContain('Text from A, again');
    expect(b.tab(kb)!.stale).toBeNull();
    b.setHtml(kb, '<p>Text from B on top</p>');
    await b.save(kb);
    expect(b.tab(kb)!.stale).toBeNull();
    expect(files.plain('plan')).toContain('Text from B on top');
  });
});
