// Sharing a folder and the photo gallery in the files window of the real app, against the
// fake service with two accounts. Ann shares a folder holding a subfolder and files with
// Bob: every manifest and content the fake then holds is encrypted to the share's key alone
// (gpg --list-packets names only its key id), and the test, holding Bob's secret key, opens
// his wrap with gpg and decrypts a re-encrypted file with the share key inside. A file put
// back on Ann's key from elsewhere makes the dialog offer "Finish re-encrypting"; once Bob
// has left, opening the dialog stops the share and everything is back on Ann's key. Then the
// gallery over five photos: arrows, slideshow, wheel zoom, fullscreen and Escape.
// Screenshots are kept under the build tree (webdriver-runs/screenshots).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import zlib from 'node:zlib';
import { after, before, test } from 'node:test';
import { Rig, $t, gnupgSecretKey, shown } from './harness.mjs';
import { GpgHome, bridge } from './steps.mjs';

let rig;
let bob;
const PASS = 'correct horse battery staple';
const BOB_PASS = 'bob passphrase';

before(async () => {
  rig = await Rig.start('share');
  bob = new GpgHome('qv-share-', BOB_PASS);
});
after(async () => {
  await rig?.close();
  bob?.close();
});

/// gpg in Bob's home.
const gpg = (args, input, opts) => bob.run(args, input, opts);

/// The recipient key ids a message names, as gpg lists its packets (upper-case hex).
function recipientsOf(message) {
  const r = spawnSync('gpg', ['--homedir', bob.dir, '--batch', '--list-packets', '--pinentry-mode', 'loopback', '--passphrase', 'none'], { input: message });
  return [...String(r.stdout).matchAll(/:pubkey enc packet: .*keyid ([0-9A-F]{16})/g)].map((m) => m[1]);
}

/// The key ids of every key and subkey of a certificate.
const keyIdsOf = (armored) =>
  gpg(['--with-colons', '--import-options', 'show-only', '--import'], armored)
    .split('\n')
    .filter((l) => l.startsWith('pub:') || l.startsWith('sub:'))
    .map((l) => l.split(':')[4]);

// ---- a small PNG of one colour ----
const CRC = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (buf) => {
  let c = 0xffffffff;
  for (const b of buf) c = CRC[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}
function png(w, h, [r, g, b]) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const rows = Buffer.alloc((w * 3 + 1) * h);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const o = y * (w * 3 + 1) + 1 + x * 3;
      // A lighter band across the middle, so zoom and pan show.
      const band = Math.abs(y - h / 2) < h / 8 ? 60 : 0;
      rows.set([Math.min(255, r + band), Math.min(255, g + band), Math.min(255, b + band)], o);
    }
  }
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]);
}

let annKey;
const contents = { 'a.txt': 'alpha notes for the team', 'b.txt': 'beta figures', 'c.txt': 'gamma: '.repeat(40000) };

const { call, seal, sealBytes } = bridge(() => rig, () => annKey);
const store = () => rig.fake.admin('POST', '/__fake/files', { username: 'ann', op: 'get' });
const boards = () => rig.fake.admin('POST', '/__fake/boards', { op: 'get' });

async function seed(b) {
  await b.switchToWindow(rig.mainHandle);
  const key = await call('crypto_generate_key', { userId: 'Ann <ann@quorvelle.com>', passphrase: PASS });
  annKey = key.publicKeyArmored;
  gpg(['--import'], gnupgSecretKey('Bob <bob@quorvelle.com>', BOB_PASS));
  const bobKey = gpg(['--armor', '--export', 'bob@quorvelle.com']);
  gpg(['--import'], annKey);
  await rig.fake.admin('PUT', '/__fake/accounts', {
    accounts: [
      { username: 'ann', publicKeyArmored: annKey, encryptedPrivateKeyArmored: key.privateKeyArmored, feed: [] },
      { username: 'bob', publicKeyArmored: bobKey, encryptedPrivateKeyArmored: null, feed: [] },
    ],
  });
  const at = '2026-12-16T09:00:00.000Z';
  const folder = async (id, parentId, name) => ({ id, parentId, createdAt: at, headersBlob: await seal({ name, createdAt: at }) });
  const file = async (id, parentId, filename, bytes, contentType) => ({
    id,
    parentId,
    createdAt: at,
    sizeBytes: bytes.length,
    headersBlob: await seal({ filename, contentType, sizeBytes: bytes.length, uploadedAt: at }),
    ciphertextB64: await sealBytes(bytes),
  });
  const colours = [[200, 60, 60], [60, 160, 80], [60, 90, 200], [220, 170, 40], [140, 70, 180]];
  const photos = [];
  for (const [i, c] of colours.entries()) photos.push(await file(`file-p${i + 1}`, 'folder-photos', `photo-${i + 1}.png`, png(320, 200, c), 'image/png'));
  await rig.fake.admin('POST', '/__fake/files', {
    username: 'ann',
    op: 'seed',
    folders: [await folder('folder-team', null, 'Team'), await folder('folder-sub', 'folder-team', 'Plans'), await folder('folder-photos', null, 'Photos')],
    files: [
      await file('file-a', 'folder-team', 'a.txt', Buffer.from(contents['a.txt']), 'text/plain'),
      await file('file-b', 'folder-team', 'b.txt', Buffer.from(contents['b.txt']), 'text/plain'),
      await file('file-c', 'folder-sub', 'c.txt', Buffer.from(contents['c.txt']), 'text/plain'),
      ...photos,
    ],
  });
  await rig.signIn('ann', PASS);
}

