// The demo's road in the real app, on the demo's own seed (tests/fakes/demo_seed.py, as
// scripts/demo makes it): sign in, open each kind of seeded message (plain, formatted with
// an inline picture, a photo attachment previewed, signed by a service sender), send a
// message to oneself and see it arrive after a sync; every Settings screen loads from the
// fake's state and one save on each comes back from it (the passphrase change, the
// authenticator and the sign-in address with the codes the fake "e-mails"); the chat with
// Sam shows the seeded board, verified, and a message posted there opens with Sam's key
// (gpg, with Sam's wrap of the board's key); each seeded file opens in its viewer, the
// notes and the document in theirs, and the vault with the master password scripts/demo
// prints; then a second run on the same computer with the service restarted on its kept
// state: a returning device, asked for no code, with the new passphrase and the saves of
// the first run.
// Screenshots are kept under the build tree (webdriver-runs/screenshots/demo-*.png).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import crypto from 'node:crypto';
import { Rig, $t, shown } from './harness.mjs';
import { GpgHome } from './steps.mjs';

let rig;
let seedDir;
let passphrase;
let vaultPassword;
before(async () => {
  rig = await Rig.start('demo');
  seedDir = path.join(rig.dir, 'demo');
  fs.mkdirSync(seedDir);
  const made = spawnSync('/usr/bin/python3', [process.env.QV_DEMO_SEED, '--qv-run', process.env.QV_QV_RUN, '--out', seedDir], { encoding: 'utf8' });
  assert.equal(made.status, 0, made.stderr);
  passphrase = fs.readFileSync(path.join(seedDir, 'passphrase'), 'utf8').trim();
  vaultPassword = fs.readFileSync(path.join(seedDir, 'vault-password'), 'utf8').trim();
  await rig.fake.admin('PUT', '/__fake/accounts', JSON.parse(fs.readFileSync(path.join(seedDir, 'seed.json'), 'utf8')));
});
after(async () => {
  await rig?.close();
});

const INBOX = 'mbx-demo:inbox';
const rowIds = (b) => b.execute(() => [...document.querySelectorAll('[data-testid="message-row"]')].map((r) => r.dataset.id));
const syncIdle = (b) => b.waitUntil(async () => !(await $t(b, 'sync-running').isExisting()), { timeout: 20000 });
const text = (b, id) => b.execute((t) => document.querySelector(`[data-testid="${t}"]`)?.textContent ?? null, id);
const asked = (p) => rig.fake.requests().filter((r) => r.path === p).length;

async function shot(b, name) {
  await b.action('pointer').move({ x: 1, y: 1 }).perform();
  await new Promise((r) => setTimeout(r, 300));
  await rig.settledShot(`demo-${name}`);
}

async function openInbox(b, atLeast) {
  await b.$(`[data-testid="folder"][data-folder="${INBOX}"]`).click();
  await b.waitUntil(async () => (await rowIds(b)).length >= atLeast, {
    timeout: 20000,
    timeoutMsg: `the inbox did not list ${atLeast} messages: ${JSON.stringify(await rowIds(b))}`,
  });
}

async function open(b, id, bodyPart) {
  await b.$(`[data-testid="message-row"][data-id="${id}"]`).click();
  await b.$(`[data-testid="reader-message"][data-id="${id}"]`).waitForExist({ timeout: 10000 });
  await b.waitUntil(async () => ((await text(b, 'reader-body')) ?? '').includes(bodyPart), {
    timeout: 20000,
    timeoutMsg: `${id} showed no body with "${bodyPart}": ${await text(b, 'reader-body')}`,
  });
}

