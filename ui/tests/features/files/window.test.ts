// @vitest-environment happy-dom
// The files window's model and screen over the fake store and service: the stored view
// state on load, uploads with their limits, folders and question, the queue and its retry,
// and the actions with their confirmations, each checked against the store and the
// requests the service saw.
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import FilesScreen from '../../../src/features/files/FilesScreen.svelte';
import FilesWindow from '../../../src/windows/files/FilesWindow.svelte';
import { FilesModel, type FilesDeps } from '../../../src/features/files/filesState.svelte';
import { VIEW_STATE_KEY } from '../../../src/features/files/view';
import { folderPickerRows, moveErrorMessage, notesFolderIds } from '../../../src/features/documents/notes/folder';
import { resetCryptoProvider } from '../../../src/lib/crypto/provider';
import { SHARES_KEY } from '../../../src/lib/files/keys';
import type { UploadResult } from '../../../src/lib/files/drains';
import { listLocalFiles } from '../../../src/lib/files/local';
import { FILES_CHANGED, FILES_SYNCED, LOCK_STATE, SYNC_DONE, SYNC_REQUEST } from '../../../src/lib/native/events';
import { setCsrfTokens } from '../../../src/lib/service/csrf';
import { signInAs } from '../../support/fake-address-book';
import { FakeBridge } from '../../support/fake-bridge';
import { cipherOf, FakeFiles, folderManifest, manifest, OWN_KEY } from '../../support/fake-files';
import { FakeService } from '../../support/fake-service';

const MIB = 1024 * 1024;
let bridge: FakeBridge;
let files: FakeFiles;
let svc: FakeService;
let confirms: Array<{ title: string; message: string; kind: string }>;
let answer: boolean;
let refreshes: number;
let drains: boolean[];
let drainFailures: string[];
let walked: Array<{ path: string; relPath: string; sizeBytes: number }>;
let folderSeq: number;

beforeEach(() => {
  localStorage.clear();
  bridge = new FakeBridge().install();
  files = new FakeFiles(bridge);
  svc = new FakeService(bridge);
  resetCryptoProvider();
  signInAs();
  setCsrfTokens({ filesMutate: 'FT', sharesMutate: 'ST' });
  confirms = [];
  answer = true;
  refreshes = 0;
  drains = [];
  drainFailures = [];
  walked = [];
  folderSeq = 0;
  bridge.on('native_confirm', (a) => (confirms.push(a as (typeof confirms)[number]), answer));
  bridge.on('walk_upload_paths', () => walked);
  bridge.on('store_encrypt_insert_upload', (a) => {
    const size = walked.find((w) => w.path === a.path)?.sizeBytes ?? 0;
    files.addFile({ id: a.id as string, parentId: (a.parentId as string) ?? null, headersBlob: a.headersBlob as string, sizeBytes: size, createdAt: a.createdAt as string });
    return size;
  });
  svc.on('POST /api/folders', (r) => ({ status: 201, body: { id: `nf${++folderSeq}`, ...JSON.parse(r.body!) } }));
  svc.on('GET /api/auth/me', { body: { quota: { usedBytes: 0, limitBytes: 10 * 1024 * MIB, isReadOnly: false } } });
  svc.on('GET /api/folders/trash', { body: { rows: [], total: 0, pageSize: 50 } });
});

function makeModel(over: Partial<FilesDeps> = {}): FilesModel {
  return new FilesModel({
    notes: { notesFolderIds, folderPickerRows, moveErrorMessage },
    refresh: async () => void refreshes++,
    drain: async (force): Promise<UploadResult> => {
      drains.push(force);
      return { count: 0, uploaded: 0, failures: drainFailures, failuresById: {}, storageFull: false, spaceIds: [] };
    },
    ...over,
  });
}
async function loaded(over: Partial<FilesDeps> = {}): Promise<FilesModel> {
  const m = makeModel(over);
  await m.load();
  // The first quota fetch runs after the load without being waited for.
  await m.fetchQuota();
  return m;
}
const stored = () => JSON.parse(localStorage.getItem(VIEW_STATE_KEY) ?? 'null');
const changedNotices = () => files.emitted(FILES_CHANGED).length;
const folderPosts = () => svc.requests.filter((r) => r.method === 'POST' && r.path === '/api/folders').map((r) => JSON.parse(r.body!));

