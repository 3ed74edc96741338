// The vault screens in the real app against the fake service: a new vault is made from the
// apps menu (its "Vault" folder created on the service), an entry with a one-time code is
// added with the generator and saved; the file the service received decrypts with gpg and
// opens in keepassxc-cli with the same code. The list of vaults, an entry with a long
// password and a code, and the bin fit at 1280 by 800 and at 800 by 600 (where the list and
// the entry take turns). Locking the app with the vault open forgets it: after the app is
// unlocked the vault asks for its master password again. A vault keepassxc-cli made is saved
// back as the KDBX version it was; after a save the service refused, it goes on as the copy
// it was kept as, and the next save goes there. Screenshots of the list, the unlock form, the entry, the
// editor with the generator and the bin, at both sizes, are kept under the build tree
// (webdriver-runs/screenshots).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Rig, $t, shown } from './harness.mjs';

let rig;
let privateKey;
const PASS = 'correct horse battery staple';
const MASTER = 'm';
const SECRET = 'JBSWY3DPEHPK3PXP';
before(async () => {
  rig = await Rig.start('vault');
});
after(async () => {
  await rig?.close();
});

async function signIn(b, options) {
  await b.switchToWindow(rig.mainHandle);
  const key = await rig.invoke('crypto_generate_key', { userId: 'Alice <alice@quorvelle.com>', passphrase: PASS });
  assert.ok(key.ok, JSON.stringify(key));
  privateKey = key.ok.privateKeyArmored;
  await rig.fake.admin('PUT', '/__fake/accounts', {
    accounts: [{ username: 'alice', publicKeyArmored: key.ok.publicKeyArmored, encryptedPrivateKeyArmored: privateKey, feed: [], contacts: [] }],
  });
  await rig.signIn('alice', PASS, options);
}

