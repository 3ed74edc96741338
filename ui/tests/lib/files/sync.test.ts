// The files step of a run: progress events over both drains, the drive activity they
// leave, how many entries wait for space, and silence when nothing is queued.
import { beforeEach, describe, expect, it } from 'vitest';
import { resetCryptoProvider } from '../../../src/lib/crypto/provider';
import type { DrainContext } from '../../../src/lib/files/drains';
import { drainDeferringConflicts, syncFiles } from '../../../src/lib/files/sync';
import { contentFetchSettled } from '../../../src/lib/files/walk';
import { FILES_PROGRESS, FILES_SYNCED } from '../../../src/lib/native/events';
import type { NativeHttpResponse } from '../../../src/lib/native/net';
import { signInAs } from '../../support/fake-address-book';
import { FakeBridge } from '../../support/fake-bridge';
import { FakeFiles, manifest } from '../../support/fake-files';
import { FakeService } from '../../support/fake-service';

let bridge: FakeBridge;
let files: FakeFiles;
let ctx: DrainContext;
let answers: Record<string, NativeHttpResponse>;

beforeEach(() => {
  bridge = new FakeBridge().install();
  files = new FakeFiles(bridge);
  const svc = new FakeService(bridge);
  resetCryptoProvider();
  signInAs();
  answers = {};
  let n = 1;
  const answer = (id: string) => answers[id] ?? { status: 201, headers: [], body: JSON.stringify({ id: `srv-${n++}` }) };
  bridge.on('http_upload_file_from_store', ({ fileId }) => answer(fileId as string));
  bridge.on('http_blob_replace_from_store', ({ fileId }) => answer(fileId as string));
  svc.on('GET /api/files/revision', { body: { revision: 1 } });
  svc.on('GET /api/folders', { body: { rows: [], shares: {}, sharedFiles: [] } });
  svc.onPrefix('GET /api/f', () => ({ body: { rows: [], total: 0, pageSize: 50 } }));
  ctx = { filesMutateCsrf: async () => 'FT', getOutbox: async () => files.outbox.map((e) => ({ ...e })), homeFolder: async () => null };
});

function upload(id: string, sizeBytes: number, attempts = 0) {
  files.addFile({ id, sizeBytes, headersBlob: manifest(`${id}.txt`) });
  files.queue('file_upload', { id, parentId: null, headersBlob: files.files.get(id)!.headersBlob, sizeBytes }, { attempts, lastAttemptAt: '0' });
}

describe('files step', () => {
  it('reports progress over both drains and leaves the activity of each file', async () => {
    upload('local:a', 10);
    upload('local:b', 20);
    upload('local:c', 30);
    upload('local:tired', 5, 3); // not counted unless forced, but still sent once due
    files.addFile({ id: 'f1', sizeBytes: 40 });
    files.queue('file_blob_replace', { id: 'f1', sizeBytes: 40, expectedVersion: 1 });
    answers['local:b'] = { status: 507, headers: [], body: '' };
    answers['local:c'] = { status: 500, headers: [], body: 'broken' };
    const r = await syncFiles(ctx);
    await contentFetchSettled();
    const events = files.emitted(FILES_PROGRESS) as Array<Record<string, unknown>>;
    expect(events[0]).toEqual({ done: 0, total: 4, doneBytes: 0, totalBytes: 100 });
    expect(events.at(-1)).toEqual({
      done: 3,
      total: 5,
      doneBytes: 55,
      totalBytes: 100,
      problems: [{ id: 'local:c', reason: 'Upload failed (500): broken' }],
    });
    expect(events.slice(1, -1).map((e) => e.done)).toEqual([1, 2, 3]);
    expect(bridge.callsOf('drive_activity_update')).toEqual([
      {
        updates: [
          { id: 'local:tired', state: 'sent', why: '' },
          { id: 'local:a', state: 'sent', why: '' },
          { id: 'f1', state: 'sent', why: '' },
          { id: 'local:b', state: 'waiting', why: 'Quorvelle storage is full' },
          { id: 'local:c', state: 'attention', why: 'Upload failed (500): broken' },
        ],
      },
    ]);
    // every queued upload and replacement waits for space, also one not tried now
    expect(r.waitingForSpace).toBe(2);
    expect(files.emitted(FILES_SYNCED)).toHaveLength(1);
  });

  // The store goes away under a drain (the app locked, say): the upload line it started
  // must not stay on "Uploading…" until some later drain happens to send progress again.
  it('ends the progress it started when a drain fails as a whole', async () => {
    upload('local:a', 10);
    upload('local:b', 20);
    let listed = 0;
    const list = ctx.getOutbox;
    ctx.getOutbox = async () => {
      if (++listed > 2) throw new Error('store not open');
      return list();
    };
    expect(await syncFiles(ctx)).toEqual({ waitingForSpace: 0 });
    const events = files.emitted(FILES_PROGRESS) as Array<Record<string, unknown>>;
    expect(events[0]).toEqual({ done: 0, total: 2, doneBytes: 0, totalBytes: 30 });
    expect(events.at(-1)).toMatchObject({ problems: [] });
  });

  it('sends no progress and no activity when nothing is queued', async () => {
    expect(await syncFiles(ctx)).toEqual({ waitingForSpace: 0 });
    expect(files.emitted(FILES_PROGRESS)).toEqual([]);
    expect(bridge.callsOf('drive_activity_update')).toEqual([]);
    expect(files.emitted(FILES_SYNCED)).toHaveLength(1);
  });

  it('leaves refusals that need a copy for later while locked', async () => {
    upload('local:a', 10);
    answers['local:a'] = { status: 403, headers: [], body: 'read_only' };
    await drainDeferringConflicts(ctx);
    expect(files.outbox).toHaveLength(1);
    expect(files.emitted(FILES_PROGRESS)).toEqual([]);
  });
});