test('sign in and read every kind of seeded message', () =>
  rig.step('demo-read', async (b) => {
    await rig.signIn('demo', passphrase);
    await openInbox(b, 5);
    await shot(b, '1-inbox');

    // Plain: the body comes from the service, and the raw form offers no other view.
    await open(b, 'demo-msg-1', 'first cut of the agenda');
    assert.equal(await b.$('[data-testid="reader-message"]').getAttribute('data-view'), 'plain');
    await shot(b, '2-plain');

    // Formatted, with its inline picture drawn from the raw form's related part.
    await open(b, 'demo-msg-2', 'A few pictures from Saturday');
    await $t(b, 'reader-more').click();
    await $t(b, 'reader-view-formatted').click();
    await shown(b, 'reader-frame');
    await b.switchFrame(await $t(b, 'reader-frame'));
    await b.waitUntil(() => b.execute(() => [...document.images].some((i) => i.complete && i.naturalWidth === 240)), {
      timeout: 10000,
      timeoutMsg: 'the inline picture was not drawn',
    });
    await b.switchFrame(null);
    await shot(b, '3-formatted');

    // The attached photo opens in the preview layer as an image of its bytes.
    await b.waitUntil(async () => (await b.$$('[data-testid="reader-attachment"]')).length === 1, { timeout: 10000 });
    assert.match(await text(b, 'reader-attachments'), /harbour-at-dusk\.png/);
    await $t(b, 'reader-attachment').click();
    await shown(b, 'attachment-preview');
    await b.waitUntil(
      () => b.execute(() => {
        const img = document.querySelector('[data-testid="attachment-preview"] img');
        return img !== null && img.complete && img.naturalWidth === 640;
      }),
      { timeout: 10000, timeoutMsg: 'the preview showed no image' },
    );
    await shot(b, '4-attachment-preview');
    await $t(b, 'preview-close').click();

    // Signed by the team's service account: the signature checks out against its key.
    await open(b, 'demo-msg-3', 'Welcome to Quorvelle, Demo User!');
    await shown(b, 'reader-badge-signed');
    await shot(b, '5-signed');

    // A document attachment is listed with its size.
    await open(b, 'demo-msg-5', 'invoice 2026-118');
    assert.match(await text(b, 'reader-attachments'), /invoice-2026-118\.csv/);
  }));

test('the avatar opens Settings, and once it closes the arrow keys work again', () =>
  rig.step('demo-avatar-keys', async (b) => {
    const active = () => b.execute(() => document.querySelector('[data-testid="message-row"].active')?.dataset.id ?? null);
    assert.equal(await active(), 'demo-msg-5');
    await $t(b, 'settings-button').click();
    await shown(b, 'settings-dialog');
    await b.keys('Escape');
    await b.waitUntil(async () => !(await $t(b, 'settings-dialog').isExisting()), { timeout: 5000, timeoutMsg: 'Escape left Settings open' });
    await b.keys('ArrowUp');
    await b.waitUntil(async () => (await active()) === 'demo-msg-4', { timeout: 5000, timeoutMsg: 'ArrowUp did nothing after the avatar' });
  }));

test('at its minimum of 800 by 600 the main window reads the message below the list', () =>
  rig.step('demo-small-window', async (b) => {
    const geometry = await rig.invoke('test_geometry', { label: 'main' });
    assert.deepEqual(geometry.ok.slice(2), [800, 600]);
    await b.setWindowSize(800, 600);
    await b.waitUntil(async () => (await b.execute(() => window.innerWidth)) <= 800, { timeout: 5000 });
    const m = await b.execute(() => {
      const box = (id) => document.querySelector(`[data-testid="${id}"]`).getBoundingClientRect();
      return {
        scroll: document.documentElement.scrollWidth - document.documentElement.clientWidth,
        reader: Math.round(box('reader-pane').width),
        below: box('reader-pane').top >= box('list-pane').bottom - 1,
        // One row of actions, and the date on the sender's line.
        oneRowBar: box('reader-bar').height <= 60,
        dateBeside: Math.abs(box('reader-date').top - box('reader-from').top) < 20,
      };
    });
    assert.deepEqual({ ...m, reader: undefined }, { scroll: 0, reader: undefined, below: true, oneRowBar: true, dateBeside: true });
    assert.ok(m.reader >= 540, `reader ${m.reader} px wide`);
    await shot(b, '6-800x600');
    await b.setWindowSize(1100, 720);
    // A search that finds nothing says so in the middle of the list pane, every line
    // centred within it, clear of its edges.
    await $t(b, 'mail-search').setValue('zzqqxx');
    await until(b, 'the search did not come back empty', async () => /^No messages match/.test(((await text(b, 'list-empty')) ?? '').trim()));
    const lines = await b.execute(() => {
      const pane = document.querySelector('[data-testid="list-pane"]').getBoundingClientRect();
      const range = document.createRange();
      range.selectNodeContents(document.querySelector('[data-testid="list-empty"] p'));
      return [...range.getClientRects()].map((r) => ({ left: Math.round(r.left - pane.left), right: Math.round(pane.right - r.right) }));
    });
    assert.ok(lines.length >= 1 && lines.every((l) => l.left >= 12 && l.right >= 12 && Math.abs(l.left - l.right) <= 2), `the empty list's lines: ${JSON.stringify(lines)}`);
    await $t(b, 'mail-search-clear').click();
    await $t(b, 'list-empty').waitForExist({ reverse: true, timeout: 5000 });
  }));

