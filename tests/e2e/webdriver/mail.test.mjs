// The mail views in the real app against the fake service: after sign-in the seeded change
// feed's messages appear in the inbox list; clicking, the arrow keys and Shift move the
// selection; opening an unread message marks it read at once and the change reaches the
// service through the outbox and a push. Flagging, moving and trashing go the same way
// (a refused move waits in the outbox) and come back with the next pull; a search finds mail
// with the service gone. Started with the service gone, Save draft keeps the message and a
// message sent then goes once after a restart; a queued message the service refuses later
// stays in the outbox with the reason in the toolbar. Screenshots are kept under the build
// tree (webdriver-runs/screenshots).
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Fake, Rig, $t, shown } from './harness.mjs';

let rig;
const PASS = 'correct horse battery staple';
before(async () => {
  rig = await Rig.start('mail');
});
after(async () => {
  await rig?.close();
});

let alicePublicKey;
const PROJECTS = 'fld-projects';

async function folderBlob(publicKey, name) {
  const r = await rig.invoke('crypto_encrypt', {
    plaintext: JSON.stringify({ name, createdAt: new Date().toISOString() }),
    isBinary: false,
    recipients: [publicKey],
    sign: false,
    wildcard: false,
  });
  assert.ok(r.ok, JSON.stringify(r));
  return r.ok;
}

// Messages in alice's change feed (the placeholder account's folders).
async function feedFor(publicKey) {
  const mail = [
    ['inbox', false, 'Maya Lindqvist', 'maya@northwind.example', 'Quarterly planning: draft agenda'],
    ['inbox', false, 'Tomás Ferreira', 'tomas@ferreira.example', 'Photos from Saturday'],
    ['inbox', true, 'Priya Natarajan', 'priya@lumen.example', 'Re: Contract review notes'],
    ['inbox', true, 'Jonas Weber', 'jonas@weber.example', 'Train tickets for the offsite'],
    ['sent', true, 'Maya Lindqvist', 'maya@northwind.example', 'Re: Quarterly planning'],
  ];
  return rig.encryptedFeed(publicKey, mail);
}

async function signIn(b) {
  await b.switchToWindow(rig.mainHandle);
  const key = await rig.invoke('crypto_generate_key', { userId: 'Alice <alice@quorvelle.com>', passphrase: PASS });
  assert.ok(key.ok, JSON.stringify(key));
  alicePublicKey = key.ok.publicKeyArmored;
  await rig.fake.admin('PUT', '/__fake/accounts', {
    accounts: [
      {
        username: 'alice',
        publicKeyArmored: key.ok.publicKeyArmored,
        encryptedPrivateKeyArmored: key.ok.privateKeyArmored,
        feed: await feedFor(key.ok.publicKeyArmored),
        // One custom folder, its name encrypted to alice's key as the page does.
        folders: { 'mbx-alice': [{ id: PROJECTS, headersBlob: await folderBlob(key.ok.publicKeyArmored, 'Projects'), parentId: null }] },
      },
    ],
  });
  await rig.signIn('alice', PASS);
}

const rowState = (b) =>
  b.execute(() =>
    [...document.querySelectorAll('[data-testid="message-row"]')].map((r) => ({
      id: r.dataset.id,
      active: r.classList.contains('active'),
      checked: r.classList.contains('checked'),
      unread: r.classList.contains('unread'),
    })),
  );