describe('loading', () => {
  it.each([
    ['a folder deleted since falls back to Home, which is stored', 'gone', null, { folderId: null }],
    ['"shared-with-me" stays', 'shared-with-me', 'shared-with-me', null],
    ['a folder that still exists stays', 'docs', 'docs', null],
  ])('%s', async (_what, folderId, want, storedAfter) => {
    files.addFolder('docs');
    localStorage.setItem(VIEW_STATE_KEY, JSON.stringify({ view: 'icon', sortKey: 'size', sortDir: 'desc', folderId }));
    const m = await loaded();
    expect([m.current, m.mode, m.sortKey, m.sortDir]).toEqual([want, 'icon', 'size', 'desc']);
    if (storedAfter) expect(stored()).toMatchObject({ ...storedAfter, view: 'icon', sortKey: 'size' });
    else expect(stored().folderId).toBe(folderId);
  });

  it('leaves the notes subtree out of the tree but keeps its trashed files', async () => {
    files.folders.set('notes', { id: 'notes', parentId: null, headersBlob: folderManifest('Notes', [OWN_KEY], 'notesRoot'), createdAt: '', deletedAt: null, name: null, kind: null, keep: false });
    files.addFolder('inner', 'notes');
    files.addFolder('docs');
    files.addFile({ id: 'n1', parentId: 'inner', headersBlob: manifest('n1.md') });
    files.addFile({ id: 'n2', parentId: 'inner', headersBlob: manifest('n2.md'), deletedAt: 'X' });
    files.addFile({ id: 'top', headersBlob: manifest('top.txt') });
    const m = await loaded();
    expect(m.listing.folders.map((f) => f.id)).toEqual(['docs']);
    expect(m.listing.files.map((f) => f.id)).toEqual(['top']);
    expect(m.listing.trashed.map((f) => f.id)).toEqual(['n2']);
  });

  it('mounted: rows, sort order, view buttons and the stored state', async () => {
    files.addFolder('docs');
    files.addFile({ id: 'a', headersBlob: manifest('b-small.txt'), sizeBytes: 5 });
    files.addFile({ id: 'b', headersBlob: manifest('a-big.txt'), sizeBytes: 5000 });
    const m = await loaded();
    const target = document.createElement('div');
    document.body.appendChild(target);
    const app = mount(FilesScreen, { target, props: { model: m } });
    flushSync();
    const names = () => [...target.querySelectorAll('[data-testid="files-file-row"] .name')].map((e) => e.textContent);
    expect(names()).toEqual(['a-big.txt', 'b-small.txt']);
    const sort = target.querySelector<HTMLSelectElement>('[data-testid="files-sort"]')!;
    sort.selectedIndex = 1;
    sort.dispatchEvent(new Event('change', { bubbles: true }));
    flushSync();
    expect(m.sortKey).toBe('size');
    expect(names()).toEqual(['b-small.txt', 'a-big.txt']);
    target.querySelector<HTMLElement>('[data-testid="files-sort-dir"]')!.click();
    target.querySelector<HTMLElement>('[data-testid="files-icon-view"]')!.click();
    flushSync();
    expect(names()).toEqual(['a-big.txt', 'b-small.txt']);
    expect(target.querySelector('[data-testid="files-listing"]')!.classList.contains('grid')).toBe(true);
    expect(stored()).toEqual({ view: 'icon', sortKey: 'size', sortDir: 'desc', folderId: null });
    expect(target.querySelector('[data-testid="files-quota"]')?.textContent?.trim()).toBe('0 B of 10.00 GB used');
    unmount(app);
    target.remove();
  });
});

describe('names a share member chose', () => {
  it('show without the characters that turn them around, in the rows, the crumbs and the preview', async () => {
    // shown with the override, the folder reads "Reports.xls"
    files.addFolder('spoof', null, 'Reports\u202Eslx.');
    files.addFile({ id: 'f', parentId: 'spoof', headersBlob: manifest('invoice\u202Efdp.exe'), sizeBytes: 5 });
    const m = await loaded();
    const target = document.createElement('div');
    document.body.appendChild(target);
    const app = mount(FilesScreen, { target, props: { model: m } });
    flushSync();
    const text = (sel: string) => [...target.querySelectorAll(sel)].map((e) => e.textContent?.trim());
    expect(text('[data-testid="files-folder-row"] .name')).toEqual(['Reportsslx.']);
    await m.navigate('spoof');
    flushSync();
    expect(text('[data-testid="files-file-row"] .name')).toEqual(['invoicefdp.exe']);
    expect(text('.crumb').join(' ')).not.toMatch(/\u202E/);
    expect(target.querySelector('[data-testid="files-file-row"] .name')!.getAttribute('title') ?? '').not.toMatch(/\u202E/);
    unmount(app);
    target.remove();
  });
});