test('a message to oneself arrives in the inbox after a sync', () =>
  rig.step('demo-send-to-self', async (b) => {
    await $t(b, 'compose').click();
    await shown(b, 'composer');
    await $t(b, 'compose-to').setValue('demo@quorvelle.com');
    await $t(b, 'compose-subject').setValue('Note to self');
    await $t(b, 'compose-body').setValue('Remember the harbour photos.');
    await b.waitUntil(async () => ((await text(b, 'encryption-verdict')) ?? '').includes('Encrypted end-to-end.'), { timeout: 10000 });
    await shot(b, '7-compose-to-self');
    await $t(b, 'send-button').click();
    // The own address is not offered for the address book: the composer just closes.
    await b.waitUntil(async () => !(await $t(b, 'composer').isExisting()), { timeout: 20000 });
    await syncIdle(b);
    await $t(b, 'list-pane').$('button[aria-label="Sync with the server"]').click();
    await syncIdle(b);
    await openInbox(b, 6);
    const id = (await rowIds(b)).find((r) => r.startsWith('in-demo-'));
    assert.ok(id, `no delivered message in ${JSON.stringify(await rowIds(b))}`);
    await open(b, id, 'Remember the harbour photos.');
    assert.equal(await text(b, 'reader-subject'), 'Note to self');
    await shot(b, '8-arrived');
  }));

const NEW_PASSPHRASE = 'harbour lighthouse ferry 2027';
const accountOf = async (name) => (await rig.fake.admin('GET', '/__fake/accounts')).find((a) => a.username === name);
const confirmCode = async (purpose) => (await rig.fake.admin('GET', '/__fake/confirm-codes')).demo?.[purpose];
const valueOf = (b, id) => b.execute((t) => document.querySelector(`[data-testid="${t}"]`)?.value ?? null, id);
const until = (b, what, fn, timeout = 15000) => b.waitUntil(fn, { timeout, timeoutMsg: what });
const textIs = (b, id, want, timeout = 15000) =>
  b.waitUntil(async () => ((await text(b, id)) ?? '').trim() === want, { timeout, timeoutMsg: `${id} never read ${JSON.stringify(want)}` }).catch(async (e) => {
    throw new Error(`${e.message}; it reads ${JSON.stringify(await text(b, id))}`);
  });

/// The current code of an authenticator with this base32 secret.
function totp(secret, at = Date.now()) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = '';
  for (const c of secret.replace(/=+$/, '')) bits += alphabet.indexOf(c).toString(2).padStart(5, '0');
  const key = Buffer.from(bits.match(/.{8}/g).map((x) => parseInt(x, 2)));
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(at / 30000)));
  const mac = crypto.createHmac('sha1', key).update(counter).digest();
  const off = mac[mac.length - 1] & 0xf;
  return String((mac.readUInt32BE(off) & 0x7fffffff) % 1000000).padStart(6, '0');
}

async function section(b, key) {
  await $t(b, `settings-nav-${key}`).click();
  await shown(b, `settings-panel-${key}`);
  const panel = `settings-panel-${key}`;
  await until(b, `${key} stayed loading`, async () => !((await text(b, panel)) ?? '').includes('Loading…'));
  const drawn = (await text(b, panel)) ?? '';
  assert.equal(await $t(b, 'settings-block-failed').isExisting(), false, `${key} failed to draw`);
  assert.doesNotMatch(drawn, /Could not|no route|Something went wrong/, `${key} shows an error line: ${drawn}`);
}

test("a message to Sam arrives in Sam's inbox on the service", () =>
  rig.step('demo-mail-to-sam', async (b) => {
    await $t(b, 'compose').click();
    await shown(b, 'composer');
    await $t(b, 'compose-to').setValue('sam@quorvelle.com');
    await $t(b, 'compose-subject').setValue('Ferry tickets');
    await $t(b, 'compose-body').setValue('Did you get the ferry tickets?');
    await b.waitUntil(async () => ((await text(b, 'encryption-verdict')) ?? '').includes('Encrypted end-to-end.'), { timeout: 10000 });
    await $t(b, 'send-button').click();
    await b.waitUntil(
      async () => ((await accountOf('sam')).feed ?? []).some((m) => m.folder === 'inbox' && !m.isRead),
      { timeout: 30000, timeoutMsg: "the message did not reach Sam's inbox" },
    );
    // Sam is in the address book already: nothing is offered, the composer just closes.
    await b.waitUntil(async () => !(await $t(b, 'composer').isExisting()), { timeout: 20000 });
  }));