test('the inbox lists the feed; clicks and keys move the selection; opening marks read through the outbox', () =>
  rig.step('mail-list', async (b) => {
    rig.fake.setRoutes([{ method: 'POST', pathPrefix: '/api/mailbox/messages/', status: 200, body: '{}' }]);
    await signIn(b);
    // The first sync has pulled the feed when All Inboxes lists its two unread messages.
    await b.waitUntil(async () => (await b.$$('[data-testid="unread-row"]')).length === 2, { timeout: 20000 });
    await b.waitUntil(async () => !(await $t(b, 'sync-running').isExisting()), { timeout: 20000 });
    await b.$('[data-testid="folder"][data-folder="mbx-alice:inbox"]').click();
    await b.waitUntil(async () => (await b.$$('[data-testid="message-row"]')).length === 4, { timeout: 20000 });
    const dbg = await b.execute(() => ({
      mode: document.querySelector('[data-testid="panes"]')?.dataset.mode,
      title: document.querySelector('[data-testid="list-title"]')?.textContent,
      rows: document.querySelectorAll('[data-testid="message-row"]').length,
    }));
    assert.equal(dbg.title, 'Inbox', JSON.stringify(dbg));
    let rows = await rowState(b);
    assert.deepEqual(rows.map((r) => r.id), ['m0', 'm1', 'm2', 'm3'], 'newest first');
    assert.deepEqual(rows.map((r) => r.unread), [true, true, false, false]);
    const first = await b.$('[data-testid="message-row"][data-id="m0"]');
    assert.match(await b.execute((el) => el.textContent, first), /Maya Lindqvist[\s\S]*Quarterly planning: draft agenda/);
    await rig.settledShot('mail-inbox');

    // Opening the unread message shows it read at once; the push asks the service to mark it.
    await first.click();
    await b.waitUntil(async () => (await rowState(b))[0].active && !(await rowState(b))[0].unread, { timeout: 5000 });
    await b.waitUntil(() => rig.fake.requests().some((r) => r.method === 'POST' && r.path === '/api/mailbox/messages/m0/mark-read'), {
      timeout: 20000,
      timeoutMsg: 'mark-read never reached the service',
    });

    const text = (id) => b.execute((t) => document.querySelector(`[data-testid="${t}"]`)?.textContent ?? null, id);
    await b.waitUntil(async () => (await text('reader-subject')) === 'Quarterly planning: draft agenda', { timeout: 5000 });
    await b.waitUntil(async () => (await text('reader-body')) !== 'Loading…', { timeout: 20000 });
    await rig.settledShot('mail-reader-open');

    // Arrow down opens the next one; Shift+Arrow down extends the selection as a range.
    await b.keys('ArrowDown');
    await b.waitUntil(async () => (await rowState(b))[1].active, { timeout: 5000 });
    await b.keys(['Shift', 'ArrowDown']);
    await b.keys('Shift');
    await b.waitUntil(async () => (await rowState(b))[2].active, { timeout: 5000 });
    rows = await rowState(b);
    assert.deepEqual(rows.map((r) => r.checked), [false, true, true, false]);
    assert.equal((await text('reader-multi'))?.trim(), '2 selected');
    await rig.settledShot('mail-range-selected');

    // Escape collapses the selection to the open message.
    await b.keys('Escape');
    await b.waitUntil(async () => (await rowState(b)).filter((r) => r.checked).length === 1, { timeout: 5000 });
    assert.equal((await rowState(b))[2].checked, true);

    // Ctrl+click adds a message to the selection.
    await b.execute(() => {
      const r = document.querySelector('[data-testid="message-row"][data-id="m0"]');
      r.dispatchEvent(new MouseEvent('click', { bubbles: true, ctrlKey: true }));
    });
    await b.waitUntil(async () => (await rowState(b)).filter((r) => r.checked).length === 2, { timeout: 5000 });
    assert.equal((await rowState(b))[0].active, true);
  }));

const MAILBOX = 'mbx-alice';
const syncIdle = (b) => b.waitUntil(async () => !(await $t(b, 'sync-running').isExisting()), { timeout: 20000 });
const rowIds = (b) => b.execute(() => [...document.querySelectorAll('[data-testid="message-row"]')].map((r) => r.dataset.id));
const outbox = async () => {
  const r = await rig.invoke('store_list_outbox');
  assert.ok(r.ok, JSON.stringify(r));
  return r.ok;
};
const served = (method, path) => rig.fake.requests().filter((r) => r.method === method && r.path === path);
const bodyOf = (r) => JSON.parse(Buffer.from(r.bodyB64, 'base64').toString('utf8'));

async function syncNow(b) {
  await syncIdle(b);
  await $t(b, 'list-pane').$('button[aria-label="Sync with the server"]').click();
  await syncIdle(b);
}

async function openFolder(b, id, count) {
  await b.$(`[data-testid="folder"][data-folder="${id}"]`).click();
  await b.waitUntil(async () => (await rowIds(b)).length === count, {
    timeout: 20000,
    timeoutMsg: `${id} did not list ${count} messages: ${JSON.stringify(await rowIds(b))}`,
  });
}

