// The upload and replace drains over the fake store: the order and parallelism of
// uploads, the back-off, how every kind of answer is handled (copies, holds, attempts,
// failure texts), a rename while an upload is queued, and the promotion to service ids.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { resetCryptoProvider } from '../../../src/lib/crypto/provider';
import {
  conflictName,
  drainReplaces,
  drainUploads,
  failureText,
  isDue,
  texts,
  type DrainContext,
} from '../../../src/lib/files/drains';
import type { NativeHttpResponse } from '../../../src/lib/native/net';
import type { OutboxEntry } from '../../../src/lib/native/offline';
import { deleteLocalFile, moveLocalFile, renameLocalFile, replaceLocalContent, trashLocalFile } from '../../../src/lib/files/actions';
import { updateQueuedUpload } from '../../../src/lib/files/queued';
import { promotedId } from '../../../src/lib/files/queue';
import { bytesFile } from '../../../src/lib/files/screen';
import { setIdentity } from '../../../src/lib/service/identity';
import { signInAs } from '../../support/fake-address-book';
import { FakeBridge } from '../../support/fake-bridge';
import { FakeLocks } from '../../support/fake-locks';
import { FakeService } from '../../support/fake-service';
import { cipherOf, FakeFiles, manifest } from '../../support/fake-files';
import { base64ToBytes } from '../../../src/lib/base64';

let bridge: FakeBridge;
let files: FakeFiles;
let ctx: DrainContext;
let uploadAnswer: (fileId: string, req: Record<string, unknown>) => NativeHttpResponse;
let replaceAnswer: (fileId: string, req: Record<string, unknown>) => NativeHttpResponse;
let nextId = 1;

const MiB = 1024 * 1024;
const created = (): NativeHttpResponse => ({ status: 201, headers: [], body: JSON.stringify({ id: `srv-${nextId++}` }) });

beforeEach(() => {
  bridge = new FakeBridge().install();
  files = new FakeFiles(bridge);
  resetCryptoProvider();
  signInAs();
  nextId = 1;
  uploadAnswer = created;
  replaceAnswer = () => ({ status: 200, headers: [['x-file-version', '8']], body: '{}' });
  bridge.on('http_upload_file_from_store', ({ fileId, req }) => uploadAnswer(fileId as string, req as Record<string, unknown>));
  bridge.on('http_blob_replace_from_store', ({ fileId, req }) => replaceAnswer(fileId as string, req as Record<string, unknown>));
  ctx = { filesMutateCsrf: async () => 'FT', getOutbox: async () => files.outbox.map((e) => ({ ...e })), homeFolder: async () => null };
});

function upload(id: string, sizeBytes: number, over: Partial<OutboxEntry> = {}, parentId: string | null = null) {
  files.addFile({ id, sizeBytes, parentId, headersBlob: manifest(`${id}.txt`) });
  return files.queue('file_upload', { id, parentId, headersBlob: files.files.get(id)!.headersBlob, sizeBytes }, over);
}
function replace(id: string, over: Partial<OutboxEntry> = {}, parentId: string | null = 'd1') {
  files.addFile({ id, sizeBytes: 4, parentId, version: 3, headersBlob: manifest(`${id}.txt`) });
  return files.queue('file_blob_replace', { id, sizeBytes: 4, expectedVersion: 3 }, over);
}

describe('entries', () => {
  const now = 1_800_000_000_000;
  const at = (secondsAgo: number) => String(now / 1000 - secondsAgo);
  it.each([
    [2, at(1), false, true],
    [3, null, false, true],
    [3, 'soon', false, true],
    [3, at(30), false, false],
    [3, at(61), false, true],
    [4, at(180), false, false],
    [4, at(180), true, true],
    [4, at(301), false, true],
    [5, at(14 * 60), false, false],
    [6, at(59 * 60), false, false],
    [9, at(61 * 60), false, true],
  ])('%s attempts, last %s, forced %s → due %s', (attempts, lastAttemptAt, force, due) => {
    const e = { id: 1, opId: 'o', kind: 'file_upload', payloadJson: '{}', attempts, lastAttemptAt };
    expect(isDue(e, force, now)).toBe(due);
  });

  it.each([
    ['Upload failed', 500, '<html><body>Bad gateway</body></html>', 'Upload failed (500)'],
    // An empty body leaves nothing to quote: no dangling colon.
    ['Upload failed', 500, ' \n', 'Upload failed (500)'],
    ['Save failed', 400, '  {"error":"bad"}  ', 'Save failed (400): {"error":"bad"}'],
    ['Upload failed', 413, 'x'.repeat(300), `Upload failed (413): ${'x'.repeat(200)}`],
  ])('failure text %s %s', (prefix, status, body, want) => {
    expect(failureText(prefix, status, body)).toBe(want);
  });

  it('names conflict copies by local time, with the extension after the last dot', () => {
    const t = new Date(2026, 2, 3, 14, 5);
    expect(conflictName('report.pdf', t)).toBe('report_conflicted_1405_03032026.pdf');
    expect(conflictName('.bashrc', t)).toBe('.bashrc_conflicted_1405_03032026');
    expect(conflictName('a.tar.gz', t)).toBe('a.tar_conflicted_1405_03032026.gz');
  });
});

