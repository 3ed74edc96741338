// The main window's apps menu and outbox panel in the real app against the fake service:
// the menu opens the documents, files and chat windows (each once, then brought to the
// front); the outbox panel lists a queued change and retries it until the service takes it,
// and a held message opened again from it is never lost, never sent plain without the user's
// choice, and says when the account it was to go from is gone.
// Screenshots are kept under the build tree (webdriver-runs/screenshots).
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Rig, $t, shown } from './harness.mjs';

let rig;
const PASS = 'correct horse battery staple';
before(async () => {
  rig = await Rig.start('apps');
});
after(async () => {
  await rig?.close();
});

async function signIn(b) {
  await b.switchToWindow(rig.mainHandle);
  const key = await rig.invoke('crypto_generate_key', { userId: 'Alice <alice@quorvelle.com>', passphrase: PASS });
  assert.ok(key.ok, JSON.stringify(key));
  await rig.fake.admin('PUT', '/__fake/accounts', {
    accounts: [
      {
        username: 'alice',
        publicKeyArmored: key.ok.publicKeyArmored,
        encryptedPrivateKeyArmored: key.ok.privateKeyArmored,
        feed: [],
      },
    ],
  });
  await rig.signIn('alice', PASS);
}

/// Labels of the app's windows, as the shell names them.
async function windowLabels(b) {
  const labels = [];
  for (const h of await b.getWindowHandles()) {
    await b.switchToWindow(h);
    labels.push(await b.execute(() => window.__quorvelleWindowLabel));
  }
  await b.switchToWindow(rig.mainHandle);
  return labels.sort();
}

test('the apps menu opens the documents, files and chat windows, each once', () =>
  rig.step('apps-menu', async (b) => {
    await signIn(b);
    await shown(b, 'apps-trigger');
    await $t(b, 'apps-trigger').click();
    await shown(b, 'apps-menu');
    const offered = await b.$$('[role="menuitem"]').map((el) => el.getAttribute('data-app'));
    assert.deepEqual(offered, ['files', 'documents', 'notes', 'chat', 'vault', 'contacts']);
    // The first item has the focus; Escape closes and gives it back to the trigger.
    assert.equal(await b.execute(() => document.activeElement?.dataset.app), 'files');
    await rig.settledShot('apps-menu');
    await b.keys('Escape');
    await $t(b, 'apps-menu').waitForExist({ reverse: true, timeout: 5000 });
    assert.equal(await b.execute(() => document.activeElement?.dataset.testid), 'apps-trigger');

    const routes = { documents: ['#docwindow', 'docs'], files: ['#fileswindow', 'files'], chat: ['#chatwindow', 'chat'] };
    for (const [app, [fragment, label]] of Object.entries(routes)) {
      for (let round = 0; round < 2; round++) {
        await b.switchToWindow(rig.mainHandle);
        await $t(b, 'apps-trigger').click();
        await shown(b, 'apps-menu');
        await b.$(`[role="menuitem"][data-app="${app}"]`).click();
        await rig.switchToRoute(fragment);
        await b.$(`[data-testid="root-${label}"][data-state="ready"]`).waitForExist({ timeout: 20000 });
        if (round === 0) await rig.settledShot(`apps-window-${label}`);
      }
      await b.switchToWindow(rig.mainHandle);
    }
    // Picking an open window's app again brought it to the front instead of opening another.
    assert.deepEqual(await windowLabels(b), ['chat', 'docs', 'files', 'main']);
  }));

