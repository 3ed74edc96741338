// The contacts screen in the real app against the fake service: the address book the
// service holds is listed after sign-in, grouped by category; an edit and a delete reach
// the service; a contact added while the service is stopped waits in the outbox and
// reaches the service once it is back and a sync runs. Screenshots are kept under the
// build tree (webdriver-runs/screenshots).
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Rig, $t, shown } from './harness.mjs';

let rig;
const PASS = 'correct horse battery staple';
before(async () => {
  rig = await Rig.start('contacts');
});
after(async () => {
  await rig?.close();
});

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