describe('uploads', () => {
  const w = (relPath: string, sizeBytes = 100) => ({ path: `/home/u/${relPath}`, relPath, sizeBytes });

  it('the 25-file drop: limits reported, 23 asked for, subfolders made once each', async () => {
    svc.on('GET /api/auth/me', { body: { quota: { usedBytes: 0, limitBytes: 24 * MIB, maxFileBytes: 20 * MIB, isReadOnly: false } } });
    walked = Array.from({ length: 25 }, (_, i) => w(i < 12 ? `Trip/day1/p${i + 1}.jpg` : `Trip/day2/p${i + 1}.jpg`, MIB));
    walked[2]!.sizeBytes = 21 * MIB; // over the per-file limit
    walked[9]!.sizeBytes = 17 * MIB; // 8 MiB are taken by then: it no longer fits
    const m = await loaded();
    await m.upload(['/home/u/Trip']);
    expect(m.rejected).toEqual([
      { name: 'Trip/day1/p3.jpg', reason: 'over the 20.0 MB per-file limit' },
      { name: 'Trip/day1/p10.jpg', reason: 'not enough storage left (24.0 MB free)' },
    ]);
    expect(confirms).toEqual([{ title: 'Upload folder', message: 'Upload 23 files (23.0 MB)?', kind: 'info' }]);
    const posts = folderPosts();
    expect(posts.map((p) => p.parentId)).toEqual([null, 'nf1', 'nf1']);
    const names = await Promise.all(posts.map(async (p) => JSON.parse(await bridge.invoke('crypto_decrypt_text', { armored: p.headersBlob }) as string).name));
    expect(names).toEqual(['Trip', 'day1', 'day2']);
    expect(files.payloads('file_upload')).toHaveLength(23);
    expect(files.payloads('file_upload').filter((p) => p.parentId === 'nf2')).toHaveLength(10);
    expect([drains, refreshes, changedNotices(), m.uploading, m.uploadProgress]).toEqual([[false], 2, 1, false, '']);
  });

  it.each([
    [20, 0],
    [21, 1],
  ])('%i files ask %i question(s); declining stores nothing', async (n, questions) => {
    answer = false;
    walked = Array.from({ length: n }, (_, i) => w(`f${i}.txt`));
    const m = await loaded();
    await m.upload(['/home/u/a']);
    expect(confirms).toHaveLength(questions);
    expect(files.payloads('file_upload')).toHaveLength(questions ? 0 : n);
  });

  // A file still growing when it was walked (a download coming in) is stored with the size
  // read when it was encrypted: its manifest says that size too, not the walk's.
  it('a file that grew after the walk goes with the size it was stored with, in its manifest too', async () => {
    walked = [w('log.txt', 10)];
    bridge.on('store_encrypt_insert_upload', (a) => {
      files.addFile({ id: a.id as string, parentId: (a.parentId as string) ?? null, headersBlob: a.headersBlob as string, sizeBytes: 14, createdAt: a.createdAt as string });
      return 14;
    });
    const m = await loaded();
    await m.upload(['/home/u/log.txt']);
    const [queued] = files.payloads('file_upload');
    const doc = (blob: string) => JSON.parse(blob.replace(/^SEALED\([^)]*\):/, '')) as { sizeBytes: number; filename: string };
    expect([queued!.sizeBytes, doc(queued!.headersBlob as string).sizeBytes, doc(queued!.headersBlob as string).filename]).toEqual([14, 14, 'log.txt']);
    expect(files.files.get(queued!.id as string)!.headersBlob).toBe(queued!.headersBlob);
  });

  it('reuses a subfolder of the same name in the target and encrypts into a share with its key', async () => {
    files.addFolder('team');
    files.addFolder('old', 'team', 'Trip');
    bridge.kv.set(SHARES_KEY, JSON.stringify({ folders: { team: { shareId: 's1', sharedWithMe: false, sharedRoot: true, owner: null, writable: true }, old: { shareId: 's1', sharedWithMe: false, sharedRoot: false, owner: null, writable: true } }, keys: { s1: { version: 1, publicKeyArmored: 'K1' } }, files: {} }));
    files.shareKeys = [{ shareId: 's1', version: 1, fingerprint: 'FP-K1' }];
    walked = [w('Trip/a.jpg'), w('Trip/new/b.jpg')];
    const m = await loaded();
    m.navigate('team');
    await m.upload(['/home/u/Trip']);
    const posts = folderPosts();
    expect(posts.map((p) => p.parentId)).toEqual(['old']);
    expect(posts[0].headersBlob).toMatch(/^SEALED\(K1\):/);
    expect(files.payloads('file_upload').map((p) => p.parentId)).toEqual(['old', 'nf1']);
    expect(bridge.callsOf('store_encrypt_insert_upload').map((a) => a.recipients)).toEqual([['K1'], ['K1']]);
  });

  it('a file over the store’s 600 MiB cap is reported while the others go, without a per-file limit in the quota', async () => {
    walked = [w('big.iso', 629_145_601), w('small.txt', 10)];
    const m = await loaded();
    await m.upload(['/home/u/big.iso', '/home/u/small.txt']);
    expect(m.rejected).toEqual([{ name: 'big.iso', reason: 'over the 600.0 MB per-file limit' }]);
    expect(files.payloads('file_upload')).toHaveLength(1);
  });

  it.each([
    ['over storage', { quota: { usedBytes: 9, limitBytes: 9, isReadOnly: true } }, 'Over storage: uploads are disabled until you free space or add storage.'],
    ['a view-only folder', { current: 'shared-with-me' }, 'This folder is view only.'],
    ['an upload running', { uploading: true }, 'An upload is already running. Try again when it ends.'],
  ])('refuses with %s', async (_what, state, text) => {
    walked = [w('a.txt')];
    const m = await loaded();
    Object.assign(m, state);
    await m.upload(['/home/u/a.txt']);
    expect([m.error, bridge.callsOf('walk_upload_paths').length]).toEqual([text, 0]);
  });

  it('drops: the overlay names the target, a drop uploads, the trash view ignores them', async () => {
    files.addFolder('docs', null, 'Docs');
    walked = [w('a.txt')];
    const m = await loaded();
    m.navigate('docs');
    m.dragEvent({ type: 'enter', position: { x: 1, y: 1 } });
    expect([m.dropOverlay, m.dropTarget]).toEqual([true, '“Docs”']);
    m.dragEvent({ type: 'leave' });
    expect(m.dropOverlay).toBe(false);
    await m.showTrash(true);
    m.dragEvent({ type: 'over', position: { x: 1, y: 1 } });
    m.dragEvent({ type: 'drop', paths: ['/home/u/a.txt'] });
    await new Promise((r) => setTimeout(r, 20));
    expect([m.dropOverlay, bridge.callsOf('walk_upload_paths').length]).toEqual([false, 0]);
    await m.showTrash(false);
    m.dragEvent({ type: 'drop', paths: ['/home/u/a.txt'] });
    for (let i = 0; i < 50 && files.payloads('file_upload').length === 0; i++) await new Promise((r) => setTimeout(r, 5));
    expect(files.payloads('file_upload').map((p) => p.parentId)).toEqual(['docs']);
  });

  it('nothing walked says so', async () => {
    const m = await loaded();
    await m.upload(['/home/u/empty']);
    expect(m.error).toBe('Nothing to upload in the dropped items.');
  });
});

