// The composer in the real app against the fake service: a message to a service user
// goes out through the compose queue as per-recipient encrypted deliveries (GnuPG opens
// the recipient's with the recipient's own key, attachment included); a draft is saved to
// the service; a message from an external account reaches the SMTP sink (Bcc in the
// envelope only) with its Sent copy in Dovecot, its attachments held to the 12 MiB cap;
// and a passphrase-protected message to an outside address holds to its 2 MiB limit; a rich
// message to oneself keeps its bold, italic, underline, strike-through, superscript, large
// size and indent in the HTML the store holds for the received copy. Screenshots of the composer
// are kept under the build tree (webdriver-runs/screenshots).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Rig, $t, inFrame, shown } from './harness.mjs';
import { Dovecot, SmtpSink } from './mailservers.mjs';
import { STYLED_WORDS, missingStyles, png, selectWord, typeStyledWords } from './steps.mjs';

let rig;
let gpgHome;
let files;
let servers;
let dovecot;
let sink;
const PASS = 'correct horse battery staple';
const BOB_PASS = 'bob-secret-words';
const CAP = 12 * 1024 * 1024;

// Bob's key lives in a GnuPG home of its own, so GnuPG can open what was sent to him.
function gpg(args, input) {
  const r = spawnSync('gpg', ['--homedir', gpgHome, '--batch', '--quiet', '--pinentry-mode', 'loopback', '--passphrase', BOB_PASS, ...args], {
    input,
    maxBuffer: 64 * 1024 * 1024,
  });
  if (r.status !== 0) throw new Error(`gpg ${args.join(' ')}: ${r.stderr}`);
  gpg.stderr = r.stderr.toString();
  return r.stdout;
}

before(async () => {
  gpgHome = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-gpg-'));
  files = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-attach-'));
  gpg(['--quick-gen-key', 'Bob <bob@quorvelle.com>', 'future-default', 'default', 'never']);
  // Dovecot's mail user (nobody) must reach its home.
  servers = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-mail-'));
  fs.chmodSync(servers, 0o755);
  dovecot = await Dovecot.start(path.join(servers, 'dovecot'));
  sink = await SmtpSink.start(path.join(servers, 'sink'), path.join(path.dirname(process.env.QV_FAKE_SERVICE), 'smtp_sink.py'));
  rig = await Rig.start('compose');
});
after(async () => {
  await rig?.close();
  await dovecot?.stop();
  await sink?.stop();
  if (servers) fs.rmSync(servers, { recursive: true, force: true });
  spawnSync('gpgconf', ['--homedir', gpgHome, '--kill', 'gpg-agent']);
  fs.rmSync(gpgHome, { recursive: true, force: true, maxRetries: 5 });
  fs.rmSync(files, { recursive: true, force: true });
});

const text = (b, id) => b.execute((t) => document.querySelector(`[data-testid="${t}"]`)?.textContent ?? null, id);

async function signIn(b) {
  await b.switchToWindow(rig.mainHandle);
  const key = await rig.invoke('crypto_generate_key', { userId: 'Alice <alice@quorvelle.com>', passphrase: PASS });
  assert.ok(key.ok, JSON.stringify(key));
  const bobKey = gpg(['--armor', '--export', 'bob@quorvelle.com']).toString();
  // Bob knows Alice's key, so GnuPG checks the signature of what she sends him.
  gpg(['--import'], key.ok.publicKeyArmored);
  await rig.fake.admin('PUT', '/__fake/accounts', {
    accounts: [
      { username: 'alice', displayName: 'Alice Example', publicKeyArmored: key.ok.publicKeyArmored, encryptedPrivateKeyArmored: key.ok.privateKeyArmored },
      { username: 'bob', publicKeyArmored: bobKey, encryptedPrivateKeyArmored: null },
    ],
  });
  await rig.signIn('alice', PASS);
}

function file(name, size) {
  const p = path.join(files, name);
  const bytes = Buffer.alloc(size);
  for (let i = 0; i < size; i += 4096) bytes[i] = (i / 4096) % 251;
  fs.writeFileSync(p, bytes);
  return { path: p, sha: createHash('sha256').update(bytes).digest('hex') };
}

const alice = async () => (await rig.fake.admin('GET', '/__fake/accounts')).find((a) => a.username === 'alice');

/// Waits until the list shows `selector` (or, with `gone`, no longer shows it), asking for a
/// sync each second meanwhile.
async function syncUntil(b, selector, timeoutMsg, timeout, gone) {
  await b.waitUntil(
    async () => {
      if ((await b.$(selector).isExisting()) !== gone) return true;
      await rig.invoke('plugin:event|emit', { event: 'quorvelle://sync-request', payload: null });
      return false;
    },
    { timeout, interval: 1000, timeoutMsg },
  );
}
const syncUntilListed = (b, selector, timeoutMsg, timeout = 30000) => syncUntil(b, selector, timeoutMsg, timeout, false);
const syncUntilGone = (b, selector, timeoutMsg, timeout = 30000) => syncUntil(b, selector, timeoutMsg, timeout, true);

/// An external account reading the suite's Dovecot and sending through the given SMTP sink.
async function addSinkAccount(label, email, smtpSink) {
  const added = await rig.invoke('store_add_external_account', {
    account: {
      label,
      email,
      protocol: 'imap',
      inHost: '127.0.0.1',
      inPort: dovecot.imap,
      inSecurity: 'none',
      inUsername: Dovecot.USER,
      inPassword: Dovecot.PASSWORD,
      smtpHost: '127.0.0.1',
      smtpPort: smtpSink.port,
      smtpSecurity: 'none',
      smtpUsername: SmtpSink.USER,
      smtpPassword: SmtpSink.PASSWORD,
    },
  });
  assert.ok(added.ok, JSON.stringify(added));
  return added;
}

test('compose and send to a service user: per-recipient deliveries that GnuPG opens with his key', () =>
  rig.step('compose-send', async (b) => {
    await signIn(b);
    await $t(b, 'compose').click();
    await shown(b, 'composer');
    await $t(b, 'compose-to').setValue('bob@quorvelle.com');
    await $t(b, 'compose-subject').setValue('Quarterly numbers — Grüße');
    await $t(b, 'compose-body').setValue('Hi Bob, the figures are attached.');
    // The recipient is a service user: the chip says so once the lookup answered.
    await b.waitUntil(async () => (await text(b, 'encryption-verdict'))?.includes('Encrypted end-to-end.'), { timeout: 10000 });

    const small = file('figures.csv', 40_000);
    await $t(b, 'attachment-input').setValue(small.path);
    await b.waitUntil(async () => (await text(b, 'attachment-total'))?.trim() === '39.1 KB / 12.00 MB', { timeout: 20000 });
    // The Files picker reads the local file mirror, empty for this new account.
    await $t(b, 'attach-from-files').click();
    await shown(b, 'files-picker');
    await b.waitUntil(async () => (await text(b, 'files-picker'))?.includes('No files in this folder.'), { timeout: 10000 });
    await b.$('[data-testid="files-picker"] footer .btn-primary').click();
    await b.waitUntil(async () => !(await $t(b, 'files-picker').isExisting()), { timeout: 5000 });
    assert.equal(await $t(b, 'composer').isExisting(), true, 'closing the picker keeps the composer');
    await rig.settledShot('composer');

    await $t(b, 'send-button').click();
    // A new recipient is offered for the address book; Done closes the composer.
    await shown(b, 'save-recipients', 60000);
    await rig.settledShot('composer-save-recipients');
    await b.$('[data-testid="save-recipients"] .btn-primary').click();
    await b.waitUntil(async () => !(await $t(b, 'composer').isExisting()), { timeout: 5000 });

    const sent = (await alice()).sent;
    assert.equal(sent.length, 1);
    const { payload, blobs, idempotencyKey } = sent[0];
    assert.match(idempotencyKey, /^[0-9a-f]{32}$/);
    assert.deepEqual(payload.to, ['bob@quorvelle.com']);
    assert.equal(payload.externalPlaintext, null);
    const [delivery] = payload.internalDeliveries;
    assert.equal(delivery.username, 'bob');
    const headers = JSON.parse(gpg(['--decrypt'], delivery.headersBlob).toString());
    assert.match(gpg.stderr, /Good signature from "Alice <alice@quorvelle\.com>"/);
    assert.equal(headers.subject, 'Quarterly numbers — Grüße');
    assert.equal(headers.source, 'quorvelle');
    assert.deepEqual(headers.from, [{ name: 'Alice Example', email: 'alice@quorvelle.com' }]);
    assert.equal(gpg(['--decrypt'], delivery.bodyBlob).toString(), 'Hi Bob, the figures are attached.');
    const raw = gpg(['--decrypt'], delivery.rawBlob).toString();
    // (GnuPG writes a text message out with its own line ends.)
    assert.match(raw, /^From: "Alice Example" <alice@quorvelle\.com>\r?\nTo: bob@quorvelle\.com\r?\nSubject: =\?UTF-8\?B\?UXVhcnRlcmx5IG51bWJlcnMg4oCUIEdyw7zDn2U=\?=\r?\n/);
    // The attachment travels once, as a binary message bob's key opens.
    assert.equal(delivery.attachments.length, 1);
    const opened = gpg(['--decrypt'], Buffer.from(blobs[delivery.attachments[0].blobKey], 'base64'));
    assert.equal(createHash('sha256').update(opened).digest('hex'), small.sha);
    // The self copy is not bob's to read.
    assert.throws(() => gpg(['--decrypt'], payload.selfCopy.headersBlob));
    // The queue is empty again.
    const outbox = await rig.invoke('store_list_outbox');
    assert.deepEqual(outbox.ok, []);
  }));

