// The Settings dialog in the real app against the fake service and Dovecot: every section
// drawn (screenshots under webdriver-runs/screenshots); the account signature saved as a
// message GnuPG opens with the account's key; an IMAP account on a server with a
// self-signed certificate: "Test" fails, the certificate check shows the fingerprint that
// openssl gives, trusting it makes "Test" connect, "Fetch" brings the messages into the
// main window's list, and editing the label with the password left blank keeps it working.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Fake, Rig, $t, shown } from './harness.mjs';
import { Dovecot } from './mailservers.mjs';

let rig;
let gpgHome;
let bobHome;
let servers;
let dovecot;
const PASS = 'correct horse battery staple';

function gpg(args, input, home = gpgHome) {
  const r = spawnSync('gpg', ['--homedir', home, '--batch', '--quiet', '--pinentry-mode', 'loopback', '--passphrase', PASS, ...args], { input });
  if (r.status !== 0) throw new Error(`gpg ${args.join(' ')}: ${r.stderr}`);
  return r.stdout.toString();
}

const json = (doc, status = 200) => ({ status, headers: [['Content-Type', 'application/json']], body: JSON.stringify(doc) });

const ROUTES = [
  {
    method: 'GET',
    path: '/api/account',
    ...json({
      displayName: 'Alice Example',
      phone: null,
      sendLimits: { hourly: 100, daily: null },
      recentSignIns: [
        { at: '2026-12-16T06:10:00Z', method: 'totp', client: 'desktop' },
        { at: '2026-12-15T18:42:00Z', method: 'email', client: 'ios' },
      ],
      signInNotice: true,
      externalEmail: 'alice@elsewhere.example',
      totp: { enabled: true },
    }),
  },
  { method: 'PUT', path: '/api/settings/signature', status: 204 },
  { method: 'GET', path: '/api/blocklist', ...json({ blob: null }) },
  {
    method: 'GET',
    path: '/api/mailboxes',
    ...json({
      mailboxes: [
        { id: 'mbx-alice', email: 'alice@quorvelle.com', isPrimary: true, domainName: 'quorvelle.com', senderName: null, signatureBlob: null, ooo: { enabled: false, subject: null, body: null }, removableFrom: null },
        { id: 'mbx-shop', email: 'shop@alice.example', isPrimary: false, domainName: 'alice.example', senderName: 'Alice’s Shop', signatureBlob: null, ooo: { enabled: false, subject: null, body: null }, removableFrom: '2027-01-05T00:00:00Z' },
        { id: 'mbx-team', email: 'team@alice.example', isPrimary: false, domainName: 'alice.example', grantKind: 'shared', sharedWith: ['alice', 'bob'], senderName: 'Team', signatureBlob: null, ooo: { enabled: false, subject: null, body: null }, removableFrom: null },
      ],
      domains: [{ id: 'dom-1', name: 'alice.example', remaining: 2 }],
    }),
  },
  { method: 'PUT', path: '/api/mailboxes/mbx-team/settings', ...json({ id: 'mbx-team', email: 'team@alice.example', isPrimary: false, domainName: 'alice.example', grantKind: 'shared', sharedWith: ['alice', 'bob'], senderName: 'Team', signatureBlob: null, ooo: { enabled: false, subject: null, body: null } }) },
  { method: 'GET', path: '/api/aliases', ...json({ aliases: [{ id: 'al-1', email: 'hello@alice.example', targetEmail: 'alice@quorvelle.com' }], domains: [{ id: 'dom-1', name: 'alice.example', remaining: 4 }] }) },
  {
    method: 'GET',
    path: '/api/domains',
    ...json({
      maxPerUser: 3,
      domains: [
        {
          id: 'dom-1',
          name: 'alice.example',
          status: 'Verified',
          records: [
            { kind: 'ownership', type: 'TXT', host: '_quorvelle.alice.example', value: 'quorvelle-verify=3f9a1c', verified: true, required: true },
            { kind: 'mx', type: 'MX', host: 'alice.example', value: '10 mx.quorvelle.com', verified: true, required: true },
            { kind: 'spf', type: 'TXT', host: 'alice.example', value: 'v=spf1 include:quorvelle.com ~all', verified: false, required: true },
            { kind: 'dmarc', type: 'TXT', host: '_dmarc.alice.example', value: 'v=DMARC1; p=quarantine', verified: false, required: false },
          ],
        },
      ],
    }),
  },
];

