// The page's file engine in the real app against the fake service's file store. There is
// no files screen yet, so the changes are made as the file actions make them, through the
// page's own bridge (the local change, then the queued entry); a sync request then runs the
// page's sync, whose files step drains the uploads and replacements, the native push
// replays the rest, and the structure walk brings the service's tree back. After each sync
// the local mirror and the service agree.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { after, before, test } from 'node:test';
import { Rig } from './harness.mjs';
import { bridge } from './steps.mjs';

let rig;
let pub;
const PASS = 'correct horse battery staple';
before(async () => {
  rig = await Rig.start('files');
});
after(async () => {
  await rig?.close();
});

const { call, seal, sealBytes: sealContent } = bridge(() => rig, () => pub);

const openContent = async (ciphertextB64) => Buffer.from(await call('crypto_decrypt_binary_b64', { ciphertextB64 }), 'base64').toString('utf8');
const fileManifest = (filename, size) => seal({ filename, contentType: 'text/plain', sizeBytes: size, uploadedAt: '2026-12-16T09:00:00.000Z' });
const fakeFiles = (op = 'get', extra = {}) => rig.fake.admin('POST', '/__fake/files', { username: 'alice', op, ...extra });

/// The local mirror and the service's store, side by side.
async function mirrors() {
  const svc = await fakeFiles();
  const live = await call('store_list_files', { trashed: false });
  const trashed = await call('store_list_files', { trashed: true });
  const folders = await call('store_list_file_folders');
  const row = (f) => `${f.id} ${f.parentId ?? '-'} ${f.headersBlob.length}:${f.headersBlob.slice(-40)}`;
  const sort = (l) => l.sort();
  return {
    local: {
      live: sort(live.map(row)),
      trashed: sort(trashed.map(row)),
      folders: sort(folders.map(row)),
    },
    service: {
      live: sort(svc.files.filter((f) => !f.trashed).map(row)),
      trashed: sort(svc.files.filter((f) => f.trashed).map(row)),
      folders: sort(svc.folders.filter((d) => !d.trashed).map(row)),
    },
    svc,
    live,
  };
}

/// Asks the main window for a sync until the mirror and the service agree and nothing is
/// queued; answers the last comparison.
async function syncUntilLevel(b, what) {
  let m;
  await b.waitUntil(
    async () => {
      await call('plugin:event|emit', { event: 'quorvelle://sync-request', payload: null });
      await new Promise((r) => setTimeout(r, 700));
      m = await mirrors();
      const outbox = await call('store_list_outbox');
      return outbox.length === 0 && JSON.stringify(m.local) === JSON.stringify(m.service);
    },
    { timeout: 45000, interval: 300, timeoutMsg: `not level after ${what}` },
  ).catch((e) => {
    throw new Error(`${e.message}: ${JSON.stringify(m && { local: m.local, service: m.service })}`);
  });
  return m;
}

/// Waits until the stored content of a file decrypts to `text` (the fetch runs after the
/// walk, in the background; on a busy machine a later sync may have to bring it). Until
/// then each round asks for a files sync: a request made while a sync runs is dropped, and
/// a sync that had listed the files before the service changed brings nothing new.
async function contentIs(b, id, text) {
  let got;
  await b.waitUntil(
    async () => {
      const stored = await rig.invoke('store_file_content_b64', { id });
      got = stored.ok === undefined ? stored : await openContent(stored.ok);
      if (got === text) return true;
      await rig.invoke('plugin:event|emit', { event: 'quorvelle://sync-request', payload: 'files' });
      return false;
    },
    { timeout: 40000, interval: 500, timeoutMsg: `content of ${id} never became ${JSON.stringify(text)}` },
  ).catch((e) => {
    throw new Error(`${e.message} (last: ${JSON.stringify(got)})`);
  });
}