describe('the queue', () => {
  it('after an upload, what its drain left queued is no longer shown as uploading', async () => {
    walked = ['a.txt', 'b.txt'].map((relPath) => ({ path: `/home/u/${relPath}`, relPath, sizeBytes: 5 }));
    drainFailures = ['Upload failed (500)'];
    const m = await loaded();
    await m.upload(['/home/u/a.txt', '/home/u/b.txt']);
    expect([m.uploading, m.error]).toEqual([false, 'Upload failed (500)']);
    expect(m.queue.map((r) => r.state)).toEqual(['queued', 'queued']);
  });

  it('a drain failure shown leaves once the queue it was about has gone through', async () => {
    walked = [{ path: '/home/u/a.txt', relPath: 'a.txt', sizeBytes: 5 }];
    drainFailures = ['Upload failed (500): busy'];
    const m = await loaded();
    await m.upload(['/home/u/a.txt']);
    expect([m.error, m.queue.length]).toEqual(['Upload failed (500): busy', 1]);
    // a later drain (another window's, or the sync cycle's) sent it
    files.outbox = [];
    await m.reload();
    expect([m.error, m.queue.length]).toEqual(['', 0]);
  });

  it('an error of the user’s own action stays while the queue empties', async () => {
    files.queue('file_upload', { id: 'local:1', sizeBytes: 1 });
    const m = await loaded();
    m.error = 'Nothing to upload in the dropped items.';
    files.outbox = [];
    await m.reload();
    expect(m.error).toBe('Nothing to upload in the dropped items.');
  });

  it('states by attempts, and Retry now forces the drain', async () => {
    files.addFile({ id: 'local:1', headersBlob: manifest('one.txt'), sizeBytes: 2048 });
    files.queue('file_upload', { id: 'local:1', sizeBytes: 1 });
    files.queue('file_upload', { id: 'local:2', sizeBytes: 3 * MIB }, { attempts: 2 });
    files.queue('file_upload', { id: 'local:3', sizeBytes: 5 }, { attempts: 3 });
    files.queue('file_trash', { id: 'x' });
    files.outbox.push({ id: 99, opId: 'bad', kind: 'file_upload', payloadJson: '{oops', attempts: 0, lastAttemptAt: null });
    const m = await loaded();
    expect(m.queue.map((r) => [r.name, r.sizeBytes, r.attempts, r.state])).toEqual([
      ['one.txt', 2048, 0, 'queued'],
      ['File', 3 * MIB, 2, 'retrying'],
      ['File', 5, 3, 'stuck'],
      ['File', 0, 0, 'queued'],
    ]);
    const target = document.createElement('div');
    document.body.appendChild(target);
    const app = mount(FilesScreen, { target, props: { model: m } });
    flushSync();
    target.querySelector<HTMLElement>('[data-testid="files-queue"]')!.click();
    flushSync();
    const pop = target.querySelector('[data-testid="files-queue-popover"]')!;
    expect(pop.querySelector('h3')!.textContent).toBe('4 uploads waiting to reach the server');
    expect([...pop.querySelectorAll('li')].map((li) => li.textContent!.replace(/\s+/g, ' ').trim())).toEqual([
      'one.txt 2 KB queued',
      'File 3.0 MB · 2 attempts failed, will retry',
      'File 5 B · 3 attempts failed, needs Retry now',
      'File 0 B queued',
    ]);
    drainFailures = ['Upload failed (500)'];
    files.outbox = files.outbox.filter((e) => e.opId !== 'bad');
    target.querySelector<HTMLElement>('[data-testid="files-queue-retry"]')!.click();
    for (let i = 0; i < 50 && m.retrying !== false; i++) await new Promise((r) => setTimeout(r, 5));
    await new Promise((r) => setTimeout(r, 10));
    flushSync();
    expect([drains, m.error, m.queue.length]).toEqual([[true], 'Upload failed (500)', 3]);
    document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    flushSync();
    expect(target.querySelector('[data-testid="files-queue-popover"]')).toBeNull();
    unmount(app);
    target.remove();
  });
});