test('flag, move and trash go through the outbox and a push, and the next pull brings the server view', () =>
  rig.step('mail-actions', async (b) => {
    rig.fake.setRoutes([]);
    const mail = [
      ['inbox', true, 'Lena Okafor', 'lena@okafor.example', 'Site visit on Thursday'],
      ['inbox', true, 'Ravi Menon', 'ravi@menon.example', 'Budget spreadsheet v3'],
      ['inbox', false, 'Chloé Martin', 'chloe@martin.example', 'Dinner plans'],
    ];
    const changes = await rig.encryptedFeed(alicePublicKey, mail, (i, folder) => ({
      id: `n${i}`,
      folder,
      mailboxId: MAILBOX,
      parentId: null,
      receivedAt: new Date(Date.now() + (3 - i) * 60_000).toISOString(),
    }));
    await rig.fake.admin('POST', '/__fake/feed', { username: 'alice', changes });
    await syncNow(b);
    // The new mail is the newest: it comes first, before the four of the first test.
    await openFolder(b, `${MAILBOX}:inbox`, 7);
    assert.deepEqual((await rowIds(b)).slice(0, 3), ['n0', 'n1', 'n2']);

    // A red flag on n2: the list shows it at once, the push sends it.
    await b.$('[data-testid="message-row"][data-id="n2"]').click();
    await $t(b, 'flag-button').click();
    await $t(b, 'flag-color-red').click();
    await b.waitUntil(async () => (await b.$('[data-testid="message-row"][data-id="n2"] [title="Flagged"]:not([hidden])').isExisting()), { timeout: 5000 });
    await b.waitUntil(async () => served('POST', '/api/mailbox/messages/n2/flag').length === 1, { timeout: 20000, timeoutMsg: 'no flag push' });
    assert.deepEqual(bodyOf(served('POST', '/api/mailbox/messages/n2/flag')[0]), { flag: 'red' });

    // The service refuses the move once: it waits in the outbox, and the list already shows it gone.
    rig.fake.setRoutes([{ method: 'PATCH', path: '/api/mailbox/messages/n0', status: 503, times: 1 }]);
    await b.$('[data-testid="message-row"][data-id="n0"]').click();
    await $t(b, 'bar-move').click();
    await shown(b, 'move-dialog');
    await b.$(`[data-testid="move-folder"][data-folder="${PROJECTS}"]`).click();
    await $t(b, 'move-confirm').click();
    await b.waitUntil(async () => !(await rowIds(b)).includes('n0'), { timeout: 5000, timeoutMsg: 'n0 still listed' });
    // The next message opens in its place.
    await b.waitUntil(async () => (await b.$('[data-testid="message-row"].active').getAttribute('data-id')) === 'n1', { timeout: 5000 });
    await b.waitUntil(async () => served('PATCH', '/api/mailbox/messages/n0').length === 1, { timeout: 20000 });
    await b.waitUntil(async () => (await outbox()).some((e) => e.kind === 'move' && e.attempts >= 1), { timeout: 10000 });
    const [queued] = await outbox();
    assert.deepEqual(JSON.parse(queued.payloadJson), { id: 'n0', parentId: PROJECTS });

    // Trash the open one; then a sync pushes both.
    await $t(b, 'bar-delete').click();
    await b.waitUntil(async () => !(await rowIds(b)).includes('n1'), { timeout: 5000 });
    rig.fake.setRoutes([]);
    await syncNow(b);
    await b.waitUntil(async () => (await outbox()).length === 0, { timeout: 20000, timeoutMsg: 'the outbox kept entries' });
    // The refused move was sent again (a push of the action and the cycle's may overlap).
    const move = served('PATCH', '/api/mailbox/messages/n0');
    assert.ok(move.length >= 2, `${move.length} moves`);
    assert.deepEqual(bodyOf(move.at(-1)), { parentId: PROJECTS });
    assert.ok(Fake.header(move.at(-1), 'X-CSRF-Token'), 'the push carries the mailbox token');
    assert.ok(served('DELETE', '/api/mailbox/messages/n1').length >= 1);

    // The service's view came back with the pull: the folders list what it says.
    await syncNow(b);
    assert.deepEqual(await rowIds(b), ['n2', 'm0', 'm1', 'm2', 'm3']);
    await rig.settledShot('mail-after-actions');
    await openFolder(b, PROJECTS, 1);
    assert.deepEqual(await rowIds(b), ['n0']);
    await openFolder(b, `${MAILBOX}:trash`, 1);
    assert.deepEqual(await rowIds(b), ['n1']);
    const bar = await b.execute(() => [...document.querySelectorAll('[data-testid="reader-bar"] button')].map((x) => x.textContent.trim()));
    assert.deepEqual(bar.filter((t) => t), ['Empty trash', 'Empty local trash', 'Focus']);
    // The flag came back with the pull: the flagged view lists n2, and its red chip keeps it.
    await openFolder(b, `${MAILBOX}:flagged`, 1);
    await $t(b, 'flag-filter-blue').click();
    await b.waitUntil(async () => (await rowIds(b)).length === 0, { timeout: 5000 });
    await $t(b, 'flag-filter-red').click();
    await b.waitUntil(async () => (await rowIds(b)).length === 1, { timeout: 5000 });
    assert.deepEqual(await rowIds(b), ['n2']);
    await rig.settledShot('mail-flagged');
  }));