test('the outbox panel lists a queued change and retries it against the service', () =>
  rig.step('outbox', async (b) => {
    await b.switchToWindow(rig.mainHandle);
    const flagPath = '/api/mailbox/messages/m%2F1/flag';
    rig.fake.setRoutes([{ method: 'POST', path: flagPath, status: 503, body: '{"error":"unavailable"}' }]);
    const queued = await rig.invoke('outbox_enqueue', { kind: 'flag', payloadJson: JSON.stringify({ id: 'm/1', flag: 'red' }) });
    assert.match(queued.ok, /^[0-9a-f]{32}$/);

    await $t(b, 'outbox').click();
    await shown(b, 'outbox-panel');
    const row = $t(b, 'outbox-entry');
    await row.waitForDisplayed({ timeout: 10000 });
    assert.equal(await row.getAttribute('data-kind'), 'flag');
    await $t(b, 'outbox-retry').click();
    await b.waitUntil(async () => /Retrying \(attempt \d+\)/.test(await row.getText()), { timeout: 20000 });
    await b.waitUntil(async () => await $t(b, 'outbox-retry').isEnabled(), { timeout: 20000 });
    await rig.settledShot('outbox-retrying');

    rig.fake.setRoutes([{ method: 'POST', path: flagPath, status: 200, body: '{}' }]);
    await $t(b, 'outbox-retry').click();
    await shown(b, 'outbox-empty');
    assert.equal((await $t(b, 'outbox-empty').getText()).trim(), "Nothing queued. Everything's synced.");
    assert.equal(await $t(b, 'outbox-retry').isEnabled(), false);
    await rig.settledShot('outbox-empty');
    const sent = rig.fake.requests().filter((r) => r.path === flagPath);
    assert.ok(sent.length >= 2, JSON.stringify(sent.map((r) => r.path)));
    assert.deepEqual(JSON.parse(Buffer.from(sent.at(-1).bodyB64, 'base64').toString()), { flag: 'red' });

    await b.keys('Escape');
    await $t(b, 'outbox-panel').waitForExist({ reverse: true, timeout: 5000 });

    // An encrypted message from an outside account whose recipient has no key any more (the
    // contact deleted elsewhere): the drains have stopped trying it; the panel says why and
    // offers to remove it.
    const payload = { fromId: 'ext-gone', to: ['gone@outside.example'], cc: [], bcc: [], subject: 'Held', body: 'x', bodyHtml: '', attachments: [], encrypt: true, sign: false, fromMailboxId: null };
    await rig.invoke('outbox_enqueue', { kind: 'compose', payloadJson: JSON.stringify(payload) });
    const held = (await rig.invoke('store_list_outbox')).ok.find((e) => e.kind === 'compose');
    for (let i = 0; i < 3; i++) await rig.invoke('outbox_bump', { id: held.id });
    await $t(b, 'outbox').click();
    await shown(b, 'outbox-panel');
    await shown(b, 'outbox-remove', 10000);
    assert.equal(await $t(b, 'outbox-state').getText(), 'Not sent after 3 attempts');
    assert.equal(await $t(b, 'outbox-why').getText(), 'Not sent: gone@outside.example has no encryption key. Add the key in Contacts or turn off Encrypt.');
    const size = await b.getWindowSize();
    for (const [w, h] of [[1280, 800], [800, 600]]) {
      await b.setWindowSize(w, h);
      await rig.settledShot(`outbox-held-${w}x${h}`);
    }
    await b.setWindowSize(size.width, size.height);
    await rig.invoke('outbox_remove', { id: held.id });
    await b.keys('Escape');
    await $t(b, 'outbox-panel').waitForExist({ reverse: true, timeout: 5000 });

    // A held message opened again with Edit: closed unsent it stays held; sent, it goes out
    // once and its entry leaves the outbox.
    const again = { ...payload, fromId: '', to: ['carol@outside.example'], subject: 'Held again', body: 'Written once.', encrypt: false };
    await rig.invoke('outbox_enqueue', { kind: 'compose', payloadJson: JSON.stringify(again) });
    const second = (await rig.invoke('store_list_outbox')).ok.find((e) => e.kind === 'compose');
    for (let i = 0; i < 3; i++) await rig.invoke('outbox_bump', { id: second.id });
    const composeEntries = async () => (await rig.invoke('store_list_outbox')).ok.filter((e) => e.kind === 'compose').map((e) => e.id);
    const sends = () => rig.fake.requests().filter((r) => r.path === '/api/mailbox/send').length;
    const sendsBefore = sends();
    for (const close of [true, false]) {
      await $t(b, 'outbox').click();
      await shown(b, 'outbox-edit', 10000);
      await $t(b, 'outbox-edit').click();
      await shown(b, 'composer');
      await $t(b, 'outbox-panel').waitForExist({ reverse: true, timeout: 5000 });
      await b.waitUntil(async () => (await $t(b, 'compose-subject').getValue()) === 'Held again', { timeout: 10000 });
      assert.equal(await $t(b, 'compose-to').getValue(), 'carol@outside.example');
      if (close) {
        await $t(b, 'compose-cancel').click();
        await $t(b, 'composer').waitForExist({ reverse: true, timeout: 5000 });
        assert.deepEqual(await composeEntries(), [second.id], 'closed unsent, the message stays held');
        continue;
      }
      await $t(b, 'send-button').click();
      await shown(b, 'save-recipients', 60000);
      await b.$('[data-testid="save-recipients"] .btn-primary').click();
    }
    await b.waitUntil(async () => (await composeEntries()).length === 0, { timeout: 20000 });
    assert.equal(sends() - sendsBefore, 1, 'sent once');
  }));