describe('actions', () => {
  it.each([
    [104_857_600, 'preview', ''],
    [104_857_601, null, '“big.txt” is 100.0 MB — too large to show here. Save a copy, or open it from the drive.'],
  ])('opening %i bytes', async (size, overlay, error) => {
    files.addFile({ id: 'big', headersBlob: manifest('big.txt'), sizeBytes: size });
    bridge.on('store_file_decrypt_bin', () => [104, 105]);
    const m = await loaded();
    await m.openFile(m.listing.files[0]!);
    expect([m.overlay?.kind ?? null, m.error]).toEqual([overlay, error]);
  });

  it('a vault opens the vault screen; content not yet here is fetched first', async () => {
    files.addFile({ id: 'v', headersBlob: manifest('Pass.kdbx'), content: null });
    bridge.on('store_fetch_file_content', ({ id }) => ((files.files.get(id as string)!.content = cipherOf('kdbx')), null));
    const m = await loaded();
    await m.openFile(m.listing.files[0]!);
    expect(m.overlay?.kind).toBe('vault');
    expect(m.listing.files[0]!.hasContent).toBe(true);
    bridge.fail('store_fetch_file_content', 'offline');
    files.addFile({ id: 'v2', headersBlob: manifest('b.kdbx'), content: null });
    await m.reload();
    await m.openFile(m.listing.files.find((f) => f.id === 'v2')!);
    expect(m.error).toBe('Couldn’t fetch this file from the server: offline');
  });

  it('the lock closes the preview but keeps the lists', async () => {
    files.addFile({ id: 'a', headersBlob: manifest('a.txt') });
    bridge.on('store_file_decrypt_bin', () => [104]);
    const m = await loaded();
    await m.openFile(m.listing.files[0]!);
    m.setLocked(true);
    expect([m.overlay, m.listing.files.length, m.locked]).toEqual([null, 1, true]);
    m.setLocked(false);
    expect(m.locked).toBe(false);
  });

  it('a cross-share move asks, then re-encrypts to the target share', async () => {
    files.addFolder('team');
    files.addFile({ id: 'f1', headersBlob: manifest('f1.txt') });
    bridge.kv.set(SHARES_KEY, JSON.stringify({ folders: { team: { shareId: 's1', sharedWithMe: false, sharedRoot: true, owner: null, writable: true } }, keys: { s1: { version: 1, publicKeyArmored: 'K1' } }, files: {} }));
    files.shareKeys = [{ shareId: 's1', version: 1, fingerprint: 'FP-K1' }];
    svc.on('GET /api/folders', { body: { rows: [{ id: 'team', parentId: null, headersBlob: '', createdAt: '', shareId: 's1' }], shares: { s1: { version: 1, publicKeyArmored: 'K1' } }, sharedFiles: [] } });
    svc.on('GET /api/files/f1', { body: { headersBlob: manifest('f1.txt'), ciphertextBlob: cipherOf('hello'), version: 3 } });
    svc.on('POST /api/files', { status: 201, body: { id: 'f1-copy' } });
    svc.on('DELETE /api/files/f1', { status: 204 });
    svc.on('DELETE /api/files/f1/permanent', { status: 204 });
    const m = await loaded();
    await m.moveFile('f1', 'team');
    expect(confirms.map((c) => c.title)).toEqual(['Move']);
    expect(svc.requests.filter((r) => r.path.startsWith('/api/files')).map((r) => `${r.method} ${r.path}`)).toEqual([
      'GET /api/files/f1',
      'POST /api/files',
      'DELETE /api/files/f1',
      'DELETE /api/files/f1/permanent',
    ]);
    expect([files.files.has('f1'), m.status, refreshes >= 2, changedNotices()]).toEqual([false, '', true, 1]);
  });

  it('a folder move answered "copied" while inside it goes Home', async () => {
    files.addFolder('a');
    files.addFolder('a1', 'a');
    files.addFolder('team');
    bridge.kv.set(SHARES_KEY, JSON.stringify({ folders: { team: { shareId: 's1', sharedWithMe: false, sharedRoot: true, owner: null, writable: true } }, keys: { s1: { version: 1, publicKeyArmored: 'K1' } }, files: {} }));
    files.shareKeys = [{ shareId: 's1', version: 1, fingerprint: 'FP-K1' }];
    svc.on('GET /api/folders', {
      body: { rows: [{ id: 'a', parentId: null, headersBlob: folderManifest('a'), createdAt: '' }, { id: 'a1', parentId: 'a', headersBlob: folderManifest('a1'), createdAt: '' }, { id: 'team', parentId: null, headersBlob: '', createdAt: '', shareId: 's1' }], shares: { s1: { version: 1, publicKeyArmored: 'K1' } } },
    });
    svc.onPrefix('GET /api/files?', () => ({ body: { rows: [], total: 0, pageSize: 50 } }));
    svc.on('DELETE /api/folders/a', { status: 204 });
    svc.on('DELETE /api/folders/a/permanent', { status: 204 });
    const m = await loaded();
    m.navigate('a1');
    await m.moveFolder('a', 'team');
    expect(confirms.map((c) => c.title)).toEqual(['Move folder']);
    expect([m.current, m.error, stored().folderId]).toEqual([null, '', null]);
  });

  it('restoring a purged file uploads it under a new "local:" id', async () => {
    files.addFile({ id: 'gone', headersBlob: manifest('gone.txt'), deletedAt: 'X', serverPurgedAt: 'X' });
    const m = await loaded();
    await m.showTrash(true);
    m.select({ kind: 'file', id: 'gone' });
    await m.restore();
    const [p] = files.payloads('file_upload');
    expect(p!.id).toMatch(/^local:/);
    expect(m.listing.files.map((f) => f.id)).toEqual([p!.id]);
    expect([m.listing.trashed, m.selection]).toEqual([[], null]);
  });

  it('rename, new folder and the name dialog’s rules', async () => {
    files.addFile({ id: 'f', headersBlob: manifest('old.txt') });
    const m = await loaded();
    m.select({ kind: 'file', id: 'f' });
    m.rename();
    expect(m.overlay).toMatchObject({ kind: 'name', title: 'Rename file', value: 'old.txt' });
    await m.saveName({ kind: 'rename-file', id: 'f', headersBlob: m.listing.files[0]!.headersBlob }, '  new.txt ');
    expect(m.listing.files[0]!.filename).toBe('new.txt');
    expect(files.kinds()).toContain('file_rename');
    m.newFolder();
    await m.saveName({ kind: 'new-folder' }, '   ');
    expect(folderPosts()).toEqual([]);
    await m.saveName({ kind: 'new-folder' }, 'Plans');
    expect(folderPosts().map((p) => p.parentId)).toEqual([null]);
    expect([m.overlay, refreshes >= 3, changedNotices()]).toEqual([null, true, 2]);
  });

  // The walk after a rename can take long; meanwhile the row is opened or renamed again
  // under the name it shows.
  it('a renamed file shows its new name at once, while the walk after it still runs', async () => {
    files.addFile({ id: 'f', headersBlob: manifest('old.txt') });
    let release!: () => void;
    const walk = new Promise<void>((r) => (release = r));
    let held = false;
    const m = await loaded({ refresh: async () => (held ? walk : undefined) });
    held = true;
    const saving = m.saveName({ kind: 'rename-file', id: 'f', headersBlob: m.listing.files[0]!.headersBlob }, 'new.txt');
    for (let i = 0; i < 50 && !files.kinds().includes('file_rename'); i++) await new Promise((r) => setTimeout(r, 0));
    const [row] = m.listing.files;
    expect([row!.filename, row!.headersBlob]).toEqual(['new.txt', files.files.get('f')!.headersBlob]);
    release();
    await saving;
    expect(m.listing.files[0]!.filename).toBe('new.txt');
  });

  type Case = [string, (m: FilesModel) => Promise<void>, { title: string; message: string; kind: string }, () => boolean];
  const cases: Case[] = [
    [
      'trash a folder',
      async (m) => (m.select({ kind: 'folder', id: 'd' }), m.trash()),
      { title: 'Trash folder', message: 'Trash folder “d” and its contents? You can restore a file from Trash later, which brings the folder back too.', kind: 'warning' },
      () => svc.requests.some((r) => r.method === 'DELETE' && r.path === '/api/folders/d'),
    ],
    [
      'delete a trashed file forever',
      async (m) => (await m.showTrash(true), m.select({ kind: 'file', id: 't' }), m.deleteForever()),
      { title: 'Delete file', message: 'Permanently delete “t.txt”? This cannot be undone.', kind: 'warning' },
      () => !files.files.has('t'),
    ],
    [
      'delete a trashed folder forever',
      async (m) => (await m.showTrash(true), m.select({ kind: 'folder', id: 'tf' }), m.deleteForever()),
      { title: 'Delete folder', message: 'Permanently delete folder “Old”? All files and subfolders inside will also be deleted. This cannot be undone.', kind: 'warning' },
      () => svc.requests.some((r) => r.method === 'DELETE' && r.path === '/api/folders/tf/permanent'),
    ],
    [
      'empty the trash on the server',
      async (m) => (await m.showTrash(true), m.emptyTrash()),
      {
        title: 'Empty trash on the server',
        message: 'Permanently delete ALL files in the trash on the server?\n\nYour copies on this device are kept. Use "Empty local trash" if you want them gone from here too.',
        kind: 'warning',
      },
      () => svc.requests.some((r) => r.method === 'DELETE' && r.path === '/api/files/trash'),
    ],
    [
      'empty the local trash',
      async (m) => (await m.showTrash(true), m.emptyLocalTrash()),
      {
        title: 'Empty local trash',
        message: 'Permanently delete the files in this device’s trash?\n\nThese are your only remaining copies of anything already deleted on the server. This cannot be undone.',
        kind: 'warning',
      },
      () => bridge.callsOf('store_empty_local_file_trash').length === 1,
    ],
  ];
  it.each(cases)('%s: asks, and declining changes nothing', async (_what, run, question, done) => {
    files.addFolder('d');
    files.addFile({ id: 't', headersBlob: manifest('t.txt'), deletedAt: 'X' });
    svc.on('GET /api/folders/trash', { body: { rows: [{ id: 'tf', parentId: null, headersBlob: folderManifest('Old'), createdAt: '' }], total: 1, pageSize: 50 } });
    svc.on('DELETE /api/folders/d', { status: 204 });
    svc.on('DELETE /api/folders/tf/permanent', { status: 204 });
    svc.on('DELETE /api/files/trash', { status: 204 });
    bridge.answer('store_empty_local_file_trash', null);
    const m = await loaded();
    answer = false;
    await run(m);
    expect([confirms, done()]).toEqual([[question], false]);
    answer = true;
    confirms = [];
    await run(m);
    expect([confirms.length, done(), m.error]).toEqual([1, true, '']);
  });

  // A model whose next file listing, once asked for, reads the store at once but answers
  // only when released; later listings answer as usual.
  async function loadedWithHeldListing() {
    let gate: Promise<void> | null = null;
    const m = await loaded({
      listFiles: async (t) => {
        const held = gate;
        gate = null;
        const rows = await listLocalFiles(t);
        if (held) await held;
        return rows;
      },
    });
    const holdNextListing = () => {
      let release!: () => void;
      gate = new Promise((r) => (release = r));
      return release;
    };
    return { m, holdNextListing };
  }

  // A reload that read the store before a change here and answers after it must not put the
  // old state back: the row would vanish (or come back) until the next reload.
  it.each([
    ['a restore', 'X', true, (m: FilesModel) => m.restore(), ['f'], []],
    ['a trash', null, false, (m: FilesModel) => m.trash(), [], ['f']],
    ['a delete forever', 'X', true, (m: FilesModel) => m.deleteForever(), [], []],
  ] as const)('a reload read before %s and answered after it is read again', async (_what, deletedAt, inTrash, act, live, trashed) => {
    files.addFile({ id: 'f', headersBlob: manifest('f.txt'), deletedAt });
    const { m, holdNextListing } = await loadedWithHeldListing();
    await m.showTrash(inTrash);
    m.select({ kind: 'file', id: 'f' });
    const release = holdNextListing();
    const stale = m.reload();
    await new Promise((r) => setTimeout(r, 0));
    await act(m);
    release();
    await stale;
    expect([m.listing.files.map((f) => f.id), m.listing.trashed.map((f) => f.id)]).toEqual([live, trashed]);
  });

  it('a reload answered after a newer one was shown is dropped', async () => {
    const { m, holdNextListing } = await loadedWithHeldListing();
    const release = holdNextListing();
    const old = m.reload();
    await new Promise((r) => setTimeout(r, 0));
    files.addFile({ id: 'synced', headersBlob: manifest('synced.txt') });
    await m.reload();
    release();
    await old;
    expect(m.listing.files.map((f) => f.id)).toEqual(['synced']);
  });

  it('trashing a file asks nothing and moves it to the front of the trash at once', async () => {
    files.addFile({ id: 'old', headersBlob: manifest('old.txt'), deletedAt: 'X' });
    files.addFile({ id: 'f', headersBlob: manifest('f.txt') });
    const m = await loaded();
    m.select({ kind: 'file', id: 'f' });
    await m.trash();
    expect([confirms, m.listing.trashed.map((f) => f.id), m.listing.files, files.kinds()]).toEqual([[], ['f', 'old'], [], ['file_trash']]);
  });
});

