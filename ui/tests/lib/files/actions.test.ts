// File actions over the fake store and service: local change first, then the queued
// entry; replacements collapse; a purged file comes back as a new upload; moves across a
// share boundary refuse by queue and copy online, deleting the source only after the copy.
import { beforeEach, describe, expect, it } from 'vitest';
import { resetCryptoProvider } from '../../../src/lib/crypto/provider';
import {
  CrossShareMoveError,
  moveFileAcrossShares,
  moveFolderWithCopy,
  CrossDomainError,
  moveLocalFile,
  renameLocalFile,
  replaceLocalContent,
  restoreLocalFile,
  SHARED_FILE_INTO_SHARE,
  UnsentChangesError,
  uploadPickedFile,
} from '../../../src/lib/files/actions';
import { SHARES_KEY } from '../../../src/lib/files/keys';
import { listLocalFiles } from '../../../src/lib/files/local';
import { signInAs } from '../../support/fake-address-book';
import { FakeBridge } from '../../support/fake-bridge';
import { cipherOf, FakeFiles, manifest, OWN_KEY, sealText } from '../../support/fake-files';
import { FakeService } from '../../support/fake-service';

let bridge: FakeBridge;
let files: FakeFiles;
let svc: FakeService;
beforeEach(() => {
  bridge = new FakeBridge().install();
  files = new FakeFiles(bridge);
  svc = new FakeService(bridge);
  resetCryptoProvider();
  signInAs();
  bridge.kv.set(
    SHARES_KEY,
    JSON.stringify({
      folders: { team: { shareId: 's1', sharedWithMe: false, sharedRoot: true, owner: null, writable: true } },
      keys: { s1: { version: 1, publicKeyArmored: 'K1' } },
      files: { solo: { shareId: 's9', sharedWithMe: false, owner: null, writable: true } },
    }),
  );
  files.shareKeys = [{ shareId: 's1', version: 1, fingerprint: 'FP-K1' }];
});

