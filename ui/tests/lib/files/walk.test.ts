// The structure walk over the fake store and a fake file service: the revision gate, what
// it writes, what it removes or marks purged, the share-left clean-up, the background
// content fetch, and concurrent calls merged into one follow-up.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetCryptoProvider } from '../../../src/lib/crypto/provider';
import { moveLocalFile, renameLocalFile, restoreLocalFile, trashFolderWithNewFiles, trashLocalFile, trashNewFilesIn } from '../../../src/lib/files/actions';
import { drainUploads } from '../../../src/lib/files/drains';
import { readSharesMap, SHARES_KEY } from '../../../src/lib/files/keys';
import { updateQueuedUpload } from '../../../src/lib/files/queued';
import { bytesFile } from '../../../src/lib/files/screen';
import { contentFetchSettled, refreshFilesAndNotify, walkFilesStructure, WALK_KEY } from '../../../src/lib/files/walk';
import { FILES_SYNCED } from '../../../src/lib/native/events';
import type { FileRowDoc, FolderRowDoc } from '../../../src/lib/service/files';
import { signInAs } from '../../support/fake-address-book';
import { FakeBridge, type HeldCall } from '../../support/fake-bridge';
import { cipherOf, FakeFiles, manifest } from '../../support/fake-files';
import { BASE, FakeService, type SeenRequest } from '../../support/fake-service';

let bridge: FakeBridge;
let files: FakeFiles;
let svc: FakeService;

/// What the service holds.
const remote = {
  revision: 1 as number | null,
  folders: [] as FolderRowDoc[],
  folderTrash: [] as FolderRowDoc[],
  files: [] as FileRowDoc[],
  trash: [] as FileRowDoc[],
  shares: {} as Record<string, unknown> | undefined,
  sharedFiles: [] as FileRowDoc[] | undefined,
  pageSize: 2,
};

const frow = (id: string, over: Partial<FileRowDoc> = {}): FileRowDoc => ({
  id,
  parentId: null,
  headersBlob: manifest(id),
  sizeBytes: 3,
  createdAt: '2026-12-01T00:00:00Z',
  version: 1,
  ...over,
});
const drow = (id: string, over: Partial<FolderRowDoc> = {}): FolderRowDoc => ({
  id,
  parentId: null,
  headersBlob: 'FH',
  createdAt: '2026-11-01T00:00:00Z',
  ...over,
});

function paged<T>(rows: T[], req: SeenRequest) {
  const page = Number(new URLSearchParams(req.path.split('?')[1] ?? '').get('page') ?? '1');
  return { body: { rows: rows.slice((page - 1) * remote.pageSize, page * remote.pageSize), total: rows.length, pageSize: remote.pageSize } };
}

beforeEach(() => {
  vi.useRealTimers();
  bridge = new FakeBridge().install();
  files = new FakeFiles(bridge);
  svc = new FakeService(bridge);
  resetCryptoProvider();
  signInAs();
  Object.assign(remote, { revision: 1, folders: [], folderTrash: [], files: [], trash: [], shares: {}, sharedFiles: [], pageSize: 2 });
  svc.on('GET /api/files/revision', () => (remote.revision === null ? { status: 500 } : { body: { revision: remote.revision } }));
  svc.on('GET /api/folders', () => ({
    body: { rows: remote.folders, ...(remote.shares ? { shares: remote.shares } : {}), ...(remote.sharedFiles ? { sharedFiles: remote.sharedFiles } : {}) },
  }));
  svc.onPrefix('GET /api/folders/trash', (req) => paged(remote.folderTrash, req));
  svc.onPrefix('GET /api/files/trash', (req) => paged(remote.trash, req));
  svc.onPrefix('GET /api/files', (req) => {
    const folder = new URLSearchParams(req.path.split('?')[1] ?? '').get('folder');
    return paged(
      remote.files.filter((f) => (f.parentId ?? null) === folder),
      req,
    );
  });
  // The native fetch stores the service's content.
  bridge.on('store_fetch_file_content', ({ id }) => {
    if (!remote.files.some((f) => f.id === id)) throw 'file content: HTTP 404';
    files.files.get(id as string)!.content = cipherOf(`remote ${id as string}`);
    return null;
  });
});
afterEach(async () => {
  await contentFetchSettled();
  vi.useRealTimers();
});

const walks = () => svc.requests.filter((r) => r.path === '/api/folders').length;