test('a draft is saved to the service, reopened from Drafts, and discarding it deletes it', () =>
  rig.step('compose-draft', async (b) => {
    await $t(b, 'compose').click();
    await shown(b, 'composer');
    await $t(b, 'compose-to').setValue('carol@outside.example');
    await $t(b, 'compose-subject').setValue('Draft: venue ideas');
    await $t(b, 'compose-body').setValue('Three options so far.');
    await b.waitUntil(async () => (await text(b, 'encryption-verdict'))?.includes('Standard email.'), { timeout: 10000 });
    await rig.settledShot('composer-outside');
    await $t(b, 'save-draft-button').click();
    await b.waitUntil(async () => !(await $t(b, 'composer').isExisting()), { timeout: 20000 });
    const a = await alice();
    const drafts = Object.entries(a.messages ?? {}).filter(([id]) => id.startsWith('draft-'));
    assert.equal(drafts.length, 1);
    const save = rig.fake.requests().find((r) => r.path === '/api/mailbox/draft');
    const doc = JSON.parse(Buffer.from(save.bodyB64, 'base64').toString());
    assert.equal(doc.mailboxId, 'mbx-alice');
    assert.equal(doc.replaceId, null);
    assert.match(doc.draft.headersBlob, /^-----BEGIN PGP MESSAGE-----/);
    assert.equal(a.sent.length, 1, 'a draft is not sent');

    // The next pull brings it into Drafts; a click opens it in the composer again.
    await b.waitUntil(async () => !(await $t(b, 'sync-running').isExisting()), { timeout: 20000 });
    await b.$('[data-testid="folder"][data-folder="mbx-alice:drafts"]').click();
    const rowIds = () => b.execute(() => [...document.querySelectorAll('[data-testid="message-row"]')].map((r) => r.dataset.id));
    await b.waitUntil(async () => (await rowIds()).includes('draft-1'), { timeout: 20000 }).catch(async () => {
      throw new Error(`the draft never reached the Drafts list: ${JSON.stringify(await rowIds())}`);
    });
    await b.$('[data-testid="message-row"][data-id="draft-1"]').click();
    await shown(b, 'composer');
    const value = (id) => b.execute((t) => document.querySelector(`[data-testid="${t}"]`)?.value ?? null, id);
    await b.waitUntil(async () => (await value('compose-subject')) === 'Draft: venue ideas', { timeout: 10000 });
    assert.equal(await value('compose-to'), 'carol@outside.example');
    assert.equal(await value('compose-body'), 'Three options so far.');
    // Read from the document: while the dialog fades in, WebDriver sees its text as hidden.
    const title = () => b.execute(() => document.querySelector('[data-testid="composer"] .title')?.textContent ?? '');
    await b.waitUntil(async () => /Edit draft/.test(await title()), { timeout: 10000 }).catch(async () => {
      throw new Error(`the composer's title: ${JSON.stringify(await title())}`);
    });
    await rig.settledShot('composer-draft-reopened');
    // An edit, then Cancel and Discard: the draft is deleted on the service.
    await $t(b, 'compose-subject').setValue('Draft: venue ideas (old)');
    await $t(b, 'compose-cancel').click();
    await shown(b, 'confirm-dialog');
    await rig.settledShot('composer-close-confirm');
    await $t(b, 'confirm-ok').click();
    await b.waitUntil(async () => !(await $t(b, 'composer').isExisting()), { timeout: 5000 });
    await b.waitUntil(() => rig.fake.requests().some((r) => r.method === 'DELETE' && r.path === '/api/mailbox/draft/draft-1'), {
      timeout: 10000,
      timeoutMsg: 'the discarded draft was not deleted',
    });
    assert.equal(Object.keys((await alice()).messages).filter((id) => id.startsWith('draft-')).length, 0);
  }));

test('a draft whose text is a JSON snippet opens again with it', () =>
  rig.step('compose-draft-json', async (b) => {
    const snippet = '{"retries": 3, "verbose": true}';
    await $t(b, 'compose').click();
    await shown(b, 'composer');
    await $t(b, 'compose-to').setValue('carol@outside.example');
    await $t(b, 'compose-subject').setValue('Config snippet');
    await $t(b, 'compose-body').setValue(snippet);
    await $t(b, 'save-draft-button').click();
    await b.waitUntil(async () => !(await $t(b, 'composer').isExisting()), { timeout: 20000 });
    const drafts = async () => Object.keys((await alice()).messages ?? {}).filter((id) => id.startsWith('draft-'));
    await b.waitUntil(async () => (await drafts()).length === 1, { timeout: 10000, timeoutMsg: 'the draft was not saved' });
    const [draftId] = await drafts();
    await b.waitUntil(async () => !(await $t(b, 'sync-running').isExisting()), { timeout: 20000 });
    await b.$('[data-testid="folder"][data-folder="mbx-alice:drafts"]').click();
    const row = `[data-testid="message-row"][data-id="${draftId}"]`;
    await syncUntilListed(b, row, 'the draft never reached the Drafts list');
    await b.$(row).click();
    await shown(b, 'composer');
    const value = (id) => b.execute((t) => document.querySelector(`[data-testid="${t}"]`)?.value ?? null, id);
    await b.waitUntil(async () => (await value('compose-subject')) === 'Config snippet', { timeout: 10000 });
    assert.equal(await value('compose-body'), snippet);
    await $t(b, 'compose-cancel').click();
    if (await $t(b, 'confirm-dialog').isExisting()) await $t(b, 'confirm-ok').click();
    await b.waitUntil(async () => !(await $t(b, 'composer').isExisting()), { timeout: 5000 });
  }));

