// The mail views in the real app against the fake service: after sign-in the seeded change
// feed's messages appear in the inbox list; clicking, the arrow keys and Shift move the
// selection; opening an unread message marks it read at once and the change reaches the
// service through the outbox and a push. Screenshots are kept under the build tree
// (webdriver-runs/screenshots).
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Rig } from './harness.mjs';

let rig;
const PASS = 'correct horse battery staple';
before(async () => {
  rig = await Rig.start('mail');
});
after(async () => {
  await rig?.close();
});

const $t = (b, id) => b.$(`[data-testid="${id}"]`);
const shown = (b, id, timeout = 20000) => $t(b, id).waitForDisplayed({ timeout });

async function shot(b, name) {
  await b.executeAsync((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
  await rig.shot(name);
}

// Messages in alice's change feed, their headers encrypted to her key by the app itself.
async function feedFor(publicKey) {
  const mail = [
    ['inbox', false, 'Maya Lindqvist', 'maya@northwind.example', 'Quarterly planning: draft agenda'],
    ['inbox', false, 'Tomás Ferreira', 'tomas@ferreira.example', 'Photos from Saturday'],
    ['inbox', true, 'Priya Natarajan', 'priya@lumen.example', 'Re: Contract review notes'],
    ['inbox', true, 'Jonas Weber', 'jonas@weber.example', 'Train tickets for the offsite'],
    ['sent', true, 'Maya Lindqvist', 'maya@northwind.example', 'Re: Quarterly planning'],
  ];
  const me = { name: 'Alice', email: 'alice@quorvelle.com' };
  const feed = [];
  for (const [i, [folder, isRead, name, email, subject]] of mail.entries()) {
    const other = { name, email };
    const headers = folder === 'sent' ? { from: [me], to: [other], subject } : { from: [other], to: [me], subject };
    const r = await rig.invoke('crypto_encrypt', {
      plaintext: JSON.stringify(headers),
      isBinary: false,
      recipients: [publicKey],
      sign: false,
      wildcard: false,
    });
    assert.ok(r.ok, JSON.stringify(r));
    const at = new Date(Date.now() - i * 3_600_000).toISOString();
    feed.push({ id: `m${i}`, folder, mailboxId: 'mbx-alice', parentId: null, isRead, hasAttachments: false, receivedAt: at, headersBlob: r.ok });
  }
  return feed;
}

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
        feed: await feedFor(key.ok.publicKeyArmored),
      },
    ],
  });
  await shown(b, 'signin-username');
  await $t(b, 'signin-username').setValue('alice');
  await $t(b, 'signin-continue').click();
  await shown(b, 'signin-code');
  let code;
  await b.waitUntil(async () => (code = (await rig.fake.admin('GET', '/__fake/codes')).alice) !== undefined, { timeout: 10000 });
  await $t(b, 'signin-code').setValue(code);
  await $t(b, 'signin-verify').click();
  await shown(b, 'signin-passphrase');
  await $t(b, 'signin-passphrase').setValue(PASS);
  await $t(b, 'signin-unlock').click();
  await shown(b, 'main-layout');
  await b.waitUntil(async () => !(await $t(b, 'sync-running').isExisting()), { timeout: 20000 });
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
    await shot(b, 'mail-inbox');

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
    await shot(b, 'mail-reader-open');

    // Arrow down opens the next one; Shift+Arrow down extends the selection as a range.
    await b.keys('ArrowDown');
    await b.waitUntil(async () => (await rowState(b))[1].active, { timeout: 5000 });
    await b.keys(['Shift', 'ArrowDown']);
    await b.keys('Shift');
    await b.waitUntil(async () => (await rowState(b))[2].active, { timeout: 5000 });
    rows = await rowState(b);
    assert.deepEqual(rows.map((r) => r.checked), [false, true, true, false]);
    assert.equal((await text('reader-multi'))?.trim(), '2 selected');
    await shot(b, 'mail-range-selected');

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