describe('the window on the app’s lock', () => {
  it('keeps its lists mounted but hidden, drops the preview, and shows them again on the unlock', async () => {
    let unlocked = true;
    bridge.on('crypto_is_unlocked', () => unlocked);
    bridge.on('store_file_decrypt_bin', () => [104, 105]);
    svc.on('GET /api/auth/csrf-token', { body: { tokens: { filesMutate: 'FT' } } });
    svc.on('GET /api/auth/me', { body: { username: 'alice', publicKeyArmored: OWN_KEY, accountType: 'personal', permissions: {}, quota: { usedBytes: 0, limitBytes: 100, isReadOnly: false } } });
    files.addFile({ id: 'a', headersBlob: manifest('a.txt') });
    const target = document.createElement('div');
    document.body.appendChild(target);
    const app = mount(FilesWindow, { target });
    const q = (id: string) => target.querySelector<HTMLElement>(`[data-testid="${id}"]`);
    const until = async (what: () => unknown, label: string) => {
      for (let i = 0; i < 400 && !what(); i++) (flushSync(), await new Promise((r) => setTimeout(r, 5)));
      if (!what()) throw new Error(`never: ${label}`);
    };
    await until(() => q('files-file-row'), 'the row');
    q('files-file-row')!.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
    await until(() => q('files-preview'), 'the preview');
    const row = q('files-file-row');

    unlocked = false;
    bridge.deliver(LOCK_STATE, true);
    await until(() => q('window-locked'), 'the lock panel');
    expect([q('files-preview'), q('files-screen')!.closest('[hidden]') !== null, q('files-file-row') === row]).toEqual([null, true, true]);

    unlocked = true;
    bridge.deliver(LOCK_STATE, false);
    await until(() => !q('window-locked'), 'the unlock');
    expect([q('files-screen')!.closest('[hidden]'), q('files-file-row') === row]).toEqual([null, true]);
    unmount(app);
    target.remove();
  });
});