const SHARED = ['folder-team', 'folder-sub'];
const SHARED_FILES = ['file-a', 'file-b', 'file-c'];

/// Every manifest and content of the shared tree with the key ids it is encrypted to.
async function treeRecipients() {
  const st = await store();
  const out = {};
  for (const d of st.folders) if (SHARED.includes(d.id)) out[d.id] = recipientsOf(d.headersBlob);
  for (const f of st.files) {
    if (!SHARED_FILES.includes(f.id)) continue;
    out[f.id] = recipientsOf(f.headersBlob);
    out[`${f.id} content`] = recipientsOf(Buffer.from(f.ciphertextB64, 'base64'));
  }
  return out;
}

const text = (b, id) => b.execute((id) => document.querySelector(`[data-testid="${id}"]`)?.textContent ?? '', id);

async function openShareOf(b, folderId) {
  const row = b.$(`[data-testid="files-folder-row"][data-id="${folderId}"]`);
  await b.waitUntil(async () => {
    if (!(await row.getAttribute('class')).includes('selected')) await row.click();
    return (await row.getAttribute('class')).includes('selected') && (await $t(b, 'files-share').isEnabled());
  }, { timeout: 15000, timeoutMsg: `${folderId} could not be selected for sharing` });
  await $t(b, 'files-share').click();
  await shown(b, 'share-dialog');
}
const closeDialog = async (b) => {
  await $t(b, 'share-close').click();
  await $t(b, 'share-dialog').waitForExist({ reverse: true, timeout: 5000 });
};