before(async () => {
  gpgHome = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-gpg-'));
  bobHome = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-gpg-'));
  gpg(['--quick-gen-key', 'Bob <bob@quorvelle.com>', 'future-default', 'default', 'never'], undefined, bobHome);
  servers = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-mail-'));
  fs.chmodSync(servers, 0o755);
  dovecot = await Dovecot.start(path.join(servers, 'dovecot'), { tls: true });
  for (const [i, subject] of ['Lunch on Friday?', 'Your parcel is on its way'].entries()) {
    dovecot.deliver(`m${i}`, `From: Dana <dana@home.example>\nTo: alice@home.example\nSubject: ${subject}\nDate: Tue, 15 Dec 2026 1${i}:00:00 +0000\nMessage-ID: <m${i}@home.example>\n\nHello from Dovecot ${i}.\n`);
  }
  rig = await Rig.start('settings');
});
after(async () => {
  await rig?.close();
  await dovecot?.stop();
  if (servers) fs.rmSync(servers, { recursive: true, force: true });
  for (const home of [gpgHome, bobHome]) {
    spawnSync('gpgconf', ['--homedir', home, '--kill', 'gpg-agent']);
    fs.rmSync(home, { recursive: true, force: true, maxRetries: 5 });
  }
});

const text = (b, id) => b.execute((t) => document.querySelector(`[data-testid="${t}"]`)?.textContent ?? '', id);
const nav = async (b, key) => {
  await $t(b, `settings-nav-${key}`).click();
  await shown(b, `settings-panel-${key}`);
};

test('every section of Settings draws', () =>
  rig.step('settings-sections', async (b) => {
    const key = await rig.invoke('crypto_generate_key', { userId: 'Alice <alice@quorvelle.com>', passphrase: PASS });
    assert.ok(key.ok, JSON.stringify(key));
    gpg(['--import'], key.ok.privateKeyArmored);
    await rig.fake.admin('PUT', '/__fake/accounts', {
      accounts: [
        {
          username: 'alice',
          displayName: 'Alice Example',
          primaryEmail: 'alice@quorvelle.com',
          publicKeyArmored: key.ok.publicKeyArmored,
          encryptedPrivateKeyArmored: key.ok.privateKeyArmored,
          quota: { usedBytes: 734003200, limitBytes: 10737418240, isReadOnly: false },
          permissions: { external_accounts: true, blocked_senders: true, settings_signature: true, settings_ooo: true, aliases: true },
        },
        { username: 'bob', publicKeyArmored: gpg(['--armor', '--export', 'bob@quorvelle.com'], undefined, bobHome), encryptedPrivateKeyArmored: null },
      ],
    });
    rig.fake.setRoutes(ROUTES);
    await rig.signIn('alice', PASS);
    await $t(b, 'settings-button').click();
    await shown(b, 'settings-dialog');
    await b.waitUntil(async () => (await text(b, 'send-limits')) === '100 per hour, unlimited per day', { timeout: 10000 });
    assert.match(await text(b, 'quota-text'), /^700\.0 MB of 10\.00 GB$/);
    await rig.settledShot('settings-account');
    // At the window's smallest the rail still shows Sign out (its sections scroll instead).
    const size = await b.getWindowSize();
    await b.setWindowSize(800, 600);
    await b.waitUntil(() => b.execute(() => window.innerWidth <= 800), { timeout: 5000 });
    const out = await b.execute(() => {
      const box = (sel) => JSON.parse(JSON.stringify(document.querySelector(sel).getBoundingClientRect()));
      return { button: box('[data-testid="settings-sign-out"]'), rail: box('[data-testid="settings-rail"]'), h: window.innerHeight };
    });
    assert.ok(out.button.height > 0 && out.button.bottom <= Math.min(out.rail.bottom, out.h), `Sign out is cut off: ${JSON.stringify(out)}`);
    await rig.settledShot('settings-800x600');
    await nav(b, 'security');
    await rig.settledShot('settings-800x600-security');
    await nav(b, 'account');
    await b.setWindowSize(size.width, size.height);
    const keys = await b.execute(() => [...document.querySelectorAll('[data-testid^="settings-nav-"]')].map((e) => e.dataset.testid.slice('settings-nav-'.length)));
    assert.deepEqual(keys, ['account', 'mailboxes', 'domains', 'contact-form', 'blocked-senders', 'mail-behavior', 'mail-accounts', 'security', 'appearance', 'about']);
    for (const k of keys.slice(1)) {
      await nav(b, k);
      await b.waitUntil(async () => !(await text(b, `settings-panel-${k}`)).includes('Loading…'), { timeout: 10000, timeoutMsg: `${k} stayed loading` });
      assert.equal(await $t(b, 'settings-block-failed').isExisting(), false, `${k} failed: ${await text(b, 'settings-block-failed')}`);
      await rig.settledShot(`settings-${k}`);
    }
  }));