describe('closing the window while a note is edited', () => {
  async function editing() {
    bridge.answer('crypto_is_unlocked', true);
    bridge.answer('store_log_doc_edit', 1).answer('store_mark_doc_edits_synced', 1);
    bridge.on('http_blob_replace_from_store', () => ({ status: 200, headers: [['x-file-version', '3']], body: '{}' }));
    svc.on('GET /api/auth/csrf-token', { body: { tokens: { filesMutate: 'FT' } } });
    svc.on('GET /api/auth/me', { body: { username: 'alice', publicKeyArmored: OWN_KEY, accountType: 'personal', permissions: {}, quota: { usedBytes: 0, limitBytes: 100, isReadOnly: false } } });
    files.addFile({ id: 'n', headersBlob: manifest('todo.md', undefined, 'text/markdown'), content: cipherOf('milk'), sizeBytes: 4, version: 2 });
    const target = document.createElement('div');
    document.body.appendChild(target);
    const app = mount(FilesWindow, { target });
    const q = <E extends HTMLElement = HTMLElement>(id: string) => target.querySelector<E>(`[data-testid="${id}"]`);
    const until = async (what: () => unknown, label: string) => {
      for (let i = 0; i < 400 && !what(); i++) (flushSync(), await new Promise((r) => setTimeout(r, 5)));
      if (!what()) throw new Error(`never: ${label}`);
    };
    await until(() => q('files-file-row'), 'the row');
    q('files-file-row')!.click();
    await until(() => q('files-edit'), 'the Edit button');
    q('files-edit')!.click();
    await until(() => q('note-name'), 'the editor');
    const holds = () => bridge.callsOf('plugin:window|hold_close').map((a) => a.value);
    const destroys = () => bridge.callsOf('plugin:window|destroy').length;
    const area = target.querySelector<HTMLTextAreaElement>('[data-testid="files-editor"] textarea')!;
    area.value = 'milk, eggs';
    area.dispatchEvent(new Event('input', { bubbles: true }));
    await until(() => holds().length > 0, 'the hold');
    const close = async () => {
      bridge.deliver('shell://close-requested');
      await until(() => q('confirm-dialog'), 'the question');
    };
    const done = () => (unmount(app), target.remove());
    return { q, until, holds, destroys, close, done };
  }
  beforeEach(() => {
    bridge.answer('plugin:window|hold_close', null).answer('plugin:window|destroy', null);
  });

  it('holds the close while the text is unsaved; Keep editing stays, Discard closes without saving', async () => {
    const w = await editing();
    expect(w.holds()).toEqual([true]);
    await w.close();
    expect(w.q('confirm-dialog')!.textContent).toContain('“todo.md” has unsaved changes.');
    w.q('confirm-cancel')!.click();
    await w.until(() => !w.q('confirm-dialog'), 'the question gone');
    expect([w.destroys(), w.q('note-name') !== null]).toEqual([0, true]);

    await w.close();
    w.q('confirm-ok')!.click();
    await w.until(() => w.destroys() === 1, 'the destroy');
    expect([files.kinds(), files.plain('n'), w.holds()]).toEqual([[], 'milk', [true, false]]);
    w.done();
  });

  it('Save sends the note and then closes; a failed save keeps the window and the editor', async () => {
    const w = await editing();
    bridge.on('http_blob_replace_from_store', () => ({ status: 500, headers: [], body: 'down' }));
    await w.close();
    w.q('confirm-alt')!.click();
    await w.until(() => w.q('files-editor')?.textContent?.includes('Save failed (500)'), 'the save error');
    expect([w.destroys(), w.holds()]).toEqual([0, [true]]);

    bridge.on('http_blob_replace_from_store', () => ({ status: 200, headers: [['x-file-version', '4']], body: '{}' }));
    await w.close();
    w.q('confirm-alt')!.click();
    await w.until(() => w.destroys() === 1, 'the destroy');
    expect([files.plain('n'), w.holds()]).toEqual(['milk, eggs', [true, false]]);
    w.done();
  });
  // A close that isn't held closes the window without the question: the hold is tried once
  // more, and when that fails too the editor says so over its text, which stays.
  it.each([
    ['fails once', 1, null],
    ['keeps failing', 2, 'Closing this window won’t ask about your unsaved changes (window is gone). Save before you close it.'],
  ])('a hold that %s is tried again and the editor tells what it could not do', async (_n, failures, shown) => {
    let left = failures;
    bridge.on('plugin:window|hold_close', () => {
      if (left-- > 0) throw 'window is gone';
      return null;
    });
    const w = await editing();
    await w.until(() => w.holds().length === 2, 'the retry');
    await new Promise((r) => setTimeout(r, 20));
    flushSync();
    expect([w.holds(), w.q('files-close-hold-error')?.textContent ?? null]).toEqual([[true, true], shown]);
    expect(w.q<HTMLTextAreaElement>('files-editor')!.querySelector('textarea')!.value).toBe('milk, eggs');
    w.done();
  });
});