test('share a folder with Bob, finish an interrupted share, stop sharing; the gallery', async () => {
  const b = rig.browser;
  await rig.step('seed and sign in as Ann', seed);

  await rig.step('open the files window', async () => {
    await call('open_files_window', {});
    await rig.switchToRoute('#fileswindow');
    await b.setWindowSize(1150, 800);
    await b.$('[data-testid="files-folder-row"][data-id="folder-team"]').waitForDisplayed({ timeout: 20000 });
  });

  let shareId;
  await rig.step('share Team with Bob: progress, then the notice', async () => {
    await openShareOf(b, 'folder-team');
    assert.match(await text(b, 'share-dialog'), /Share “Team”/);
    // A title naming something without spaces breaks inside the card, not past it.
    const spill = await b.execute(() => {
      const card = document.querySelector('[data-testid="share-dialog"] [role="dialog"]');
      const long = document.createElement('span');
      long.textContent = 'Team'.repeat(40);
      card.querySelector('h2').append(long);
      const past = long.getBoundingClientRect().right - card.getBoundingClientRect().right;
      long.remove();
      return past;
    });
    assert.ok(spill <= 0, `a long name in the title runs ${spill} px past the dialog`);
    await $t(b, 'share-member-input').setValue(' Bob ');
    await $t(b, 'share-member-add').click();
    await b.waitUntil(async () => (await text(b, 'share-draft')).includes('bob'), { timeout: 5000 });
    await rig.settledShot('share-new');
    await $t(b, 'share-go').click();
    await shown(b, 'share-progress', 10000).then(() => rig.shot('share-progress')).catch(() => {});
    await shown(b, 'share-notice', 30000);
    assert.equal(await text(b, 'share-notice'), 'Shared. Everything in the folder is now encrypted to its key.');
    assert.equal(await text(b, 'share-error'), '');
    await rig.settledShot('share-done');
    await closeDialog(b);
  });

  await rig.step('the fake holds the tree on the share key alone; Bob opens it with his wrap', async () => {
    const state = await boards();
    [shareId] = Object.keys(state.shares);
    const share = state.shares[shareId];
    assert.equal(share.kind, 'folder');
    assert.deepEqual(share.members, { ann: 'owner', bob: 'editor' });
    const shareIds = keyIdsOf(share.publicKeys['1']);
    const annIds = keyIdsOf(annKey);
    const seen = await treeRecipients();
    assert.equal(Object.keys(seen).length, 8);
    for (const [id, ids] of Object.entries(seen)) {
      assert.equal(ids.length, 1, `${id}: ${ids}`);
      assert.ok(shareIds.includes(ids[0]) && !annIds.includes(ids[0]), `${id} is on ${ids[0]}, not on the share key ${shareIds}`);
    }
    const wrap = share.wraps.find((w) => w.member === 'bob');
    const opened = gpg(['--decrypt'], wrap.wrapped, { status: true });
    assert.match(opened.status, /GOODSIG/);
    const doc = JSON.parse(opened.out);
    assert.equal(doc.share, shareId);
    gpg(['--import'], doc.privateKey);
    const c = (await store()).files.find((f) => f.id === 'file-c');
    assert.equal(gpg(['--decrypt'], Buffer.from(c.ciphertextB64, 'base64'), { binary: true }).toString('utf8'), contents['c.txt']);
    assert.equal(JSON.parse(gpg(['--decrypt'], c.headersBlob)).filename, 'c.txt');
  });

  await rig.step('the existing share shows its members; a file back on Ann\'s key asks to finish', async () => {
    await openShareOf(b, 'folder-team');
    await shown(b, 'share-panel');
    await b.waitUntil(async () => (await text(b, 'share-panel')).includes('bob'), { timeout: 10000 });
    await rig.settledShot('share-existing');
    await closeDialog(b);
    // Another device of Ann's writes b.txt again, to her own key.
    await rig.fake.admin('POST', '/__fake/files', {
      username: 'ann',
      op: 'update',
      change: { id: 'file-b', headersBlob: await seal({ filename: 'b.txt', contentType: 'text/plain', sizeBytes: 12, uploadedAt: '2026-12-16T09:30:00.000Z' }), ciphertextB64: await sealBytes(Buffer.from('beta figures')) },
    });
    await openShareOf(b, 'folder-team');
    await shown(b, 'share-needs-finish', 15000);
    assert.match(await text(b, 'share-needs-finish'), /some files are still readable only by you/);
    await rig.settledShot('share-needs-finish');
    await $t(b, 'share-finish').click();
    await shown(b, 'share-notice', 30000);
    const shareIds = keyIdsOf((await boards()).shares[shareId].publicKeys['1']);
    for (const [id, ids] of Object.entries(await treeRecipients())) assert.ok(ids.length === 1 && shareIds.includes(ids[0]), `${id}: ${ids}`);
    await closeDialog(b);
  });

  await rig.step('once Bob has left, opening the dialog stops the share: all back on Ann\'s key', async () => {
    const left = await rig.fake.admin('POST', '/__fake/boards', { op: 'leave', shareId, username: 'bob' });
    assert.ok(left.ok, JSON.stringify(left));
    await openShareOf(b, 'folder-team');
    await shown(b, 'share-notice', 30000);
    assert.equal(await text(b, 'share-notice'), 'Sharing stopped. Everything in the folder is back on your own key.');
    await rig.settledShot('share-stopped');
    const annIds = keyIdsOf(annKey);
    for (const [id, ids] of Object.entries(await treeRecipients())) assert.ok(ids.length === 1 && annIds.includes(ids[0]), `${id}: ${ids}`);
    assert.equal((await boards()).shares[shareId], undefined);
    assert.ok((await store()).folders.every((d) => !d.shareId));
    await closeDialog(b);
  });

  await rig.step('the gallery over five photos', async () => {
    await b.$('[data-testid="files-folder-row"][data-id="folder-photos"]').doubleClick();
    await shown(b, 'files-gallery');
    await $t(b, 'files-gallery').click();
    await shown(b, 'gallery');
    await shown(b, 'image-viewer', 20000);
    const counter = () => text(b, 'gallery-counter');
    assert.equal(await counter(), '1 / 5');
    await b.waitUntil(async () => (await b.$$('[data-testid="gallery-strip"] img')).length === 5, { timeout: 20000, timeoutMsg: 'not every thumbnail loaded' });
    await rig.settledShot('gallery');
    await $t(b, 'gallery-next').click();
    assert.equal(await counter(), '2 / 5');
    await b.keys(['ArrowLeft']);
    await b.keys(['ArrowLeft']);
    assert.equal(await counter(), '5 / 5');
    assert.equal(await text(b, 'gallery-name'), 'photo-5.png');
    await $t(b, 'gallery-play').click();
    assert.equal(await $t(b, 'gallery-play').getAttribute('aria-pressed'), 'true');
    await b.waitUntil(async () => (await counter()) === '1 / 5', { timeout: 8000, timeoutMsg: 'the slideshow did not turn' });
    await $t(b, 'gallery-play').click();
    await shown(b, 'gallery-layer');
    await b.execute(() => {
      const v = document.querySelector('[data-testid="gallery-viewer"]');
      for (let i = 0; i < 5; i++) v.dispatchEvent(new WheelEvent('wheel', { deltaY: -120, bubbles: true, cancelable: true }));
    });
    const transform = () => b.execute(() => document.querySelector('[data-testid="gallery-layer"]')?.style.transform ?? '');
    assert.match(await transform(), /scale\(2\.01/);
    await rig.settledShot('gallery-zoomed');
    await $t(b, 'gallery-fullscreen').click();
    await b.waitUntil(async () => (await $t(b, 'gallery-fullscreen').getAttribute('aria-label')) === 'Leave fullscreen', { timeout: 5000 });
    await rig.settledShot('gallery-fullscreen');
    await b.keys(['Escape']);
    assert.match(await transform(), /scale\(1\)/);
    await b.keys(['Escape']);
    await b.waitUntil(async () => (await $t(b, 'gallery-fullscreen').getAttribute('aria-label')) === 'Fullscreen', { timeout: 5000 });
    await b.keys(['Escape']);
    await $t(b, 'gallery').waitForExist({ reverse: true, timeout: 5000 });
  });
});