describe('the walk', () => {
  it('mirrors folders, files of every folder page by page, the shared files and both trashes', async () => {
    remote.folders = [drow('d1'), drow('d2', { parentId: 'd1' })];
    remote.folderTrash = [drow('dt', { createdAt: '2026-10-10T00:00:00Z' })];
    remote.files = [frow('r1'), frow('r2'), frow('r3'), frow('a1', { parentId: 'd1' }), frow('b1', { parentId: 'd2', version: undefined })];
    remote.trash = [frow('t1', { createdAt: '2026-09-09T00:00:00Z' })];
    remote.sharedFiles = [frow('s1', { shareId: 'sh', owner: 'bob', writable: false })];
    await walkFilesStructure();
    expect([...files.folders.keys()].sort()).toEqual(['d1', 'd2', 'dt']);
    expect(files.folders.get('dt')!.deletedAt).toBe('2026-10-10T00:00:00Z');
    expect([...files.files.keys()].sort()).toEqual(['a1', 'b1', 'r1', 'r2', 'r3', 's1', 't1']);
    expect(files.files.get('s1')!.parentId).toBe('shared-files');
    expect(files.files.get('t1')!.deletedAt).toBe('2026-09-09T00:00:00Z');
    expect(svc.requests.map((r) => r.path).filter((p) => p.startsWith('/api/files?') || p === '/api/files')).toEqual([
      '/api/files',
      '/api/files?page=2',
      '/api/files?folder=d1',
      '/api/files?folder=d2',
      '/api/files?folder=dt',
    ]);
    expect((await readSharesMap()).files.s1).toEqual({ shareId: 'sh', sharedWithMe: true, owner: 'bob', writable: false });
    expect(JSON.parse(bridge.kv.get(WALK_KEY)!).rev).toBe(1);
    await contentFetchSettled();
    expect(files.plain('a1')).toBe('remote a1');
  });

  it('skips the full walk for the same revision within the hour but still fetches content', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date('2026-12-16T10:00:00Z'));
    remote.files = [frow('r1')];
    await walkFilesStructure();
    await contentFetchSettled();
    files.files.get('r1')!.content = null;
    vi.setSystemTime(new Date('2026-12-16T10:59:00Z'));
    await walkFilesStructure();
    expect(walks()).toBe(1);
    await contentFetchSettled();
    expect(files.plain('r1')).toBe('remote r1');
    vi.setSystemTime(new Date('2026-12-16T11:00:01Z'));
    await walkFilesStructure();
    remote.revision = 2;
    await walkFilesStructure();
    remote.revision = null; // unknown: every call walks, nothing is written
    await walkFilesStructure();
    await walkFilesStructure();
    expect(walks()).toBe(5);
    expect(JSON.parse(bridge.kv.get(WALK_KEY)!).rev).toBe(2);
  });

  it('drops content whose version moved, unless an upload or replacement of it is queued', async () => {
    files.addFile({ id: 'moved', version: 1 });
    files.addFile({ id: 'edited', version: 1 });
    files.addFile({ id: 'same', version: 2 });
    files.queue('file_blob_replace', { id: 'edited', sizeBytes: 3, expectedVersion: 1 });
    remote.files = [frow('moved', { version: 2 }), frow('edited', { version: 2 }), frow('same', { version: 2 })];
    // The fetch is kept from bringing it back, to see what the walk left.
    bridge.on('store_fetch_file_content', () => {
      throw 'offline';
    });
    await walkFilesStructure();
    expect([files.plain('moved'), files.plain('edited'), files.plain('same')]).toEqual([null, 'content of edited', 'content of same']);
  });

  it('keeps the content of a file just uploaded: the next walk fetches nothing', async () => {
    files.addFile({ id: 'local:a', sizeBytes: 3, headersBlob: manifest('a.txt') });
    files.queue('file_upload', { id: 'local:a', parentId: null, headersBlob: manifest('a.txt'), sizeBytes: 3 });
    bridge.on('http_upload_file_from_store', () => ({ status: 201, headers: [], body: JSON.stringify(frow('srv-1')) }));
    await drainUploads({ filesMutateCsrf: async () => 'FT', getOutbox: async () => files.outbox.map((e) => ({ ...e })), homeFolder: async () => null });
    remote.files = [frow('srv-1')];
    await walkFilesStructure();
    await contentFetchSettled();
    expect([files.plain('srv-1'), bridge.callsOf('store_fetch_file_content')]).toEqual(['content of local:a', []]);
  });

  // A new file saved in the drive: its first try made the file on the service, its answer
  // lost, and the file was saved again here (same size, new content) before the upload went
  // again under the same key and manifest.
  describe('a file a queued upload made on the service, its answer lost', () => {
    const m = manifest('draft.txt');
    const svcRow = () => frow('srv-1', { headersBlob: m, sizeBytes: 5 });
    beforeEach(() => {
      files.addFile({ id: 'local:a', sizeBytes: 5, headersBlob: m, content: cipherOf('again') });
      files.queue('file_upload', { id: 'local:a', parentId: null, headersBlob: m, sizeBytes: 5, savedAgain: true });
      remote.files = [svcRow()];
    });
    const ctx = { filesMutateCsrf: async () => 'FT', getOutbox: async () => files.outbox.map((e) => ({ ...e })), homeFolder: async () => null };

    it('stays out of the mirror while the upload waits; answered, the upload makes it the file, with the content saved here', async () => {
      await walkFilesStructure();
      await contentFetchSettled();
      expect([[...files.files.keys()], files.plain('local:a')]).toEqual([['local:a'], 'again']);
      bridge.on('http_upload_file_from_store', () => ({ status: 201, headers: [], body: JSON.stringify(svcRow()) }));
      await drainUploads(ctx);
      remote.revision = 2;
      await walkFilesStructure();
      await contentFetchSettled();
      expect([[...files.files.keys()], files.plain('srv-1')]).toEqual([['srv-1'], 'again']);
      expect(files.payloads('file_blob_replace')).toEqual([{ id: 'srv-1', sizeBytes: 5, expectedVersion: 1 }]);
      expect(bridge.callsOf('store_mark_file_server_purged')).toEqual([]);
    });

    it('is taken in once the upload was answered while the walk listed the files', async () => {
      svc.on('GET /api/files', () => {
        files.outbox = [];
        return { body: { rows: remote.files, total: remote.files.length, pageSize: remote.pageSize } };
      });
      await walkFilesStructure();
      expect(files.files.get('srv-1')?.headersBlob).toBe(m);
    });
  });

  // The same, but the file got a new manifest while its upload waited: a screen saved it
  // again (queued anew in place, keeping the first try's key), or the drive renamed it (the
  // queued upload rewritten in place). The service's file still carries the first one.
  describe.each([
    ['saved again by a screen', async () => updateQueuedUpload('local:a', bytesFile('draft.txt', 'text/plain', new TextEncoder().encode('second')))],
    [
      'renamed in the drive',
      async () => {
        const e = files.outbox[0]!;
        const renamed = manifest('renamed.txt');
        files.files.get('local:a')!.headersBlob = renamed;
        e.payloadJson = JSON.stringify({ earlierManifests: [manifest('draft.txt')], headersBlob: renamed, id: 'local:a', parentId: null, sizeBytes: 5 });
      },
    ],
  ])('a file a queued upload made under its earlier manifest, the file then %s', (_how, change) => {
    const m = manifest('draft.txt');
    const svcRow = () => frow('srv-1', { headersBlob: m, sizeBytes: 5 });
    const ctx = { filesMutateCsrf: async () => 'FT', getOutbox: async () => files.outbox.map((e) => ({ ...e })), homeFolder: async () => null };

    it('stays out of the mirror; answered, the upload makes it the file, with the name and content of this device', async () => {
      files.addFile({ id: 'local:a', sizeBytes: 5, headersBlob: m, content: cipherOf('first') });
      files.queue('file_upload', { id: 'local:a', parentId: null, headersBlob: m, sizeBytes: 5 });
      remote.files = [svcRow()];
      await change();
      const latest = files.files.get('local:a')!.headersBlob;
      const content = files.plain('local:a');
      await walkFilesStructure();
      await contentFetchSettled();
      expect([...files.files.keys()]).toEqual(['local:a']);
      bridge.on('http_upload_file_from_store', () => ({ status: 201, headers: [], body: JSON.stringify(svcRow()) }));
      await drainUploads(ctx);
      remote.revision = 2;
      await walkFilesStructure();
      await contentFetchSettled();
      expect([[...files.files.keys()], files.files.get('srv-1')?.headersBlob, files.plain('srv-1')]).toEqual([['srv-1'], latest, content]);
      expect(files.payloads('file_rename')).toEqual([{ id: 'srv-1', headersBlob: latest }]);
      expect(files.payloads('file_blob_replace')).toEqual([{ id: 'srv-1', sizeBytes: files.files.get('srv-1')!.sizeBytes, expectedVersion: 1 }]);
    });
  });

  // A busy account: the service takes a change from elsewhere during every walk.
  it.each([
    ['the revision unchanged', 'still', 1],
    ['the revision unknown', 'unknown', 1],
    ['the revision moving during every walk', 'moving', 2],
  ])('marks files listed nowhere as purged once, never a local one, and removes folders the service lost, %s', async (_, revision, walksToMark) => {
    if (revision === 'unknown') remote.revision = null;
    if (revision === 'moving') svc.on('GET /api/folders', () => ((remote.revision! += 1), { body: { rows: [], shares: {}, sharedFiles: [] } }));
    files.addFile({ id: 'lost' });
    files.addFile({ id: 'lost-trashed', deletedAt: '2026-12-02T00:00:00Z' });
    files.addFile({ id: 'local:1' });
    files.addFolder('old');
    files.addFolder('local:f');
    files.addFolder('shared-files');
    const marked = () => bridge.callsOf('store_mark_file_server_purged').map((a) => a.id as string).sort();
    for (let walk = 1; walk <= 3; walk++) {
      await walkFilesStructure();
      expect(marked(), `after walk ${walk}`).toEqual(walk < walksToMark ? [] : ['lost', 'lost-trashed']);
    }
    expect(walks()).toBe(revision === 'still' ? 1 : 3);
    expect(files.files.get('lost')!.deletedAt).toBe('NOW');
    expect(files.files.get('lost-trashed')!.deletedAt).toBe('2026-12-02T00:00:00Z');
    expect([...files.folders.keys()].sort()).toEqual(['local:f', 'shared-files']);
  });

  // Files dropped into a folder that is deleted (on another device, say) before they went
  // up: only this device has them, and their folder is no more.
  it('moves the new files of a folder the service lost to the top of the files, queued to go there', async () => {
    bridge.kv.set(SHARES_KEY, JSON.stringify({ folders: { shared: { shareId: 'sx', sharedWithMe: false, sharedRoot: true, owner: null, writable: true } }, keys: {}, files: {} }));
    files.held.add('SHARE-KEY');
    files.addFolder('gone');
    files.addFolder('gone-sub', 'gone');
    files.addFolder('shared', null, 'shared', ['SHARE-KEY']);
    files.addFile({ id: 'local:n', parentId: 'gone', headersBlob: manifest('notes.txt') });
    const first = files.queue('file_upload', { id: 'local:n', parentId: 'gone', headersBlob: manifest('notes.txt'), sizeBytes: 3 }, { attempts: 4 });
    files.queue('file_rename', { id: 'local:n', headersBlob: manifest('notes v2.txt') });
    files.queue('file_move', { id: 'local:n', parentId: 'gone' });
    files.addFile({ id: 'local:d', parentId: 'gone-sub', headersBlob: manifest('deep.bin') });
    files.queue('file_upload', { id: 'local:d', parentId: 'gone-sub', headersBlob: manifest('deep.bin'), sizeBytes: 3 });
    files.addFile({ id: 'local:s', parentId: 'shared', headersBlob: manifest('plan.txt', ['SHARE-KEY']), content: cipherOf('shared plan', ['SHARE-KEY']) });
    files.queue('file_upload', { id: 'local:s', parentId: 'shared', headersBlob: manifest('plan.txt', ['SHARE-KEY']), sizeBytes: 3 });
    files.addFile({ id: 'svc-1', parentId: 'gone' });
    await walkFilesStructure();
    expect([...files.folders.keys()]).toEqual([]);

    // The user's own folders: the files move, their uploads queued anew for the top.
    expect([files.files.get('local:n')!.parentId, files.files.get('local:d')!.parentId]).toEqual([null, null]);
    const uploads = files.outbox.filter((e) => e.kind === 'file_upload');
    const of = (id: string) => uploads.filter((e) => JSON.parse(e.payloadJson).id === id);
    expect(of('local:n').map((e) => [JSON.parse(e.payloadJson).parentId, e.attempts, e.opId === first.opId])).toEqual([[null, 0, false]]);
    expect(of('local:d').map((e) => JSON.parse(e.payloadJson).parentId)).toEqual([null]);
    expect(files.kinds().filter((k) => k !== 'file_upload')).toEqual(['file_rename']);

    // A share's folder: the file is kept as a copy under the user's own key.
    expect(files.files.has('local:s')).toBe(false);
    const copy = [...files.files.values()].find((f) => f.id.startsWith('local:') && !['local:n', 'local:d'].includes(f.id))!;
    expect([copy.parentId, files.plain(copy.id), copy.headersBlob.startsWith('SEALED(OWN-PUBLIC-KEY):')]).toEqual([null, 'shared plan', true]);
    expect(of(copy.id)).toHaveLength(1);
    expect(uploads).toHaveLength(3);
    // A service file of the folder is the service's to say about: marked, never moved.
    expect(files.files.get('svc-1')!.parentId).toBe('gone');
  });

  it('moves the new files of a folder trashed elsewhere to the top, leaving those trashed here and the folder in the trash', async () => {
    files.addFolder('binned');
    remote.folderTrash = [drow('binned')];
    files.addFile({ id: 'local:n', parentId: 'binned', headersBlob: manifest('late.txt') });
    const first = files.queue('file_upload', { id: 'local:n', parentId: 'binned', headersBlob: manifest('late.txt'), sizeBytes: 3 });
    files.addFile({ id: 'local:t', parentId: 'binned', deletedAt: '2026-12-02T00:00:00Z' });
    files.queue('file_upload', { id: 'local:t', parentId: 'binned', headersBlob: manifest('local:t'), sizeBytes: 3 });
    await walkFilesStructure();
    expect(files.folders.get('binned')?.deletedAt).not.toBeNull();
    expect([files.files.get('local:n')!.parentId, files.files.get('local:t')!.parentId]).toEqual([null, 'binned']);
    const uploads = files.payloads('file_upload');
    expect(uploads.map((p) => [p.id, p.parentId])).toEqual([['local:t', 'binned'], ['local:n', null]]);
    expect(files.outbox.some((e) => e.opId === first.opId)).toBe(false);
  });

  it('moves the new files of the live subfolders of a folder trashed elsewhere to the top', async () => {
    files.addFolder('binned');
    files.addFolder('sub', 'binned');
    files.addFolder('deep', 'sub');
    files.addFolder('kept');
    remote.folders = [drow('sub', { parentId: 'binned' }), drow('deep', { parentId: 'sub' }), drow('kept')];
    remote.folderTrash = [drow('binned')];
    for (const [id, parentId] of [['local:s', 'sub'], ['local:d', 'deep'], ['local:k', 'kept']] as const) {
      files.addFile({ id, parentId, headersBlob: manifest(id) });
      files.queue('file_upload', { id, parentId, headersBlob: manifest(id), sizeBytes: 3 });
    }
    await walkFilesStructure();
    expect(['local:s', 'local:d', 'local:k'].map((id) => files.files.get(id)!.parentId)).toEqual([null, null, 'kept']);
    expect(files.payloads('file_upload').map((p) => [p.id, p.parentId]).sort()).toEqual([['local:d', null], ['local:k', 'kept'], ['local:s', null]]);
    expect([files.folders.get('sub')?.deletedAt, files.folders.get('deep')?.deletedAt]).toEqual([null, null]);
  });

  it('keeps in the trash the new files of a folder the user trashed here, subfolders too, and they still go up', async () => {
    files.addFolder('binned');
    files.addFolder('sub', 'binned');
    files.addFolder('other');
    for (const [id, parentId] of [['local:b', 'binned'], ['local:s', 'sub'], ['local:o', 'other']] as const) {
      files.addFile({ id, parentId, headersBlob: manifest(id) });
      files.queue('file_upload', { id, parentId, headersBlob: manifest(id), sizeBytes: 3 });
    }
    // The service took the folder to its trash; its subfolder it may still list as live.
    await trashNewFilesIn('binned');
    remote.folders = [drow('sub', { parentId: 'binned' }), drow('other')];
    remote.folderTrash = [drow('binned')];
    await walkFilesStructure();
    const where = (id: string) => [files.files.get(id)!.parentId, files.files.get(id)!.deletedAt !== null];
    expect(['local:b', 'local:s', 'local:o'].map(where)).toEqual([['binned', true], ['sub', true], ['other', false]]);
    expect(files.payloads('file_upload').map((p) => [p.id, p.parentId]).sort()).toEqual([['local:b', 'binned'], ['local:o', 'other'], ['local:s', 'sub']]);
    expect(files.payloads('file_trash').map((p) => p.id).sort()).toEqual(['local:b', 'local:s']);
  });

  // This device trashed the folder: the service took it before its answer came, and a
  // walk (of this window or another) ran in between.
  it('trashes the new files of a folder before the service takes it, so a walk in between leaves them in the trash', async () => {
    files.addFolder('binned');
    files.addFile({ id: 'local:b', parentId: 'binned', headersBlob: manifest('local:b') });
    files.queue('file_upload', { id: 'local:b', parentId: 'binned', headersBlob: manifest('local:b'), sizeBytes: 3 });
    await trashFolderWithNewFiles('binned', async () => {
      expect(files.files.get('local:b')!.deletedAt).not.toBeNull();
      remote.folderTrash = [drow('binned')];
      await walkFilesStructure();
    });
    expect([files.files.get('local:b')!.parentId, files.files.get('local:b')!.deletedAt !== null]).toEqual(['binned', true]);
    expect(files.payloads('file_upload').map((p) => p.parentId)).toEqual(['binned']);
    expect(files.kinds().sort()).toEqual(['file_trash', 'file_upload']);
  });

  it('brings the new files of a folder back when the service does not take its trash', async () => {
    files.addFolder('kept');
    files.addFile({ id: 'local:k', parentId: 'kept', headersBlob: manifest('local:k') });
    files.queue('file_upload', { id: 'local:k', parentId: 'kept', headersBlob: manifest('local:k'), sizeBytes: 3 });
    await expect(trashFolderWithNewFiles('kept', () => Promise.reject(new Error('offline')))).rejects.toThrow('offline');
    expect(files.files.get('local:k')!.deletedAt).toBeNull();
    expect(files.kinds()).toEqual(['file_upload']);
  });

  // The service keeps a trashed folder's files (and its subfolders with theirs) as they
  // were, listed under the folder, and brings the folder back when one of them is restored.
  it('keeps the files of a folder trashed on the service in the trash as its files; restoring one is the service’s restore', async () => {
    files.addFolder('binned');
    files.addFolder('sub', 'binned');
    remote.folders = [drow('sub', { parentId: 'binned' })];
    remote.folderTrash = [drow('binned')];
    remote.files = [frow('top'), frow('in-bin', { parentId: 'binned' }), frow('in-sub', { parentId: 'sub' })];
    files.addFile({ id: 'in-bin', parentId: 'binned' });
    files.addFile({ id: 'in-sub', parentId: 'sub', deletedAt: '2026-12-02T00:00:00Z' });
    await walkFilesStructure();
    const state = (id: string) => [files.files.get(id)!.parentId, files.files.get(id)!.deletedAt, files.files.get(id)!.serverPurgedAt];
    expect(['top', 'in-bin', 'in-sub'].map(state)).toEqual([
      [null, null, null],
      ['binned', '2026-12-01T00:00:00Z', null],
      ['sub', '2026-12-02T00:00:00Z', null],
    ]);
    expect(bridge.callsOf('store_mark_file_server_purged')).toEqual([]);

    // The window restores a file without a purge mark as it is: the service's own.
    await restoreLocalFile('in-sub');
    expect(files.kinds()).toEqual(['file_restore']);
    expect([files.folders.get('binned')?.deletedAt, files.files.get('in-sub')!.deletedAt]).toEqual([null, null]);
    // The service restores it, bringing its folder back.
    files.outbox = [];
    remote.folders = [drow('binned'), drow('sub', { parentId: 'binned' })];
    remote.folderTrash = [];
    remote.revision! += 1;
    await walkFilesStructure();
    expect(['top', 'in-bin', 'in-sub'].map(state)).toEqual([
      [null, null, null],
      ['binned', null, null],
      ['sub', null, null],
    ]);
    expect(files.files.size).toBe(3);
  });

  it('cleans up what a share left, keeping an unsent edit as an own copy first', async () => {
    bridge.kv.set(
      SHARES_KEY,
      JSON.stringify({
        folders: { gone: { shareId: 'sg', sharedWithMe: true, sharedRoot: true, owner: 'bob', writable: true } },
        keys: {},
        files: {
          left: { shareId: 'sx', sharedWithMe: true, owner: 'bob', writable: true },
          edited: { shareId: 'sy', sharedWithMe: true, owner: 'bob', writable: true },
        },
      }),
    );
    files.addFolder('gone');
    files.addFile({ id: 'in-gone', parentId: 'gone' });
    files.addFile({ id: 'trashed-in-gone', parentId: 'gone', deletedAt: 'X' });
    files.addFile({ id: 'left', parentId: 'shared-files' });
    files.addFile({ id: 'edited', parentId: 'shared-files', headersBlob: manifest('edited.txt') });
    files.queue('file_blob_replace', { id: 'edited', sizeBytes: 3, expectedVersion: 1 });
    await walkFilesStructure();
    const shareLeft = files.deletions.filter((d) => d.reason === 'share_left').map((d) => d.id);
    expect(shareLeft.sort()).toEqual(['edited', 'in-gone', 'left', 'trashed-in-gone']);
    expect(files.folders.has('gone')).toBe(false);
    const copies = [...files.files.values()].filter((f) => f.id.startsWith('local:'));
    expect(copies).toHaveLength(1);
    expect(copies[0]!.parentId).toBeNull();
    expect(files.plain(copies[0]!.id)).toBe('content of edited');
    expect(files.kinds()).toEqual(['file_upload']);
  });

  it('keeps shared files when the service leaves the shared list out', async () => {
    bridge.kv.set(SHARES_KEY, JSON.stringify({ folders: {}, keys: {}, files: { s1: { shareId: 'sx', sharedWithMe: true, owner: 'bob', writable: true } } }));
    files.addFile({ id: 's1', parentId: 'shared-files' });
    remote.sharedFiles = undefined;
    await walkFilesStructure();
    expect(files.files.get('s1')!.serverPurgedAt).toBeNull();
    expect(files.deletions).toEqual([]);
    expect((await readSharesMap()).files.s1?.shareId).toBe('sx');
  });

  it('fails on a folders answer without rows, writing no gate and sending no files-synced', async () => {
    svc.on('GET /api/folders', { body: { rows: 'nope' } });
    await expect(refreshFilesAndNotify()).rejects.toThrow();
    expect(bridge.kv.has(WALK_KEY)).toBe(false);
    expect(files.emitted(FILES_SYNCED)).toEqual([]);
  });

  it('merges calls during a walk into one follow-up, which every one of them waits for', async () => {
    svc.on('GET /api/files/revision', () => ({ status: 500 }));
    // The running walk has read the folders; a folder made since is the follow-up's to write.
    const { reached, release } = holdAnswer('/api/folders');
    const running = walkFilesStructure();
    await reached;
    remote.folders = [drow('made-meanwhile')];
    const waiters = [walkFilesStructure(), walkFilesStructure(), walkFilesStructure()].map((w) => w.then(() => files.folders.has('made-meanwhile')));
    release();
    await running;
    expect(await Promise.all(waiters)).toEqual([true, true, true]);
    expect(walks()).toBe(2);
    // A call during the follow-up waits for a walk after it.
    const { reached: again, release: releaseAgain } = holdAnswer('/api/folders');
    const second = walkFilesStructure();
    await again;
    remote.folders = [];
    const late = walkFilesStructure().then(() => files.folders.has('made-meanwhile'));
    releaseAgain();
    await second;
    expect(await late).toBe(false);
    expect(walks()).toBe(4);
  });

  it('gives a failed follow-up to every call that waited for it', async () => {
    svc.on('GET /api/files/revision', () => ({ status: 500 }));
    const { reached, release } = holdAnswer('/api/folders');
    const running = walkFilesStructure();
    await reached;
    svc.on('GET /api/folders', { body: { rows: 'nope' } });
    const waiters = [walkFilesStructure(), walkFilesStructure()].map((w) => w.then(() => 'walked', () => 'failed'));
    release();
    await running;
    expect(await Promise.all(waiters)).toEqual(['failed', 'failed']);
  });

  it('sends files-synced after the walk and again after a fetch that stored content', async () => {
    remote.files = [frow('r1')];
    await refreshFilesAndNotify();
    await contentFetchSettled();
    expect(files.emitted(FILES_SYNCED)).toHaveLength(2);
    await refreshFilesAndNotify();
    await contentFetchSettled();
    expect(files.emitted(FILES_SYNCED)).toHaveLength(3);
  });
});