describe('upload drain', () => {
  it('sends up to 50 MiB first (the first alone, then three at once), larger ones after', async () => {
    upload('big', 60 * MiB);
    upload('s10', 10);
    upload('edge', 50 * MiB);
    upload('s5', 5);
    upload('s20', 20);
    upload('s30', 30);
    const order: string[] = [];
    let inFlight = 0;
    let most = 0;
    const invoke = bridge.invoke.bind(bridge);
    bridge.invoke = async (cmd, args) => {
      if (cmd !== 'http_upload_file_from_store') return invoke(cmd, args);
      order.push(args.fileId as string);
      most = Math.max(most, ++inFlight);
      await new Promise((r) => setTimeout(r, 5));
      inFlight--;
      return invoke(cmd, args);
    };
    const r = await drainUploads(ctx);
    expect(order).toEqual(['s5', 's10', 's20', 's30', 'edge', 'big']);
    expect(most).toBe(3);
    expect(r.uploaded).toBe(6);
    expect(files.outbox).toEqual([]);
  });

  it('promotes the uploaded file, with the manifest of a rename made while it was queued', async () => {
    const e = upload('local:a', 3, {}, 'd1');
    const renamed = manifest('renamed.txt');
    uploadAnswer = (fileId, req) => {
      expect(req).toMatchObject({ url: 'https://api.quorvelle.com/api/files', csrf: 'FT', parentId: 'd1', sizeBytes: 3, opId: e.opId });
      expect(fileId).toBe('local:a');
      // the drive renames the file while it is sent
      files.outbox[0]!.payloadJson = JSON.stringify({ ...JSON.parse(files.outbox[0]!.payloadJson), headersBlob: renamed });
      return created();
    };
    const done: Array<[string, number]> = [];
    await drainUploads(ctx, false, (id, size) => done.push([id, size]));
    expect(files.payloads('file_rename')).toEqual([{ id: 'srv-1', headersBlob: renamed }]);
    expect(files.files.get('srv-1')).toMatchObject({ parentId: 'd1', headersBlob: renamed, sizeBytes: 3 });
    expect(files.plain('srv-1')).toBe('content of local:a');
    expect(files.files.has('local:a')).toBe(false);
    expect(files.deletions).toEqual([{ id: 'local:a', reason: 'replace' }]);
    expect(done).toEqual([['local:a', 3]]);
    expect(await promotedId('local:a')).toBe('srv-1');
  });

  it('keeps the record of every file promoted in one drain, its workers running at once', async () => {
    const ids = Array.from({ length: 7 }, (_, i) => `local:n${i}`);
    for (const id of ids) upload(id, 10);
    // Each native call takes its turns of the event loop, there and back, as over the real bridge.
    const invoke = bridge.invoke.bind(bridge);
    const turn = () => new Promise((r) => setTimeout(r, 0));
    bridge.invoke = async (cmd, args) => {
      await turn();
      const answer = await invoke(cmd, args);
      await turn();
      return answer;
    };
    expect((await drainUploads(ctx)).uploaded).toBe(7);
    const promoted = await Promise.all(ids.map((id) => promotedId(id)));
    expect(new Set(promoted).size).toBe(7);
    for (const [i, id] of promoted.entries()) expect(files.files.has(id!), ids[i]).toBe(true);
  });

  it.each([
    ['view-only', { status: 403, body: '{"error":"read_only"}' }, 'copied'],
    ['storage full', { status: 507, body: '' }, 'held'],
    ['over quota', { status: 403, body: '{"error":"over_quota"}' }, 'held'],
    ['a refusal with a page', { status: 500, body: '<!doctype html><p>oops</p>' }, 'bumped'],
  ])('answered %s', async (_what, answer, outcome) => {
    const entry = upload('local:a', 3, {}, 'team');
    uploadAnswer = (fileId) => (fileId === 'local:a' ? { headers: [], ...answer } : created());
    const r = await drainUploads(ctx);
    const left = files.outbox.find((x) => x.id === entry.id);
    if (outcome === 'copied') {
      expect(left).toBeUndefined();
      expect(files.files.has('local:a')).toBe(false);
      const copy = [...files.files.values()].find((f) => f.id.startsWith('local:'))!;
      expect(copy.parentId).toBeNull();
      expect(r.failuresById['local:a']).toBe(texts.uploadViewOnly('local:a.txt'));
      expect(files.payloads('file_upload')).toEqual([expect.objectContaining({ id: copy.id, parentId: null })]);
    } else if (outcome === 'held') {
      expect(left?.attempts).toBe(0);
      expect(r.spaceIds).toEqual(['local:a']);
      expect(r.storageFull).toBe(true);
    } else {
      expect(left?.attempts).toBe(1);
      expect(r.failures).toEqual(['Upload failed (500)']);
    }
  });

  it('keeps a view-only entry when no copy can be made, and leaves it alone while conflicts are deferred', async () => {
    const entry = upload('local:a', 3);
    uploadAnswer = () => ({ status: 403, headers: [], body: 'read_only' });
    await drainUploads({ ...ctx, deferConflicts: true });
    expect(files.outbox[0]).toMatchObject({ id: entry.id, attempts: 0 });
    setIdentity(null);
    const r = await drainUploads(ctx);
    expect(files.outbox[0]).toMatchObject({ id: entry.id, attempts: 1 });
    expect(files.files.has('local:a')).toBe(true);
    expect(r.failuresById['local:a']).toBe(texts.uploadViewOnlyNoCopy);
  });

  it('removes an entry only when the store says there is no content, and stops when offline', async () => {
    upload('local:gone', 1);
    files.files.get('local:gone')!.content = null;
    upload('local:unsure', 2);
    upload('local:x', 3);
    upload('local:y', 4);
    bridge.on('store_file_has_content', ({ id }) => {
      if (id === 'local:unsure') throw 'database is locked';
      return files.files.get(id as string)?.content != null;
    });
    bridge.fail('http_upload_file_from_store', 'Could not reach Quorvelle. Check your connection and try again.');
    await drainUploads(ctx);
    expect(files.payloads('file_upload').map((p) => p.id)).toEqual(['local:unsure', 'local:x', 'local:y']);
    // x found the service gone; y was already running beside it; nothing started after.
    expect(bridge.callsOf('http_upload_file_from_store').map((a) => a.fileId)).toEqual(['local:x', 'local:y']);
    expect(files.outbox.every((e) => e.attempts === 0)).toBe(true);
  });
});