test('send from an external account: the sink gets it, Bcc in the envelope only, and the Sent copy lands in Dovecot', () =>
  rig.step('compose-external', async (b) => {
    const added = await addSinkAccount('Home', 'alice@home.example', sink);
    const made = await rig.invoke('imap_create_folder', { accountId: added.ok, name: 'Sent' });
    assert.ok(!made.err, JSON.stringify(made));

    await $t(b, 'compose').click();
    await shown(b, 'composer');
    await shown(b, 'compose-from');
    await b.waitUntil(async () => (await b.$$(`[data-testid="compose-from"] option[value="acct:${added.ok}"]`)).length === 1, { timeout: 10000 });
    await $t(b, 'compose-from').selectByAttribute('value', `acct:${added.ok}`);
    await $t(b, 'compose-to').setValue('dana@outside.example');
    await $t(b, 'show-bcc').click();
    await $t(b, 'compose-bcc').setValue('eve@hidden.example');
    await $t(b, 'compose-subject').setValue('Picnic on Sunday');
    await $t(b, 'compose-body').setValue('Bring a blanket.');
    await b.waitUntil(async () => (await text(b, 'encryption-verdict'))?.includes('Standard email.'), { timeout: 10000 });
    // An external account has no drafts and no Sign toggle.
    assert.equal(await $t(b, 'save-draft-button').isExisting(), false);
    assert.equal(await $t(b, 'sign-toggle').isExisting(), false);
    // Exactly 12 MiB of attachments may go; one byte more may not. (From an external
    // account nothing is sealed in the background, so nothing large crosses the bridge.)
    const small = file('notes.txt', 40_000);
    const big = file('archive.bin', CAP - 40_000);
    const extra = file('one-byte.txt', 1);
    await $t(b, 'attachment-input').setValue(small.path);
    await $t(b, 'attachment-input').setValue(big.path);
    await b.waitUntil(async () => (await text(b, 'attachment-total'))?.trim() === '12.00 MB / 12.00 MB', { timeout: 20000 });
    assert.equal(await $t(b, 'send-button').isEnabled(), true);
    await $t(b, 'attachment-input').setValue(extra.path);
    await b.waitUntil(async () => (await text(b, 'attachment-total'))?.includes('(too large)'), { timeout: 10000 });
    assert.equal(await $t(b, 'send-button').isEnabled(), false);
    await rig.settledShot('composer-over-cap');
    // The big file and the extra byte go again; the message leaves with the small file.
    for (const name of ['one-byte.txt', 'archive.bin']) {
      await b.execute((n) => {
        for (const li of document.querySelectorAll('[data-testid="attachment-list"] li'))
          if (li.querySelector('.att-name')?.textContent === n) li.querySelector('button[title="Remove"]').click();
      }, name);
    }
    await b.waitUntil(async () => (await b.$$('[data-testid="attachment-list"] li')).length === 1, { timeout: 5000 });
    assert.equal(await $t(b, 'send-button').isEnabled(), true);
    await rig.settledShot('composer-external');
    await $t(b, 'send-button').click();
    await shown(b, 'save-recipients', 60000);
    await b.$('[data-testid="save-recipients"] .btn-primary').click();

    await b.waitUntil(() => sink.messages().length === 1, { timeout: 20000, timeoutMsg: 'the sink got nothing' });
    const [m] = sink.messages();
    assert.equal(m.from, 'alice@home.example');
    assert.deepEqual(m.to, ['dana@outside.example', 'eve@hidden.example']);
    assert.match(m.data, /^Subject: Picnic on Sunday\r$/m);
    assert.doesNotMatch(m.data, /eve@hidden\.example/);
    assert.match(m.data, /filename="?notes\.txt/);
    await b.waitUntil(() => dovecot.messages('Sent').length === 1, { timeout: 20000, timeoutMsg: 'no Sent copy in Dovecot' });
    assert.match(dovecot.messages('Sent')[0], /Subject: Picnic on Sunday/);
    let outbox = await rig.invoke('store_list_outbox');
    assert.deepEqual(outbox.ok, []);

    // With the SMTP server gone the message waits in the queue, and the toolbar says why.
    await sink.stop();
    await $t(b, 'compose').click();
    await shown(b, 'composer');
    await shown(b, 'compose-from');
    await $t(b, 'compose-from').selectByAttribute('value', `acct:${added.ok}`);
    await $t(b, 'compose-to').setValue('dana@outside.example');
    await $t(b, 'compose-subject').setValue('Second try');
    await $t(b, 'compose-body').setValue('Queued for later.');
    await $t(b, 'send-button').click();
    // A transient failure is no send failure: the composer goes on to its save offer.
    await shown(b, 'save-recipients', 30000);
    await b.$('[data-testid="save-recipients"] .btn-primary').click();
    await shown(b, 'sync-indicator', 30000);
    const title = await $t(b, 'sync-indicator').getAttribute('title');
    assert.match(title, /alice@home\.example/);
    await rig.settledShot('toolbar-smtp-failing');
    outbox = await rig.invoke('store_list_outbox');
    assert.deepEqual(outbox.ok.map((e) => [e.kind, e.attempts]), [['compose', 0]]);
  }));

test('a passphrase-protected message to an outside address: 2,097,152 bytes go, one more does not', () =>
  rig.step('outside-message', async (b) => {
    rig.fake.setRoutes([{ method: 'POST', path: '/api/external-messages', status: 201, headers: [['Content-Type', 'application/json']], body: '{"expiresAt":"2026-12-22T20:00:00Z"}' }]);
    await $t(b, 'external-message').click();
    await shown(b, 'outside-message');
    await $t(b, 'outside-recipient').setValue('friend@example.org');
    await $t(b, 'outside-body').setValue('Hi');
    // With the two bytes of the text, the file brings the total to the limit exactly.
    const limit = file('scan.pdf', 2 * 1024 * 1024 - 2);
    const more = file('extra.txt', 1);
    await $t(b, 'outside-files').setValue(limit.path);
    await $t(b, 'outside-passphrase').setValue('tangerine-kettle');
    await $t(b, 'outside-confirm').setValue('tangerine-kettle');
    await $t(b, 'outside-hint').setValue('  the fruit and the pot ');
    await b.waitUntil(async () => (await text(b, 'outside-counter')) === '2.00 MB of 2 MB', { timeout: 10000 });
    await $t(b, 'outside-files').setValue(more.path);
    await b.waitUntil(async () => (await $t(b, 'outside-counter').getAttribute('class')).includes('over'), { timeout: 10000 });
    await $t(b, 'outside-send').click();
    await b.waitUntil(async () => (await text(b, 'outside-error')) === 'The message and attachments exceed the 2 MB limit.', { timeout: 10000 });
    await rig.settledShot('outside-message-over');
    assert.equal(rig.fake.requests().filter((r) => r.path === '/api/external-messages').length, 0);
    await b.execute(() => {
      const rows = document.querySelectorAll('[data-testid="outside-message"] li button[title="Remove"]');
      rows[rows.length - 1].click();
    });
    await $t(b, 'outside-send').click();
    await shown(b, 'outside-sent', 60000);
    await rig.settledShot('outside-message-sent');
    const [req] = rig.fake.requests().filter((r) => r.path === '/api/external-messages');
    const doc = JSON.parse(Buffer.from(req.bodyB64, 'base64').toString());
    assert.equal(doc.recipientEmail, 'friend@example.org');
    assert.equal(doc.hint, 'the fruit and the pot');
    assert.equal(doc.ttlDays, 7);
    assert.equal(doc.verifier.length, 44);
    assert.ok(!JSON.stringify(doc).includes('tangerine-kettle'));
    // The passphrase alone opens the message (OpenPGP.js: this GnuPG predates AEAD
    // messages with an Argon2 string-to-key).
    const openpgp = await import(new URL('../../../ui/node_modules/openpgp/dist/node/openpgp.mjs', import.meta.url));
    const message = await openpgp.readMessage({ armoredMessage: doc.ciphertext });
    const { data } = await openpgp.decrypt({ message, passwords: ['tangerine-kettle'], format: 'binary' });
    const plain = JSON.parse(Buffer.from(data).toString());
    assert.equal(plain.body, 'Hi');
    assert.equal(createHash('sha256').update(Buffer.from(plain.attachments[0].data, 'base64')).digest('hex'), limit.sha);
    await b.$('[data-testid="outside-message"] footer .btn-primary').click();
    await b.waitUntil(async () => !(await $t(b, 'outside-message').isExisting()), { timeout: 5000 });
  }));

test('a rich message to oneself: bold, italic, underline, strike-through, superscript, the large size and an indent reach the received copy', () =>
  rig.step('compose-rich-self', async (b) => {
    await b.switchToWindow(rig.mainHandle);
    await $t(b, 'compose').click();
    await shown(b, 'composer');
    await $t(b, 'compose-to').setValue('alice@quorvelle.com');
    await $t(b, 'compose-subject').setValue('Styles kept');
    await $t(b, 'rich-toggle').click();
    await shown(b, 'rich-editor-region');
    await typeStyledWords(b, '[data-testid="composer"]');
    const region = '[data-testid="composer"] [data-testid="rich-editor-region"]';
    const editorHtml = () => b.execute((sel) => document.querySelector(sel).innerHTML, region);
    // The editor itself shows them (the engine's own markup, with CSS styling on): each
    // button's work is waited for before the selection moves on.
    let typed;
    const shows = (words) =>
      b.waitUntil(async () => (await missingStyles(b, (typed = await editorHtml()), words)).length === 0, { timeout: 5000 }).catch(async () => {
        throw new Error(`${JSON.stringify(await missingStyles(b, typed, words))} in ${typed}`);
      });
    await shows(STYLED_WORDS);
    // A second line with a raised word and a large one, and a third one indented, each by
    // its own button or menu.
    const caretAtEnd = () =>
      b.execute((sel) => {
        const el = document.querySelector(sel);
        el.focus();
        const r = document.createRange();
        r.selectNodeContents(el);
        r.collapse(false);
        getSelection().removeAllRanges();
        getSelection().addRange(r);
      }, region);
    const tool = (label) => b.$(`[data-testid="composer"] [role="toolbar"] button[aria-label="${label}"]`);
    await caretAtEnd();
    await b.keys(['Enter', ...'raised big']);
    assert.ok(await selectWord(b, region, 'raised'));
    await tool('Superscript').click();
    await shows({ Superscript: 'raised' });
    assert.ok(await selectWord(b, region, 'big'));
    await tool('Font size').click();
    await b.$('//div[@data-testid="editor-menu"]//button[normalize-space(.)="Large"]').click();
    await shows({ Large: 'big' });
    await caretAtEnd();
    await b.keys(['Enter', ...'moved']);
    await tool('Indent').click();
    await b.waitUntil(async () => /<blockquote[^>]*>(?:<[^>]+>)*moved/.test(await editorHtml()), { timeout: 5000, timeoutMsg: 'Indent did not take' });
    await shows({ ...STYLED_WORDS, Superscript: 'raised', Large: 'big' });
    await rig.settledShot('composer-rich-styles');
    await $t(b, 'send-button').click();
    await b.waitUntil(async () => !(await $t(b, 'composer').isExisting()) || (await $t(b, 'save-recipients').isExisting()), { timeout: 60000 });
    if (await $t(b, 'save-recipients').isExisting()) await b.$('[data-testid="save-recipients"] .btn-primary').click();
    await b.waitUntil(async () => !(await $t(b, 'composer').isExisting()), { timeout: 5000 });

    // The fake service delivers it to the inbox; a sync lists it, and opening it brings its
    // content here.
    const id = 'in-alice-1';
    await b.$('[data-testid="folder"][data-folder="mbx-alice:inbox"]').click();
    const row = `[data-testid="message-row"][data-id="${id}"]`;
    await syncUntilListed(b, row, 'the message to oneself never reached the inbox', 60000);
    await b.$(row).click();
    // What the service keeps for the recipient: the raw message, its HTML part as sent.
    const received = (await alice()).messages[id];
    const raw = await rig.invoke('crypto_decrypt_text', { armored: received.rawBlob });
    assert.ok(raw.ok, JSON.stringify(raw));
    const html = /Content-Type: text\/html; charset=utf-8\r?\n\r?\n([\s\S]*?)\r?\n--quorvelle-/.exec(raw.ok)?.[1];
    assert.ok(html, raw.ok);
    // Its plain alternative has the editor's three lines as three lines.
    const plain = /Content-Type: text\/plain; charset=utf-8\r?\n\r?\n([\s\S]*?)\r?\n--quorvelle-/.exec(raw.ok)?.[1];
    assert.equal(plain, 'Plain heavy slanted lined struck end\nraised big\nmoved');
    // The reader's formatted view shows it (the frame runs no script, so it is looked at).
    await $t(b, 'reader-more').click();
    await $t(b, 'reader-view-formatted').click();
    await shown(b, 'reader-frame');
    await rig.settledShot('reader-rich-self');
    assert.deepEqual(await missingStyles(b, html, { ...STYLED_WORDS, Superscript: 'raised', Large: 'big', Indent: 'moved' }), [], html);
  }));

test('a rich message that is only a picture goes as its HTML, the picture text its plain alternative, not the plain text from before', () =>
  rig.step('compose-picture-only', async (b) => {
    await b.switchToWindow(rig.mainHandle);
    const before = new Set(Object.keys((await alice()).messages ?? {}));
    await $t(b, 'compose').click();
    await shown(b, 'composer');
    await $t(b, 'compose-to').setValue('alice@quorvelle.com');
    await $t(b, 'compose-subject').setValue('Only a picture');
    await $t(b, 'compose-body').setValue('old plain words');
    await $t(b, 'rich-toggle').click();
    await shown(b, 'rich-editor-region');
    // What a forwarded picture or a document of one picture leaves in the editor.
    const src = `data:image/png;base64,${png(40, 20).toString('base64')}`;
    await b.execute(
      (sel, src) => {
        const el = document.querySelector(sel);
        el.innerHTML = `<p><img src="${src}" alt="Site plan"></p>`;
        el.dispatchEvent(new InputEvent('input', { bubbles: true }));
      },
      '[data-testid="composer"] [data-testid="rich-editor-region"]',
      src,
    );
    await $t(b, 'send-button').click();
    await b.waitUntil(async () => !(await $t(b, 'composer').isExisting()) || (await $t(b, 'save-recipients').isExisting()), { timeout: 60000 });
    if (await $t(b, 'save-recipients').isExisting()) await b.$('[data-testid="save-recipients"] .btn-primary').click();
    await b.waitUntil(async () => !(await $t(b, 'composer').isExisting()), { timeout: 5000 });
    let received;
    await b.waitUntil(
      async () => (received = Object.entries((await alice()).messages ?? {}).find(([id]) => !before.has(id) && id.startsWith('in-'))),
      { timeout: 30000, timeoutMsg: 'the picture never reached the inbox' },
    );
    const raw = await rig.invoke('crypto_decrypt_text', { armored: received[1].rawBlob });
    assert.ok(raw.ok, JSON.stringify(raw));
    const html = /Content-Type: text\/html; charset=utf-8\r?\n\r?\n([\s\S]*?)\r?\n--quorvelle-/.exec(raw.ok)?.[1];
    assert.equal(html, `<p dir="auto"><img src="${src}" alt="Site plan"></p>`, raw.ok.slice(0, 600));
    const plain = /Content-Type: text\/plain; charset=utf-8\r?\n\r?\n([\s\S]*?)\r?\n--quorvelle-/.exec(raw.ok)?.[1];
    assert.equal(plain, 'Site plan');
  }));

const ARABIC = 'مرحبا بالفريق، الاجتماع غداً';
test('Arabic beside English: each paragraph right to left or left to right in the plain field, the list, the reader and the rich editor, and so it is sent', () =>
  rig.step('compose-rtl', async (b) => {
    await b.switchToWindow(rig.mainHandle);
    const size = await b.getWindowSize();
    const shots = async (name) => {
      for (const [w, h] of [[1280, 800], [800, 600]]) {
        await b.setWindowSize(w, h);
        await rig.settledShot(`${name}-${w}x${h}`);
      }
      await b.setWindowSize(size.width, size.height);
    };
    // Direction and alignment of the element that holds `needle` (in `root`, or its frame).
    const within = (root, needle) =>
      b.execute(
        (root, needle) => {
          const doc = document;
          const scope = document.querySelector(root);
          const walker = doc.createTreeWalker(scope, NodeFilter.SHOW_TEXT);
          for (let n = walker.nextNode(); n; n = walker.nextNode()) {
            if (!n.nodeValue.includes(needle)) continue;
            const el = n.parentElement;
            const r = doc.createRange();
            r.selectNodeContents(n);
            const text = r.getBoundingClientRect();
            const box = el.getBoundingClientRect();
            const style = getComputedStyle(el);
            return { dir: style.direction, bidi: style.unicodeBidi, right: Math.round(box.right - text.right), left: Math.round(text.left - box.left) };
          }
          return null;
        },
        root,
        needle,
      );
    const direction = async (root, needle) => {
      if (root !== 'frame') return within(root, needle);
      await b.switchToFrame(await $t(b, 'reader-frame'));
      try {
        return await within('body', needle);
      } finally {
        await b.switchToParentFrame();
      }
    };
    const before = new Set(Object.keys((await alice()).messages ?? {}));
    await $t(b, 'compose').click();
    await shown(b, 'composer');
    await $t(b, 'compose-to').setValue('alice@quorvelle.com');
    await $t(b, 'compose-subject').setValue(`${ARABIC.slice(0, 5)} — the meeting`);
    await b.execute((text) => {
      const field = document.querySelector('[data-testid="compose-body"]');
      field.value = text;
      field.dispatchEvent(new Event('input', { bubbles: true }));
    }, `Hello team,\n${ARABIC}\nSee you there.`);
    const field = await b.execute(() => {
      const s = getComputedStyle(document.querySelector('[data-testid="compose-body"]'));
      return { bidi: s.unicodeBidi, dir: document.querySelector('[data-testid="compose-body"]').getAttribute('dir') };
    });
    assert.deepEqual(field, { bidi: 'plaintext', dir: 'auto' });
    await shots('composer-plain-rtl');
    await $t(b, 'send-button').click();
    await b.waitUntil(async () => !(await $t(b, 'composer').isExisting()) || (await $t(b, 'save-recipients').isExisting()), { timeout: 60000 });
    if (await $t(b, 'save-recipients').isExisting()) await b.$('[data-testid="save-recipients"] .btn-primary').click();
    await b.waitUntil(async () => !(await $t(b, 'composer').isExisting()), { timeout: 5000 });
    let id;
    await b.waitUntil(async () => (id = Object.keys((await alice()).messages ?? {}).find((k) => !before.has(k) && k.startsWith('in-'))), {
      timeout: 30000,
      timeoutMsg: 'the message never reached the inbox',
    });
    await b.$('[data-testid="folder"][data-folder="mbx-alice:inbox"]').click();
    const row = `[data-testid="message-row"][data-id="${id}"]`;
    await syncUntilListed(b, row, 'the message never was listed', 60000);
    await b.$(row).click();
    await b.waitUntil(async () => ((await text(b, 'reader-body')) ?? '').includes(ARABIC), { timeout: 15000, timeoutMsg: 'the text never showed' });
    // The Arabic paragraph runs right to left against the right edge, the English ones left.
    const arabic = await direction('[data-testid="reader-body"]', ARABIC);
    assert.equal(arabic?.bidi, 'plaintext', JSON.stringify(arabic));
    const subject = await direction('[data-testid="reader-subject"]', 'meeting');
    assert.equal(subject?.dir, 'rtl', JSON.stringify(subject));
    await shots('reader-plain-rtl');

    // The rich editor: a line of each, typed.
    await $t(b, 'compose').click();
    await shown(b, 'composer');
    await $t(b, 'compose-to').setValue('alice@quorvelle.com');
    await $t(b, 'compose-subject').setValue('Rich, both ways');
    await $t(b, 'rich-toggle').click();
    await shown(b, 'rich-editor-region');
    const region = '[data-testid="composer"] [data-testid="rich-editor-region"]';
    // Typed as the engine's own editing writes it: text, then Enter's new paragraph.
    await b.execute(
      (sel, lines) => {
        document.querySelector(sel).focus();
        lines.forEach((line, i) => {
          if (i > 0) document.execCommand('insertParagraph');
          document.execCommand('insertText', false, line);
        });
      },
      region,
      ['Hello team,', ARABIC, 'See you there.'],
    );
    await b.waitUntil(async () => ((await b.execute((sel) => document.querySelector(sel).textContent, region)) ?? '').includes('See you there.'), { timeout: 5000 });
    const lines = { en: await direction(region, 'Hello team'), ar: await direction(region, ARABIC.slice(0, 8)), end: await direction(region, 'See you') };
    assert.equal(lines.en?.dir, 'ltr', JSON.stringify(lines));
    assert.equal(lines.ar?.dir, 'rtl', JSON.stringify(lines));
    assert.equal(lines.end?.dir, 'ltr', JSON.stringify(lines));
    await shots('composer-rich-rtl');
    const sent = new Set(Object.keys((await alice()).messages ?? {}));
    await $t(b, 'send-button').click();
    await b.waitUntil(async () => !(await $t(b, 'composer').isExisting()), { timeout: 60000 });
    let received;
    await b.waitUntil(async () => (received = Object.entries((await alice()).messages ?? {}).find(([k]) => !sent.has(k) && k.startsWith('in-'))), {
      timeout: 30000,
      timeoutMsg: 'the rich message never reached the inbox',
    });
    const raw = await rig.invoke('crypto_decrypt_text', { armored: received[1].rawBlob });
    assert.ok(raw.ok, JSON.stringify(raw));
    const html = /Content-Type: text\/html; charset=utf-8\r?\n\r?\n([\s\S]*?)\r?\n--quorvelle-/.exec(raw.ok)?.[1] ?? '';
    assert.ok(html.includes(`<div dir="auto">${ARABIC}</div>`), html);
    assert.ok(/^<div dir="auto">Hello team,<\/div>/.test(html), html);
    // Opened, its formatted view lays the paragraph out right to left.
    const richRow = `[data-testid="message-row"][data-id="${received[0]}"]`;
    await syncUntilListed(b, richRow, 'the rich message never was listed', 60000);
    await b.$(richRow).click();
    await $t(b, 'reader-more').click();
    await $t(b, 'reader-view-formatted').click();
    await shown(b, 'reader-frame');
    await b.waitUntil(async () => (await direction('frame', ARABIC.slice(0, 8))) !== null, { timeout: 10000, timeoutMsg: 'the frame never showed the text' });
    assert.equal((await direction('frame', ARABIC.slice(0, 8)))?.dir, 'rtl');
    assert.equal((await direction('frame', 'Hello team'))?.dir, 'ltr');
    await shots('reader-rich-rtl');
  }));

test('a signed message from an external account with a long paragraph and a picture reaches the server whole, the picture as a part its HTML refers to by cid, its signature good', () =>
  rig.step('compose-external-signed-long', async (b) => {
    await b.switchToWindow(rig.mainHandle);
    // The first sink was stopped: a new one, and an account on it that has a key of its own,
    // so that its mail goes out signed.
    const signedSink = await SmtpSink.start(path.join(servers, 'sink-signed'), path.join(path.dirname(process.env.QV_FAKE_SERVICE), 'smtp_sink.py'));
    try {
      const added = await addSinkAccount('Signed', 'alice@signed.example', signedSink);
      const own = await rig.invoke('crypto_generate_key', { userId: 'Alice <alice@signed.example>', passphrase: 'signed key words' });
      assert.ok(own.ok, JSON.stringify(own));
      const keyed = await rig.invoke('store_set_external_key', { accountId: added.ok, privateKey: own.ok.privateKeyArmored, passphrase: 'signed key words' });
      assert.ok(!('err' in keyed), JSON.stringify(keyed));

      await $t(b, 'compose').click();
      await shown(b, 'composer');
      await shown(b, 'compose-from');
      await b.waitUntil(async () => (await b.$$(`[data-testid="compose-from"] option[value="acct:${added.ok}"]`)).length === 1, { timeout: 10000 });
      await $t(b, 'compose-from').selectByAttribute('value', `acct:${added.ok}`);
      await $t(b, 'compose-to').setValue('dana@outside.example');
      await $t(b, 'compose-subject').setValue('Minutes of the meeting');
      await $t(b, 'rich-toggle').click();
      await shown(b, 'rich-editor-region');
      // One paragraph typed without a line break, longer than a mail line may be.
      const words = Array.from({ length: 160 }, (_, i) => `word${i}`).join(' ');
      const paragraph = `Grüße, ${words} — the end.`;
      await $t(b, 'rich-editor-region').click();
      await b.execute((t) => document.execCommand('insertText', false, t), paragraph);
      await b.waitUntil(async () => (await text(b, 'rich-editor-region'))?.includes('the end.'), { timeout: 5000 });
      // A picture as a forward or a document leaves it: a data: URL, which many readers don't show.
      const picture = png(30, 10).toString('base64');
      await b.execute((src) => document.execCommand('insertHTML', false, `<img src="${src}" alt="Chart">`), `data:image/png;base64,${picture}`);
      await $t(b, 'send-button').click();
      await b.waitUntil(async () => !(await $t(b, 'composer').isExisting()) || (await $t(b, 'save-recipients').isExisting()), { timeout: 60000 });
      if (await $t(b, 'save-recipients').isExisting()) await b.$('[data-testid="save-recipients"] .btn-primary').click();

      await b.waitUntil(() => signedSink.messages().length === 1, {
        timeout: 30000,
        timeoutMsg: `the server never took it: ${JSON.stringify((await rig.invoke('store_list_outbox')).ok?.map((e) => e.lastError))}`,
      });
      const [m] = signedSink.messages();
      const data = m.data;
      const long = data.split('\r\n').filter((l) => l.length > 998);
      assert.deepEqual(long.map((l) => l.slice(0, 40)), [], 'no line is longer than 998 octets');
      const boundary = /^Content-Type: multipart\/signed;.*boundary="([0-9a-f]{24})"\r$/m.exec(data)?.[1];
      assert.ok(boundary, data.slice(0, 800));
      const raw = Buffer.from(data, 'utf8');
      const open = raw.indexOf(`--${boundary}\r\n`) + boundary.length + 4;
      const close = raw.indexOf(`\r\n--${boundary}\r\n`, open);
      const signedPart = raw.subarray(open, close);
      const sigStart = raw.indexOf('-----BEGIN PGP SIGNATURE-----', close);
      const sigEnd = raw.indexOf('-----END PGP SIGNATURE-----', sigStart) + '-----END PGP SIGNATURE-----'.length;
      fs.writeFileSync(path.join(files, 'signed.bin'), signedPart);
      fs.writeFileSync(path.join(files, 'signed.asc'), raw.subarray(sigStart, sigEnd));
      gpg(['--import'], own.ok.publicKeyArmored);
      gpg(['--status-fd', '2', '--verify', path.join(files, 'signed.asc'), path.join(files, 'signed.bin')]);
      assert.match(gpg.stderr, /GOODSIG/);
      // The paragraph itself comes back whole from its quoted-printable lines.
      const qp = /Content-Type: text\/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n([\s\S]*?)\r\n--/.exec(signedPart.toString('latin1'))?.[1];
      assert.ok(qp, signedPart.toString('utf8').slice(0, 1200));
      const decoded = Buffer.from(
        qp.replace(/=\r\n/g, '').replace(/=([0-9A-F]{2})/g, (_, h) => String.fromCharCode(parseInt(h, 16))),
        'latin1',
      ).toString('utf8');
      assert.ok(decoded.includes(paragraph), decoded);
      // The picture went as a part of its own, which the HTML refers to by its Content-ID.
      const signedText = signedPart.toString('latin1');
      assert.match(signedText, /^Content-Type: multipart\/related; boundary="[0-9a-f]{24}"; type="text\/html"\r$/m);
      const cid = /\r\nContent-Type: image\/png; name="image-1\.png"\r\nContent-Transfer-Encoding: base64\r\nContent-ID: <([^>]+)>\r\nContent-Disposition: inline; filename="image-1\.png"\r\n\r\n([A-Za-z0-9+\/=\r\n]+?)\r\n--/.exec(signedText);
      assert.ok(cid, signedText.slice(-1500));
      assert.equal(cid[2].replace(/\r\n/g, ''), picture);
      assert.ok(decoded.includes(`src="cid:${cid[1]}"`), decoded);
      assert.ok(!signedText.includes('data:image'), 'no data: URL is left in the message');
      // Delivered to the suite's mailbox, the next step reads it back with its picture.
      dovecot.deliver('signed-picture', data);
    } finally {
      await signedSink.stop();
    }
  }));

test('an outside HTML message with an inline picture: listed without a false Encrypted mark, shown with its picture, forwarded with it; an attachment name cannot turn its extension round', () =>
  rig.step('external-inline-picture', async (b) => {
    await b.switchToWindow(rig.mainHandle);
    const account = (await rig.invoke('store_list_external_accounts')).ok.find((a) => a.label === 'Home');
    const picture = png(48, 24).toString('base64').replace(/.{76}/g, '$&\n').trim();
    dovecot.deliver('inline-picture', [
      'From: Dana <dana@outside.example>',
      'To: alice@home.example',
      'Subject: Our new logo',
      'Date: Wed, 16 Dec 2026 09:00:00 +0000',
      'Message-ID: <logo-note@outside.example>',
      'MIME-Version: 1.0',
      'Content-Type: multipart/related; boundary="rel"',
      '',
      '--rel',
      'Content-Type: text/html; charset=utf-8',
      '',
      '<p id="hello">Here it is:</p><img id="logo" src="cid:logo@outside.example" width="48" height="24" alt="logo">',
      '--rel',
      'Content-Type: image/png',
      'Content-Transfer-Encoding: base64',
      'Content-ID: <logo@outside.example>',
      'Content-Disposition: inline; filename="logo.png"',
      '',
      picture,
      '--rel',
      'Content-Type: application/octet-stream',
      'Content-Transfer-Encoding: base64',
      // "invoice", RIGHT-TO-LEFT OVERRIDE, "fdp.exe": shown as "invoiceexe.pdf" if left in.
      "Content-Disposition: attachment; filename*=utf-8''invoice%E2%80%AEfdp.exe",
      '',
      Buffer.from('MZ not a pdf').toString('base64'),
      '--rel--',
      '',
    ].join('\n'));
    const fetched = await rig.invoke('imap_fetch', { id: account.id });
    assert.ok(!('err' in fetched), JSON.stringify(fetched));
    await rig.invoke('plugin:event|emit', { event: 'quorvelle://sync-request', payload: null });
    const inbox = `[data-account="${account.id}"] [data-testid="folder"][data-folder="${account.id}:INBOX"]`;
    await b.waitUntil(async () => (await b.$$(inbox)).length > 0, { timeout: 20000, timeoutMsg: 'the account has no inbox in the sidebar' });
    await b.$(inbox).click();
    const rowId = () =>
      b.execute(() => [...document.querySelectorAll('[data-testid="message-row"]')].find((r) => r.textContent.includes('Our new logo'))?.dataset.id ?? null);
    await b.waitUntil(async () => (await rowId()) !== null, { timeout: 20000, timeoutMsg: 'the message is not listed' });
    // Plain mail as it came: the list marks it as nothing it isn't, before and after it opens.
    const id = await rowId();
    const marks = () =>
      b.execute(
        (row) => [...document.querySelectorAll(`[data-testid="message-row"][data-id="${row}"] [data-mark]`)].filter((e) => !e.hidden).map((e) => e.dataset.mark),
        id,
      );
    assert.deepEqual(await marks(), []);
    await b.$(`[data-testid="message-row"][data-id="${id}"]`).click();
    // The formatted view is offered once the body and its HTML are in.
    await b.waitUntil(
      async () => {
        if (await $t(b, 'reader-frame').isExisting()) return true;
        await $t(b, 'reader-more').click();
        const offered = await $t(b, 'reader-view-formatted').isExisting();
        if (offered) await $t(b, 'reader-view-formatted').click();
        else await b.keys('Escape');
        return false;
      },
      { timeout: 30000, interval: 500, timeoutMsg: 'the message never offered its formatted view' },
    );
    let seen;
    await b.waitUntil(
      async () => {
        seen = await inFrame(b, () => {
          const img = document.getElementById('logo');
          return { width: img?.naturalWidth ?? 0, src: (img?.getAttribute('src') ?? '').slice(0, 22), hello: document.getElementById('hello')?.textContent };
        });
        return seen.width === 48;
      },
      { timeout: 10000, timeoutMsg: 'the inline picture did not show' },
    ).catch((e) => {
      throw new Error(`${e.message}: ${JSON.stringify(seen)}`);
    });
    assert.equal(seen.src, 'data:image/png;base64,');
    // The picture is the message's own, not an attachment to save; the one attachment is
    // named as it would be saved.
    const chips = await b.execute(() => [...document.querySelectorAll('[data-testid="reader-attachment"] .fname')].map((e) => e.textContent));
    assert.deepEqual(chips, ['invoicefdp.exe']);
    assert.ok(!(await marks()).includes('encrypted'), JSON.stringify(await marks()));
    await rig.settledShot('reader-external-inline-picture');

    // A forward carries the picture in its HTML.
    await $t(b, 'bar-forward').click();
    await shown(b, 'composer');
    await shown(b, 'rich-editor-region');
    let quoted;
    await b.waitUntil(
      async () => {
        quoted = await b.execute(() => {
          const img = document.querySelector('[data-testid="rich-editor-region"] img');
          return { width: img?.naturalWidth ?? 0, src: (img?.getAttribute('src') ?? 'none').slice(0, 22) };
        });
        return quoted.width === 48;
      },
      { timeout: 10000, timeoutMsg: 'the forward lost the picture' },
    ).catch((e) => {
      throw new Error(`${e.message}: ${JSON.stringify(quoted)}`);
    });
    assert.equal(quoted.src, 'data:image/png;base64,');
    // The forwarded attachment goes under the name the reader showed, not one that turns
    // its extension round.
    const listed = await b.execute(() => [...document.querySelectorAll('[data-testid="attachment-list"] .att-name')].map((e) => e.textContent));
    assert.deepEqual(listed, ['invoicefdp.exe']);
    await rig.settledShot('composer-forward-inline-picture');
    // Sent on, the picture goes with the text: in the HTML to the outside recipient and in
    // the sender's own copy, which the Sent folder shows.
    const before = (await alice()).sent.length;
    await $t(b, 'compose-to').setValue('erin@outside.example');
    await $t(b, 'send-button').click();
    await b.waitUntil(async () => !(await $t(b, 'composer').isExisting()) || (await $t(b, 'save-recipients').isExisting()), { timeout: 60000 });
    if (await $t(b, 'save-recipients').isExisting()) await b.$('[data-testid="save-recipients"] .btn-primary').click();
    await b.waitUntil(async () => !(await $t(b, 'composer').isExisting()), { timeout: 5000 });
    const { payload } = (await alice()).sent[before];
    const inline = `<img src="data:image/png;base64,${picture.replace(/\n/g, '')}"`;
    assert.ok(payload.externalPlaintext.bodyHtml.includes(inline), payload.externalPlaintext.bodyHtml.slice(0, 400));
    assert.match(payload.externalPlaintext.bodyHtml, /Here it is:/);
    assert.match(payload.externalPlaintext.body, /^Subject: Our new logo\n\nHere it is:$/m);
    assert.deepEqual(payload.externalPlaintext.attachments.map((a) => a.filename), ['invoicefdp.exe']);
    const own = await rig.invoke('crypto_decrypt_text', { armored: payload.selfCopy.rawBlob });
    assert.ok(own.ok?.includes(inline), JSON.stringify(own).slice(0, 400));

    // The signed message the app sent with a picture (the step before) shows that picture,
    // found by its Content-ID in the related part.
    const sentRow = await b.execute(() => [...document.querySelectorAll('[data-testid="message-row"]')].find((r) => r.textContent.includes('Minutes of the meeting'))?.dataset.id ?? null);
    assert.ok(sentRow, 'the signed message with a picture is not listed');
    await b.$(`[data-testid="message-row"][data-id="${sentRow}"]`).click();
    let chart;
    await b.waitUntil(
      async () => {
        if (!(await $t(b, 'reader-frame').isExisting())) {
          await $t(b, 'reader-more').click();
          if (await $t(b, 'reader-view-formatted').isExisting()) await $t(b, 'reader-view-formatted').click();
          else await b.keys('Escape');
          return false;
        }
        chart = await inFrame(b, () => {
          const img = document.querySelector('img[alt="Chart"]');
          return { width: img?.naturalWidth ?? 0, src: (img?.getAttribute('src') ?? '').slice(0, 22) };
        });
        return chart.width === 30;
      },
      { timeout: 30000, interval: 500, timeoutMsg: 'the picture of the signed message did not show' },
    ).catch((e) => {
      throw new Error(`${e.message}: ${JSON.stringify(chart)}`);
    });
    assert.equal(chart.src, 'data:image/png;base64,');
  }));

test('an outside message that carries another as an attachment lists it, and it opens in the message preview', () =>
  rig.step('external-attached-message', async (b) => {
    await b.switchToWindow(rig.mainHandle);
    const account = (await rig.invoke('store_list_external_accounts')).ok.find((a) => a.label === 'Home');
    dovecot.deliver('attached-message', [
      'From: Dana <dana@outside.example>',
      'To: alice@home.example',
      'Subject: Look at what I got',
      'Date: Wed, 16 Dec 2026 10:00:00 +0000',
      'Message-ID: <attached-note@outside.example>',
      'MIME-Version: 1.0',
      'Content-Type: multipart/mixed; boundary="mix"',
      '',
      '--mix',
      'Content-Type: text/plain; charset=utf-8',
      '',
      'Forwarded as an attachment.',
      '--mix',
      'Content-Type: message/rfc822',
      'Content-Disposition: attachment; filename="Prize notice.eml"',
      '',
      'From: Prize Office <prizes@lottery.example>',
      'To: dana@outside.example',
      'Subject: You have won',
      'Content-Type: text/plain; charset=utf-8',
      '',
      'Send us your bank details to claim it.',
      '--mix--',
      '',
    ].join('\n'));
    const fetched = await rig.invoke('imap_fetch', { id: account.id });
    assert.ok(!('err' in fetched), JSON.stringify(fetched));
    const inbox = `[data-account="${account.id}"] [data-testid="folder"][data-folder="${account.id}:INBOX"]`;
    await b.$(inbox).click();
    const rowId = () =>
      b.execute(() => [...document.querySelectorAll('[data-testid="message-row"]')].find((r) => r.textContent.includes('Look at what I got'))?.dataset.id ?? null);
    await b.waitUntil(async () => (await rowId()) !== null, { timeout: 20000, timeoutMsg: 'the message is not listed' });
    await b.$(`[data-testid="message-row"][data-id="${await rowId()}"]`).click();
    const chips = () => b.execute(() => [...document.querySelectorAll('[data-testid="reader-attachment"] .fname')].map((e) => e.textContent));
    await b.waitUntil(async () => (await chips()).length > 0, { timeout: 30000, timeoutMsg: 'the attached message is not listed' });
    assert.deepEqual(await chips(), ['Prize notice.eml']);
    await $t(b, 'reader-attachment').click();
    await shown(b, 'eml-viewer', 20000);
    let inner;
    await b.waitUntil(
      async () => {
        await b.switchToFrame(await $t(b, 'eml-viewer'));
        inner = await b.execute(() => document.body?.textContent ?? '');
        await b.switchToParentFrame();
        return inner.includes('Send us your bank details');
      },
      { timeout: 10000, timeoutMsg: 'the attached message did not show' },
    ).catch((e) => {
      throw new Error(`${e.message}: ${inner}`);
    });
    assert.match(inner, /You have won/);
    await rig.settledShot('reader-external-attached-message');
    await b.keys('Escape');
    await b.waitUntil(async () => !(await $t(b, 'eml-viewer').isExisting()), { timeout: 5000 });
  }));

test("an outside CSV in windows-1252 that names no charset is saved byte for byte", () =>
  rig.step('external-text-attachment-bytes', async (b) => {
    await b.switchToWindow(rig.mainHandle);
    const account = (await rig.invoke('store_list_external_accounts')).ok.find((a) => a.label === 'Home');
    // "Größe;Preis", "Äpfel;2,50" as a spreadsheet writes them on Windows.
    const csv = Buffer.from('Gr\xf6\xdfe;Preis\r\n\xc4pfel;2,50\r\n', 'latin1');
    dovecot.deliver('latin-csv', [
      'From: Dana <dana@outside.example>',
      'To: alice@home.example',
      'Subject: Price list',
      'Date: Wed, 16 Dec 2026 11:00:00 +0000',
      'Message-ID: <price-list@outside.example>',
      'MIME-Version: 1.0',
      'Content-Type: multipart/mixed; boundary="mix"',
      '',
      '--mix',
      'Content-Type: text/plain; charset=utf-8',
      '',
      'The prices, attached.',
      '--mix',
      'Content-Type: text/csv',
      'Content-Disposition: attachment; filename="prices.csv"',
      'Content-Transfer-Encoding: base64',
      '',
      csv.toString('base64'),
      '--mix--',
      '',
    ].join('\n'));
    const fetched = await rig.invoke('imap_fetch', { id: account.id });
    assert.ok(!('err' in fetched), JSON.stringify(fetched));
    await b.$(`[data-account="${account.id}"] [data-testid="folder"][data-folder="${account.id}:INBOX"]`).click();
    const rowId = () =>
      b.execute(() => [...document.querySelectorAll('[data-testid="message-row"]')].find((r) => r.textContent.includes('Price list'))?.dataset.id ?? null);
    await b.waitUntil(async () => (await rowId()) !== null, { timeout: 20000, timeoutMsg: 'the message is not listed' });
    await b.$(`[data-testid="message-row"][data-id="${await rowId()}"]`).click();
    await b.waitUntil(async () => (await b.$$('[data-testid="reader-attachment"]')).length === 1, { timeout: 30000, timeoutMsg: 'no attachment listed' });
    await $t(b, 'reader-attachment').click();
    await shown(b, 'attachment-preview', 20000);
    await $t(b, 'preview-save').click();
    const saved = path.join(files, 'saved-prices.csv');
    await b.waitUntil(async () => (await rig.invoke('test_answer_file_dialog', { paths: [saved] })).ok?.answered === true, {
      timeout: 10000,
      timeoutMsg: 'no save dialog',
    });
    await b.waitUntil(() => fs.existsSync(saved) && fs.statSync(saved).size > 0, { timeout: 10000, timeoutMsg: 'nothing was saved' });
    assert.equal(fs.readFileSync(saved).toString('hex'), csv.toString('hex'));
    await $t(b, 'preview-close').click();
    await b.waitUntil(async () => !(await $t(b, 'attachment-preview').isExisting()), { timeout: 5000 });
  }));

// A message of the Home inbox, delivered and fetched, listed in its folder; answers its row id.
async function deliverAndList(b, name, subject, lines) {
  const account = (await rig.invoke('store_list_external_accounts')).ok.find((a) => a.label === 'Home');
  dovecot.deliver(name, lines.join('\n'));
  const fetched = await rig.invoke('imap_fetch', { id: account.id });
  assert.ok(!('err' in fetched), JSON.stringify(fetched));
  await b.$(`[data-account="${account.id}"] [data-testid="folder"][data-folder="${account.id}:INBOX"]`).click();
  const rowId = () =>
    b.execute((s) => [...document.querySelectorAll('[data-testid="message-row"]')].find((r) => r.textContent.includes(s))?.dataset.id ?? null, subject);
  await b.waitUntil(async () => (await rowId()) !== null, { timeout: 20000, timeoutMsg: `${subject} is not listed` });
  return rowId();
}

test('a reply to outside mail names the message it answers: In-Reply-To and References reach the server and the Sent copy', () =>
  rig.step('external-reply-threads', async (b) => {
    await b.switchToWindow(rig.mainHandle);
    const replySink = await SmtpSink.start(path.join(servers, 'sink-replies'), path.join(path.dirname(process.env.QV_FAKE_SERVICE), 'smtp_sink.py'));
    try {
      const added = await addSinkAccount('Replies', 'alice@replies.example', replySink);
      const sentBefore = dovecot.messages('Sent').length;
      const id = await deliverAndList(b, 'thread-middle', 'Agenda for Friday', [
        'From: Dana <dana@outside.example>',
        'To: alice@home.example',
        'Subject: Re: Agenda for Friday',
        'Date: Wed, 16 Dec 2026 12:00:00 +0000',
        'Message-ID: <agenda-2@outside.example>',
        'In-Reply-To: <agenda-1@outside.example>',
        // folded over two lines, as long threads are
        'References: <agenda-0@outside.example>',
        ' <agenda-1@outside.example>',
        'MIME-Version: 1.0',
        'Content-Type: text/plain; charset=utf-8',
        '',
        'Item three moves to Monday.',
        '',
      ]);
      await b.$(`[data-testid="message-row"][data-id="${id}"]`).click();
      await b.waitUntil(async () => (await text(b, 'reader-body'))?.includes('Item three moves'), { timeout: 30000, timeoutMsg: 'the body did not arrive' });
      await $t(b, 'bar-reply').click();
      await shown(b, 'composer');
      await shown(b, 'compose-from');
      await b.waitUntil(async () => (await b.$$(`[data-testid="compose-from"] option[value="acct:${added.ok}"]`)).length === 1, { timeout: 10000 });
      await $t(b, 'compose-from').selectByAttribute('value', `acct:${added.ok}`);
      await b.waitUntil(async () => (await $t(b, 'compose-to').getValue()) === 'dana@outside.example', { timeout: 5000 });
      await $t(b, 'send-button').click();
      await b.waitUntil(async () => !(await $t(b, 'composer').isExisting()) || (await $t(b, 'save-recipients').isExisting()), { timeout: 60000 });
      if (await $t(b, 'save-recipients').isExisting()) await b.$('[data-testid="save-recipients"] .btn-primary').click();

      await b.waitUntil(() => replySink.messages().length === 1, {
        timeout: 30000,
        timeoutMsg: `the server never took it: ${JSON.stringify((await rig.invoke('store_list_outbox')).ok?.map((e) => e.lastError))}`,
      });
      const head = (data) => data.slice(0, data.indexOf('\r\n\r\n')).replace(/\r\n[ \t]+/g, ' ');
      const sent = head(replySink.messages()[0].data);
      assert.match(sent, /^Subject: Re: Agenda for Friday$/m);
      assert.match(sent, /^In-Reply-To: <agenda-2@outside\.example>$/m, sent);
      assert.match(sent, /^References: <agenda-0@outside\.example> <agenda-1@outside\.example> <agenda-2@outside\.example>$/m, sent);
      await b.waitUntil(() => dovecot.messages('Sent').length === sentBefore + 1, { timeout: 20000, timeoutMsg: 'no Sent copy in Dovecot' });
      const copy = dovecot.messages('Sent').map((m) => head(m.replace(/\r?\n/g, '\r\n'))).find((h) => h.includes('alice@replies.example'));
      assert.match(copy, /^In-Reply-To: <agenda-2@outside\.example>$/m, copy);
    } finally {
      await replySink.stop();
    }
  }));

test('outside plain text sent as format=flowed reads as paragraphs; a word split at a soft break is found whole', () =>
  rig.step('external-flowed-text', async (b) => {
    await b.switchToWindow(rig.mainHandle);
    const id = await deliverAndList(b, 'flowed', 'Kiln schedule', [
      'From: Dana <dana@outside.example>',
      'To: alice@home.example',
      'Subject: Kiln schedule',
      'Date: Wed, 16 Dec 2026 13:00:00 +0000',
      'Message-ID: <kiln@outside.example>',
      'MIME-Version: 1.0',
      'Content-Type: text/plain; charset=utf-8; format=flowed; delsp=yes',
      '',
      // Under DelSp=yes the space before a soft break belongs to the break, not to the text:
      // a break between two words leaves a second one.
      'The firing on Saturday runs long because the new glaze needs an  ',
      'extraordi ',
      'narily slow cool-down, so please plan to stay until the kiln reads  ',
      'below two hundred degrees.',
      '',
      '> Can we move  ',
      '> it?',
      '>> Only if  ',
      '>> the clay is dry.',
      '',
      '-- ',
      'Dana',
      '',
    ]);
    await b.$(`[data-testid="message-row"][data-id="${id}"]`).click();
    await b.waitUntil(async () => (await text(b, 'reader-body'))?.includes('The firing'), { timeout: 30000, timeoutMsg: 'the body did not arrive' });
    assert.equal(
      (await text(b, 'reader-body')).replace(/\r\n/g, '\n').trimEnd(),
      'The firing on Saturday runs long because the new glaze needs an extraordinarily slow cool-down, ' +
        'so please plan to stay until the kiln reads below two hundred degrees.\n\n> Can we move it?\n>> Only if the clay is dry.\n\n-- \nDana',
    );
    await rig.settledShot('reader-external-flowed');
    const field = await $t(b, 'mail-search');
    await field.click();
    await field.setValue('extraordinarily');
    await b.waitUntil(async () => (await b.$$(`[data-testid="message-row"][data-id="${id}"]`)).length === 1 && (await b.$$('[data-testid="message-row"]')).length === 1, {
      timeout: 10000,
      timeoutMsg: 'the search does not find the word',
    });
    await field.click();
    await b.keys('Escape');
  }));

test('a draft sent while the service is away goes once it is back: one delivery, and the draft is gone from Drafts', () =>
  rig.step('compose-draft-offline-send', async (b) => {
    await b.switchToWindow(rig.mainHandle);
    await b.$('[data-testid="folder"][data-folder="mbx-alice:inbox"]').click();
    const drafts = async () => Object.keys((await alice()).messages ?? {}).filter((id) => id.startsWith('draft-'));
    const draftsBefore = await drafts();
    const sentBefore = (await alice()).sent.length;
    await $t(b, 'compose').click();
    await shown(b, 'composer');
    await $t(b, 'compose-to').setValue('carol@outside.example');
    await $t(b, 'compose-subject').setValue('Sent from the train');
    await $t(b, 'compose-body').setValue('Written online, sent offline.');
    await $t(b, 'save-draft-button').click();
    await b.waitUntil(async () => !(await $t(b, 'composer').isExisting()), { timeout: 20000 });
    let draftId;
    await b.waitUntil(async () => (draftId = (await drafts()).find((id) => !draftsBefore.includes(id))) !== undefined, {
      timeout: 10000,
      timeoutMsg: 'the draft was not saved',
    });
    await b.waitUntil(async () => !(await $t(b, 'sync-running').isExisting()), { timeout: 20000 });
    await b.$('[data-testid="folder"][data-folder="mbx-alice:drafts"]').click();
    const row = `[data-testid="message-row"][data-id="${draftId}"]`;
    await syncUntilListed(b, row, 'the draft never reached the Drafts list');
    await b.$(row).click();
    await shown(b, 'composer');
    const value = (id) => b.execute((t) => document.querySelector(`[data-testid="${t}"]`)?.value ?? null, id);
    await b.waitUntil(async () => (await value('compose-subject')) === 'Sent from the train', { timeout: 10000 });

    // The service goes away; Send queues the message and closes the composer. (An earlier
    // message waits for its stopped SMTP server.)
    const outbox = async () => (await rig.invoke('store_list_outbox')).ok.map((e) => e.opId);
    const waiting = await outbox();
    await rig.stopFake();
    await $t(b, 'send-button').click();
    await b.waitUntil(async () => !(await $t(b, 'composer').isExisting()) || (await $t(b, 'save-recipients').isExisting()), { timeout: 60000 });
    if (await $t(b, 'save-recipients').isExisting()) await b.$('[data-testid="save-recipients"] .btn-primary').click();
    await b.waitUntil(async () => !(await $t(b, 'composer').isExisting()), { timeout: 5000 });
    const [queued, ...more] = (await outbox()).filter((id) => !waiting.includes(id));
    assert.ok(queued && more.length === 0, 'the message waits in the outbox');

    // Back online: the next sync sends it once, and the draft it was written in goes.
    await rig.startFake();
    await b.waitUntil(
      async () => {
        if (!(await outbox()).includes(queued) && !(await drafts()).includes(draftId)) return true;
        await rig.invoke('plugin:event|emit', { event: 'quorvelle://sync-request', payload: null });
        return false;
      },
      { timeout: 60000, interval: 2000 },
    ).catch(async () => {
      throw new Error(`still queued: ${(await outbox()).includes(queued)}; drafts on the service: ${JSON.stringify(await drafts())}`);
    });
    const sent = (await alice()).sent;
    assert.equal(sent.length, sentBefore + 1, 'sent once');
    assert.deepEqual(sent.at(-1).payload.to, ['carol@outside.example']);
    // The Drafts list follows at the next sync.
    await syncUntilGone(b, row, 'the sent draft is still listed in Drafts');
    await rig.settledShot('drafts-after-offline-send');
  }));

test('a draft opened again while its composer is folded away brings that composer back with what was written since, and one draft stays, its attachment with it', () =>
  rig.step('compose-draft-open-twice', async (b) => {
    await b.switchToWindow(rig.mainHandle);
    await b.$('[data-testid="folder"][data-folder="mbx-alice:inbox"]').click();
    const drafts = async () => Object.keys((await alice()).messages ?? {}).filter((id) => id.startsWith('draft-'));
    const draftsBefore = await drafts();
    const newDrafts = async () => (await drafts()).filter((id) => !draftsBefore.includes(id));
    await $t(b, 'compose').click();
    await shown(b, 'composer');
    await $t(b, 'compose-to').setValue('carol@outside.example');
    await $t(b, 'compose-subject').setValue('Seating plan');
    await $t(b, 'compose-body').setValue('First version.');
    const plan = file('Sitzplan-Übersicht.pdf', 300_000);
    await $t(b, 'attachment-input').setValue(plan.path);
    await b.waitUntil(async () => (await b.$$('[data-testid="attachment-list"] li')).length === 1, { timeout: 10000 });
    await $t(b, 'save-draft-button').click();
    await b.waitUntil(async () => !(await $t(b, 'composer').isExisting()), { timeout: 20000 });
    let draftId;
    await b.waitUntil(async () => ([draftId] = await newDrafts()).length === 1, { timeout: 10000, timeoutMsg: 'the draft was not saved' });

    await b.$('[data-testid="folder"][data-folder="mbx-alice:drafts"]').click();
    const row = `[data-testid="message-row"][data-id="${draftId}"]`;
    await syncUntilListed(b, row, 'the draft never reached the Drafts list');
    await b.$(row).click();
    await shown(b, 'composer');
    const value = (id) => b.execute((t) => document.querySelector(`[data-testid="${t}"]`)?.value ?? null, id);
    await b.waitUntil(async () => (await value('compose-subject')) === 'Seating plan', { timeout: 10000 });
    await b.waitUntil(async () => (await b.$$('[data-testid="attachment-list"] li')).length === 1, { timeout: 10000 });
    await $t(b, 'compose-body').setValue('Second version, written since.');
    await $t(b, 'compose-minimize').click();
    await shown(b, 'compose-minibar');

    // The same draft, clicked again in the list.
    await b.$(row).click();
    await shown(b, 'composer', 20000);
    await b.waitUntil(async () => (await value('compose-subject')) === 'Seating plan', { timeout: 10000 });
    await b.waitUntil(async () => (await b.$$('[data-testid="attachment-list"] li')).length === 1, { timeout: 10000 });
    assert.equal(await value('compose-body'), 'Second version, written since.');
    await rig.settledShot('composer-draft-open-twice');
    await $t(b, 'save-draft-button').click();
    await b.waitUntil(async () => !(await $t(b, 'composer').isExisting()), { timeout: 20000 });

    // One draft on the service: the last words, and the file.
    let kept;
    await b.waitUntil(async () => (kept = await newDrafts()).length === 1 && kept[0] !== draftId, { timeout: 10000 }).catch(() => {
      throw new Error(`drafts on the service: ${JSON.stringify(kept)}`);
    });
    const m = (await alice()).messages[kept[0]];
    const opened = await rig.invoke('crypto_decrypt_text', { armored: m.bodyBlob });
    assert.equal(opened.ok, 'Second version, written since.');
    assert.equal(m.attachments.length, 1);
    const headers = JSON.parse((await rig.invoke('crypto_decrypt_text', { armored: m.headersBlob })).ok);
    assert.deepEqual(headers.attachments.map((a) => [a.filename, a.sizeBytes]), [['Sitzplan-Übersicht.pdf', 300_000]]);
  }));

test('a message being written when the app locks is saved as a draft first: signed out from the lock screen and in again, it is in Drafts whole', () =>
  rig.step('compose-lock-sign-out', async (b) => {
    await b.switchToWindow(rig.mainHandle);
    await b.$('[data-testid="folder"][data-folder="mbx-alice:inbox"]').click();
    const drafts = async () => Object.keys((await alice()).messages ?? {}).filter((id) => id.startsWith('draft-'));
    const draftsBefore = await drafts();
    await $t(b, 'compose').click();
    await shown(b, 'composer');
    await $t(b, 'compose-to').setValue('carol@outside.example');
    await $t(b, 'compose-subject').setValue('Written before the lock, under a subject longer than the folded bar has room for');
    await $t(b, 'compose-body').setValue('Not saved by hand, and the autosave has not come yet.');
    // Signed: the draft keeps the choice.
    await $t(b, 'sign-toggle').click();
    const notes = file('notes-é.txt', 5_000);
    await $t(b, 'attachment-input').setValue(notes.path);
    await b.waitUntil(async () => (await b.$$('[data-testid="attachment-list"] li')).length === 1, { timeout: 10000 });
    await $t(b, 'compose-minimize').click();
    await shown(b, 'compose-minibar');
    // The folded bar's subject ends inside its button, before the close button.
    const fold = await b.execute(() => {
      const right = (sel) => document.querySelector(sel).getBoundingClientRect().right;
      return { subject: right('[data-testid="compose-minibar-restore"] span'), button: right('[data-testid="compose-minibar-restore"]') };
    });
    assert.ok(fold.subject <= fold.button + 0.5, `the folded subject runs to ${fold.subject}, past its button's ${fold.button}`);
    await $t(b, 'lock-now').click();
    await shown(b, 'lock-screen', 20000);
    await $t(b, 'lock-sign-out').click();
    // Back on this device, which the service knows: the username and the passphrase.
    await shown(b, 'signin-username', 20000);
    await $t(b, 'signin-username').setValue('alice');
    await $t(b, 'signin-continue').click();
    await shown(b, 'signin-passphrase', 20000);
    await $t(b, 'signin-passphrase').setValue(PASS);
    await $t(b, 'signin-unlock').click();
    await shown(b, 'main-layout', 30000);
    await b.waitUntil(async () => !(await $t(b, 'sync-running').isExisting()), { timeout: 20000 });

    const fresh = (await drafts()).filter((id) => !draftsBefore.includes(id));
    assert.equal(fresh.length, 1, 'one draft saved');
    await b.$('[data-testid="folder"][data-folder="mbx-alice:drafts"]').click();
    const row = `[data-testid="message-row"][data-id="${fresh[0]}"]`;
    await syncUntilListed(b, row, 'the draft never reached the Drafts list');
    await b.$(row).click();
    await shown(b, 'composer');
    const value = (id) => b.execute((t) => document.querySelector(`[data-testid="${t}"]`)?.value ?? null, id);
    await b.waitUntil(async () => (await value('compose-subject')) === 'Written before the lock, under a subject longer than the folded bar has room for', { timeout: 10000 });
    assert.equal(await value('compose-to'), 'carol@outside.example');
    assert.equal(await value('compose-body'), 'Not saved by hand, and the autosave has not come yet.');
    assert.equal(await $t(b, 'sign-toggle').isSelected(), true, 'Sign as it was saved');
    await b.waitUntil(async () => (await b.$$('[data-testid="attachment-list"] li')).length === 1, { timeout: 10000 });
    assert.equal(await b.$('[data-testid="attachment-list"] .att-name').getText(), 'notes-é.txt');
    const size = await b.getWindowSize();
    for (const [w, h] of [[1280, 800], [800, 600]]) {
      await b.setWindowSize(w, h);
      await rig.settledShot(`composer-draft-after-lock-${w}x${h}`);
    }
    await b.setWindowSize(size.width, size.height);
    await $t(b, 'compose-cancel').click();
    if (await $t(b, 'confirm-dialog').isExisting()) await $t(b, 'confirm-ok').click();
    await b.waitUntil(async () => !(await $t(b, 'composer').isExisting()), { timeout: 5000 });
  }));

// Last: the app quits here.
test('a message being written when the main window closes is saved as a draft before the app quits', () =>
  rig.step('compose-quit', async (b) => {
    await b.switchToWindow(rig.mainHandle);
    const drafts = async () => Object.keys((await alice()).messages ?? {}).filter((id) => id.startsWith('draft-'));
    const draftsBefore = await drafts();
    await $t(b, 'compose').click();
    await shown(b, 'composer');
    await $t(b, 'compose-to').setValue('carol@outside.example');
    await $t(b, 'compose-subject').setValue('Written as the app quit');
    await $t(b, 'compose-body').setValue('The autosave is a minute away.');
    // As the window manager's close button; the answer may be lost with the app.
    await rig.invoke('plugin:window|close').catch(() => {});
    await b.waitUntil(async () => /quit: detaching the drive/.test(rig.appLog()), { timeout: 30000, timeoutMsg: 'the app never quit' });
    const fresh = (await drafts()).filter((id) => !draftsBefore.includes(id));
    assert.equal(fresh.length, 1, 'one draft saved before the quit');
    // Opened with Alice's own key, which GnuPG holds under her passphrase.
    const a = await alice();
    const asAlice = (args, input) => {
      const r = spawnSync('gpg', ['--homedir', gpgHome, '--batch', '--quiet', '--pinentry-mode', 'loopback', '--passphrase', PASS, ...args], { input });
      if (r.status !== 0) throw new Error(`gpg ${args.join(' ')}: ${r.stderr}`);
      return r.stdout.toString();
    };
    asAlice(['--import'], a.encryptedPrivateKeyArmored);
    const headers = JSON.parse(asAlice(['--decrypt'], a.messages[fresh[0]].headersBlob));
    assert.equal(headers.subject, 'Written as the app quit');
    assert.equal(asAlice(['--decrypt'], a.messages[fresh[0]].bodyBlob), 'The autosave is a minute away.');
  }));