/// Holds the first answer to a GET of `path` (read from the service at once) until released.
function holdAnswer(path: string): HeldCall {
  return bridge.hold('http_request', { match: (args) => (args.req as { url: string }).url === BASE + path, after: true });
}

// A file the service got while the walk ran, after the listing that would have shown it was
// read, is in none of the walk's listings; it is not the walk's to mark purged.
describe('a file the service got while a walk runs', () => {
  it.each([
    ['known', 1],
    ['unknown', null],
  ])('uploaded from here, the revision %s: not marked purged', async (_, revision) => {
    remote.revision = revision;
    files.addFile({ id: 'local:a', headersBlob: manifest('a.txt') });
    files.queue('file_upload', { id: 'local:a', parentId: null, headersBlob: manifest('a.txt'), sizeBytes: 3 });
    bridge.on('http_upload_file_from_store', () => {
      remote.files.push(frow('srv-1'));
      if (remote.revision !== null) remote.revision += 1;
      return { status: 201, headers: [], body: JSON.stringify(frow('srv-1')) };
    });
    const { reached: isHeld, release } = holdAnswer('/api/files');
    const walking = walkFilesStructure();
    await isHeld;
    await drainUploads({ filesMutateCsrf: async () => 'FT', getOutbox: async () => files.outbox.map((e) => ({ ...e })), homeFolder: async () => null });
    release();
    await walking;
    expect(files.files.get('srv-1')).toMatchObject({ deletedAt: null, serverPurgedAt: null });
  });

  it('moved on the service from a folder not listed yet into one listed already: not marked purged', async () => {
    remote.folders = [drow('d1')];
    remote.files = [frow('f', { parentId: 'd1' })];
    files.addFolder('d1');
    files.addFile({ id: 'f', parentId: 'd1' });
    const { reached: isHeld, release } = holdAnswer('/api/files');
    const walking = walkFilesStructure();
    await isHeld;
    remote.files = [frow('f', { parentId: null })];
    remote.revision! += 1;
    release();
    await walking;
    // The moved revision makes the next call walk again, which finds it.
    await walkFilesStructure();
    expect(walks()).toBe(2);
    expect(files.files.get('f')).toMatchObject({ parentId: null, deletedAt: null, serverPurgedAt: null });
    expect(bridge.callsOf('store_mark_file_server_purged')).toEqual([]);
  });
});

