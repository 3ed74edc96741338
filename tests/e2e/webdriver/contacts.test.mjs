// The contacts screen in the real app against the fake service: the address book the
// service holds is listed after sign-in, grouped by category; an edit and a delete reach
// the service; a contact added while the service is stopped waits in the outbox and
// reaches the service once it is back and a sync runs. Screenshots are kept under the
// build tree (webdriver-runs/screenshots).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Rig, $t, shown } from './harness.mjs';

let rig;
const PASS = 'correct horse battery staple';
before(async () => {
  rig = await Rig.start('contacts');
});
after(async () => {
  await rig?.close();
  if (gnupg) {
    spawnSync('gpgconf', ['--kill', 'all'], { env: { ...process.env, GNUPGHOME: gnupg } });
    fs.rmSync(gnupg, { recursive: true, force: true });
  }
});

// Keys as GnuPG makes them, in a home of this suite's own.
let gnupg = null;
function gpg(...args) {
  gnupg ??= fs.mkdtempSync(path.join(os.tmpdir(), 'qv-contacts-gpg-'));
  const r = spawnSync('gpg', ['--batch', '--no-tty', '--passphrase', '', ...args], { env: { ...process.env, GNUPGHOME: gnupg } });
  assert.equal(r.status, 0, `gpg ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}
const fingerprintOf = (uid) =>
  gpg('--with-colons', '--list-keys', uid)
    .toString()
    .split('\n')
    .find((l) => l.startsWith('fpr:'))
    .split(':')[9];
/// A key with an encryption subkey; `at` fakes the clock GnuPG makes it by, `expiry` its lifetime.
function gpgKey(uid, { at = null, expiry = 'never' } = {}) {
  const when = at ? ['--faked-system-time', `${at}!`] : [];
  gpg(...when, '--quick-gen-key', uid, 'ed25519', 'sign,cert', expiry);
  const fpr = fingerprintOf(uid);
  gpg(...when, '--quick-add-key', fpr, 'cv25519', 'encr', expiry);
  return fpr;
}

const record = (name, emails, category, publicKeyArmored = '') => ({ name, emails, phone: '', note: '', category, publicKeyArmored });

async function encrypt(publicKey, rec) {
  const r = await rig.invoke('crypto_encrypt', {
    plaintext: JSON.stringify(rec),
    isBinary: false,
    recipients: [publicKey],
    sign: false,
    wildcard: false,
  });
  assert.ok(r.ok, JSON.stringify(r));
  return r.ok;
}

/// The address book as the service holds it, decrypted with the signed-in key.
async function serviceBook() {
  const [account] = await rig.fake.admin('GET', '/__fake/accounts');
  const out = {};
  for (const c of account.contacts) {
    const r = await rig.invoke('crypto_decrypt_text', { armored: c.blob });
    assert.ok(r.ok, JSON.stringify(r));
    out[c.id] = JSON.parse(r.ok);
  }
  return out;
}

const listed = (b) =>
  b.execute(() => ({
    chips: [...document.querySelectorAll('[data-testid="contacts-chip"]')].map((e) => e.textContent.trim()),
    headings: [...document.querySelectorAll('[data-testid="contacts-screen"] h3')].map((e) => e.textContent.trim()),
    rows: [...document.querySelectorAll('[data-testid="contact-row"]')].map((r) => ({
      id: r.dataset.id,
      name: r.querySelector('[data-testid="contact-name"]').textContent.trim(),
      key: !!r.querySelector('[data-testid="contact-key"]'),
    })),
  }));

async function signIn(b) {
  await b.switchToWindow(rig.mainHandle);
  const key = await rig.invoke('crypto_generate_key', { userId: 'Alice <alice@quorvelle.com>', passphrase: PASS });
  assert.ok(key.ok, JSON.stringify(key));
  const pub = key.ok.publicKeyArmored;
  const seeded = [
    ['c-maya', record('Maya Lindqvist', ['maya@northwind.example'], 'Work')],
    ['c-priya', record('Priya Natarajan', ['priya@lumen.example'], 'Work')],
    // A real public key (Alice's own) stands in for Tomás's.
    ['c-tomas', record('Tomás Ferreira', ['tomas@ferreira.example'], 'Friends', pub)],
  ];
  const contacts = [];
  for (const [id, rec] of seeded) contacts.push({ id, blob: await encrypt(pub, rec), updatedAt: '2026-12-01T09:00:00Z' });
  await rig.fake.admin('PUT', '/__fake/accounts', {
    accounts: [{ username: 'alice', publicKeyArmored: pub, encryptedPrivateKeyArmored: key.ok.privateKeyArmored, feed: [], contacts }],
  });
  await rig.signIn('alice', PASS);
}

async function openContacts(b) {
  await $t(b, 'apps-trigger').click();
  await shown(b, 'apps-menu');
  await b.$('[role="menuitem"][data-app="contacts"]').click();
  await shown(b, 'contacts-screen');
}

test('the contacts screen lists the service address book, edits and deletes', () =>
  rig.step('contacts-list-edit-delete', async (b) => {
    await signIn(b);
    await openContacts(b);
    await b.waitUntil(async () => (await listed(b)).rows.length === 3, { timeout: 20000, timeoutMsg: 'the address book never arrived' });
    assert.deepEqual(await listed(b), {
      chips: ['All', 'Friends', 'Work'],
      headings: ['Friends', 'Work'],
      rows: [
        { id: 'c-tomas', name: 'Tomás Ferreira', key: true },
        { id: 'c-maya', name: 'Maya Lindqvist', key: false },
        { id: 'c-priya', name: 'Priya Natarajan', key: false },
      ],
    });

    // Edit: the form opens with the record; the saved change reaches the service.
    await b.$('[data-testid="contact-row"][data-id="c-maya"] button').click();
    await shown(b, 'contact-form');
    assert.equal(await $t(b, 'contact-form-name').getValue(), 'Maya Lindqvist');
    await $t(b, 'contact-form-phone').setValue('+46 70 123 45 67');
    await $t(b, 'contact-form-note').setValue('Planning lead');
    await rig.settledShot('contacts-form');
    await $t(b, 'contact-save').click();
    await shown(b, 'contact-row');
    await b.waitUntil(async () => (await serviceBook())['c-maya']?.phone === '+46 70 123 45 67', {
      timeout: 20000,
      timeoutMsg: 'the edit never reached the service',
    });
    assert.deepEqual((await serviceBook())['c-maya'], { ...record('Maya Lindqvist', ['maya@northwind.example'], 'Work'), phone: '+46 70 123 45 67', note: 'Planning lead' });

    // Delete: at once, and on the service.
    await b.$('[data-testid="contact-row"][data-id="c-priya"] [data-testid="contact-delete"]').click();
    await b.waitUntil(async () => (await listed(b)).rows.length === 2, { timeout: 10000 });
    await b.waitUntil(async () => !('c-priya' in (await serviceBook())), { timeout: 20000, timeoutMsg: 'the delete never reached the service' });

    // The category chips filter the list.
    await b.$('[data-testid="contacts-chip"]:nth-child(2)').click();
    await b.waitUntil(async () => (await listed(b)).rows.map((r) => r.id).join() === 'c-tomas', { timeout: 5000 });
    await b.$('[data-testid="contacts-chip"]:nth-child(1)').click();
  }));

test('a contact added while the service is stopped reaches it once it is back and a sync runs', () =>
  rig.step('contacts-offline-create', async (b) => {
    await rig.stopFake();
    await $t(b, 'contacts-new').click();
    await shown(b, 'contact-form');
    await $t(b, 'contact-form-name').setValue('Jonas Weber');
    await $t(b, 'contact-form-email').setValue('jonas@weber.example');
    await $t(b, 'contact-form-category').setValue('Work');
    await $t(b, 'contact-save').click();
    await b.waitUntil(async () => (await listed(b)).rows.some((r) => r.name === 'Jonas Weber'), { timeout: 20000 });
    const local = (await listed(b)).rows.find((r) => r.name === 'Jonas Weber');
    assert.match(local.id, /^local:/);
    const outbox = await rig.invoke('store_list_outbox');
    assert.deepEqual(outbox.ok.map((e) => e.kind), ['contact_create']);
    await rig.settledShot('contacts-list');

    await rig.startFake();
    const ask = await rig.invoke('plugin:event|emit', { event: 'quorvelle://sync-request', payload: null });
    assert.ok(!ask.err, JSON.stringify(ask));
    await b.waitUntil(async () => Object.values(await serviceBook()).some((c) => c.name === 'Jonas Weber'), {
      timeout: 30000,
      timeoutMsg: 'the contact never reached the service',
    });
    const [id] = Object.entries(await serviceBook()).find(([, c]) => c.name === 'Jonas Weber');
    assert.deepEqual((await serviceBook())[id], record('Jonas Weber', ['jonas@weber.example'], 'Work'));
    assert.deepEqual((await rig.invoke('store_list_outbox')).ok, []);
    // The open screen follows the sync: the row now carries the service's id.
    await b.waitUntil(async () => (await listed(b)).rows.some((r) => r.id === id), { timeout: 10000 });
  }));

const formKey = (b) => b.execute(() => document.querySelector('[data-testid="contact-form-key"]').value);
/// Puts text into the key field as pasting would (a key is too long to type).
const pasteKey = (b, text) =>
  b.execute((t) => {
    const k = document.querySelector('[data-testid="contact-form-key"]');
    k.value = t;
    k.dispatchEvent(new Event('input', { bubbles: true }));
  }, text);

/// Picks `file` as "Load key from file…" would. Under the driver the web view's chooser
/// does not come up: the file goes to the page's file input, as in the other suites.
async function loadKeyFile(b, file) {
  const before = await formKey(b);
  await b.execute(() => (document.querySelector('[data-testid="contact-key-file"]').hidden = false));
  await $t(b, 'contact-key-file').setValue(file);
  await b.waitUntil(async () => (await formKey(b)) !== before || (await $t(b, 'contact-form-error').isExisting()), {
    timeout: 10000,
    timeoutMsg: 'the key file never loaded',
  });
}

test('a key file loads into the form whether GnuPG wrote it binary or armoured', () =>
  rig.step('contacts-key-file', async (b) => {
    const fpr = gpgKey('Lena Fischer <lena@fischer.example>');
    const dir = fs.mkdtempSync(path.join(rig.dir, 'keys-'));
    const binary = path.join(dir, 'lena.gpg');
    const armoured = path.join(dir, 'lena.asc');
    fs.writeFileSync(binary, gpg('--export', fpr));
    fs.writeFileSync(armoured, gpg('--export', '--armor', fpr));
    const armouredText = fs.readFileSync(armoured, 'utf8').trim();

    await $t(b, 'contacts-new').click();
    await shown(b, 'contact-form');
    await $t(b, 'contact-form-name').setValue('Lena Fischer');
    await $t(b, 'contact-form-email').setValue('lena@fischer.example');
    assert.equal(await $t(b, 'contact-key-file').getAttribute('accept'), '.asc,.pgp,.gpg,.key,.txt');
    await loadKeyFile(b, binary);
    assert.equal(await $t(b, 'contact-form-error').isExisting(), false, 'the binary key file was refused');
    assert.equal(await formKey(b), armouredText);
    await $t(b, 'contact-save').click();
    await shown(b, 'contact-row');
    let saved;
    await b.waitUntil(async () => (saved = Object.values(await serviceBook()).find((c) => c.name === 'Lena Fischer')), {
      timeout: 20000,
      timeoutMsg: 'the contact never reached the service',
    });
    const parsed = await rig.invoke('crypto_parse_public_key', { armored: saved.publicKeyArmored });
    assert.equal(parsed.ok.fingerprint.toUpperCase(), fpr);
    assert.equal(parsed.ok.canEncrypt, true);

    // The armoured export loads as the same text.
    await b.$('//li[@data-testid="contact-row"][contains(., "Lena Fischer")]//button').click();
    await shown(b, 'contact-form');
    await pasteKey(b, '');
    await loadKeyFile(b, armoured);
    assert.equal(await formKey(b), armouredText);
    await $t(b, 'contact-form-cancel').click();
    await shown(b, 'contact-row');
  }));

test("a contact whose key has expired or is revoked is marked as one mail can't be encrypted to", () =>
  rig.step('contacts-unusable-keys', async (b) => {
    const expired = gpgKey('Old Key <old@key.example>', { at: '20200101T000000', expiry: '1d' });
    const revoked = gpgKey('Gone Key <gone@key.example>');
    const cert = fs.readFileSync(path.join(gnupg, 'openpgp-revocs.d', `${revoked}.rev`), 'utf8').replace(/^:-----BEGIN/m, '-----BEGIN');
    const certFile = path.join(gnupg, 'gone.rev');
    fs.writeFileSync(certFile, cert);
    gpg('--import', certFile);
    for (const [name, fpr] of [
      ['Old Key', expired],
      ['Gone Key', revoked],
    ]) {
      await $t(b, 'contacts-new').click();
      await shown(b, 'contact-form');
      await $t(b, 'contact-form-name').setValue(name);
      await pasteKey(b, gpg('--export', '--armor', fpr).toString());
      await $t(b, 'contact-save').click();
      await shown(b, 'contact-row');
      await b.waitUntil(async () => (await listed(b)).rows.some((r) => r.name === name), { timeout: 10000 });
    }
    const marks = () =>
      b.execute(() =>
        Object.fromEntries(
          [...document.querySelectorAll('[data-testid="contact-row"]')].map((r) => [
            r.querySelector('[data-testid="contact-name"]').textContent.trim(),
            {
              usable: !!r.querySelector('[data-testid="contact-key"]'),
              unusable: r.querySelector('[data-testid="contact-key-unusable"]')?.textContent.trim() ?? null,
            },
          ]),
        ),
      );
    await b.waitUntil(async () => (await marks())['Gone Key'].unusable !== null, { timeout: 10000, timeoutMsg: 'the revoked key was never marked' });
    const m = await marks();
    assert.deepEqual(m['Old Key'], { usable: false, unusable: "Key can’t encrypt" });
    assert.deepEqual(m['Gone Key'], { usable: false, unusable: "Key can’t encrypt" });
    assert.deepEqual(m['Lena Fischer'], { usable: true, unusable: null });
    assert.deepEqual(m['Jonas Weber'], { usable: false, unusable: null });
    assert.equal(
      await b.$('//li[@data-testid="contact-row"][contains(., "Old Key")]//*[@data-testid="contact-key-unusable"]').getAttribute('title'),
      "This key can’t be used for encryption: it has expired, was revoked or has no encryption key. Ask them for a current one.",
    );
    await b.setWindowSize(1280, 800);
    await rig.settledShot('contacts-keys');
    await b.setWindowSize(800, 600);
    await rig.settledShot('contacts-keys-800x600');
    await b.$('//li[@data-testid="contact-row"][contains(., "Old Key")]//button').click();
    await shown(b, 'contact-form');
    assert.match(await $t(b, 'contact-form-key-unusable').getText(), /This key can’t be used for encryption/);
    await rig.settledShot('contacts-form-unusable-800x600');
    await b.setWindowSize(1280, 800);
    await rig.settledShot('contacts-form-unusable');
  }));