describe('queued changes', () => {
  it('collapses two replacements into one entry checked against the first edit\'s version', async () => {
    files.addFile({ id: 'f1', version: 5 });
    await replaceLocalContent('f1', new Uint8Array([1]), 1, 5);
    await replaceLocalContent('f1', new Uint8Array([1, 2]), 2, 6);
    expect(files.payloads('file_blob_replace')).toEqual([{ id: 'f1', sizeBytes: 2, expectedVersion: 5 }]);
    expect(files.files.get('f1')!.sizeBytes).toBe(2);
  });

  it('restores a purged file as a new local upload, and a trashed one by queue', async () => {
    files.addFile({ id: 'gone', deletedAt: 'X', serverPurgedAt: 'X', parentId: 'd1', sizeBytes: 9 });
    files.addFile({ id: 'bin', deletedAt: 'X' });
    const id = await restoreLocalFile('gone', true);
    expect(id).toMatch(/^local:[0-9a-f-]{36}$/);
    expect(files.files.has('gone')).toBe(false);
    expect(await restoreLocalFile('bin')).toBe('bin');
    expect(files.kinds()).toEqual(['file_upload', 'file_restore']);
    expect(files.payloads('file_upload')[0]).toMatchObject({ id, parentId: 'd1', sizeBytes: 9 });
    expect(files.files.get('bin')!.deletedAt).toBeNull();
  });

  it('refuses a queued move across a share boundary and a shared file into a shared folder', async () => {
    files.addFile({ id: 'f1' });
    files.addFile({ id: 'solo' });
    await expect(moveLocalFile('f1', 'team', null)).rejects.toBeInstanceOf(CrossShareMoveError);
    await expect(moveLocalFile('f1', 'team', null)).rejects.toThrow('Moving into or out of a shared folder re-encrypts the file.');
    await expect(moveLocalFile('solo', 'team')).rejects.toThrow(SHARED_FILE_INTO_SHARE);
    expect(files.outbox).toEqual([]);
    await moveLocalFile('f1', 'd2', null);
    expect(files.payloads('file_move')).toEqual([{ id: 'f1', parentId: 'd2' }]);
    expect(files.files.get('f1')!.parentId).toBe('d2');
  });

  it('encrypts new files and renames to the key of their folder', async () => {
    const id = await uploadPickedFile({ name: 'a.txt', type: '', arrayBuffer: async () => new TextEncoder().encode('abc').buffer as ArrayBuffer }, 'team');
    expect(files.files.get(id)!.headersBlob).toMatch(/^SEALED\(K1\):/);
    expect(files.payloads('file_upload')[0]).toMatchObject({ id, parentId: 'team', sizeBytes: 3 });
    files.held.add('K1');
    await renameLocalFile(id, 'b.txt', files.files.get(id)!.headersBlob);
    const renamed = files.payloads('file_rename')[0]!;
    // A rename alone keeps the type: the content is what it was.
    expect(renamed.headersBlob).toMatch(/^SEALED\(K1\):.*"filename":"b.txt","contentType":"application\/octet-stream"/);
    expect(bridge.callsOf('sync_push')).toHaveLength(1);
  });

  it('lists a file whose manifest it cannot decrypt as "(encrypted file)" without caching it', async () => {
    files.addFile({ id: 'x', headersBlob: sealText('{}', ['SOMEONE-ELSE']) });
    files.addFile({ id: 'y', headersBlob: manifest('y.pdf', [OWN_KEY], 'application/pdf') });
    const list = await listLocalFiles(false);
    expect(list.map((f) => [f.id, f.filename, f.contentType])).toEqual(
      expect.arrayContaining([['x', '(encrypted file)', 'application/octet-stream'], ['y', 'y.pdf', 'application/pdf']]),
    );
    expect(bridge.callsOf('store_set_file_name')).toEqual([{ id: 'y', name: 'y.pdf', contentType: 'application/pdf' }]);
  });
});

describe('online move across shares', () => {
  beforeEach(() => {
    files.addFile({ id: 'f1', parentId: null });
    svc.on('GET /api/folders', {
      body: { rows: [{ id: 'team', parentId: null, headersBlob: '', createdAt: '', shareId: 's1' }], shares: { s1: { version: 1, publicKeyArmored: 'K1' } }, sharedFiles: [] },
    });
    svc.on('GET /api/files/f1', { body: { headersBlob: manifest('f1.txt'), ciphertextBlob: cipherOf('hello'), version: 3 } });
    svc.on('DELETE /api/files/f1', { status: 204 });
    svc.on('DELETE /api/files/f1/permanent', { status: 204 });
  });

  it('copies re-encrypted to the target share, then deletes the source', async () => {
    svc.on('POST /api/files', { status: 201, body: { id: 'f1-copy' } });
    expect(await moveFileAcrossShares('f1', null, 'team', 'T')).toBe('copied');
    expect(svc.requests.map((r) => `${r.method} ${r.path}`)).toEqual([
      'GET /api/folders',
      'GET /api/files/f1',
      'POST /api/files',
      'DELETE /api/files/f1',
      'DELETE /api/files/f1/permanent',
    ]);
    const up = svc.requests[2]!;
    expect(up.fields).toEqual([['headersBlob', expect.stringMatching(/^SEALED\(K1\):/)], ['sizeBytes', '5'], ['parentId', 'team']]);
    expect(new TextDecoder().decode(up.files![0]!.bytes)).toMatch(/^BIN\(K1\):/);
    expect(files.files.has('f1')).toBe(false);
  });

  it('leaves the source when the copy fails', async () => {
    svc.on('POST /api/files', { status: 500, body: 'boom' });
    await expect(moveFileAcrossShares('f1', null, 'team', 'T')).rejects.toThrow('boom');
    expect(svc.requests.some((r) => r.method === 'DELETE')).toBe(false);
    expect(files.files.has('f1')).toBe(true);
  });

  it('sends a queued edit first and refuses while it is still queued', async () => {
    svc.on('POST /api/files', { status: 201, body: { id: 'f1-copy' } });
    files.queue('file_blob_replace', { id: 'f1', sizeBytes: 3, expectedVersion: 3 });
    let drains = 0;
    await expect(moveFileAcrossShares('f1', null, 'team', 'T', async () => void drains++)).rejects.toBeInstanceOf(UnsentChangesError);
    expect(drains).toBe(1);
    expect(svc.requests.some((r) => r.method !== 'GET')).toBe(false);
    // A drain that sends it lets the move go on.
    expect(await moveFileAcrossShares('f1', null, 'team', 'T', async () => void (files.outbox = []))).toBe('copied');
  });
});