// The walk reads the service page by page and writes what it read; the user renames,
// moves, trashes or restores a file meanwhile. Whether that change is still queued when
// the page's answer comes, or has already gone up (the service took it, the entry left the
// outbox), the file keeps it after the walk.
describe('a change made here while a walk runs', () => {
  type Act = () => Promise<unknown>;
  const state = () => {
    const f = files.files.get('f')!;
    return { name: /"filename":"([^"]*)"/.exec(f.headersBlob)?.[1], parentId: f.parentId, trashed: f.deletedAt !== null };
  };
  const moved = { name: 'f', parentId: 'd1', trashed: false };
  const cases: Array<[string, string, Act, ReturnType<typeof state>]> = [
    ['rename', '/api/files', () => renameLocalFile('f', 'new.txt', files.files.get('f')!.headersBlob), { name: 'new.txt', parentId: null, trashed: false }],
    ['move', '/api/files', () => moveLocalFile('f', 'd1', null), moved],
    ['trash', '/api/files', () => trashLocalFile('f'), { name: 'f', parentId: null, trashed: true }],
    ['restore', '/api/files/trash', () => restoreLocalFile('f'), { name: 'f', parentId: null, trashed: false }],
  ];

  /// The native push as the service takes it: each queued change applied there, the
  /// revision moved, the entry gone.
  function sendQueued(): void {
    for (const e of files.outbox) {
      const p = JSON.parse(e.payloadJson) as { id: string; headersBlob?: string; parentId?: string | null };
      const row = [...remote.files, ...remote.trash].find((r) => r.id === p.id)!;
      if (e.kind === 'file_rename') row.headersBlob = p.headersBlob!;
      if (e.kind === 'file_move') row.parentId = p.parentId ?? null;
      if (e.kind === 'file_trash') [remote.files, remote.trash] = [remote.files.filter((r) => r !== row), [...remote.trash, row]];
      if (e.kind === 'file_restore') [remote.files, remote.trash] = [[...remote.files, row], remote.trash.filter((r) => r !== row)];
      remote.revision! += 1;
    }
    files.outbox = [];
  }

  /// The file in the listing `heldPath` names (live or trashed, here and there), and that
  /// listing's answer held once it is read from the service.
  function fileListedIn(heldPath: string): HeldCall {
    const trashed = heldPath.endsWith('/trash');
    remote.folders = [drow('d1')];
    files.addFolder('d1');
    (trashed ? remote.trash : remote.files).push(frow('f'));
    files.addFile({ id: 'f', headersBlob: manifest('f'), version: 1, deletedAt: trashed ? '2026-12-01T00:00:00Z' : null });
    return holdAnswer(heldPath);
  }

  describe.each(['still queued', 'already sent'])('%s', (how) => {
    it.each(cases)('%s', async (_, heldPath, act, want) => {
      // The answer of the held listing is read from the service before the change.
      const { reached: isHeld, release } = fileListedIn(heldPath);
      const walking = walkFilesStructure();
      await isHeld;
      await act();
      if (how === 'already sent') sendQueued();
      release();
      await walking;
      if (how === 'already sent') {
        // The service took the change while the walk ran: the stamp keeps the revision
        // before it, so the next call walks again and brings the change back.
        expect(JSON.parse(bridge.kv.get(WALK_KEY)!).rev).toBeLessThan(remote.revision!);
        await walkFilesStructure();
      }
      expect(state()).toEqual(want);
      expect(JSON.parse(bridge.kv.get(WALK_KEY)!).rev).toBe(remote.revision);
    });
  });

  // The walk looked at the outbox after the answer and then writes the row, while the
  // change is being made: its entry goes in before the row changes, so the walk's write
  // (left alone once the entry is in) never lands on the changed row.
  it.each(cases)('%s, queued while the walk writes the row', async (_, heldPath, act, want) => {
    const { reached: answered, release: answer } = fileListedIn(heldPath);
    const { reached: queuing, release: queue } = bridge.hold('outbox_enqueue');
    const walking = walkFilesStructure();
    await answered;
    const acting = act();
    await queuing;
    answer();
    await walking;
    queue();
    await acting;
    expect(state()).toEqual(want);
  });
});
