// This computer's settings, the account's protection and the drive, in the real app against
// the fake service, with the desktop asking for a dark theme (the page stays light; the
// screenshots under webdriver-runs/screenshots show it): appearance and auto-lock kept
// across a restart; a passphrase change whose key GnuPG opens with the new passphrase and
// that then unlocks the app; the authenticator set up from its QR code (read back by zbar)
// with a code oathtool makes; key files GnuPG reads; and, where FUSE can mount here, the
// drive attached from Settings, a file copied onto it reaching the service, a new file
// rewritten in place after its first upload's answer was lost (the new content reaches the
// service), a file saved again after its save's answer was lost (the second save follows,
// with no conflict copy), and a detach that waits for a file held open and happens by
// itself once it is closed.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Rig, $t, fuseMountsUnder, shown } from './harness.mjs';

const PASS = 'correct horse battery staple';
const NEW_PASS = 'a much longer new passphrase';
const SECRET = 'JBSWY3DPEHPK3PXP';
const OTPAUTH = `otpauth://totp/Quorvelle:alice?secret=${SECRET}&issuer=Quorvelle`;

let rig;
let work;
let pub;

// Mounting needs /dev/fuse and root here.
function fuseUnusable() {
  try {
    fs.closeSync(fs.openSync('/dev/fuse', 'r+'));
  } catch (e) {
    return `/dev/fuse is unusable here: ${e.message}`;
  }
  return process.getuid?.() === 0 ? '' : 'mounting FUSE file systems needs root on this machine';
}
const noFuse = fuseUnusable();

function gpg(home, args, input, passphrase = PASS) {
  const r = spawnSync('gpg', ['--homedir', home, '--batch', '--quiet', '--pinentry-mode', 'loopback', '--passphrase', passphrase, ...args], { input });
  return { ok: r.status === 0, out: r.stdout.toString(), err: r.stderr.toString() };
}
function gpgHome() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-gpg-'));
  return home;
}
function dropHome(home) {
  spawnSync('gpgconf', ['--homedir', home, '--kill', 'gpg-agent']);
  fs.rmSync(home, { recursive: true, force: true, maxRetries: 5 });
}

const json = (doc, status = 200) => ({ status, headers: [['Content-Type', 'application/json']], body: JSON.stringify(doc) });
const profile = (totp) => ({
  displayName: 'Alice Example',
  phone: null,
  sendLimits: { hourly: 100, daily: null },
  recentSignIns: [],
  signInNotice: false,
  externalEmail: 'alice@elsewhere.example',
  totp: { enabled: totp },
});
const routes = (totp = false) => [
  { method: 'GET', path: '/api/account', ...json(profile(totp)) },
  { method: 'GET', path: '/api/devices', ...json({ devices: [{ id: 'srv-9', deviceId: 'phone-1', name: 'Alice’s phone', lastSeenAt: '2026-12-15T18:00:00Z', revokedAt: null }] }) },
  { method: 'POST', path: '/api/devices', status: 201 },
  { method: 'POST', path: '/api/account/passphrase/start', status: 204 },
  { method: 'POST', path: '/api/account/passphrase/finish', status: 204 },
  { method: 'POST', path: '/api/account/totp/enroll', ...json({ otpauthUri: OTPAUTH, secret: SECRET }) },
  { method: 'POST', path: '/api/account/totp/activate', status: 204 },
];

const text = (b, id) => b.execute((t) => document.querySelector(`[data-testid="${t}"]`)?.textContent?.replace(/\s+/g, ' ').trim() ?? '', id);
const nav = async (b, key) => {
  await $t(b, `settings-nav-${key}`).click();
  await shown(b, `settings-panel-${key}`);
};
const openSettings = async (b, key) => {
  await $t(b, 'settings-button').click();
  await shown(b, 'settings-dialog');
  if (key) await nav(b, key);
};
const closeSettings = async (b) => {
  await b.keys('Escape');
  await b.waitUntil(async () => !(await $t(b, 'settings-dialog').isExisting()), { timeout: 5000 });
};
const bodiesOf = (method, p) =>
  rig.fake
    .requests()
    .filter((r) => r.method === method && r.path === p)
    .map((r) => JSON.parse(Buffer.from(r.bodyB64 ?? '', 'base64').toString('utf8') || 'null'));