describe('online folder move', () => {
  const ctxOf = (rows: Array<Record<string, unknown>>) => ({
    rows: rows.map((r) => ({ parentId: null, headersBlob: sealText('{"name":"x"}'), createdAt: '', ...r })) as never,
    shares: { s1: { version: 1, publicKeyArmored: 'K1' } },
    ownKey: OWN_KEY,
  });

  it('moves within one share by one call, without progress', async () => {
    svc.on('PATCH /api/folders/a', { body: { ok: true } });
    const seen: unknown[] = [];
    expect(await moveFolderWithCopy(ctxOf([{ id: 'a' }, { id: 'b' }]), 'a', 'b', 'T', (p) => seen.push(p))).toBe('moved');
    expect([svc.requests.length, seen]).toEqual([1, []]);
  });

  it('copies a tree into a share folder by folder, then deletes the source; refuses a tree holding another share', async () => {
    const ctx = ctxOf([{ id: 'a' }, { id: 'a1', parentId: 'a' }, { id: 'team', shareId: 's1' }]);
    svc.onPrefix('GET /api/files?folder=a1', () => ({ body: { rows: [{ id: 'f2', parentId: 'a1', headersBlob: '', sizeBytes: 1, createdAt: '' }], total: 1, pageSize: 50 } }));
    svc.onPrefix('GET /api/files?folder=a', () => ({ body: { rows: [], total: 0, pageSize: 50 } }));
    svc.on('GET /api/files/f2', { body: { headersBlob: manifest('f2'), ciphertextBlob: cipherOf('two') } });
    let n = 0;
    svc.on('POST /api/folders', () => ({ status: 201, body: { id: `new-${++n}` } }));
    svc.on('POST /api/files', { status: 201, body: { id: 'f2-copy' } });
    svc.on('DELETE /api/folders/a', { status: 204 });
    svc.on('DELETE /api/folders/a/permanent', { status: 204 });
    const seen: unknown[] = [];
    expect(await moveFolderWithCopy(ctx, 'a', 'team', 'T', (p) => seen.push(p))).toBe('copied');
    expect(seen).toEqual([{ done: 0, total: 1 }, { done: 1, total: 1 }]);
    const folders = svc.requests.filter((r) => r.path === '/api/folders').map((r) => JSON.parse(r.body!));
    expect(folders.map((f) => f.parentId)).toEqual(['team', 'new-1']);
    expect(folders[0].headersBlob).toMatch(/^SEALED\(K1\):/);
    expect(svc.requests.slice(-2).map((r) => `${r.method} ${r.path}`)).toEqual(['DELETE /api/folders/a', 'DELETE /api/folders/a/permanent']);

    const nested = ctxOf([{ id: 'a' }, { id: 'a1', parentId: 'a', shareId: 's2' }, { id: 'team', shareId: 's1' }]);
    const e = await moveFolderWithCopy(nested, 'a', 'team', 'T').catch((x) => x);
    expect([e instanceof CrossDomainError, e.code]).toEqual([true, 'contains_share']);
  });
});