test('a folder the service refuses to make is told in its own dialog, which keeps the name for another try', () =>
  rig.step('mail-folder-error', async (b) => {
    rig.fake.setRoutes([
      { method: 'POST', path: '/api/mailbox/folders', status: 409, headers: [['Content-Type', 'application/json']], body: '{"error":"folder_exists"}', times: 1 },
      { method: 'POST', path: '/api/mailbox/folders', status: 200, headers: [['Content-Type', 'application/json']], body: '{"id":"f-receipts"}' },
    ]);
    await b.$('[data-testid="new-folder"]').click();
    await shown(b, 'prompt-dialog');
    await $t(b, 'prompt-input').setValue('Projects');
    await $t(b, 'prompt-ok').click();
    await shown(b, 'prompt-error');
    assert.equal(await $t(b, 'prompt-error').getText(), 'Mailbox API error (409)');
    assert.equal(await $t(b, 'prompt-input').getValue(), 'Projects');
    assert.ok(await $t(b, 'prompt-dialog').isDisplayed(), 'the dialog stays open');
    await rig.settledShot('mail-folder-error');
    // Another name, and the service takes it: the dialog closes.
    await $t(b, 'prompt-input').setValue('Receipts');
    await $t(b, 'prompt-ok').click();
    await b.waitUntil(async () => !(await $t(b, 'prompt-dialog').isExisting()), { timeout: 10000, timeoutMsg: 'the dialog stayed' });
    assert.equal(served('POST', '/api/mailbox/folders').length, 2);
    rig.fake.setRoutes([]);
  }));

test('a search finds mail stored on this device with the service stopped', () =>
  rig.step('mail-search', async (b) => {
    await syncIdle(b);
    await openFolder(b, `${MAILBOX}:inbox`, 5);
    await rig.stopFake();
    const field = await $t(b, 'mail-search');
    await field.click();
    await field.setValue('train');
    await b.waitUntil(async () => (await rowIds(b)).includes('m3'), { timeout: 10000, timeoutMsg: 'no search hit' });
    const text = (id) => b.execute((t) => document.querySelector(`[data-testid="${t}"]`)?.textContent ?? null, id);
    assert.equal(await text('list-title'), 'Search: train');
    assert.match(await text('list-context'), /^1 result · this device only/);
    await b.$('[data-testid="message-row"][data-id="m3"]').click();
    await b.waitUntil(async () => (await text('reader-subject')) === 'Train tickets for the offsite', { timeout: 5000 });
    await rig.settledShot('mail-search');
    // Escape in the field clears the search and the folder's list is back.
    await field.click();
    await b.keys('Escape');
    await b.waitUntil(async () => (await text('list-title')) === 'Inbox', { timeout: 5000 });
    assert.deepEqual(await rowIds(b), ['n2', 'm0', 'm1', 'm2', 'm3']);
  }));

// The returning step of alice on this computer (her key cached, the device trusted).
async function unlockReturning(b) {
  await b.$('[data-testid="signin"][data-step="username"]').waitForExist({ timeout: 20000 });
  await $t(b, 'signin-username').setValue('alice');
  await $t(b, 'signin-continue').click();
  await b.$('[data-testid="signin"][data-step="returning"]').waitForExist({ timeout: 20000 });
  await $t(b, 'signin-passphrase').setValue(PASS);
  await $t(b, 'signin-unlock').click();
  await shown(b, 'main-layout');
}