describe('the other windows', () => {
  it('a change elsewhere reloads, its own notice and a locked window do not; Sync now waits for its answer', async () => {
    const m = await loaded();
    await m.start();
    const lists = () => bridge.callsOf('store_list_files').length;
    const settle = () => new Promise((r) => setTimeout(r, 20));
    let before = lists();
    bridge.deliver(FILES_CHANGED, { source: 'files' });
    await settle();
    expect(lists()).toBe(before);
    files.addFile({ id: 'new', headersBlob: manifest('new.txt') });
    bridge.deliver(FILES_CHANGED, { source: 'docs' });
    await settle();
    expect(m.listing.files.map((f) => f.id)).toEqual(['new']);
    m.setLocked(true);
    before = lists();
    bridge.deliver(FILES_SYNCED);
    bridge.deliver(FILES_CHANGED, { source: 'docs' });
    await settle();
    expect(lists()).toBe(before);
    m.setLocked(false);

    bridge.deliver(SYNC_DONE, { ok: true, error: '', at: '2026-12-16T09:05:00Z' });
    await settle();
    expect(m.syncNote).toBe('');
    m.syncNow();
    m.syncNow();
    expect([files.emitted(SYNC_REQUEST).length, m.syncNote, m.syncPending]).toEqual([1, 'Syncing…', true]);
    bridge.deliver(SYNC_DONE, { ok: false, error: 'Offline.', at: '' });
    await settle();
    expect([m.syncPending, m.syncNote]).toEqual([false, 'Offline.']);
    m.stop();
  });

  it('hands a file to the composer and to the chat, and leaves a share of "shared-files"', async () => {
    bridge.answer('handoff_set', null).answer('open_chat_window', null);
    files.addFile({ id: 'sf', parentId: 'shared-files', headersBlob: manifest('theirs.txt') });
    bridge.kv.set(SHARES_KEY, JSON.stringify({ folders: {}, keys: {}, files: { sf: { shareId: 's7', sharedWithMe: true, owner: 'bob', writable: false } } }));
    svc.on('DELETE /api/shares/s7/members/alice', { status: 204 });
    const m = await loaded();
    m.navigate('shared-files');
    m.select({ kind: 'file', id: 'sf' });
    await m.send('mail');
    await m.send('chat');
    expect(bridge.callsOf('handoff_set').map((a) => [a.key, JSON.parse(a.json as string)])).toEqual([
      ['compose-with', { files: [{ id: 'sf', headersBlob: m.listing.files[0]!.headersBlob }] }],
      ['chat-send', { files: [{ id: 'sf', headersBlob: m.listing.files[0]!.headersBlob }] }],
    ]);
    await m.leaveShare();
    expect(confirms.map((c) => c.message)).toEqual(['Remove “theirs.txt” from your list? The owner keeps it.']);
    const del = svc.requests.find((r) => r.method === 'DELETE');
    expect([del?.path, svc.header(del!, 'X-CSRF-Token'), m.selection, m.error]).toEqual(['/api/shares/s7/members/alice', 'ST', null, '']);
  });
});