const composeEntries = async () => (await rig.invoke('store_list_outbox')).ok.filter((e) => e.kind === 'compose');
/// Queues the message and counts three failed attempts: the drains skip it from then on.
async function hold(payload) {
  const before = new Set((await composeEntries()).map((e) => e.id));
  await rig.invoke('outbox_enqueue', { kind: 'compose', payloadJson: JSON.stringify(payload) });
  const entry = (await composeEntries()).find((e) => !before.has(e.id));
  for (let i = 0; i < 3; i++) await rig.invoke('outbox_bump', { id: entry.id });
  return entry;
}
/// Opens the held message with Edit in the outbox panel.
async function edit(b, subject) {
  await $t(b, 'outbox').click();
  await shown(b, 'outbox-edit', 10000);
  await $t(b, 'outbox-edit').click();
  await shown(b, 'composer');
  await b.waitUntil(async () => (await $t(b, 'compose-subject').getValue()) === subject, { timeout: 10000 });
}
const base = { fromId: '', cc: [], bcc: [], bodyHtml: '', attachments: [], sign: false, fromMailboxId: null };

test('a held message opened again loses nothing: saved and discarded at once it stays held, it never goes plain on its own, and a removed sender is said', () =>
  rig.step('outbox-held-edits', async (b) => {
    await b.switchToWindow(rig.mainHandle);
    const sendCalls = () => rig.fake.requests().filter((r) => r.path === '/api/mailbox/send');

    // Save draft, then Discard while the save is still on its way: the Discard deletes the
    // draft, so the message must stay held.
    const slow = await hold({ ...base, to: ['erin@outside.example'], subject: 'Held slow', body: 'Kept.', encrypt: false });
    await edit(b, 'Held slow');
    await $t(b, 'compose-body').setValue('Kept, and edited.');
    rig.fake.setRoutes([{ method: 'POST', path: '/api/mailbox/draft', passThrough: true, delayHead: 3 }]);
    await $t(b, 'save-draft-button').click();
    await $t(b, 'compose-cancel').click();
    await shown(b, 'confirm-dialog');
    await $t(b, 'confirm-ok').click();
    await $t(b, 'composer').waitForExist({ reverse: true, timeout: 15000 });
    await b.waitUntil(async () => rig.fake.requests().some((r) => r.method === 'DELETE' && r.path.startsWith('/api/mailbox/draft/')), {
      timeout: 15000,
      timeoutMsg: 'the discarded draft was deleted',
    });
    rig.fake.setRoutes([]);
    assert.ok((await composeEntries()).some((e) => e.id === slow.id), 'saved and discarded, the message is still held');
    await rig.invoke('outbox_remove', { id: slow.id });

    // It was to go encrypted, and the recipient has no key now: Encrypt goes off, the user is
    // told, and Send waits for a choice.
    const sealed = await hold({ ...base, to: ['dana@outside.example'], subject: 'Held sealed', body: 'Only for Dana.', encrypt: true });
    await edit(b, 'Held sealed');
    await shown(b, 'compose-encrypt-lost', 10000);
    assert.match(await $t(b, 'compose-encrypt-lost').getText(), /was to be sent encrypted, but dana@outside\.example has no encryption key now/);
    assert.equal(await $t(b, 'send-button').isEnabled(), false, 'no plain send without a choice');
    for (const [w, h] of [[1280, 800], [800, 600]]) {
      await b.setWindowSize(w, h);
      await rig.settledShot(`outbox-held-encrypt-lost-${w}x${h}`);
    }
    const sendsBefore = sendCalls().length;
    await $t(b, 'compose-send-plain').click();
    await b.waitUntil(async () => await $t(b, 'send-button').isEnabled(), { timeout: 5000 });
    await $t(b, 'send-button').click();
    await shown(b, 'save-recipients', 60000);
    await b.$('[data-testid="save-recipients"] .btn-primary').click();
    await b.waitUntil(async () => !(await composeEntries()).some((e) => e.id === sealed.id), { timeout: 20000 });
    const plain = JSON.parse(Buffer.from(sendCalls()[sendsBefore].bodyB64 ?? '', 'base64').toString() || '{}');
    assert.ok(plain.externalPlaintext, 'sent as standard email, as chosen');

    // Queued from an external account that has been removed since: said so, no Send until
    // another sender is chosen, and the message stays held meanwhile.
    const orphan = await hold({ ...base, fromId: 'ext-removed', fromEmail: 'old@outside.example', to: ['fay@outside.example'], subject: 'Held orphan', body: 'x', encrypt: false });
    await edit(b, 'Held orphan');
    await shown(b, 'compose-sender-gone', 10000);
    assert.equal(
      await $t(b, 'compose-sender-gone').getText(),
      'The account this message was to be sent from (old@outside.example) has been removed. Choose another sender in From.',
    );
    assert.equal(await $t(b, 'send-button').isEnabled(), false);
    await rig.settledShot('outbox-held-sender-gone');
    await $t(b, 'compose-from').selectByIndex(0);
    await $t(b, 'compose-sender-gone').waitForExist({ reverse: true, timeout: 5000 });
    await $t(b, 'compose-cancel').click();
    if (await $t(b, 'confirm-dialog').isExisting()) await $t(b, 'confirm-ok').click();
    await $t(b, 'composer').waitForExist({ reverse: true, timeout: 5000 });
    assert.ok((await composeEntries()).some((e) => e.id === orphan.id), 'closed unsent, still held');
    await rig.invoke('outbox_remove', { id: orphan.id });
  }));

