// The main window's apps menu and outbox panel in the real app against the fake service:
// the menu opens the documents, files and chat windows (each once, then brought to the
// front); the outbox panel lists a queued change and retries it until the service takes it.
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