test('the account signature is saved as a message the account key opens', () =>
  rig.step('settings-signature', async (b) => {
    await nav(b, 'account');
    await shown(b, 'signature-text');
    await $t(b, 'signature-text').setValue('Alice Example — sent from my desk');
    await $t(b, 'signature-save').click();
    await b.waitUntil(async () => (await text(b, 'signature-status')) === 'Saved.', { timeout: 10000 });
    const [req] = rig.fake.requests().filter((r) => r.method === 'PUT' && r.path === '/api/settings/signature');
    assert.ok(Fake.header(req, 'X-CSRF-Token'));
    const { signatureBlob } = JSON.parse(Buffer.from(req.bodyB64, 'base64').toString('utf8'));
    assert.match(signatureBlob, /^-----BEGIN PGP MESSAGE-----/);
    assert.equal(gpg(['--decrypt'], signatureBlob), 'Alice Example — sent from my desk');
  }));

test("a shared mailbox's signature opens with each member's key", () =>
  rig.step('settings-shared-signature', async (b) => {
    await nav(b, 'mailboxes');
    const card = '[data-testid="mailbox-card"][data-mailbox="mbx-team"]';
    await b.$(`${card} [data-testid="mailbox-signature"]`).setValue('The team at Alice’s');
    await b.$(`${card} [data-testid="mailbox-save"]`).click();
    await b.waitUntil(async () => (await b.$(`${card} [data-testid="mailbox-status"]`).getText()) === 'Saved.', { timeout: 10000 });
    const [req] = rig.fake.requests().filter((r) => r.method === 'PUT' && r.path === '/api/mailboxes/mbx-team/settings');
    const { signatureBlob, senderName } = JSON.parse(Buffer.from(req.bodyB64, 'base64').toString('utf8'));
    assert.equal(senderName, 'Team');
    for (const home of [gpgHome, bobHome]) assert.equal(gpg(['--decrypt'], signatureBlob, home), 'The team at Alice’s');
  }));