test('started with the service gone, Save draft keeps the message and says so; Send queues it, and after a restart it goes once', () =>
  rig.step('mail-offline-compose', async () => {
    // The service is still stopped: this start never gets the session's tokens.
    await rig.restartApp();
    let b = rig.browser;
    await unlockReturning(b);
    await syncIdle(b);
    await $t(b, 'compose').click();
    await shown(b, 'composer');
    await $t(b, 'compose-to').setValue('carol@outside.example');
    await $t(b, 'compose-subject').setValue('Offline: venue ideas');
    await $t(b, 'compose-body').setValue('Three options so far.');
    await $t(b, 'save-draft-button').click();
    // Nothing was saved: the composer stays with the message in it and tells the user.
    await shown(b, 'compose-error', 10000).catch(async () => {
      throw new Error(`no error shown; composer open: ${await $t(b, 'composer').isExisting()}`);
    });
    assert.match(await $t(b, 'compose-error').getText(), /draft couldn’t be saved/);
    assert.equal(await $t(b, 'compose-subject').getValue(), 'Offline: venue ideas');
    await rig.settledShot('composer-offline-draft');
    // Sent offline, the message waits in the outbox.
    await $t(b, 'send-button').click();
    await b.waitUntil(async () => !(await $t(b, 'composer').isExisting()), { timeout: 20000, timeoutMsg: 'the composer stayed' });
    await shown(b, 'send-queued-note');
    const queued = (await outbox()).filter((e) => e.kind === 'compose');
    assert.equal(queued.length, 1);

    // Quit with the message pending; the service comes back; the next start sends it once.
    await rig.startFake();
    await rig.restartApp();
    b = rig.browser;
    await unlockReturning(b);
    const sent = async () => {
      const doc = await rig.fake.admin('GET', '/__fake/accounts');
      const list = Array.isArray(doc) ? doc : (doc.accounts ?? []);
      return list.find((a) => a.username === 'alice')?.sent ?? [];
    };
    await b.waitUntil(async () => (await sent()).length === 1, { timeout: 30000, timeoutMsg: 'the queued message was not sent' });
    await b.waitUntil(async () => (await outbox()).every((e) => e.kind !== 'compose'), { timeout: 20000, timeoutMsg: 'the sent message stayed queued' });
    // Another sync sends nothing more.
    await b.$(`[data-testid="folder"][data-folder="${MAILBOX}:sent"]`).click();
    await syncNow(b);
    const out = await sent();
    assert.equal(out.length, 1, 'sent once');
    assert.equal(out[0].idempotencyKey, queued[0].opId);
    assert.equal(served('POST', '/api/mailbox/draft').length, 0, 'no draft reached the service');
  }));

test('a queued message the service refuses later stays in the outbox and the toolbar says why; once taken, it goes once', () =>
  rig.step('mail-refused-later', async (b) => {
    const sent = async () => (await rig.fake.admin('GET', '/__fake/accounts')).find((a) => a.username === 'alice')?.sent ?? [];
    const before = (await sent()).length;
    // The service is busy when the message is sent: it waits in the outbox, the composer gone.
    rig.fake.setRoutes([{ method: 'POST', path: '/api/mailbox/send', status: 503, body: '{"error":"unavailable"}' }]);
    await syncIdle(b);
    await $t(b, 'compose').click();
    await shown(b, 'composer');
    await $t(b, 'compose-to').setValue('carol@outside.example');
    await $t(b, 'compose-subject').setValue('Refused later: the slides');
    await $t(b, 'compose-body').setValue('The deck is attached in spirit.');
    await $t(b, 'send-button').click();
    await b.waitUntil(async () => !(await $t(b, 'composer').isExisting()), { timeout: 20000, timeoutMsg: 'the composer stayed' });
    // The message is not called sent: it waits in the outbox. The offer to save the new
    // recipient is declined.
    await shown(b, 'save-recipient-row');
    assert.match(await $t(b, 'save-recipients').getText(), /^Message queued/);
    assert.equal(await $t(b, 'send-queued-note').getText(), 'It’s in the Outbox and goes out as soon as Quorvelle can be reached.');
    await rig.settledShot('composer-send-queued');
    await b.$('//button[normalize-space()="Done"]').click();
    await $t(b, 'save-recipient-row').waitForExist({ reverse: true, timeout: 5000 });
    assert.equal((await outbox()).filter((e) => e.kind === 'compose').length, 1);
    // The next sync meets a final refusal.
    rig.fake.setRoutes([{ method: 'POST', path: '/api/mailbox/send', status: 413, body: '{"error":"payload_too_large"}' }]);
    await syncNow(b);
    const left = (await outbox()).filter((e) => e.kind === 'compose');
    assert.equal(left.length, 1, 'the refused message is still in the outbox');
    await shown(b, 'sync-indicator', 10000);
    assert.match(await $t(b, 'sync-indicator').getAttribute('title'), /message to carol@outside\.example wasn’t sent: The message is too large/);
    await rig.settledShot('mail-refused-later');
    // Taken on a later try, it goes once and leaves the outbox.
    rig.fake.setRoutes([]);
    await syncNow(b);
    await b.waitUntil(async () => (await outbox()).every((e) => e.kind !== 'compose'), { timeout: 20000, timeoutMsg: 'the message stayed queued' });
    const out = await sent();
    assert.equal(out.length, before + 1);
    assert.equal(out.at(-1).idempotencyKey, left[0].opId);
    assert.equal(await $t(b, 'sync-indicator').isExisting(), false);
  }));