describe('replace drain', () => {
  it('records the new version and sends the version the edit was based on', async () => {
    replace('f1');
    const done: string[] = [];
    const r = await drainReplaces(ctx, false, (id) => done.push(id));
    expect(bridge.callsOf('http_blob_replace_from_store')[0]).toEqual({
      req: { url: 'https://api.quorvelle.com/api/files/f1/blob', csrf: 'FT', sizeBytes: 4, expectedVersion: 3 },
      fileId: 'f1',
    });
    expect(files.files.get('f1')!.version).toBe(8);
    expect([r.replaced, done, files.outbox]).toEqual([1, ['f1'], []]);
  });

  it('stamps the logged saves of the file with the version the service answered', async () => {
    const stamped: unknown[] = [];
    bridge.on('store_mark_doc_edits_synced', (args) => (stamped.push(args), 1));
    replace('f1');
    replace('f2');
    replaceAnswer = (id) => (id === 'f2' ? { status: 409, headers: [], body: '' } : { status: 200, headers: [['x-file-version', '8']], body: '{}' });
    await drainReplaces(ctx);
    expect(stamped).toEqual([{ fileId: 'f1', newVersion: 8 }]);
  });

  it.each([
    ['409', { status: 409, body: '{"currentVersion":5}' }, 'conflict'],
    ['view-only', { status: 403, body: '{"error":"read_only"}' }, 'viewOnly'],
    ['404', { status: 404, body: '' }, 'deleted'],
    ['in the trash', { status: 400, body: '{"error":"in_trash"}' }, 'deleted'],
  ])('answered %s keeps the user\'s version as a copy', async (_what, answer, kind) => {
    replace('f1');
    files.addFolder('d1');
    replaceAnswer = () => ({ headers: [], ...answer });
    const r = await drainReplaces(ctx);
    const copy = [...files.files.values()].find((f) => f.id.startsWith('srv-'))!;
    const name = JSON.parse(copy.headersBlob.replace(/^SEALED\([^)]*\):/, '')).filename as string;
    if (kind !== 'deleted') expect(name).toMatch(/^f1_conflicted_\d{4}_\d{8}\.txt$/);
    else expect(name).toBe('f1.txt');
    expect(copy.parentId).toBe(kind === 'viewOnly' ? null : 'd1');
    // drained at once: the copy went up as a new file
    expect(copy.id).toMatch(/^srv-/);
    expect(files.plain(copy.id)).toBe('content of f1');
    // the service's version comes back with the next fetch, except for a deleted file
    expect(files.plain('f1')).toBe(kind === 'deleted' ? 'content of f1' : null);
    expect(files.outbox).toEqual([]);
    const message = { conflict: texts.conflict(name), viewOnly: texts.viewOnly(name), deleted: texts.deleted(name) }[kind];
    expect(r.failuresById.f1).toBe(message);
  });

  // An earlier send of the replacement reached the service, but its answer never came back
  // (its window closed or crashed): sent again, it is refused as a conflict. Only the very
  // content stored here, one version on, is that send; anything else stays a conflict.
  it.each([
    ['the same content, one version on', 'same', 4, true],
    ['another content, one version on', 'other', 4, false],
    ['the same content, two versions on', 'same', 5, false],
  ])('a refusal as a conflict with %s is taken as sent only for this device\'s content one version on', async (_what, held, current, taken) => {
    replace('f1');
    files.addFolder('d1');
    const svc = new FakeService(bridge);
    const stored = files.files.get('f1')!.content!;
    svc.on('GET /api/files/f1', { body: { headersBlob: manifest('f1.txt'), ciphertextBlob: held === 'same' ? stored : cipherOf('elsewhere'), version: current } });
    replaceAnswer = () => ({ status: 409, headers: [], body: JSON.stringify({ error: 'version_conflict', currentVersion: current }) });
    const r = await drainReplaces(ctx);
    expect(files.outbox.filter((e) => e.kind === 'file_blob_replace')).toEqual([]);
    if (taken) {
      expect(r.count).toBe(1);
      expect(r.failures).toEqual([]);
      expect([...files.files.keys()]).toEqual(['f1']);
      expect(files.files.get('f1')!.version).toBe(4);
      expect(files.plain('f1')).toBe('content of f1');
    } else {
      expect(r.failuresById.f1).toMatch(/^This file was changed somewhere else/);
      expect([...files.files.keys()].some((id) => id.startsWith('srv-'))).toBe(true);
    }
  });

  // A replacement whose answer was lost, then a second save here (the drive folds the queued
  // replacement into the new one, on the version the first was based on): refused as a
  // conflict one version on. When the try reached the service, that version is this
  // device's own save and the new one follows it there; another device's stays a conflict.
  it.each([
    ['the lost try', false],
    ['another device’s save', true],
  ])('a save after a replacement whose answer was lost, the service holding %s one version on', async (_what, elsewhere) => {
    replace('f1');
    files.addFolder('d1');
    const held = { content: files.files.get('f1')!.content!, version: 3 };
    new FakeService(bridge).on('GET /api/files/f1', () => ({ body: { headersBlob: manifest('f1.txt'), ciphertextBlob: held.content, version: held.version } }));
    let lost = true;
    replaceAnswer = (id, req) => {
      if (req.expectedVersion !== held.version) return { status: 409, headers: [], body: JSON.stringify({ error: 'version_conflict', currentVersion: held.version }) };
      const reached = !(lost && elsewhere);
      if (reached) Object.assign(held, { content: files.files.get(id)!.content!, version: held.version + 1 });
      if (lost) {
        lost = false;
        if (elsewhere) Object.assign(held, { content: cipherOf('elsewhere'), version: 4 });
        throw 'Could not reach Quorvelle. Check your connection and try again.';
      }
      return { status: 200, headers: [['x-file-version', String(held.version)]], body: '{}' };
    };
    await drainReplaces(ctx);
    Object.assign(files.files.get('f1')!, { content: cipherOf('second save'), sizeBytes: 11 });
    files.outbox = [];
    files.queue('file_blob_replace', { id: 'f1', sizeBytes: 11, expectedVersion: 3 });
    const r = await drainReplaces(ctx);
    const copies = [...files.files.keys()].filter((id) => id.startsWith('srv-'));
    if (elsewhere) {
      expect([r.failuresById.f1, copies.length]).toEqual([expect.stringMatching(/^This file was changed somewhere else/), 1]);
      return;
    }
    expect([r.count, r.failures, copies, files.outbox]).toEqual([1, [], [], []]);
    expect([held.content, held.version, files.files.get('f1')!.version]).toEqual([cipherOf('second save'), 5, 5]);
  });

  it('puts a copy of a deleted file whose folder is gone into the drive\'s home folder', async () => {
    replace('f1');
    files.addFolder('home');
    replaceAnswer = () => ({ status: 404, headers: [], body: '' });
    await drainReplaces({ ...ctx, homeFolder: async () => 'home' });
    expect([...files.files.values()].find((f) => f.id.startsWith('srv-'))!.parentId).toBe('home');
  });

  it('keeps the entry with attempts raised when no copy can be made, and defers while locked', async () => {
    const e = replace('f1');
    replaceAnswer = () => ({ status: 409, headers: [], body: '' });
    await drainReplaces({ ...ctx, deferConflicts: true });
    expect(files.outbox[0]).toMatchObject({ id: e.id, attempts: 0 });
    setIdentity(null);
    const r = await drainReplaces(ctx);
    expect(files.outbox[0]).toMatchObject({ id: e.id, attempts: 1 });
    expect(files.plain('f1')).toBe('content of f1');
    expect(r.failuresById.f1).toBe(texts.conflictNoCopy);
  });

  it('holds for space without an attempt, bumps other refusals, and stops when offline', async () => {
    replace('full');
    replace('bad');
    replace('later');
    replaceAnswer = (id) =>
      id === 'full' ? { status: 507, headers: [], body: '' } : { status: 422, headers: [], body: 'nope' };
    let r = await drainReplaces(ctx);
    expect(files.outbox.map((e) => e.attempts)).toEqual([0, 1, 1]);
    expect(r.spaceIds).toEqual(['full']);
    expect(r.failuresById.bad).toBe('Save failed (422): nope');
    bridge.fail('http_blob_replace_from_store', 'offline');
    r = await drainReplaces(ctx);
    expect(bridge.callsOf('http_blob_replace_from_store')).toHaveLength(4);
  });

  it('a first upload that cannot be queued again is told as lost from the queue, not as retried', async () => {
    upload('local:n', 3);
    files.queue('file_blob_replace', { id: 'local:n', sizeBytes: 3, expectedVersion: 0 });
    bridge.fail('outbox_enqueue', 'disk full');
    const r = await drainReplaces(ctx);
    expect(r.failuresById['local:n']).toBe(texts.localLost);
  });

  it('restarts the first upload of a local file instead of replacing it', async () => {
    const first = upload('local:n', 3, { attempts: 5, lastAttemptAt: String(Math.floor(Date.now() / 1000)) });
    files.queue('file_blob_replace', { id: 'local:n', sizeBytes: 3, expectedVersion: 0 });
    files.queue('file_blob_replace', { id: 'local:orphan', sizeBytes: 3, expectedVersion: 0 });
    const r = await drainReplaces(ctx);
    expect(files.outbox.map((e) => [e.kind, e.attempts])).toEqual([['file_upload', 0]]);
    expect(r.failuresById['local:n']).toBe(texts.localRetry);
    expect(r.failuresById['local:orphan']).toBe(texts.localLost);
    expect(bridge.callsOf('http_blob_replace_from_store')).toEqual([]);
    // The restarted upload keeps the first one's key.
    await drainUploads(ctx);
    expect(bridge.callsOf('http_upload_file_from_store').map((c) => (c.req as { opId: string }).opId)).toEqual([first.opId]);
  });
});