test('an IMAP account on a server with a self-signed certificate: check, trust, test, fetch, edit', () =>
  rig.step('settings-external', async (b) => {
    await nav(b, 'mail-accounts');
    await $t(b, 'external-add').click();
    await shown(b, 'external-form');
    await $t(b, 'ext-label').setValue('Home server');
    await $t(b, 'ext-email').setValue('alice@home.example');
    // Leaving the address fills the empty servers from it.
    await $t(b, 'ext-in-user').click();
    assert.equal(await $t(b, 'ext-in-host').getValue(), 'imap.home.example');
    await $t(b, 'ext-in-host').setValue('127.0.0.1');
    await $t(b, 'ext-in-port').setValue(String(dovecot.imaps));
    await $t(b, 'ext-in-user').setValue(Dovecot.USER);
    await $t(b, 'ext-in-password').setValue(Dovecot.PASSWORD);
    await rig.settledShot('settings-mail-accounts-form');
    await $t(b, 'external-save').click();
    await shown(b, 'external-account');

    await $t(b, 'external-test').click();
    await shown(b, 'check-certificate');
    assert.match(await text(b, 'external-status'), /certificate/i);
    await $t(b, 'check-certificate').click();
    await shown(b, 'certificate-prompt');
    const want = spawnSync('openssl', ['x509', '-noout', '-fingerprint', '-sha256', '-in', dovecot.certPem], { encoding: 'utf8' }).stdout.trim().split('=')[1];
    assert.equal((await text(b, 'certificate-fingerprint')).trim(), want);
    await rig.settledShot('settings-mail-accounts-certificate');
    await $t(b, 'trust-certificate').click();
    await b.waitUntil(async () => (await text(b, 'external-status')).includes('Connected'), { timeout: 20000, timeoutMsg: `not connected: ${await text(b, 'external-status')}` });

    await $t(b, 'external-fetch').click();
    await b.waitUntil(async () => (await text(b, 'external-status')).includes('2 messages fetched'), { timeout: 30000, timeoutMsg: `no fetch: ${await text(b, 'external-status')}` });
    await rig.settledShot('settings-mail-accounts-fetched');

    // The label changes; the password left blank stays as it was.
    await $t(b, 'external-edit').click();
    await shown(b, 'external-form');
    assert.equal(await $t(b, 'ext-in-password').getValue(), '');
    await $t(b, 'ext-label').setValue('Home mail');
    await $t(b, 'external-save').click();
    await b.waitUntil(async () => (await text(b, 'external-list')).includes('Home mail'), { timeout: 10000 });
    await $t(b, 'external-test').click();
    await b.waitUntil(async () => (await text(b, 'external-status')).includes('Connected'), { timeout: 20000, timeoutMsg: `after the edit: ${await text(b, 'external-status')}` });

    // The server's certificate is no longer the one trusted: the check says it changed.
    const [pinnedAccount] = (await rig.invoke('store_list_external_accounts')).ok;
    assert.ok((await rig.invoke('store_set_pinned_cert', { id: pinnedAccount.id, der: [48, 3, 2, 1, 0] })).ok === null);
    await $t(b, 'external-test').click();
    await shown(b, 'check-certificate');
    await $t(b, 'check-certificate').click();
    await shown(b, 'certificate-prompt');
    assert.match(await text(b, 'certificate-prompt'), /^This server's certificate has changed: it does not match the one trusted for alice@home\.example\./);
    assert.equal((await text(b, 'certificate-fingerprint')).trim(), want);
    await rig.settledShot('settings-mail-accounts-certificate-changed');
    await $t(b, 'trust-certificate').click();
    await b.waitUntil(async () => (await text(b, 'external-status')).includes('Connected'), { timeout: 20000, timeoutMsg: `trusted again: ${await text(b, 'external-status')}` });

    // Closed, the main window lists the fetched messages under the account.
    const [account] = (await rig.invoke('store_list_external_accounts')).ok;
    await b.keys('Escape');
    await b.waitUntil(async () => !(await $t(b, 'settings-dialog').isExisting()), { timeout: 5000 });
    const all = await text(b, 'main-layout');
    assert.match(all, /Lunch on Friday\?/, 'All Inboxes lists the fetched messages');
    // A sync run brings the account into the sidebar.
    await rig.invoke('plugin:event|emit', { event: 'quorvelle://sync-request', payload: null });
    const folder = `[data-account="${account.id}"] [data-testid="folder"]`;
    await b.waitUntil(async () => (await b.$$(folder)).length > 0, { timeout: 20000, timeoutMsg: 'the account has no folders in the sidebar' });
    await b.$(folder).click();
    await b.waitUntil(async () => (await b.$$('[data-testid="message-row"]')).length === 2, { timeout: 20000 });
    const listed = await text(b, 'message-list');
    assert.match(listed, /Lunch on Friday\?/);
    assert.match(listed, /Your parcel is on its way/);
    await rig.settledShot('settings-external-in-list');
  }));
