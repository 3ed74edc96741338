// The files API client over the fake service: the queries it builds, how failures map to
// ServiceError, the version check of a replacement and the resumable upload's offsets.
import { beforeEach, describe, expect, it } from 'vitest';
import {
  FileVersionConflictError,
  listFilesPage,
  listFolders,
  listQuery,
  moveFile,
  replaceFileContent,
  uploadFile,
  uploadFileResumable,
} from '../../../src/lib/service/files';
import { ServiceError } from '../../../src/lib/service/error';
import { FakeBridge } from '../../support/fake-bridge';
import { FakeService } from '../../support/fake-service';

let bridge: FakeBridge;
let svc: FakeService;
beforeEach(() => {
  bridge = new FakeBridge().install();
  svc = new FakeService(bridge);
});

const EMPTY = { body: { rows: [], total: 0, pageSize: 50 } };

describe('listing queries', () => {
  it.each([
    ['active', 1, undefined, false, ''],
    ['active', 2, undefined, false, '?page=2'],
    ['active', 1, 'root', false, ''],
    ['active', 3, 'root', false, '?page=3'],
    ['active', 2, 'd 1', false, '?page=2&folder=d+1'],
    ['active', 4, 'd1', true, '?folder=d1&all=1'],
    ['trash', 2, 'd1', false, '?page=2'],
    ['trash', 5, undefined, true, '?all=1'],
  ] as const)('%s page %s folder %s all %s → "%s"', (list, page, folder, all, query) => {
    expect(listQuery(list, page, folder, all)).toBe(query);
  });

  it('sends the folder "root" as no folder and never a page with all', async () => {
    svc.onPrefix('GET /api/files', () => EMPTY);
    await listFilesPage('active', 1, 'root');
    await listFilesPage('active', 1);
    await listFilesPage('active', 7, 'd1', true);
    expect(svc.requests.map((r) => r.path)).toEqual(['/api/files', '/api/files', '/api/files?folder=d1&all=1']);
  });
});

describe('failures', () => {
  it('carries the status, the error word of JSON calls and the body of uploads', async () => {
    svc.on('PATCH /api/files/a%2Fb', { status: 409, body: { error: 'key_boundary' } });
    const moved = await moveFile('a/b', 'd1', 'T').catch((e) => e);
    expect(moved).toBeInstanceOf(ServiceError);
    expect([moved.status, moved.code, moved.message]).toEqual([409, 'key_boundary', 'Files API error (409)']);
    expect(svc.header(svc.requests[0]!, 'X-CSRF-Token')).toBe('T');
    expect(svc.requests[0]!.body).toBe('{"parentId":"d1"}');

    svc.on('POST /api/files', { status: 413, body: 'too large' });
    const up = await uploadFile('H', new Uint8Array([1]), 1, 'T', null).catch((e) => e);
    expect([up.status, up.message]).toEqual([413, 'too large']);
    expect(svc.requests[1]!.fields).toEqual([['headersBlob', 'H'], ['sizeBytes', '1']]);
    expect(svc.requests[1]!.files?.[0]).toMatchObject({ name: 'ciphertext', filename: 'ciphertext.pgp', mime: 'application/octet-stream' });

    svc.down = 'Could not reach Quorvelle. Check your connection and try again.';
    const down = await listFilesPage('trash').catch((e) => e);
    expect([down.status, down.message]).toEqual([0, svc.down]);
  });

  it('refuses a folders answer without a list of rows, and keeps absent shares absent', async () => {
    svc.on('GET /api/folders', { body: { rows: null, shares: {} } });
    await expect(listFolders()).rejects.toBeInstanceOf(ServiceError);
    svc.on('GET /api/folders', { body: { rows: [] } });
    expect(await listFolders()).toEqual({ rows: [] });
  });
});

describe('content replacement', () => {
  it('answers the new version, null without the header, and a conflict with the current version', async () => {
    let answer: { status?: number; body?: unknown; headers?: Array<[string, string]> } = { headers: [['X-File-Version', '7']] };
    svc.on('PATCH /api/files/f1/blob', () => answer);
    expect(await replaceFileContent('f1', new Uint8Array([1, 2]), 2, 'T', null, 3)).toBe(7);
    expect(svc.requests[0]!.fields).toEqual([['sizeBytes', '2'], ['expectedVersion', '3']]);
    answer = {};
    expect(await replaceFileContent('f1', new Uint8Array([1]), 1, 'T')).toBeNull();
    answer = { status: 409, body: { error: 'version_conflict', currentVersion: 9 } };
    const e = await replaceFileContent('f1', new Uint8Array([1]), 1, 'T', null, 3).catch((x) => x);
    expect(e).toBeInstanceOf(FileVersionConflictError);
    expect([e.message, e.currentVersion]).toEqual(['This file was changed somewhere else.', 9]);
  });
});

describe('resumable upload', () => {
  const data = Uint8Array.from({ length: 10 }, (_, i) => i);

  it('follows the offsets the service names, back and forth, then completes', async () => {
    let held = 0;
    let refusedOnce = false;
    svc.on('POST /api/files/uploads', { status: 201, body: { id: 'u 1', receivedBytes: 0, chunkSize: 4 } });
    svc.onPrefix('PUT /api/files/uploads/u%201/chunk', (req) => {
      const offset = Number(new URLSearchParams(req.path.split('?')[1]).get('offset'));
      const len = atob((bridge.calls.at(-1)!.args.req as { bodyB64: string }).bodyB64).length;
      if (offset === 4 && !refusedOnce) {
        refusedOnce = true;
        held = 2; // the service kept less than we sent
        return { status: 409, body: { receivedBytes: held } };
      }
      held = offset + len;
      return { body: { receivedBytes: held } };
    });
    svc.on('POST /api/files/uploads/u%201/complete', { status: 201, body: { id: 'file-9' } });
    expect((await uploadFileResumable('H', data, 10, 'T', 'd1')).id).toBe('file-9');
    expect(svc.requests.map((r) => r.path.replace('/api/files/uploads', ''))).toEqual([
      '',
      '/u%201/chunk?offset=0',
      '/u%201/chunk?offset=4',
      '/u%201/chunk?offset=2',
      '/u%201/chunk?offset=6',
      '/u%201/complete',
    ]);
    expect(JSON.parse(svc.requests[0]!.body!)).toEqual({ headersBlob: 'H', sizeBytes: 10, parentId: 'd1' });
  });

  it('gives up after eight answers that do not move the offset, and takes 4 MiB chunks by default', async () => {
    svc.on('POST /api/files/uploads', { status: 201, body: { id: 'u2', receivedBytes: 0 } });
    svc.onPrefix('PUT /api/files/uploads/u2/chunk', () => ({ status: 409, body: { receivedBytes: 0 } }));
    await expect(uploadFileResumable('H', data, 10, 'T', null)).rejects.toBeInstanceOf(ServiceError);
    const chunks = bridge.callsOf('http_request').filter((a) => (a.req as { method: string }).method === 'PUT');
    expect(chunks).toHaveLength(8);
    expect(atob((chunks[0]!.req as { bodyB64: string }).bodyB64).length).toBe(10);
  });
});