describe('a new file queued again after a failed try', () => {
  // The service keeps one file per key and answers a repeated key with that file, as made
  // by the first try; `reached` says whether the failed try got there (its answer lost).
  it.each([
    ['reached the service, its answer lost', true],
    ['never reached the service', false],
  ])('%s: one file, with the second try’s manifest and content', async (_what, reached) => {
    const made = new Map<string, { id: string; headersBlob: string; version: number }>();
    let tries = 0;
    uploadAnswer = (_fileId, req) => {
      const key = req.opId as string;
      const first = tries++ === 0;
      if (first && !reached) throw 'Could not reach Quorvelle. Check your connection and try again.';
      if (!made.has(key)) made.set(key, { id: `srv-${made.size + 1}`, headersBlob: req.headersBlob as string, version: 1 });
      if (first) throw 'Could not reach Quorvelle. Check your connection and try again.';
      return { status: 201, headers: [], body: JSON.stringify(made.get(key)) };
    };
    upload('local:a', 5);
    await drainUploads(ctx);
    expect(await updateQueuedUpload('local:a', bytesFile('a.txt', 'text/plain', new TextEncoder().encode('second')))).toBe(true);
    const secondManifest = files.files.get('local:a')!.headersBlob;
    await drainUploads(ctx);

    expect([...made.values()].map((f) => f.id)).toEqual(['srv-1']);
    expect(files.plain('srv-1')).toBe('second');
    const fixes = reached
      ? [
          ['file_rename', { id: 'srv-1', headersBlob: secondManifest }],
          ['file_blob_replace', { id: 'srv-1', sizeBytes: 6, expectedVersion: 1 }],
        ]
      : [];
    expect(files.outbox.map((e) => [e.kind, JSON.parse(e.payloadJson)])).toEqual(fixes);
  });
});