/// Answers the save dialog that is up (or comes up) with `file`; answers what it showed.
async function answerSave(b, file) {
  let shownDialog;
  await b.waitUntil(
    async () => {
      const r = (await rig.invoke('test_answer_file_dialog', { paths: [file] })).ok;
      if (r?.ready && !shownDialog) shownDialog = r;
      return r?.answered === true;
    },
    { timeout: 10000, timeoutMsg: 'no save dialog' },
  );
  await b.waitUntil(async () => fs.existsSync(file), { timeout: 5000, timeoutMsg: `${file} not written` });
  return shownDialog;
}

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-devset-'));
  rig = await Rig.start('device-settings', { env: { GTK_THEME: 'Adwaita:dark' } });
});
// The app processes running on `home` (the driver starts them with that home).
function appsOn(home) {
  const pids = [];
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      if (fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(`HOME=${home}`)) pids.push(Number(pid));
    } catch {
      // gone, or not ours to read
    }
  }
  return pids;
}

after(async () => {
  await rig?.close();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

test('appearance and auto-lock are kept on this computer across a restart', () =>
  rig.step('device-settings-appearance', async (b) => {
    const key = (await rig.invoke('crypto_generate_key', { userId: 'Alice <alice@quorvelle.com>', passphrase: PASS })).ok;
    pub = key.publicKeyArmored;
    await rig.fake.admin('PUT', '/__fake/accounts', {
      accounts: [
        {
          username: 'alice',
          primaryEmail: 'alice@quorvelle.com',
          publicKeyArmored: key.publicKeyArmored,
          encryptedPrivateKeyArmored: key.privateKeyArmored,
          // Every section of the rail, so that at 800×600 its rows scroll.
          permissions: { drive: true, blocked_senders: true, external_accounts: true },
          feed: [],
        },
      ],
    });
    rig.fake.setRoutes(routes());
    await rig.signIn('alice', PASS);
    await openSettings(b, 'appearance');
    await $t(b, 'layout-bottom').click();
    // At the smallest window the sections scroll: the larger rows keep Appearance in view.
    const size = await b.getWindowSize();
    await b.setWindowSize(800, 600);
    await b.waitUntil(() => b.execute(() => window.innerWidth <= 800), { timeout: 5000 });
    await $t(b, 'font-larger').click();
    assert.equal(await b.execute(() => document.documentElement.style.fontSize), '18px');
    const inView = () =>
      b.execute(() => {
        const row = document.querySelector('[data-testid="settings-nav-appearance"]');
        const r = row.getBoundingClientRect();
        const list = row.parentElement.getBoundingClientRect();
        return r.top >= list.top && r.bottom <= list.bottom + 0.5;
      });
    await b.waitUntil(inView, { timeout: 3000, timeoutMsg: 'Appearance scrolled out of the sections' });
    await rig.settledShot('device-settings-appearance-800x600-larger');
    await b.setWindowSize(size.width, size.height);
    assert.deepEqual((await rig.invoke('store_kv_get', { key: 'reading_layout' })).ok, 'bottom');
    await rig.settledShot('device-settings-appearance-dark');
    await $t(b, 'font-normal').click();
    await nav(b, 'security');
    await b.waitUntil(async () => (await text(b, 'trusted-devices')).includes('Alice’s phone'), { timeout: 10000 });
    await $t(b, 'auto-lock').selectByAttribute('value', '5');
    await rig.settledShot('device-settings-security-dark');
    // This computer registered itself under its name.
    const [reg] = bodiesOf('POST', '/api/devices');
    assert.ok(reg?.deviceId && reg?.name, JSON.stringify(reg));

    await rig.restartApp();
    const again = rig.browser;
    // This computer keeps the key: the passphrase alone opens the account again.
    await again.waitUntil(async () => (await $t(again, 'signin-passphrase').isDisplayed()) || (await $t(again, 'signin-username').isDisplayed()), { timeout: 20000 });
    if (await $t(again, 'signin-username').isDisplayed()) {
      await $t(again, 'signin-username').setValue('alice');
      await $t(again, 'signin-continue').click();
      await shown(again, 'signin-passphrase');
    }
    await $t(again, 'signin-passphrase').setValue(PASS);
    await $t(again, 'signin-unlock').click();
    await shown(again, 'main-layout');
    await openSettings(again, 'appearance');
    assert.match(await $t(again, 'layout-bottom').getAttribute('class'), /\bactive\b/);
    await nav(again, 'security');
    assert.equal(await $t(again, 'auto-lock').getValue(), '5');
    // The same id on every check.
    assert.ok(bodiesOf('POST', '/api/devices').every((r) => r.deviceId === reg.deviceId));
  }));

test('a passphrase change: the service gets the key under the new passphrase, which then unlocks', () =>
  rig.step('device-settings-passphrase', async (b) => {
    await $t(b, 'passphrase-start').click();
    await shown(b, 'passphrase-code');
    await $t(b, 'passphrase-code').setValue('123456');
    await $t(b, 'passphrase-current').setValue(PASS);
    await $t(b, 'passphrase-new').setValue(NEW_PASS);
    await $t(b, 'passphrase-repeat').setValue(NEW_PASS);
    await $t(b, 'passphrase-submit').click();
    await shown(b, 'passphrase-done');
    const [finish] = bodiesOf('POST', '/api/account/passphrase/finish');
    assert.equal(finish.otpCode, '123456');
    const home = gpgHome();
    try {
      assert.ok(gpg(home, ['--import'], finish.encryptedPrivateKeyArmored).ok);
      const msg = gpg(home, ['--armor', '--trust-model', 'always', '--encrypt', '-r', 'alice@quorvelle.com'], 'for the new passphrase');
      assert.ok(msg.ok, msg.err);
      assert.equal(gpg(home, ['--decrypt'], msg.out, PASS).ok, false, 'the old passphrase still opens the key');
      assert.equal(gpg(home, ['--decrypt'], msg.out, NEW_PASS).out, 'for the new passphrase');
    } finally {
      dropHome(home);
    }
    await closeSettings(b);
    await $t(b, 'lock-now').click();
    await shown(b, 'lock-passphrase');
    await $t(b, 'lock-passphrase').setValue(NEW_PASS);
    await $t(b, 'lock-unlock').click();
    await b.waitUntil(async () => !(await $t(b, 'lock-screen').isExisting()), { timeout: 15000, timeoutMsg: 'the new passphrase did not unlock' });
  }));

test('the authenticator app from its QR code, and the key files', () =>
  rig.step('device-settings-totp', async (b) => {
    await openSettings(b, 'security');
    await shown(b, 'totp-enroll');
    await $t(b, 'totp-enroll').click();
    await shown(b, 'totp-qr');
    const svg = await b.execute(() => document.querySelector('[data-testid="totp-qr"]').innerHTML);
    fs.writeFileSync(path.join(work, 'qr.svg'), svg);
    assert.equal(spawnSync('rsvg-convert', ['-o', path.join(work, 'qr.png'), path.join(work, 'qr.svg')]).status, 0);
    assert.equal(spawnSync('zbarimg', ['--raw', '-q', path.join(work, 'qr.png')], { encoding: 'utf8' }).stdout.trim(), OTPAUTH);
    await $t(b, 'totp-qr').scrollIntoView();
    await rig.settledShot('device-settings-totp-dark');
    const code = spawnSync('oathtool', ['--totp', '-b', SECRET], { encoding: 'utf8' }).stdout.trim();
    rig.fake.setRoutes(routes(true));
    await $t(b, 'totp-code').setValue(code);
    await $t(b, 'totp-activate').click();
    await b.waitUntil(async () => (await text(b, 'totp-state')).startsWith('Sign-in codes come from your authenticator app'), { timeout: 10000 });
    assert.deepEqual(bodiesOf('POST', '/api/account/totp/activate'), [{ code }]);

    for (const [button, name, kind] of [['download-public', 'quorvelle-alice-public.asc', 'pub'], ['download-private', 'quorvelle-alice-private.asc', 'sec']]) {
      const file = path.join(work, name);
      await $t(b, button).click();
      const dialog = await answerSave(b, file);
      assert.equal(dialog.name, name);
      const home = gpgHome();
      try {
        const shownKeys = spawnSync('gpg', ['--homedir', home, '--batch', '--show-keys', '--with-colons', file], { encoding: 'utf8' });
        assert.equal(shownKeys.status, 0, shownKeys.stderr);
        assert.match(shownKeys.stdout, new RegExp(`^${kind}:`, 'm'));
        assert.match(shownKeys.stdout, /alice@quorvelle\.com/);
      } finally {
        dropHome(home);
      }
    }
  }));

test('the drive: attached from Settings, a copied file reaches the service, a held file delays the detach', { skip: noFuse || false }, () =>
  rig.step('device-settings-drive', async (b) => {
    await closeSettings(b);
    // The first attach from the toolbar warns first.
    await shown(b, 'drive-button');
    await $t(b, 'drive-button').click();
    await shown(b, 'drive-attach-dialog');
    await b.pause(300); // the dialog's fade-in
    await rig.settledShot('device-settings-drive-warning-dark');
    await $t(b, 'drive-attach-cancel').click();

    await openSettings(b, 'drive');
    await shown(b, 'drive-attach');
    await b.waitUntil(async () => (await $t(b, 'drive-attach').isEnabled()), { timeout: 10000 });
    await $t(b, 'drive-attach').click();
    let state = '';
    await b.waitUntil(async () => (state = await text(b, 'drive-state')).startsWith('Attached at '), { timeout: 20000, timeoutMsg: `not attached: ${state} ${await text(b, 'drive-error')}` });
    const mount = state.slice('Attached at '.length);
    await rig.settledShot('device-settings-drive-dark');

    // With Desktop drive alone selected, the drive's top level is that folder.
    const file = path.join(mount, 'hello.txt');
    fs.writeFileSync(file, 'hello from the drive');
    let stored;
    await b.waitUntil(
      async () => {
        await rig.invoke('plugin:event|emit', { event: 'quorvelle://sync-request', payload: 'files' });
        const svc = await rig.fake.admin('POST', '/__fake/files', { username: 'alice', op: 'get' });
        stored = svc.files.find((f) => !f.trashed && f.sizeBytes === 20);
        return stored !== undefined;
      },
      { timeout: 30000, interval: 700, timeoutMsg: 'the copied file never reached the service' },
    );
    // The upload drain then moves the new file to its service id in a few steps (its row,
    // content and promotion, then the local row), each followed by a rebuild of the drive's
    // tree: the file is held once those are done.
    await b.waitUntil(
      async () => {
        const out = await rig.invoke('store_list_outbox', {});
        return Array.isArray(out.ok) && !out.ok.some((e) => e.kind === 'file_upload');
      },
      { timeout: 20000, interval: 300, timeoutMsg: 'the upload stayed queued' },
    );
    await rig.invoke('plugin:event|emit', { event: 'quorvelle://sync-request', payload: 'files' });
    await b.pause(1500);
    const plain = await rig.invoke('crypto_decrypt_binary_b64', { ciphertextB64: stored.ciphertextB64 });
    assert.equal(Buffer.from(plain.ok, 'base64').toString('utf8'), 'hello from the drive');

    // A new file whose first upload the service took without its answer arriving, saved
    // again in place (same size, new content) before the upload goes again: the service
    // answers the second try with the file the first made, and the new content follows.
    const decrypt = async (ciphertextB64) => Buffer.from((await rig.invoke('crypto_decrypt_binary_b64', { ciphertextB64 })).ok, 'base64').toString('utf8');
    rig.fake.setRoutes([
      { method: 'POST', path: '/api/files', passThrough: true, dropConnection: true, times: 1 },
      { method: 'POST', path: '/api/files', status: 507, body: '{"error":"storage_full"}' },
    ]);
    const known = new Set((await rig.fake.admin('POST', '/__fake/files', { username: 'alice', op: 'get' })).files.map((f) => f.id));
    const draft = path.join(mount, 'draft.txt');
    fs.writeFileSync(draft, 'first save');
    let made;
    await b.waitUntil(
      async () => {
        await rig.invoke('plugin:event|emit', { event: 'quorvelle://sync-request', payload: 'files' });
        const svc = await rig.fake.admin('POST', '/__fake/files', { username: 'alice', op: 'get' });
        made = svc.files.find((f) => !known.has(f.id));
        return made !== undefined;
      },
      { timeout: 30000, interval: 700, timeoutMsg: 'the first try never reached the service' },
    );
    const fd = fs.openSync(draft, 'r+');
    fs.writeSync(fd, 'again', 0);
    fs.closeSync(fd);
    await b.waitUntil(
      async () => {
        // In the new file's row: the first try's file stays out of the mirror while the
        // upload waits, so the drive shows the one file, this one.
        const rows = (await rig.invoke('store_list_files', { trashed: false })).ok;
        for (const f of rows.filter((r) => !known.has(r.id) && r.sizeBytes === 10)) {
          const content = await rig.invoke('store_file_content_b64', { id: f.id });
          if (content.ok && (await decrypt(content.ok)) === 'again save') return true;
        }
        return false;
      },
      { timeout: 30000, interval: 500, timeoutMsg: 'the drive never saved the new content' },
    );
    rig.fake.setRoutes([]);
    let onService;
    await b.waitUntil(
      async () => {
        await rig.invoke('plugin:event|emit', { event: 'quorvelle://sync-request', payload: 'files' });
        const svc = await rig.fake.admin('POST', '/__fake/files', { username: 'alice', op: 'get' });
        const mine = svc.files.filter((f) => !known.has(f.id));
        onService = await Promise.all(mine.map((f) => decrypt(f.ciphertextB64)));
        const outbox = (await rig.invoke('store_list_outbox', {})).ok;
        return outbox.length === 0 && mine.length === 1 && onService[0] === 'again save';
      },
      { timeout: 30000, interval: 700, timeoutMsg: 'the second save never reached the service' },
    ).catch((e) => {
      throw new Error(`${e.message}: ${JSON.stringify(onService)}`);
    });
    assert.equal(fs.readFileSync(draft, 'utf8'), 'again save');
    assert.deepEqual(fs.readdirSync(mount).filter((n) => n.startsWith('draft')), ['draft.txt']);

    // A file on the service saved, the service taking the save without its answer arriving,
    // then saved again before the first goes again: the version the service made is this
    // device's own, so the second save follows it there instead of being refused as changed
    // elsewhere and kept as a "_conflicted" copy.
    const blob = `/api/files/${stored.id}/blob`;
    rig.fake.setRoutes([
      { method: 'PATCH', path: blob, passThrough: true, dropConnection: true, times: 1 },
      { method: 'PATCH', path: blob, status: 507, body: '{"error":"storage_full"}' },
    ]);
    const listed = async () => (await rig.fake.admin('POST', '/__fake/files', { username: 'alice', op: 'get' })).files;
    const filesBefore = (await listed()).length;
    fs.writeFileSync(file, 'hello, a first edit');
    await b.waitUntil(
      async () => {
        await rig.invoke('plugin:event|emit', { event: 'quorvelle://sync-request', payload: 'files' });
        return (await listed()).find((f) => f.id === stored.id)?.version === 2;
      },
      { timeout: 30000, interval: 700, timeoutMsg: 'the first edit never reached the service' },
    );
    fs.writeFileSync(file, 'hello, a second edit');
    await b.waitUntil(async () => (await decrypt((await rig.invoke('store_file_content_b64', { id: stored.id })).ok)) === 'hello, a second edit', {
      timeout: 30000,
      interval: 500,
      timeoutMsg: 'the drive never saved the second edit',
    });
    rig.fake.setRoutes([]);
    let edited;
    await b.waitUntil(
      async () => {
        await rig.invoke('plugin:event|emit', { event: 'quorvelle://sync-request', payload: 'files' });
        const now = await listed();
        edited = { count: now.length, content: await decrypt(now.find((f) => f.id === stored.id).ciphertextB64) };
        return (await rig.invoke('store_list_outbox', {})).ok.length === 0 && edited.content === 'hello, a second edit';
      },
      { timeout: 30000, interval: 700, timeoutMsg: 'the second edit never reached the service' },
    ).catch((e) => {
      throw new Error(`${e.message}: ${JSON.stringify(edited)}`);
    });
    assert.equal(edited.count, filesBefore, 'a copy was kept beside the file');
    assert.deepEqual(fs.readdirSync(mount).filter((n) => n.startsWith('hello')), ['hello.txt']);

    // A folder named as this user's trash, as anyone who can write into a folder the drive
    // shows may name one, is shown under another name: the desktop's Move to Trash finds no
    // trash folder on the drive and moves nothing into that folder.
    const trashName = `.Trash-${process.getuid()}`;
    const before = await rig.fake.admin('POST', '/__fake/files', { username: 'alice', op: 'get' });
    const sealed = await rig.invoke('crypto_encrypt', { plaintext: JSON.stringify({ name: trashName }), isBinary: false, recipients: [pub], sign: false, wildcard: false });
    const peerFolder = { id: 'folder-peer-trash', parentId: stored.parentId, headersBlob: sealed.ok, createdAt: '2026-12-01T00:00:00Z' };
    await rig.fake.admin('POST', '/__fake/files', { username: 'alice', op: 'seed', folders: [...before.folders, peerFolder], files: before.files });
    let shownNames = [];
    await b.waitUntil(
      async () => {
        await rig.invoke('plugin:event|emit', { event: 'quorvelle://sync-request', payload: 'files' });
        shownNames = fs.readdirSync(mount);
        return shownNames.some((n) => n.endsWith(trashName));
      },
      { timeout: 30000, interval: 700, timeoutMsg: 'the folder never showed on the drive' },
    );
    assert.deepEqual(shownNames.filter((n) => n.endsWith(trashName)), [`_${trashName}`]);
    if (spawnSync('gio', ['--version']).status === 0) {
      spawnSync('gio', ['trash', '--', file]);
      await rig.invoke('plugin:event|emit', { event: 'quorvelle://sync-request', payload: 'files' });
      await b.pause(1500);
      const after = await rig.fake.admin('POST', '/__fake/files', { username: 'alice', op: 'get' });
      assert.deepEqual(after.folders.filter((d) => d.parentId === peerFolder.id), []);
      const hello = after.files.find((f) => f.id === stored.id);
      assert.equal(hello?.parentId, stored.parentId, JSON.stringify(hello && { parentId: hello.parentId, trashed: hello.trashed }));
      assert.ok(fs.existsSync(file));
    }

    // A process holds the file open: detaching lists it and waits.
    const holder = spawn('bash', ['-c', 'exec 3<"$0"; echo held; sleep 60', file], { stdio: ['ignore', 'pipe', 'ignore'] });
    try {
      await new Promise((r) => holder.stdout.once('data', r));
      await $t(b, 'drive-detach').click();
      await b.waitUntil(async () => (await $t(b, 'drive-open-files').isDisplayed()), { timeout: 20000 }).catch(async (e) => {
        const open = await rig.invoke('drive_open_files', {}).catch((x) => String(x));
        throw new Error(`no open-files dialog (state "${await text(b, 'drive-state')}", open files ${JSON.stringify(open)}): ${e.message}`);
      });
      assert.match(await text(b, 'drive-open-files-list'), /hello\.txt/);
      await rig.settledShot('device-settings-drive-open-files-dark');
    } finally {
      holder.kill('SIGKILL');
    }
    const closedAt = Date.now();
    await b.waitUntil(async () => (await text(b, 'drive-state')) === 'Not attached', { timeout: 5000, interval: 100, timeoutMsg: 'the drive did not detach by itself' });
    assert.ok(Date.now() - closedAt < 2500, `detached ${Date.now() - closedAt} ms after the file was closed`);
    assert.equal(await $t(b, 'drive-open-files').isExisting(), false);
    await nav(b, 'drive-activity');
    await rig.settledShot('device-settings-drive-activity-dark');
    // The drive's refusals and an upload's progress show in the row under the toolbar.
    await closeSettings(b);
    await rig.invoke('test_emit', { event: 'quorvelle://drive-top-level', payload: 'loose.txt' });
    await rig.invoke('test_emit', { event: 'quorvelle://files-progress', payload: { done: 1, total: 3, doneBytes: 1048576, totalBytes: 4194304 } });
    await shown(b, 'drive-notice-top-level');
    assert.equal(await text(b, 'drive-notice-progress'), 'Uploading 2 of 3 files (1.0 MB of 4.0 MB)…');
    await rig.settledShot('device-settings-drive-notices-dark');
    await $t(b, 'drive-notices-dismiss').click();
    await b.waitUntil(async () => !(await $t(b, 'drive-notice-top-level').isExisting()), { timeout: 5000 });
    await rig.invoke('test_emit', { event: 'quorvelle://files-progress', payload: { done: 3, total: 3, doneBytes: 4194304, totalBytes: 4194304, problems: [] } });
    await b.waitUntil(async () => !(await $t(b, 'drive-notices').isExisting()), { timeout: 5000, timeoutMsg: 'the finished upload left a notice' });
    await openSettings(b);
    // Every other section under the dark desktop theme too.
    for (const k of ['account', 'mailboxes', 'domains', 'contact-form', 'mail-behavior', 'about']) {
      await nav(b, k);
      await rig.settledShot(`device-settings-${k}-dark`);
    }
  }));

test('a drive still attached when the app is killed is unmounted with the rig', { skip: noFuse || false }, async () => {
  await rig.step('device-settings-drive-killed', async (b) => {
    await nav(b, 'drive');
    await b.waitUntil(async () => (await $t(b, 'drive-attach').isEnabled()), { timeout: 10000 });
    await $t(b, 'drive-attach').click();
    await b.waitUntil(async () => (await text(b, 'drive-state')).startsWith('Attached at '), { timeout: 20000, timeoutMsg: 'not attached again' });
  });
  const { dir, home } = rig;
  assert.equal(fuseMountsUnder(dir).length, 1, 'the drive is mounted under the run directory');
  const apps = appsOn(home);
  assert.ok(apps.length > 0, 'no app process found');
  for (const pid of apps) process.kill(pid, 'SIGKILL');
  const closing = rig;
  rig = undefined;
  await closing.close();
  assert.deepEqual(fuseMountsUnder(dir), []);
  assert.equal(fs.existsSync(dir), false, 'the run directory is removed');
});