const textOf = async (b, id) => (await $t(b, id).getText()).trim();
const run = (cmd, args, input) => {
  const r = spawnSync(cmd, args, { input, encoding: 'utf8' });
  assert.equal(r.status, 0, `${cmd} ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
};

/// The vault file as the service holds it, decrypted with gpg with the account's key.
function decryptWithGpg(ciphertextB64, name) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-gpg-'));
  const base = ['--homedir', home, '--batch', '--quiet', '--pinentry-mode', 'loopback', '--passphrase', PASS];
  try {
    fs.writeFileSync(path.join(home, 'key.asc'), privateKey);
    run('gpg', [...base, '--import', path.join(home, 'key.asc')]);
    fs.writeFileSync(path.join(home, 'in.gpg'), Buffer.from(ciphertextB64, 'base64'));
    const out = path.join(rig.dir, `received-${name}`);
    run('gpg', [...base, '--output', out, '--decrypt', path.join(home, 'in.gpg')]);
    return out;
  } finally {
    spawnSync('gpgconf', ['--homedir', home, '--kill', 'gpg-agent']);
    fs.rmSync(home, { recursive: true, force: true, maxRetries: 5 });
  }
}

async function openVaultList(b) {
  await $t(b, 'apps-trigger').click();
  await shown(b, 'apps-menu');
  await b.$('[role="menuitem"][data-app="vault"]').click();
  await shown(b, 'vault-list');
}

/// Sets the window to `w` by `h` and waits until the page has that room.
async function resize(b, w, h) {
  await b.setWindowSize(w, h);
  await b.waitUntil(async () => (await b.execute(() => window.innerWidth)) <= w && (await b.execute(() => window.innerWidth)) >= w - 20, {
    timeout: 5000,
    timeoutMsg: `the window never became ${w} wide`,
  });
}

/// Boxes of what the entry panel shows, to tell a squeezed layout from one that fits.
const entryLayout = (b) =>
  b.execute(() => {
    const box = (el) => el?.getBoundingClientRect();
    const value = document.querySelector('[data-testid="vault-password-value"]');
    const buttons = [...value.parentElement.querySelectorAll('button')];
    const totpCopy = box(document.querySelector('[data-testid="vault-totp-copy"]'));
    return {
      scroll: document.documentElement.scrollWidth - document.documentElement.clientWidth,
      panel: Math.round(box(document.querySelector('[data-testid="vault-entry-view"]')).width),
      // "Hide" and "Copy" on one line each, beside the value.
      buttonsOneLine: buttons.every((x) => box(x).height < 36),
      valueLines: Math.round(box(value).height / (parseFloat(getComputedStyle(value).lineHeight) || 1.2 * parseFloat(getComputedStyle(value).fontSize))),
      codeInside: totpCopy !== undefined && totpCopy.right <= window.innerWidth && totpCopy.width > 20,
    };
  });

async function unlockVault(b) {
  await shown(b, 'vault-password', 30000);
  await $t(b, 'vault-password').setValue(MASTER);
  await $t(b, 'vault-unlock').click();
  await shown(b, 'vault-groups', 60000);
}

// The start-up walk's listing of the folder trash is slow: the vault is made while that walk
// (which listed the folders before the Vault folder existed) is still writing the files
// listing, and the vault list asked for a walk of its own when it opened.
const SLOW_WALK_S = 12;
const requestsOf = (method, p) => rig.fake.requests().filter((r) => r.method === method && r.path === p).length;

test('a new vault with an entry and its one-time code reaches the service and opens in keepassxc-cli', () =>
  rig.step('create and save', async (b) => {
    rig.fake.setRoutes([{ method: 'GET', path: '/api/folders/trash', times: 1, passThrough: true, delayHead: SLOW_WALK_S }]);
    await signIn(b, { waitForSync: false });
    await openVaultList(b);
    await shown(b, 'vault-list-empty');
    await b.waitUntil(async () => requestsOf('GET', '/api/folders/trash') === 1, { timeout: 20000, timeoutMsg: 'the start-up walk never listed the folder trash' });
    const walkSlowSince = Date.now();
    assert.equal(await textOf(b, 'vault-list-empty'), 'No Vault yet. Create or import a kdbx file.');

    await $t(b, 'vault-list-new').click();
    await shown(b, 'vault-create');
    await $t(b, 'vault-create-name').setValue('Personal');
    await $t(b, 'vault-create-password').setValue(MASTER);
    await $t(b, 'vault-create-submit').click();
    assert.equal(await textOf(b, 'vault-create-error'), 'The master passwords don’t match.');
    await $t(b, 'vault-create-confirm').setValue(MASTER);
    await rig.settledShot('vault-create');
    await $t(b, 'vault-create-submit').click();
    await b.waitUntil(async () => requestsOf('POST', '/api/folders') === 1, { timeout: 30000, timeoutMsg: 'the Vault folder was never made' });
    assert.ok(Date.now() - walkSlowSince < SLOW_WALK_S * 1000, 'the Vault folder was made while the start-up walk ran');
    await b.waitUntil(async () => (await $t(b, 'vault-list-row').isDisplayed()) || (await $t(b, 'vault-list-error').isExisting()), { timeout: 90000 });
    if (await $t(b, 'vault-list-error').isExisting()) assert.fail(`the create failed: ${await textOf(b, 'vault-list-error')}`);
    assert.match(await textOf(b, 'vault-list-row'), /^Personal/);
    rig.fake.setRoutes([]);
    const svc = await rig.fake.admin('POST', '/__fake/files', { username: 'alice', op: 'get' });
    assert.equal(svc.folders.length, 1, 'one Vault folder on the service');
    assert.equal(svc.files.length, 1);
    assert.equal(svc.files[0].parentId, svc.folders[0].id);
    await rig.settledShot('vault-list');

    await $t(b, 'vault-list-row').click();
    await shown(b, 'vault-password', 30000);
    await $t(b, 'vault-password').setValue('wrong');
    await $t(b, 'vault-unlock').click();
    await b.waitUntil(async () => (await $t(b, 'vault-status').isExisting()) && (await textOf(b, 'vault-status')) === 'Wrong master password.', {
      timeout: 60000,
      timeoutMsg: 'no wrong-password text',
    });
    await $t(b, 'vault-password').clearValue();
    await rig.settledShot('vault-unlock');
    await unlockVault(b);

    await $t(b, 'vault-add-entry').click();
    await shown(b, 'edit-title');
    await $t(b, 'edit-title').setValue('Mail');
    await $t(b, 'edit-username').setValue('alice@mail.example');
    await $t(b, 'edit-url').setValue('https://mail.example/login');
    await $t(b, 'edit-otp').setValue(SECRET);
    await $t(b, 'vault-gen-toggle').click();
    await shown(b, 'vault-generator');
    await b.$('[data-testid="vault-generator"] > button').click();
    const generated = await $t(b, 'edit-password').getValue();
    assert.equal(generated.length, 20);
    await rig.settledShot('vault-editor');
    await $t(b, 'vault-entry-apply').click();
    await shown(b, 'vault-totp-code');
    assert.equal(await textOf(b, 'vault-unsaved'), 'Unsaved changes');
    await rig.settledShot('vault-entry');

    await $t(b, 'vault-save').click();
    await b.waitUntil(async () => (await $t(b, 'vault-status').isExisting()) && (await textOf(b, 'vault-status')) === 'Saved.', {
      timeout: 60000,
      timeoutMsg: 'the save never read "Saved."',
    });
    assert.equal(await $t(b, 'vault-unsaved').isExisting(), false);

    const after = await rig.fake.admin('POST', '/__fake/files', { username: 'alice', op: 'get' });
    const file = decryptWithGpg(after.files[0].ciphertextB64, 'Personal.kdbx');
    const ls = run('keepassxc-cli', ['ls', '-R', '-q', file], `${MASTER}\n`);
    assert.match(ls, /^Mail$/m);
    const show = run('keepassxc-cli', ['show', '-q', '-s', file, 'Mail'], `${MASTER}\n`);
    assert.match(show, /UserName: alice@mail\.example/);
    assert.ok(show.includes(`Password: ${generated}`), 'the generated password');
    // The code of keepassxc-cli is the code oathtool computes for the same secret (read
    // twice when a 30-second step turns between them).
    let ours;
    let theirs;
    for (let i = 0; i < 2 && ours !== theirs; i++) {
      theirs = run('keepassxc-cli', ['show', '-q', '--totp', file, 'Mail'], `${MASTER}\n`).trim();
      ours = run('oathtool', ['--totp', '-b', SECRET]).trim();
    }
    assert.equal(theirs, ours);
    const shownCode = (await textOf(b, 'vault-totp-code')).replace(/\s/g, '');
    assert.match(shownCode, /^\d{6}$/);
  }));

const LONG_PASSWORD = 'Gx7#qL2!vR9@mT4$wZ8%kP3^nB6&hJ5*cF1(sD0)yU-Xe=Ai+Ob[Qr]Vt{Wu};Ls:Mz,Ny.Kq?Hp';

test('the vault list and an entry with a long password and a code fit at 1280 by 800 and at 800 by 600', () =>
  rig.step('sizes', async (b) => {
    // The list of vault files, at both sizes.
    await $t(b, 'vault-close').click();
    await shown(b, 'vault-list-row');
    await resize(b, 1280, 800);
    await rig.settledShot('vault-list-1280x800');
    await resize(b, 800, 600);
    await rig.settledShot('vault-list-800x600');
    assert.equal(await b.execute(() => document.documentElement.scrollWidth - document.documentElement.clientWidth), 0);
    await $t(b, 'vault-list-row').click();
    await unlockVault(b);
    assert.equal(await textOf(b, 'vault-title'), 'Personal');

    // At 800 the list and the entry take turns: picking an entry shows it in the list's place.
    await b.$('[data-testid="vault-entries"] [data-testid="vault-entry-row"] .row-main').click();
    await shown(b, 'vault-entry-view');
    assert.equal(await $t(b, 'vault-entries').isDisplayed(), false);
    await $t(b, 'vault-entry-edit').click();
    await $t(b, 'edit-password').clearValue();
    await $t(b, 'edit-password').setValue(LONG_PASSWORD);
    await $t(b, 'vault-entry-apply').click();
    await shown(b, 'vault-totp-code');
    await b.$('[data-testid="vault-password-value"] + button').click();
    await b.waitUntil(async () => (await textOf(b, 'vault-password-value')) === LONG_PASSWORD, { timeout: 5000, timeoutMsg: 'the password never showed' });
    const small = await entryLayout(b);
    await rig.settledShot('vault-entry-long-800x600');
    assert.equal(small.scroll, 0);
    assert.ok(small.panel >= 560, `the entry panel is ${small.panel} px wide at 800`);
    assert.ok(small.buttonsOneLine && small.codeInside, JSON.stringify(small));
    assert.ok(small.valueLines <= 3, `the password takes ${small.valueLines} lines`);
    const newGroup = await b.execute(() => document.querySelector('[data-testid="vault-new-group"]').getBoundingClientRect().height);
    assert.ok(newGroup < 36, `"New group" is ${newGroup} px high`);
    await $t(b, 'vault-back').click();
    await shown(b, 'vault-entries');
    await rig.settledShot('vault-entries-800x600');

    await resize(b, 1280, 800);
    await b.$('[data-testid="vault-entries"] [data-testid="vault-entry-row"] .row-main').click();
    await shown(b, 'vault-entry-view');
    assert.equal(await $t(b, 'vault-entries').isDisplayed(), true, 'three columns at 1280');
    assert.equal(await $t(b, 'vault-back').isDisplayed(), false);
    await b.$('[data-testid="vault-password-value"] + button').click();
    const wide = await entryLayout(b);
    await rig.settledShot('vault-entry-long-1280x800');
    assert.ok(wide.buttonsOneLine && wide.codeInside && wide.valueLines <= 2, JSON.stringify(wide));

    await $t(b, 'vault-save').click();
    await b.waitUntil(async () => (await $t(b, 'vault-status').isExisting()) && (await textOf(b, 'vault-status')) === 'Saved.', {
      timeout: 60000,
      timeoutMsg: 'the save never read "Saved."',
    });
  }));

test('the recycle bin holds a deleted entry and gives it back', () =>
  rig.step('bin', async (b) => {
    await $t(b, 'vault-entry-delete').click();
    // A second one from a group with a long name, for the explanation beside it in the bin.
    await $t(b, 'vault-new-group').click();
    await $t(b, 'vault-new-group-name').setValue('Family and household accounts');
    await b.keys('Enter');
    await shown(b, 'vault-group');
    await $t(b, 'vault-add-entry').click();
    await shown(b, 'edit-title');
    await $t(b, 'edit-title').setValue('Passport office');
    await $t(b, 'vault-entry-apply').click();
    await shown(b, 'vault-entry-delete');
    await $t(b, 'vault-entry-delete').click();
    await $t(b, 'vault-group-bin').click();
    await shown(b, 'vault-bin');
    const row = await b.$('[data-testid="vault-bin"] [data-testid="vault-entry-row"]');
    await row.waitForDisplayed({ timeout: 10000 });
    const titles = await b.execute(() => [...document.querySelectorAll('[data-testid="vault-bin"] [data-testid="vault-entry-row"]')].map((r) => r.textContent.replace(/\s+/g, ' ').trim()));
    assert.deepEqual(titles, ['Mail was in Personal Restore Delete forever', 'Passport office was in Family and household accounts Restore Delete forever']);
    await row.$('.row-main').click();
    await shown(b, 'vault-entry-view');
    const binRows = () =>
      b.execute(() =>
        [...document.querySelectorAll('[data-testid="vault-bin"] .row-sub')].map((sub) => ({
          right: sub.closest('li').getBoundingClientRect().right <= window.innerWidth,
          whole: sub.scrollWidth <= sub.clientWidth,
        })),
      );
    await rig.settledShot('vault-bin');
    assert.deepEqual(await binRows(), [{ right: true, whole: true }, { right: true, whole: true }]);

    await resize(b, 800, 600);
    await $t(b, 'vault-back').click();
    await shown(b, 'vault-bin');
    await rig.settledShot('vault-bin-800x600');
    assert.deepEqual(await binRows(), [{ right: true, whole: true }, { right: true, whole: true }]);
    await b.$('[data-testid="vault-bin"] [data-testid="vault-entry-row"] .row-main').click();
    await shown(b, 'vault-entry-view');
    await rig.settledShot('vault-bin-entry-800x600');
    await $t(b, 'vault-back').click();
    await resize(b, 1280, 800);

    await $t(b, 'vault-bin-restore').click();
    await $t(b, 'vault-group-all').click();
    await b.waitUntil(async () => (await b.$$('[data-testid="vault-entries"] [data-testid="vault-entry-row"]')).length === 1, { timeout: 10000 });
  }));

test('locking the app with a vault open forgets it; after the unlock it asks for the master password again', () =>
  rig.step('app lock', async (b) => {
    await $t(b, 'lock-now').click();
    await shown(b, 'lock-screen');
    await shown(b, 'vault-app-locked', 10000).catch(async () => {
      // Under the lock screen the vault's text may be covered; what counts is that it exists.
      assert.ok(await $t(b, 'vault-app-locked').isExisting());
    });
    assert.equal(await $t(b, 'vault-groups').isExisting(), false);
    await $t(b, 'lock-passphrase').setValue(PASS);
    await $t(b, 'lock-unlock').click();
    await b.waitUntil(async () => !(await $t(b, 'lock-screen').isExisting()), { timeout: 30000 });
    await shown(b, 'vault-password', 30000);
    assert.equal(await $t(b, 'vault-password').getValue(), '');
    await unlockVault(b);
    // The restored entry was never saved: the file as saved has it outside the bin anyway.
    assert.equal((await b.$$('[data-testid="vault-entries"] [data-testid="vault-entry-row"]')).length, 1);
    const log = rig.appLog();
    assert.ok(!log.includes(SECRET), 'the code secret never reaches the log');
    assert.ok(!log.includes('alice@mail.example'), 'vault fields never reach the log');
  }));

test('a vault made by keepassxc-cli is imported, edited and saved, and keeps its own KDF there', () =>
  rig.step('import', async (b) => {
    const theirs = path.join(rig.dir, 'Theirs.kdbx');
    const kx = (args, input) => run('keepassxc-cli', [args[0], '-q', ...args.slice(1)], input);
    kx(['db-create', '-p', '-t', '100', theirs], 'their pw\ntheir pw\n');
    // Notes with a tab: XML allows it in text, and it stays through the open and the save.
    kx(['add', '-u', 'bob', '-p', '--url', 'https://shop.example', '--notes', 'card\tending 4242', theirs, 'Shop'], 'their pw\nshop-pw\n');
    fs.writeFileSync(path.join(rig.dir, 'receipt.txt'), 'receipt 42\n');
    kx(['attachment-import', theirs, 'Shop', 'receipt.txt', path.join(rig.dir, 'receipt.txt')], 'their pw\n');
    const kdfBefore = kx(['db-info', theirs], 'their pw\n').match(/^KDF: .*$/m)[0];

    await $t(b, 'vault-close').click();
    await shown(b, 'vault-list-row');
    // The picker is the hidden file input behind "Import a .kdbx".
    await b.execute(() => {
      document.querySelector('[data-testid="vault-list-picker"]').hidden = false;
    });
    await $t(b, 'vault-list-picker').setValue(theirs);
    await b.waitUntil(async () => (await b.$$('[data-testid="vault-list-row"]')).length === 2, { timeout: 60000, timeoutMsg: 'the import never listed' });
    const rows = await b.$$('[data-testid="vault-list-row"]');
    let row;
    for (const r of rows) if ((await r.getText()).includes('Theirs')) row = r;
    assert.ok(row, 'the imported vault is listed as "Theirs"');
    await row.click();
    await shown(b, 'vault-password', 30000);
    await $t(b, 'vault-password').setValue('their pw');
    await $t(b, 'vault-unlock').click();
    await shown(b, 'vault-groups', 60000);
    // The file has no name of its own: the title is its filename.
    assert.equal(await textOf(b, 'vault-title'), 'Theirs.kdbx');
    await b.$('[data-testid="vault-entries"] [data-testid="vault-entry-row"] .row-main').click();
    await $t(b, 'vault-entry-edit').click();
    await $t(b, 'edit-password').clearValue();
    await $t(b, 'edit-password').setValue('changed-pw');
    // Saving with the edit still open applies it first.
    await $t(b, 'vault-save').click();
    await b.waitUntil(async () => (await $t(b, 'vault-status').isExisting()) && (await textOf(b, 'vault-status')) === 'Saved.', {
      timeout: 60000,
      timeoutMsg: 'the save never read "Saved."',
    });

    const svc = await rig.fake.admin('POST', '/__fake/files', { username: 'alice', op: 'get' });
    const names = await Promise.all(
      svc.files.map(async (f) => JSON.parse((await rig.invoke('crypto_decrypt_text', { armored: f.headersBlob })).ok).filename),
    );
    const file = decryptWithGpg(svc.files[names.indexOf('Theirs.kdbx')].ciphertextB64, 'Theirs.kdbx');
    const show = kx(['show', '-s', file, 'Shop'], 'their pw\n');
    assert.ok(show.includes('Password: changed-pw'), show);
    assert.ok(show.includes('Notes: card\tending 4242'), show);
    assert.match(kx(['attachment-export', file, 'Shop', 'receipt.txt', '--stdout'], 'their pw\n'), /receipt 42/);
    assert.equal(kx(['db-info', file], 'their pw\n').match(/^KDF: .*$/m)[0], kdfBefore);
    // Still the KDBX 3.1 keepassxc-cli wrote.
    const head = fs.readFileSync(file);
    assert.equal(`${head.readUInt16LE(10)}.${head.readUInt16LE(8)}`, '3.1');
  }));

test('after a save the service refused, the next save goes to the copy the vault was kept as', () =>
  rig.step('conflict copy', async (b) => {
    const filesNow = () => rig.fake.admin('POST', '/__fake/files', { username: 'alice', op: 'get' });
    const named = async (svc) =>
      Promise.all(svc.files.map(async (f) => ({ ...f, name: JSON.parse((await rig.invoke('crypto_decrypt_text', { armored: f.headersBlob })).ok).filename })));
    const before = await named(await filesNow());
    const theirs = before.find((f) => f.name === 'Theirs.kdbx');
    const saveReads = async (re) => {
      await $t(b, 'vault-save').click();
      await b.waitUntil(async () => (await $t(b, 'vault-status').isExisting()) && re.test(await textOf(b, 'vault-status')), {
        timeout: 60000,
        timeoutMsg: `the save never read ${re}`,
      });
    };
    const editPassword = async (pw) => {
      await $t(b, 'vault-entry-edit').click();
      await $t(b, 'edit-password').clearValue();
      await $t(b, 'edit-password').setValue(pw);
      await $t(b, 'vault-entry-apply').click();
    };
    // Another device saved the file meanwhile: the service refuses this save once.
    rig.fake.setRoutes([{ method: 'PATCH', path: `/api/files/${theirs.id}/blob`, status: 409, headers: [['Content-Type', 'application/json']], body: '{}', times: 1 }]);
    await editPassword('first-after');
    await saveReads(/Your version was kept as “Theirs_conflicted_\d{4}_\d{8}\.kdbx”\.$/);
    rig.fake.setRoutes([]);
    await editPassword('second-after');
    await saveReads(/^Saved\.$/);
    const after = await named(await filesNow());
    const copies = after.filter((f) => f.name.startsWith('Theirs_conflicted_'));
    assert.equal(copies.length, 1, `one copy: ${after.map((f) => f.name).join(', ')}`);
    assert.equal(after.length, before.length + 1);
    const file = decryptWithGpg(copies[0].ciphertextB64, copies[0].name);
    assert.match(run('keepassxc-cli', ['show', '-q', '-s', file, 'Shop'], 'their pw\n'), /Password: second-after/);
  }));