// The drive saves a new file again after a try whose answer was lost: it stores the content
// and queues the upload again under the same operation id and manifest, with the new size,
// marked as saved again. The service answers the repeated key with the file the first try
// made, with its content; an editor rewriting in place leaves the size as it was.
it.each([
  ['another size', 'second', 6],
  ['the same size', 'again', 5],
])('a new file saved again by the drive after a try whose answer was lost (%s): the service file takes the new content', async (_what, text, size) => {
  const made = new Map<string, { id: string; headersBlob: string; sizeBytes: number; version: number }>();
  let tries = 0;
  uploadAnswer = (_fileId, req) => {
    const key = req.opId as string;
    if (!made.has(key)) made.set(key, { id: 'srv-1', headersBlob: req.headersBlob as string, sizeBytes: req.sizeBytes as number, version: 1 });
    if (tries++ === 0) throw 'Could not reach Quorvelle. Check your connection and try again.';
    return { status: 201, headers: [], body: JSON.stringify(made.get(key)) };
  };
  const first = upload('local:a', 5);
  await drainUploads(ctx);
  Object.assign(files.files.get('local:a')!, { content: cipherOf(text), sizeBytes: size });
  files.outbox = [];
  files.queue('file_upload', { ...JSON.parse(first.payloadJson), sizeBytes: size, savedAgain: true }, { opId: first.opId });
  await drainUploads(ctx);
  expect([files.plain('srv-1'), files.files.get('srv-1')!.sizeBytes]).toEqual([text, size]);
  expect(files.outbox.filter((e) => e.kind === 'file_blob_replace').map((e) => JSON.parse(e.payloadJson))).toEqual([{ id: 'srv-1', sizeBytes: size, expectedVersion: 1 }]);
});