test('a held message being edited when the app locks is kept once, with the edits: in Drafts, or held with them while no draft can be saved', () =>
  rig.step('outbox-held-lock', async (b) => {
    await b.switchToWindow(rig.mainHandle);
    const drafts = async () => {
      const alice = (await rig.fake.admin('GET', '/__fake/accounts')).find((a) => a.username === 'alice');
      return Object.entries(alice.messages ?? {}).filter(([id]) => id.startsWith('draft-'));
    };
    const lockAndUnlock = async () => {
      // folded, as the composer covers the toolbar
      await $t(b, 'compose-minimize').click();
      await shown(b, 'compose-minibar');
      await $t(b, 'lock-now').click();
      await shown(b, 'lock-screen', 20000);
      await $t(b, 'lock-passphrase').setValue(PASS);
      await $t(b, 'lock-unlock').click();
      await b.waitUntil(async () => !(await $t(b, 'lock-screen').isExisting()), { timeout: 30000 });
    };
    for (const offline of [false, true]) {
      const draftsBefore = new Set((await drafts()).map(([id]) => id));
      const subject = offline ? 'Held, edited offline' : 'Held, edited';
      const entry = await hold({ ...base, to: ['gil@outside.example'], subject, body: 'As queued.', encrypt: false });
      await edit(b, subject);
      await $t(b, 'compose-body').setValue('As queued, then edited.');
      if (offline) rig.fake.setRoutes([{ method: 'POST', path: '/api/mailbox/draft', status: 503, body: '{"error":"unavailable"}' }]);
      await lockAndUnlock();
      rig.fake.setRoutes([]);
      const made = (await drafts()).filter(([id]) => !draftsBefore.has(id));
      const left = await composeEntries();
      if (offline) {
        // No draft could be saved: the held entry in its place holds the edits, still held.
        assert.equal(made.length, 0, 'no draft saved');
        assert.deepEqual(left.map((e) => [JSON.parse(e.payloadJson).body, e.attempts >= 3]), [['As queued, then edited.', true]]);
      } else {
        // One copy: the draft with the edits, and the held entry gone.
        assert.equal(made.length, 1, 'one draft saved');
        const opened = await rig.invoke('crypto_decrypt_text', { armored: made[0][1].bodyBlob });
        assert.equal(opened.ok, 'As queued, then edited.');
        assert.deepEqual(left.map((e) => e.id), [], `the held entry ${entry.id} went once the draft held the edits`);
      }
      await $t(b, 'compose-minibar-restore').click();
      await $t(b, 'compose-cancel').click();
      if (await $t(b, 'confirm-dialog').isExisting()) await $t(b, 'confirm-ok').click();
      await $t(b, 'composer').waitForExist({ reverse: true, timeout: 5000 });
      for (const e of await composeEntries()) await rig.invoke('outbox_remove', { id: e.id });
    }
  }));