test('every Settings screen loads from the fake, and one save on each comes back', () =>
  rig.step('demo-settings', async (b) => {
    await b.setWindowSize(1280, 800);
    await $t(b, 'settings-button').click();
    await shown(b, 'settings-dialog');
    await textIs(b, 'send-limits', '100 per hour, 500 per day');
    await section(b, 'account');
    // The seeded account signature was decrypted for the field.
    await until(b, 'the signature did not load', async () => (await valueOf(b, 'signature-text')) === 'Demo User\nSent from Quorvelle');
    await $t(b, 'profile-name').setValue('Demo Q. User');
    await $t(b, 'profile-phone').setValue('+1 555 0100');
    await $t(b, 'profile-save').click();
    await textIs(b, 'profile-status', 'Saved.');
    await $t(b, 'ooo-enabled').click();
    await $t(b, 'ooo-subject').setValue('Away until Monday');
    await $t(b, 'ooo-body').setValue('I am at the harbour without a connection.');
    await $t(b, 'ooo-save').click();
    await textIs(b, 'ooo-status', 'Saved.');
    let demo = await accountOf('demo');
    assert.equal(demo.displayName, 'Demo Q. User');
    assert.equal(demo.settingsState.phone, '+1 555 0100');
    assert.deepEqual(demo.settingsState.ooo, { enabled: true, subject: 'Away until Monday', body: 'I am at the harbour without a connection.' });
    await shot(b, '11-settings-account');

    await section(b, 'mailboxes');
    const card = '[data-testid="mailbox-card"][data-mailbox="mbx-demo-house"]';
    await b.$(card).waitForDisplayed({ timeout: 10000 });
    assert.match(await text(b, 'aliases'), /bookings@harbour-house\.example → hello@harbour-house\.example/);
    await b.$(`${card} [data-testid="mailbox-sender"]`).setValue('Harbour House Bookings');
    await b.$(`${card} [data-testid="mailbox-save"]`).click();
    await until(b, 'the mailbox was not saved', async () => (await b.$(`${card} [data-testid="mailbox-status"]`).getText()) === 'Saved.');
    assert.equal((await accountOf('demo')).settingsState.mailboxes[0].senderName, 'Harbour House Bookings');
    // The service's refusals, in the screen's words; then a new mailbox on the domain.
    for (const [local, said] of [['postmaster', 'That name isn’t allowed.'], ['hello', 'That address is already taken.']]) {
      await $t(b, 'mailbox-local').setValue(local);
      await $t(b, 'mailbox-add-button').click();
      await textIs(b, 'mailbox-error', said);
    }
    await $t(b, 'mailbox-local').setValue('shop');
    await $t(b, 'mailbox-add-button').click();
    await until(b, 'the new mailbox is not listed', async () => (await b.$$('[data-testid="mailbox-card"]')).length === 2);
    assert.match(await text(b, 'mailboxes-screen'), /shop@harbour-house\.example/);
    await shot(b, '12-settings-mailboxes');

    await section(b, 'domains');
    const pending = '//section[@data-testid="domain-card"][contains(., "lumen-studio.example")]';
    await b.$(pending).waitForDisplayed({ timeout: 10000 });
    assert.equal((await b.$(pending).$('[data-testid="domain-status"]').getText()).toLowerCase(), 'pending');
    await b.$(pending).$('[data-testid="domain-check"]').click();
    await until(b, 'the check did not verify the domain', async () => (await b.$(pending).$('[data-testid="domain-status"]').getText()).toLowerCase() === 'verified');
    assert.equal((await accountOf('demo')).settingsState.domains.find((d) => d.id === 'dom-demo-2').status, 'verified');
    await b.$(pending).$('[data-testid="domain-check"]').click();
    await textIs(b, 'domains-error', 'You can re-check a domain every 5 minutes. Try again shortly.');
    await $t(b, 'domain-name').setValue('not a domain');
    await $t(b, 'domain-add').click();
    await textIs(b, 'domains-error', 'That doesn’t look like a valid domain name.');
    await shot(b, '13-settings-domains');

    await section(b, 'contact-form');
    await $t(b, 'contact-form-enabled').click();
    await $t(b, 'contact-form-intro').setValue('Questions about the harbour trip? Write to me here.');
    await $t(b, 'contact-form-save').click();
    await textIs(b, 'contact-form-status', 'Saved.');
    await shown(b, 'contact-form-address');
    const form = (await accountOf('demo')).settingsState.inboundForm;
    assert.equal(form.enabled, true);
    assert.match(await text(b, 'contact-form-address'), new RegExp(`/to/${form.token}`));

    await section(b, 'blocked-senders');
    await until(b, 'the seeded blocked sender is not listed', async () => (await b.$$('[data-testid="blocked-entry"]')).length === 1);
    await $t(b, 'blocked-type').selectByAttribute('value', 'domain');
    await $t(b, 'blocked-value').setValue('@Spam.Example');
    await $t(b, 'blocked-add').click();
    await until(b, 'the new entry is not listed', async () => (await b.$$('[data-testid="blocked-entry"]')).length === 2);
    assert.deepEqual((await accountOf('demo')).settingsState.blocklist.entries, [
      { value: 'winner@prizes.example', type: 'address' },
      { value: 'spam.example', type: 'domain' },
    ]);
    await shot(b, '14-settings-blocked');

    await section(b, 'mail-behavior');
    await $t(b, 'behaviour-itemsPerPage').setValue('25');
    await $t(b, 'behaviour-save').click();
    await textIs(b, 'behaviour-status', 'Saved. Some changes apply after the next sign-in.');
    assert.equal((await accountOf('demo')).settingsState.overrides.itemsPerPage, 25);

    await section(b, 'mail-accounts');

    await section(b, 'security');
    // Trusted devices: this computer registered itself beside the seeded two.
    await until(b, 'this computer is not listed', async () => /This computer/.test(await text(b, 'devices-list')));
    const phone = 'dev-demo-1';
    const phoneRow = () => b.$('//li[@data-testid="device-row"][contains(., "Demo\'s phone")]');
    assert.match(await text(b, 'devices-list'), /Demo's phone[\s\S]*Old laptop[\s\S]*Revoked/);
    await phoneRow().$('[data-testid="device-revoke"]').click();
    await until(b, 'no confirm dialog', async () => (await rig.invoke('test_answer_dialog', { ok: true })).ok === true, 10000);
    await until(b, 'the phone was not revoked', async () => /Revoked/.test(await phoneRow().getText()));
    assert.ok((await accountOf('demo')).settingsState.devices.find((d) => d.id === phone).revokedAt);

    // The authenticator: enrol with the secret shown, then back to e-mailed codes.
    await $t(b, 'totp-enroll').click();
    await shown(b, 'totp-enrolment');
    const secret = (await text(b, 'totp-secret')).replace('Secret: ', '').trim();
    await $t(b, 'totp-code').setValue(String((Number(totp(secret)) + 1) % 1000000).padStart(6, '0'));
    await $t(b, 'totp-activate').click();
    await textIs(b, 'totp-error', 'That code was not accepted. Try the next one your app shows.');
    await $t(b, 'totp-code').setValue(totp(secret));
    await $t(b, 'totp-activate').click();
    await shown(b, 'totp-revert-start');
    assert.equal((await accountOf('demo')).settingsState.totp.enabled, true);
    await $t(b, 'totp-revert-start').click();
    await $t(b, 'totp-revert-code').setValue(totp(secret));
    await $t(b, 'totp-revert').click();
    await shown(b, 'totp-enroll');
    assert.equal((await accountOf('demo')).settingsState.totp.enabled, false);

    // The sign-in address, with the code the fake sent to the new one.
    await $t(b, 'email-new').setValue('demo.new@mail.example');
    await $t(b, 'email-send').click();
    await shown(b, 'email-code');
    await $t(b, 'email-code').setValue(await confirmCode('external-email'));
    await $t(b, 'email-confirm').click();
    await shown(b, 'email-done');
    assert.equal((await accountOf('demo')).settingsState.externalEmail, 'demo.new@mail.example');

    // The passphrase: the server's copy of the key is rewrapped under the new one.
    const keyBefore = (await accountOf('demo')).encryptedPrivateKeyArmored;
    await $t(b, 'passphrase-start').click();
    await shown(b, 'passphrase-code');
    await $t(b, 'passphrase-code').setValue(await confirmCode('passphrase'));
    await $t(b, 'passphrase-current').setValue(passphrase);
    await $t(b, 'passphrase-new').setValue(NEW_PASSPHRASE);
    await $t(b, 'passphrase-repeat').setValue(NEW_PASSPHRASE);
    await $t(b, 'passphrase-submit').click();
    await shown(b, 'passphrase-done', 60000);
    const keyAfter = (await accountOf('demo')).encryptedPrivateKeyArmored;
    assert.notEqual(keyAfter, keyBefore);
    assert.match(keyAfter, /BEGIN PGP PRIVATE KEY BLOCK/);
    await shot(b, '15-settings-security');

    await section(b, 'appearance');
    await $t(b, 'layout-bottom').click();
    await $t(b, 'layout-side').click();
    await section(b, 'about');
    await b.keys('Escape');
    await b.waitUntil(async () => !(await $t(b, 'settings-dialog').isExisting()), { timeout: 5000 });
  }));

const requestSync = () => rig.invoke('plugin:event|emit', { event: 'quorvelle://sync-request', payload: null });
const bodies = (b) => b.execute(() => [...document.querySelectorAll('[data-testid="message-body"]')].map((e) => e.textContent));

async function openApp(b, app, route) {
  await b.switchToWindow(rig.mainHandle);
  await $t(b, 'apps-trigger').click();
  await shown(b, 'apps-menu');
  await b.$(`[role="menuitem"][data-app="${app}"]`).click();
  if (route) await rig.switchToRoute(route);
}

test("the chat with Sam shows the seeded board, and a message posted there opens with Sam's key", () =>
  rig.step('demo-chat', async (b) => {
    await openApp(b, 'chat', '#chatwindow');
    await b.setWindowSize(1000, 720);
    // Sam is a contact with a Quorvelle address, so a new chat can be started with Sam.
    await $t(b, 'new-chat').click();
    await shown(b, 'contact-choices', 30000);
    assert.match(await text(b, 'contact-choices'), /Sam Rivera \(sam\)/);
    await b.keys('Escape');
    await $t(b, 'start-chat').waitForExist({ reverse: true, timeout: 5000 });
    await $t(b, 'chat-row').waitForDisplayed({ timeout: 30000 });
    await $t(b, 'chat-row').click();
    await shown(b, 'conversation');
    await until(b, 'the seeded messages did not show', async () => (await bodies(b)).length === 4, 30000);
    assert.deepEqual((await bodies(b))[0], 'Hi! Are we still on for the harbour trip on Saturday?');
    const verified = await b.execute(() => [...document.querySelectorAll('[data-testid="message"]')].map((m) => !!m.querySelector('[title="Sender verified"]')));
    assert.deepEqual(verified, [true, true, true, true]);
    await shot(b, '16-chat');

    await $t(b, 'chat-draft').setValue('See you at the pier at 9:15!');
    await $t(b, 'chat-send').click();
    let board;
    await until(b, 'the message did not reach the service', async () => {
      board = (await rig.fake.admin('POST', '/__fake/boards', { op: 'get' })).boards['board-demo-sam'];
      return board.messages.length === 5;
    }, 20000);
    await until(b, 'the sent message did not show', async () => (await bodies(b)).includes('See you at the pier at 9:15!'));
    await shot(b, '17-chat-sent');

    // Sam's side: Sam's wrap of the board's key opens with Sam's key, and that key opens
    // the post, signed by the demo account.
    const sam = JSON.parse(fs.readFileSync(path.join(seedDir, 'sam.json'), 'utf8'));
    const home = new GpgHome('qv-demo-sam-', sam.passphrase);
    try {
      home.run(['--import'], sam.privateKeyArmored);
      home.run(['--import'], JSON.parse(fs.readFileSync(path.join(seedDir, 'account.json'), 'utf8')).publicKeyArmored);
      const state = await rig.fake.admin('POST', '/__fake/boards', { op: 'get' });
      const wrap = state.shares['share-demo-chat'].wraps.find((w) => w.member === 'sam');
      home.run(['--import'], JSON.parse(home.run(['--decrypt'], wrap.wrapped)).privateKey);
      const post = board.messages[4];
      assert.equal(post.sender, 'demo');
      const opened = home.run(['--decrypt'], post.bodyBlob, { status: true });
      assert.equal(opened.out, 'See you at the pier at 9:15!');
      assert.match(opened.status, /GOODSIG/);
    } finally {
      home.close();
    }
    await b.switchToWindow(rig.mainHandle);
  }));

/// Runs `fn` inside the frame `selector` and comes back to the page.
async function inFrame(b, selector, fn) {
  await b.switchToFrame(await b.$(selector));
  try {
    return await b.execute(fn);
  } finally {
    await b.switchToParentFrame();
  }
}

const home = (b) => b.$('//*[@data-testid="files-crumbs"]//button[normalize-space(.)="Home"]').click();
const filesRow = (b, kind, id) => b.$(`[data-testid="files-${kind}-row"][data-id="${id}"]`);

async function preview(b, id, ready, what) {
  await filesRow(b, 'file', id).waitForDisplayed({ timeout: 30000 });
  await filesRow(b, 'file', id).doubleClick();
  await shown(b, 'files-preview');
  await until(b, `${what} did not open in its viewer`, ready, 30000);
}

test('each seeded file opens in its viewer: the photos in the gallery, the PDF, the spreadsheet, the shared folder', () =>
  rig.step('demo-files', async (b) => {
    await openApp(b, 'files', '#fileswindow');
    await b.setWindowSize(1280, 800);
    await shown(b, 'files-screen');
    for (const id of ['folder-photos', 'folder-docs', 'folder-trip', 'folder-vault']) await filesRow(b, 'folder', id).waitForDisplayed({ timeout: 30000 });
    await shot(b, '18-files');

    await filesRow(b, 'folder', 'folder-photos').doubleClick();
    await shown(b, 'files-gallery', 30000);
    await $t(b, 'files-gallery').click();
    await shown(b, 'gallery');
    await shown(b, 'image-viewer', 30000);
    assert.equal(await text(b, 'gallery-counter'), '1 / 2');
    await until(b, 'not every thumbnail loaded', async () => (await b.$$('[data-testid="gallery-strip"] img')).length === 2, 30000);
    await shot(b, '19-gallery');
    await b.keys('Escape');
    await $t(b, 'gallery').waitForExist({ reverse: true, timeout: 5000 });
    await home(b);

    await filesRow(b, 'folder', 'folder-docs').doubleClick();
    // Drawn, with ink on the first page (the text LibreOffice laid out).
    const ink = () =>
      b.execute(() => {
        const page = document.querySelector('[data-testid="pdf-page"]');
        const c = page?.getAttribute('data-drawn') === 'true' ? page.querySelector('canvas') : null;
        if (!c) return 0;
        const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let dark = 0;
        for (let i = 0; i < d.length; i += 4) if (d[i] < 128 && d[i + 3] > 0) dark++;
        return dark;
      });
    await preview(b, 'file-report', async () => (await ink()) > 500, 'the PDF');
    await shot(b, '20-pdf');
    await $t(b, 'files-preview-close').click();
    // One sheet: no tabs, the cells with the formulas' values LibreOffice stored.
    const cells = () => inFrame(b, '[data-testid="sheet-frame"]', () => [...document.querySelectorAll('td')].map((c) => c.textContent));
    await preview(b, 'file-budget', async () => (await $t(b, 'sheet-frame').isExisting()) && (await cells()).includes('Groceries'), 'the spreadsheet');
    assert.deepEqual((await cells()).slice(-5), ['Total', '1715', '1690', '2385', '5790']);
    await shot(b, '21-spreadsheet');
    await $t(b, 'files-preview-close').click();
    await home(b);

    // The folder shared with Sam: its file is sealed to the share's key, which this
    // computer holds through its wrap.
    await filesRow(b, 'folder', 'folder-trip').doubleClick();
    await preview(b, 'file-packing', async () => /camera and the spare battery/.test((await text(b, 'text-viewer')) ?? ''), 'the shared text file');
    await shot(b, '22-shared-folder');
    await $t(b, 'files-preview-close').click();
    await b.switchToWindow(rig.mainHandle);
  }));

test('the Markdown note and the document open in the notes, the document in the documents window', () =>
  rig.step('demo-notes', async (b) => {
    await openApp(b, 'notes');
    const row = (name) => b.$(`[data-testid="notes-note-row"][data-name="${name}"]`);
    await row('Welcome.md').waitForDisplayed({ timeout: 30000 });
    await row('Harbour trip plan.qvdoc').waitForDisplayed({ timeout: 30000 });
    // The mail panes under the notes don't scroll, so no scroll indicator of theirs is
    // painted across the notes; they scroll again once the notes close.
    const paneScrolls = () => b.execute(() => ['[data-testid="sidebar"]', '[data-testid="list-pane"] .scroller'].map((q) => getComputedStyle(document.querySelector(q)).overflowY));
    assert.deepEqual(await paneScrolls(), ['hidden', 'hidden']);
    await row('Welcome.md').$('.main').click();
    await shown(b, 'notes-read-frame', 30000);
    await until(b, 'the note did not render', async () => /Welcome to your notes/.test(await inFrame(b, '[data-testid="notes-read-frame"]', () => document.body.textContent)), 20000);
    await shot(b, '23-note');
    await $t(b, 'notes-back').click();
    await row('Harbour trip plan.qvdoc').$('.main').click();
    await shown(b, 'notes-export-docx', 30000);
    await shot(b, '24-document-note');
    await $t(b, 'notes-back').click();
    await $t(b, 'notes-close').click();
    await $t(b, 'notes').waitForExist({ reverse: true, timeout: 5000 });
    assert.deepEqual(await paneScrolls(), ['auto', 'auto']);

    await openApp(b, 'documents', '#docwindow');
    await b.$('[data-testid="root-docs"][data-state="ready"]').waitForExist({ timeout: 30000 });
    await b.$('[data-testid="docs-doc-row"][data-doc-name="Harbour trip plan"]').waitForDisplayed({ timeout: 30000 });
    await b.$('[data-testid="docs-doc-row"][data-doc-name="Harbour trip plan"]').click();
    await until(b, 'the document did not open', async () => /ferry leaves at 9:40/.test(await b.execute(() => document.querySelector('[data-testid="qvdoc-area"]')?.textContent ?? '')), 30000);
    await shot(b, '25-documents');
    await b.switchToWindow(rig.mainHandle);
  }));

test('the vault opens with the master password scripts/demo prints', () =>
  rig.step('demo-vault', async (b) => {
    await openApp(b, 'vault');
    await shown(b, 'vault-list', 30000);
    await shown(b, 'vault-list-row', 30000);
    assert.match(await $t(b, 'vault-list-row').getText(), /^Personal/);
    await $t(b, 'vault-list-row').click();
    await shown(b, 'vault-password', 30000);
    await $t(b, 'vault-password').setValue(vaultPassword);
    await $t(b, 'vault-unlock').click();
    await shown(b, 'vault-groups', 60000);
    await until(b, 'the entries did not list', async () => (await b.$$('[data-testid="vault-entry-row"]')).length === 3, 20000);
    await shot(b, '26-vault');
    assert.equal(await b.execute(() => getComputedStyle(document.querySelector('[data-testid="sidebar"]')).overflowY), 'hidden', 'the mail panes scroll under the vault');
    await b.keys('Escape');
  }));

test('a second run is a returning device: no code, the mail of the first run still there', () =>
  rig.step('demo-second-run', async () => {
    const codes = asked('/api/auth/request-code');
    // As scripts/demo does: the service restarts on its kept state, the seed is not taken again.
    await rig.stopFake();
    await rig.startFake(['--seed', path.join(seedDir, 'seed.json'), '--seed-if-new']);
    await rig.restartApp();
    const b = rig.browser;
    await b.$('[data-testid="signin"][data-step="username"]').waitForExist({ timeout: 20000 });
    await $t(b, 'signin-username').setValue('demo');
    await $t(b, 'signin-continue').click();
    await b.$('[data-testid="signin"][data-step="returning"]').waitForExist({ timeout: 20000 });
    await shot(b, '9-welcome-back');
    // The passphrase changed in Settings unlocks this computer's copy.
    await $t(b, 'signin-passphrase').setValue(NEW_PASSPHRASE);
    await $t(b, 'signin-unlock').click();
    await shown(b, 'main-layout');
    await syncIdle(b);
    assert.equal(await $t(b, 'session-expired').isExisting(), false);
    assert.equal(asked('/api/auth/request-code'), codes, 'no code was asked for');
    await openInbox(b, 6);
    assert.ok((await rowIds(b)).some((r) => r.startsWith('in-demo-')));
    await shot(b, '10-second-run');
    // What the first run saved in Settings is the service's state now.
    await $t(b, 'settings-button').click();
    await shown(b, 'settings-dialog');
    await b.waitUntil(async () => (await $t(b, 'profile-name').isExisting()) && (await $t(b, 'profile-name').getValue()) === 'Demo Q. User', {
      timeout: 15000,
      timeoutMsg: 'the saved display name did not come back',
    });
    await b.keys('Escape');
  }));