// The first upload of a new file is on its way (sent, its answer not back) when the file is
// saved again. The service gets the first content; the second must follow it there.
describe('a new file saved again while its first upload is on its way', () => {
  const second = new TextEncoder().encode('second');
  // The drive stores the content and queues the upload again at the end, under its
  // operation id, with the new size (which may be the old one).
  const byTheDrive = (size: number) => async () => {
    Object.assign(files.files.get('local:a')!, { content: cipherOf('second'), sizeBytes: size });
    const e = files.outbox.find((x) => x.kind === 'file_upload')!;
    files.outbox = files.outbox.filter((x) => x !== e);
    files.queue('file_upload', { ...JSON.parse(e.payloadJson), sizeBytes: size }, { opId: e.opId });
  };
  const saves: Array<[string, () => Promise<unknown>, boolean, number]> = [
    ['by a screen, queued again in place', () => updateQueuedUpload('local:a', bytesFile('a.txt', 'text/plain', second)), true, 6],
    ['by a replacement of its content', () => replaceLocalContent('local:a', base64ToBytes(cipherOf('second')), 6), false, 6],
    ['by the drive, at a new size', byTheDrive(6), false, 6],
    ['by the drive, at the same size', byTheDrive(5), false, 5],
  ];
  it.each(saves)('%s: the service file takes the second content', async (_how, save, renamed, size) => {
    upload('local:a', 5);
    uploadAnswer = () => ({ status: 201, headers: [], body: JSON.stringify({ id: 'srv-1', version: 1 }) });
    const invoke = bridge.invoke.bind(bridge);
    bridge.invoke = async (cmd, args) => {
      const answer = await invoke(cmd, args);
      if (cmd === 'http_upload_file_from_store') await save();
      return answer;
    };
    await drainUploads(ctx);
    expect([files.plain('srv-1'), files.files.get('srv-1')!.sizeBytes, files.files.has('local:a')]).toEqual(['second', size, false]);
    const queued = files.outbox.map((e) => [e.kind, JSON.parse(e.payloadJson)]);
    expect(queued).toEqual([
      ...(renamed ? [['file_rename', { id: 'srv-1', headersBlob: files.files.get('srv-1')!.headersBlob }]] : []),
      ['file_blob_replace', { id: 'srv-1', sizeBytes: size, expectedVersion: 1 }],
    ]);
  });
});

// A new file renamed, moved or trashed before its first upload (offline, say): the change
// is in the local row, queued for the local id the service doesn't know (the push drops it
// as not applicable, or hasn't run yet). The file the upload makes takes the change.
describe('a new file changed before it went up', () => {
  const changes: Array<[string, () => Promise<unknown>, (srv: { parentId: string | null; deletedAt: string | null; headersBlob: string }) => unknown, string, Record<string, unknown>]> = [
    ['renamed', () => renameLocalFile('local:a', 'renamed.txt', manifest('local:a.txt')), (f) => /renamed\.txt/.test(f.headersBlob), 'file_rename', { id: 'srv-1' }],
    ['moved', () => moveLocalFile('local:a', 'd1'), (f) => f.parentId === 'd1', 'file_move', { id: 'srv-1', parentId: 'd1' }],
    ['trashed', () => trashLocalFile('local:a'), (f) => f.deletedAt !== null, 'file_trash', { id: 'srv-1' }],
  ];
  describe.each([
    ['its change still queued', false],
    ['its change dropped by the push', true],
  ])('%s', (_how, dropped) => {
    it.each(changes)('%s', async (_what, change, kept, kind, payload) => {
      upload('local:a', 3);
      files.addFolder('d1');
      await change();
      if (dropped) files.outbox = files.outbox.filter((e) => e.kind === 'file_upload');
      await drainUploads(ctx);
      const srv = files.files.get('srv-1')!;
      expect(kept(srv)).toBe(true);
      expect(files.outbox.map((e) => [e.kind, JSON.parse(e.payloadJson)])).toEqual([[kind, expect.objectContaining(payload)]]);
      if (kind === 'file_rename') expect(files.payloads('file_rename')[0]!.headersBlob).toBe(srv.headersBlob);
    });
  });
});