test('queued file changes reach the service and the walk brings its tree back', () =>
  rig.step('files-round-trip', async (b) => {
    await b.switchToWindow(rig.mainHandle);
    const key = await call('crypto_generate_key', { userId: 'Alice <alice@quorvelle.com>', passphrase: PASS });
    pub = key.publicKeyArmored;
    await rig.fake.admin('PUT', '/__fake/accounts', {
      accounts: [{ username: 'alice', publicKeyArmored: pub, encryptedPrivateKeyArmored: key.privateKeyArmored, feed: [] }],
    });
    await fakeFiles('seed', {
      folders: [{ id: 'folder-1', parentId: null, headersBlob: await seal({ name: 'Projects', createdAt: '2026-12-01T00:00:00Z' }), createdAt: '2026-12-01T00:00:00Z' }],
      files: [
        { id: 'file-1', parentId: 'folder-1', headersBlob: await fileManifest('notes.txt', 5), sizeBytes: 5, createdAt: '2026-12-01T00:00:00Z', ciphertextB64: await sealContent('notes') },
        { id: 'file-2', parentId: null, headersBlob: await fileManifest('plan.txt', 4), sizeBytes: 4, createdAt: '2026-12-02T00:00:00Z', ciphertextB64: await sealContent('plan') },
      ],
    });
    await rig.signIn('alice', PASS);

    // The first sync after sign-in walked the tree and fetches the content.
    let m = await syncUntilLevel(b, 'sign-in');
    assert.equal(m.local.live.length, 2);
    await contentIs(b, 'file-1', 'notes');
    await contentIs(b, 'file-2', 'plan');

    // Queue a new file, a rename and a move.
    const localId = `local:${randomUUID()}`;
    const draftManifest = await fileManifest('draft.txt', 5);
    await call('store_insert_local_file', {
      id: localId,
      parentId: 'folder-1',
      headersBlob: draftManifest,
      sizeBytes: 5,
      createdAt: new Date().toISOString(),
      contentB64: await sealContent('draft'),
    });
    await call('outbox_enqueue', { kind: 'file_upload', payloadJson: JSON.stringify({ id: localId, parentId: 'folder-1', headersBlob: draftManifest, sizeBytes: 5 }) });
    const renamed = await fileManifest('plan-v2.txt', 4);
    await call('store_file_set_headers', { id: 'file-2', headersBlob: renamed });
    await call('outbox_enqueue', { kind: 'file_rename', payloadJson: JSON.stringify({ id: 'file-2', headersBlob: renamed }) });
    await call('store_file_set_parent', { id: 'file-1', parentId: null });
    await call('outbox_enqueue', { kind: 'file_move', payloadJson: JSON.stringify({ id: 'file-1', parentId: null }) });
    m = await syncUntilLevel(b, 'upload, rename and move');
    const uploaded = m.svc.files.find((f) => f.parentId === 'folder-1');
    assert.ok(uploaded && uploaded.id.startsWith('file-'), JSON.stringify(m.service));
    assert.equal(await openContent(uploaded.ciphertextB64), 'draft');
    assert.equal(m.svc.files.find((f) => f.id === 'file-2').headersBlob, renamed);
    assert.equal(m.svc.files.find((f) => f.id === 'file-1').parentId, null);
    assert.ok(!m.live.some((f) => f.id === localId));
    await contentIs(b, uploaded.id, 'draft');

    // Trash, restore, delete forever.
    await call('store_file_set_deleted', { id: 'file-1', deletedAt: new Date().toISOString() });
    await call('outbox_enqueue', { kind: 'file_trash', payloadJson: JSON.stringify({ id: 'file-1' }) });
    m = await syncUntilLevel(b, 'trash');
    assert.deepEqual(m.service.trashed.map((r) => r.split(' ')[0]), ['file-1']);
    await call('store_file_set_deleted', { id: 'file-1', deletedAt: null });
    await call('outbox_enqueue', { kind: 'file_restore', payloadJson: JSON.stringify({ id: 'file-1' }) });
    m = await syncUntilLevel(b, 'restore');
    assert.deepEqual(m.service.trashed, []);
    await call('store_delete_file', { id: 'file-2', reason: 'user_action' });
    await call('outbox_enqueue', { kind: 'file_delete', payloadJson: JSON.stringify({ id: 'file-2' }) });
    m = await syncUntilLevel(b, 'delete');
    assert.ok(!m.svc.files.some((f) => f.id === 'file-2'));

    // Another device changes a file: the next sync brings the new content.
    await fakeFiles('update', { change: { id: 'file-1', ciphertextB64: await sealContent('notes, edited elsewhere'), sizeBytes: 23 } });
    await syncUntilLevel(b, 'a change on the service');
    await contentIs(b, 'file-1', 'notes, edited elsewhere');
  }));

test('a replacement answered 409 leaves the conflict copy on the service and its content here', () =>
  rig.step('files-conflict', async (b) => {
    const [row] = (await call('store_list_files', { trashed: false })).filter((f) => f.id === 'file-1');
    const base = row.version;
    // An edit here, based on the version this device has ...
    await call('store_replace_file_content', { id: 'file-1', contentB64: await sealContent('my edit'), sizeBytes: 7 });
    await call('outbox_enqueue', { kind: 'file_blob_replace', payloadJson: JSON.stringify({ id: 'file-1', sizeBytes: 7, expectedVersion: base }) });
    // ... while another device saved first.
    await fakeFiles('update', { change: { id: 'file-1', ciphertextB64: await sealContent('their edit'), sizeBytes: 10 } });
    const m = await syncUntilLevel(b, 'the refused replacement');
    const names = [];
    for (const f of m.svc.files) {
      const doc = JSON.parse(await call('crypto_decrypt_text', { armored: f.headersBlob }));
      names.push(doc.filename);
      if (/^notes_conflicted_\d{4}_\d{8}\.txt$/.test(doc.filename)) {
        assert.equal(await openContent(f.ciphertextB64), 'my edit');
        assert.equal(f.parentId, null);
      }
    }
    assert.ok(names.some((n) => /^notes_conflicted_\d{4}_\d{8}\.txt$/.test(n)), JSON.stringify(names));
    await contentIs(b, 'file-1', 'their edit');
    await rig.settledShot('files-after-conflict');
  }));