// Drains overlap: the sync run's and a screen's right after a save, in one window or in two.
// The file goes up once, and what its promotion queues is queued once: a second replacement
// would be refused as a conflict and kept as a "_conflicted" copy.
describe('drains that overlap', () => {
  // The service keeps one file per idempotency key; each upload answers when `release` says.
  let made: Map<string, string>;
  let release: Array<() => void>;
  beforeEach(() => {
    made = new Map();
    release = [];
    uploadAnswer = (_fileId, req) => {
      const key = req.opId as string;
      if (!made.has(key)) made.set(key, `srv-${made.size + 1}`);
      return { status: 201, headers: [], body: JSON.stringify({ id: made.get(key), version: 1 }) };
    };
    const invoke = bridge.invoke.bind(bridge);
    bridge.invoke = async (cmd, args) => {
      const answer = await invoke(cmd, args);
      if (cmd === 'http_upload_file_from_store') await new Promise<void>((r) => release.push(r));
      return answer;
    };
  });
  const settle = () => new Promise((r) => setTimeout(r, 0));
  const queued = () => files.outbox.map((e) => [e.kind, JSON.parse(e.payloadJson)]);

  it('in one window: the second leaves the upload on its way to the first, which queues the save made meanwhile once', async () => {
    upload('local:a', 5);
    const first = drainUploads(ctx);
    await settle();
    await replaceLocalContent('local:a', base64ToBytes(cipherOf('second')), 6);
    const second = await Promise.all([drainUploads(ctx), drainReplaces(ctx)]);
    // Neither took the entry the first is sending, nor restarted its upload.
    expect(second.map((r) => r.count)).toEqual([0, 0]);
    expect(release).toHaveLength(1);
    release.shift()!();
    await first;
    expect(bridge.callsOf('http_upload_file_from_store')).toHaveLength(1);
    expect(queued()).toEqual([['file_blob_replace', { id: 'srv-1', sizeBytes: 6, expectedVersion: 1 }]]);
  });

  it('a second drain sends its own entry while the first holds a large upload', async () => {
    upload('local:big', 60 * MiB);
    const first = drainUploads(ctx);
    await settle();
    expect(release).toHaveLength(1);
    // A note saved while the large file goes up.
    upload('local:note', 10);
    const second = drainUploads(ctx);
    await settle();
    expect(bridge.callsOf('http_upload_file_from_store').map((c) => c.fileId)).toEqual(['local:big', 'local:note']);
    release.pop()!();
    expect((await second).uploaded).toBe(1);
    expect(files.files.has('local:note')).toBe(false);
    expect(await promotedId('local:note')).toBe('srv-2');
    // the large upload is still on its way
    expect(files.files.has('local:big')).toBe(true);
    release.shift()!();
    expect((await first).uploaded).toBe(1);
    expect(bridge.callsOf('http_upload_file_from_store')).toHaveLength(2);
    expect(files.outbox).toEqual([]);
  });

  it('in one window: a replacement goes once', async () => {
    replace('f1');
    await Promise.all([drainReplaces(ctx), drainReplaces(ctx)]);
    expect(bridge.callsOf('http_blob_replace_from_store')).toHaveLength(1);
    expect([...files.files.keys()]).toEqual(['f1']);
  });

  it('in another window: the drain that finds the file promoted by the other leaves it be', async () => {
    upload('local:a', 3);
    await renameLocalFile('local:a', 'renamed.txt', manifest('local:a.txt'));
    const done: string[] = [];
    const mine = drainUploads(ctx, false, (id) => done.push(id));
    await settle();
    // The other window's page has drains of its own.
    vi.resetModules();
    (await import('../../../src/lib/native/bridge')).setBridge(bridge);
    const other = (await import('../../../src/lib/files/drains')).drainUploads(ctx);
    await settle();
    release.pop()!();
    await other;
    release.shift()!();
    // Its upload went through as well (the same key): it counts and reports the file.
    expect((await mine).uploaded).toBe(1);
    expect(done).toEqual(['local:a']);
    expect(made.size).toBe(1);
    expect(queued()).toEqual([['file_rename', { id: 'srv-1', headersBlob: files.files.get('srv-1')!.headersBlob }]]);
    expect(files.plain('srv-1')).toBe('content of local:a');
  });

  it('a replacement queued for the new file already (the drive saved to it) is not queued again', async () => {
    upload('local:a', 5);
    bridge.on('store_copy_file_content', ({ fromId, toId }) => {
      files.files.get(toId as string)!.content = files.files.get(fromId as string)!.content;
      files.queue('file_blob_replace', { expectedVersion: 1, id: toId, sizeBytes: 7 });
      return null;
    });
    const drain = drainUploads(ctx);
    await settle();
    await replaceLocalContent('local:a', base64ToBytes(cipherOf('second')), 6);
    release.shift()!();
    await drain;
    expect(queued()).toEqual([['file_blob_replace', { expectedVersion: 1, id: 'srv-1', sizeBytes: 7 }]]);
  });
});

// Two windows, each with its drains, sharing the engine's lock manager: an entry one is
// sending is left to it by the other, and sent by the other once the first window is gone.
describe('drains in two windows', () => {
  let registry: FakeLocks;
  let held: Array<() => void>;
  /// A window's page: its own modules, with the shared lock manager.
  async function openWindow() {
    const locks = registry.window();
    vi.stubGlobal('navigator', { locks });
    vi.resetModules();
    (await import('../../../src/lib/native/bridge')).setBridge(bridge);
    const drains = await import('../../../src/lib/files/drains');
    vi.unstubAllGlobals();
    return { locks, drains };
  }
  beforeEach(() => {
    registry = new FakeLocks();
    held = [];
    // The service takes a replacement that expects its version, and refuses one that doesn't;
    // each answer comes when `held` says.
    let version = 3;
    replaceAnswer = (_id, req) => {
      if (req.expectedVersion !== version) return { status: 409, headers: [], body: JSON.stringify({ error: 'version_conflict', currentVersion: version }) };
      version += 1;
      return { status: 200, headers: [['x-file-version', String(version)]], body: '{}' };
    };
    const invoke = bridge.invoke.bind(bridge);
    bridge.invoke = async (cmd, args) => {
      if (cmd === 'http_blob_replace_from_store' || cmd === 'http_upload_file_from_store') await new Promise<void>((r) => held.push(r));
      return invoke(cmd, args);
    };
  });
  const settle = () => new Promise((r) => setTimeout(r, 0));

  it('a replacement the other window is sending goes once, with no conflict copy', async () => {
    replace('f1');
    const [a, b] = [await openWindow(), await openWindow()];
    const first = a.drains.drainReplaces(ctx);
    await settle();
    expect(held).toHaveLength(1);
    const second = await b.drains.drainReplaces(ctx);
    expect(second.count).toBe(0);
    held.shift()!();
    expect((await first).count).toBe(1);
    expect(bridge.callsOf('http_blob_replace_from_store')).toHaveLength(1);
    expect([...files.files.keys()]).toEqual(['f1']);
    expect(files.outbox).toEqual([]);
    expect(files.files.get('f1')!.version).toBe(4);
  });

  it('a replacement whose window closed while sending it is sent by the other window', async () => {
    replace('f1');
    const [a, b] = [await openWindow(), await openWindow()];
    void a.drains.drainReplaces(ctx);
    await settle();
    expect((await b.drains.drainReplaces(ctx)).count).toBe(0);
    // The first window goes before its answer came: its send never ends.
    a.locks.close();
    const second = b.drains.drainReplaces(ctx);
    await settle();
    held.pop()!();
    expect((await second).count).toBe(1);
    // the first window's send never got through
    expect(bridge.callsOf('http_blob_replace_from_store')).toHaveLength(1);
    expect(files.outbox).toEqual([]);
    expect([...files.files.keys()]).toEqual(['f1']);
  });

  it('sends with this page\'s claim alone when the engine refuses the lock', async () => {
    replace('f1');
    const { locks, drains } = await openWindow();
    locks.request = async () => {
      throw new DOMException('The operation is insecure.', 'SecurityError');
    };
    const drained = drains.drainReplaces(ctx);
    await settle();
    held.shift()!();
    expect((await drained).count).toBe(1);
    expect(files.outbox).toEqual([]);
  });

  it('an upload the other window is sending goes once, and a save of it meanwhile waits for it', async () => {
    upload('local:a', 5);
    const [a, b] = [await openWindow(), await openWindow()];
    const first = a.drains.drainUploads(ctx);
    await settle();
    await replaceLocalContent('local:a', base64ToBytes(cipherOf('second')), 6);
    const second = await Promise.all([b.drains.drainUploads(ctx), b.drains.drainReplaces(ctx)]);
    expect(second.map((r) => r.count)).toEqual([0, 0]);
    expect(held).toHaveLength(1);
    held.shift()!();
    expect((await first).uploaded).toBe(1);
    expect(bridge.callsOf('http_upload_file_from_store')).toHaveLength(1);
    expect(files.outbox.map((e) => [e.kind, JSON.parse(e.payloadJson).id])).toEqual([['file_blob_replace', 'srv-1']]);
  });
});

// A new file deleted on this device before its first upload: the upload goes, and so do the
// changes queued for its local id, which have nothing left to apply to.
it('drops the changes of a new file deleted before it went up', async () => {
  upload('local:a', 3);
  await renameLocalFile('local:a', 'renamed.txt', manifest('local:a.txt'));
  await deleteLocalFile('local:a');
  await drainUploads(ctx);
  expect(files.outbox).toEqual([]);
  expect(bridge.callsOf('http_upload_file_from_store')).toEqual([]);
});

// A new file deleted on this device while its first upload is on its way (the user cancels
// a large upload by deleting the file): the file the upload made goes too, instead of
// coming back as the user's file here and on the service.
describe('a new file deleted while its first upload is on its way', () => {
  it.each([
    ['deleted forever from the trash', async () => (await trashLocalFile('local:a'), await deleteLocalFile('local:a'))],
    ['deleted at once', () => deleteLocalFile('local:a')],
  ])('%s: the service file is deleted and nothing of it is kept here', async (_how, cancel) => {
    upload('local:a', 5);
    const invoke = bridge.invoke.bind(bridge);
    bridge.invoke = async (cmd, args) => {
      const answer = await invoke(cmd, args);
      if (cmd === 'http_upload_file_from_store') await cancel();
      return answer;
    };
    await drainUploads(ctx);
    expect([...files.files.keys()]).toEqual([]);
    expect(files.outbox.map((e) => [e.kind, JSON.parse(e.payloadJson)])).toEqual([
      ['file_trash', { id: 'srv-1' }],
      ['file_delete', { id: 'srv-1' }],
    ]);
  });
});

// The files window closed (or its page crashed) while it stored a picked file: the store
// step ran on, the queuing after it never did. The file is not left only on this device.
describe('a new file whose upload was never queued', () => {
  it('goes up once it is older than any window’s step between storing and queuing', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    try {
      vi.setSystemTime(new Date('2026-12-16T10:00:00Z'));
      files.addFile({ id: 'local:orphan', sizeBytes: 4, headersBlob: manifest('kept.txt'), createdAt: '2026-12-16T09:40:00.000Z' });
      files.addFile({ id: 'local:trashed', sizeBytes: 4, headersBlob: manifest('bin.txt'), createdAt: '2026-12-16T09:40:00.000Z', deletedAt: '2026-12-16T09:41:00.000Z' });
      files.addFile({ id: 'local:fresh', sizeBytes: 4, headersBlob: manifest('fresh.txt'), createdAt: '2026-12-16T09:59:00.000Z' });
      files.addFile({ id: 'local:empty', sizeBytes: 4, content: null, createdAt: '2026-12-16T09:00:00.000Z' });
      files.addFile({ id: 'svc-9', sizeBytes: 4, createdAt: '2026-12-16T09:00:00.000Z' });
      const r = await drainUploads(ctx);
      expect(r.uploaded).toBe(2);
      expect(bridge.callsOf('http_upload_file_from_store').map((a) => a.fileId).sort()).toEqual(['local:orphan', 'local:trashed']);
      expect([files.files.has('local:orphan'), files.files.has('local:fresh'), files.files.has('local:empty')]).toEqual([false, true, true]);
      expect(files.outbox.map((e) => e.kind)).toEqual(['file_trash']);
      await drainUploads(ctx);
      expect(bridge.callsOf('http_upload_file_from_store')).toHaveLength(2);
    } finally {
      vi.useRealTimers();
    }
  });
});
