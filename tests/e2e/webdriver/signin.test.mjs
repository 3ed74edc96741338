// Signing in in the real app against the fake service: a new user with a code and the
// key the service keeps, a user who pastes the key, the lock from the toolbar, and, after
// a restart with the service gone, the returning step that unlocks from the cached key.
// Screenshots of every step are kept under the build tree (webdriver-runs/screenshots).
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Rig, $t, shown } from './harness.mjs';

let rig;
const PASS = 'correct horse battery staple';
before(async () => {
  rig = await Rig.start('signin');
});
after(async () => {
  await rig?.close();
});

// Screenshots wait for the page's images, the end of the buttons' colour transitions and
// two painted frames, with the pointer out of the way.
async function shot(b, name) {
  await b.action('pointer').move({ x: 1, y: 1 }).perform();
  await new Promise((r) => setTimeout(r, 300));
  await b.waitUntil(() => b.execute(() => [...document.images].every((i) => i.complete && i.naturalWidth > 0)), {
    timeout: 10000,
  });
  await b.executeAsync((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
  await rig.shot(name);
}

async function step(b, name) {
  await b.$(`[data-testid="signin"][data-step="${name}"]`).waitForExist({ timeout: 20000 });
}

async function errorText(b) {
  await shown(b, 'signin-error');
  return (await $t(b, 'signin-error').getText()).trim();
}

// The app's own key generation makes the users' keys; the fake keeps them as the service would.
async function makeKey(userId) {
  const r = await rig.invoke('crypto_generate_key', { userId, passphrase: PASS });
  assert.ok(r.ok, JSON.stringify(r));
  return r.ok;
}

// A few messages in alice's change feed, their headers encrypted to her key by the app itself.
async function feedFor(publicKey) {
  const mail = [
    ['inbox', false, 'Maya Lindqvist', 'maya@northwind.example', 'Quarterly planning: draft agenda'],
    ['inbox', false, 'Tomás Ferreira', 'tomas@ferreira.example', 'Photos from Saturday'],
    ['inbox', true, 'Priya Natarajan', 'priya@lumen.example', 'Re: Contract review notes'],
    ['sent', true, 'Maya Lindqvist', 'maya@northwind.example', 'Re: Quarterly planning'],
  ];
  return rig.encryptedFeed(publicKey, mail);
}

const codeOf = async (user) => (await rig.fake.admin('GET', '/__fake/codes'))[user];

test('a new user signs in with an e-mailed code and the key the service keeps', () =>
  rig.step('new-user', async (b) => {
    await b.switchToWindow(rig.mainHandle);
    const alice = await makeKey('Alice <alice@quorvelle.com>');
    const bob = await makeKey('Bob <bob@quorvelle.com>');
    rig.bobKey = bob.privateKeyArmored;
    await rig.fake.admin('PUT', '/__fake/accounts', {
      accounts: [
        {
          username: 'alice',
          publicKeyArmored: alice.publicKeyArmored,
          encryptedPrivateKeyArmored: alice.privateKeyArmored,
          feed: await feedFor(alice.publicKeyArmored),
        },
        { username: 'bob', publicKeyArmored: bob.publicKeyArmored, encryptedPrivateKeyArmored: null },
      ],
    });

    await step(b, 'username');
    await shown(b, 'signin-username');
    await shot(rig.browser, 'signin-1-username');
    assert.equal(await $t(b, 'signin-continue').isEnabled(), false);
    await $t(b, 'signin-username').setValue('  Alice ');
    await $t(b, 'signin-continue').click();
    await step(b, 'code');
    const asked = rig.fake.requests().filter((r) => r.path === '/api/auth/request-code');
    assert.deepEqual(JSON.parse(Buffer.from(asked[0].bodyB64, 'base64').toString()), { username: 'alice' });

    // The service is strict: a wrong code and an expired one are refused.
    await $t(b, 'signin-code').setValue('000000');
    await $t(b, 'signin-verify').click();
    assert.equal(await errorText(b), 'That code is incorrect or has expired.');
    const stale = await codeOf('alice');
    await rig.fake.admin('POST', '/__fake/clock', { advance: 601 });
    await $t(b, 'signin-code').setValue(stale);
    await $t(b, 'signin-verify').click();
    await b.waitUntil(async () => (await codeOf('alice')) === undefined, { timeout: 10000 });
    assert.equal(await errorText(b), 'That code is incorrect or has expired.');

    await $t(b, 'signin-resend').click();
    await b.waitUntil(async () => (await codeOf('alice')) !== undefined, { timeout: 10000 });
    await $t(b, 'signin-code').setValue(await codeOf('alice'));
    await shot(rig.browser, 'signin-2-code');
    // An answer cut short says nothing of the key: the step stays, with the error, and
    // never asks to paste the key the service keeps.
    rig.fake.setRoutes([
      { method: 'POST', path: '/api/auth/verify', times: 1, headers: [['Content-Type', 'application/json']], body: '{"ok":true,"username":"alice","keySto' },
    ]);
    await $t(b, 'signin-verify').click();
    assert.equal(await errorText(b), 'Sign-in failed: Quorvelle’s answer could not be read. Ask for a new code and try again.');
    assert.equal(await b.$('[data-testid="signin"]').getAttribute('data-step'), 'code');
    rig.fake.setRoutes([]);
    await $t(b, 'signin-verify').click();
    await step(b, 'passphrase');
    await shot(rig.browser, 'signin-3-passphrase');
    await $t(b, 'signin-passphrase').setValue('not the passphrase');
    await $t(b, 'signin-unlock').click();
    assert.equal(await errorText(b), 'That passphrase is incorrect. Please try again.');
    await $t(b, 'signin-passphrase').setValue(PASS);
    await $t(b, 'signin-unlock').click();

    await shown(b, 'main-layout');
    for (const part of ['toolbar', 'sidebar', 'compose', 'all-inboxes', 'outbox', 'all-inboxes-view', 'lock-now'])
      await shown(b, part);
    assert.equal((await $t(b, 'settings-button').getText()).trim(), 'AL');
    assert.equal(await $t(b, 'panes').getAttribute('data-mode'), 'all-inboxes');
    // The first sync pulled the feed: the two unread inbox messages are listed.
    await b.waitUntil(async () => (await b.$$('[data-testid="unread-row"]')).length === 2, { timeout: 20000 });
    // The key was cached and the device trusted for the next start.
    assert.deepEqual(await rig.invoke('cached_key_present', { username: 'alice' }), { ok: true });
    assert.deepEqual(await rig.invoke('is_trusted', { username: 'alice' }), { ok: true });
    await b.waitUntil(async () => !(await $t(b, 'sync-running').isExisting()), { timeout: 20000 });
    assert.equal(await $t(b, 'sync-indicator').isExisting(), false, 'no sync problem is shown');
    await shot(rig.browser, 'main-window');
    await b.$('[data-testid="folder"][data-folder="mbx-alice:inbox"]').click();
    await b.waitUntil(async () => (await b.$$('[data-testid="message-row"]')).length === 3, { timeout: 20000 });
    assert.equal(await $t(b, 'panes').getAttribute('data-mode'), 'side');
    await shown(b, 'reader-pane');
    await shot(rig.browser, 'main-window-inbox');
    // The fonts of the stylesheet are embedded and load from the app itself.
    const fonts = await b.executeAsync((done) => {
      Promise.all([...document.fonts].map((f) => f.load().then(() => `${f.family} ${f.weight} ${f.style}`)))
        .then(done, (e) => done(String(e)));
    });
    assert.equal(Array.isArray(fonts) && fonts.length, 12, JSON.stringify(fonts));
  }));

test('lock and unlock from the toolbar', () =>
  rig.step('lock', async (b) => {
    await $t(b, 'lock-now').click();
    await shown(b, 'lock-screen');
    assert.deepEqual(await rig.invoke('crypto_is_unlocked'), { ok: false });
    // Nothing of the mailbox shows through: without a GPU the page has no backdrop blur.
    const veil = await b.execute(() => getComputedStyle(document.querySelector('[data-testid="lock-screen"]')).backgroundColor);
    assert.match(veil, /^rgb\(/, `the lock screen's background is opaque: ${veil}`);
    await $t(b, 'lock-passphrase').setValue('wrong');
    await $t(b, 'lock-unlock').click();
    await shown(b, 'lock-error');
    assert.equal((await $t(b, 'lock-error').getText()).trim(), 'That passphrase is incorrect.');
    await $t(b, 'lock-passphrase').setValue(PASS);
    await shot(rig.browser, 'lock-screen');
    await $t(b, 'lock-unlock').click();
    await $t(b, 'lock-screen').waitForExist({ reverse: true, timeout: 20000 });
    assert.deepEqual(await rig.invoke('crypto_is_unlocked'), { ok: true });
    await shown(b, 'main-layout');
  }));

test('signing out from the lock screen; a user whose key is not stored pastes it', () =>
  rig.step('paste', async (b) => {
    await $t(b, 'lock-now').click();
    await shown(b, 'lock-screen');
    await $t(b, 'lock-sign-out').click();
    await step(b, 'username');
    assert.deepEqual(await rig.invoke('crypto_is_unlocked'), { ok: false });

    await $t(b, 'signin-username').setValue('bob');
    await $t(b, 'signin-continue').click();
    await step(b, 'code');
    await b.waitUntil(async () => (await codeOf('bob')) !== undefined, { timeout: 10000 });
    await $t(b, 'signin-code').setValue(await codeOf('bob'));
    await $t(b, 'signin-verify').click();
    await step(b, 'paste');
    await $t(b, 'signin-key').setValue(rig.bobKey.slice(0, 400));
    await $t(b, 'signin-passphrase').setValue(PASS);
    await shot(rig.browser, 'signin-5-paste');
    await b.execute((key) => {
      const area = document.querySelector('[data-testid="signin-key"]');
      area.value = key;
      area.dispatchEvent(new Event('input', { bubbles: true }));
    }, rig.bobKey);
    await $t(b, 'signin-unlock').click();
    await shown(b, 'main-layout');
    // Pasted keys are never cached; without a cached key there is nothing to lock with.
    assert.deepEqual(await rig.invoke('cached_key_present', { username: 'bob' }), { ok: false });
    assert.deepEqual(await rig.invoke('is_trusted', { username: 'bob' }), { ok: false });
    assert.equal(await $t(b, 'lock-now').isExisting(), false);
  }));

test('a session the service ended shows the overlay at entry; a new code enters again', () =>
  rig.step('session-expired', async () => {
    await rig.restartApp();
    const b = rig.browser;
    await rig.fake.admin('DELETE', '/__fake/sessions');
    await step(b, 'username');
    await $t(b, 'signin-username').setValue('alice');
    await $t(b, 'signin-continue').click();
    await step(b, 'returning');
    await $t(b, 'signin-passphrase').setValue(PASS);
    await $t(b, 'signin-unlock').click();
    await shown(b, 'session-expired');
    await shown(b, 'main-layout');
    await b.waitUntil(async () => (await codeOf('alice')) !== undefined, { timeout: 10000 });
    assert.match(await $t(b, 'reauth-status').getText(), /^Enter the code from your registered email/);
    await $t(b, 'reauth-code').setValue('000000');
    await $t(b, 'reauth-continue').click();
    await shown(b, 'reauth-error');
    assert.equal((await $t(b, 'reauth-error').getText()).trim(), 'That code is incorrect or has expired.');
    await $t(b, 'reauth-code').setValue(await codeOf('alice'));
    await shot(b, 'session-expired');
    await $t(b, 'reauth-continue').click();
    await $t(b, 'session-expired').waitForExist({ reverse: true, timeout: 20000 });
    await b.waitUntil(async () => (await b.$$('[data-testid="unread-row"]')).length === 2, { timeout: 20000 });
    const me = rig.fake.requests().filter((r) => r.path === '/api/auth/me');
    assert.ok(me.length >= 2, 'the entry ran again after the code');
  }));

test('after a restart without the service, the returning step unlocks from the cached key', () =>
  rig.step('offline-restart', async (b0) => {
    await rig.restartApp({ stopFake: true });
    const b = rig.browser;
    await step(b, 'username');
    // Someone this computer keeps no key for needs the service: without it, the screen
    // says so in its own words instead of the native failure's.
    await $t(b, 'signin-username').setValue('nobody-here');
    await $t(b, 'signin-continue').click();
    assert.equal(
      await errorText(b),
      'Could not reach Quorvelle. You appear to be offline. Offline sign-in works on a device where it was allowed (Settings → Security → Offline sign-in, while online).',
    );
    await step(b, 'username');
    await $t(b, 'signin-username').setValue('alice');
    await $t(b, 'signin-continue').click();
    await step(b, 'returning');
    await shown(b, 'signin-passphrase');
    await shot(rig.browser, 'signin-4-returning');
    await $t(b, 'signin-passphrase').setValue(PASS);
    await $t(b, 'signin-unlock').click();
    await shown(b, 'main-layout');
    await shown(b, 'sync-indicator');
    assert.equal((await $t(b, 'sync-indicator').getText()).trim(), 'Offline');
    await shot(rig.browser, 'main-window-offline');
    void b0;
  }));

test('a passphrase changed on another device: after an online entry or unlock, this computer\'s copy of the key follows it', () =>
  rig.step('passphrase-elsewhere', async () => {
    await rig.startFake();
    /// The other device rewraps the service's copy, as its passphrase change does.
    const changeElsewhere = async (from, to) => {
      const alice = (await rig.fake.admin('GET', '/__fake/accounts')).find((a) => a.username === 'alice');
      const rewrapped = await rig.invoke('crypto_rewrap_key', { blob: alice.encryptedPrivateKeyArmored, oldPassphrase: from, newPassphrase: to });
      assert.ok(rewrapped.ok, JSON.stringify(rewrapped));
      await rig.fake.admin('POST', '/__fake/account-key', { username: 'alice', encryptedPrivateKeyArmored: rewrapped.ok });
      return rewrapped.ok;
    };
    const cachedIs = (b, blob) =>
      b.waitUntil(async () => (await rig.invoke('cached_key_blob', { username: 'alice' })).ok === blob, {
        timeout: 20000,
        timeoutMsg: 'the cached copy is still the one under the old passphrase',
      });
    const lockAndTry = async (b, refused, opens) => {
      await $t(b, 'lock-now').click();
      await shown(b, 'lock-screen');
      await $t(b, 'lock-passphrase').setValue(refused);
      await $t(b, 'lock-unlock').click();
      await shown(b, 'lock-error');
      assert.equal((await $t(b, 'lock-error').getText()).trim(), 'That passphrase is incorrect.');
      await $t(b, 'lock-passphrase').setValue(opens);
      await $t(b, 'lock-unlock').click();
      await $t(b, 'lock-screen').waitForExist({ reverse: true, timeout: 20000, timeoutMsg: `"${opens}" did not unlock` });
      await shown(b, 'main-layout');
    };
    const NEW = 'a passphrase chosen on the other device';
    const first = await changeElsewhere(PASS, NEW);

    await rig.restartApp();
    const b = rig.browser;
    await step(b, 'username');
    await $t(b, 'signin-username').setValue('alice');
    await $t(b, 'signin-continue').click();
    await step(b, 'returning');
    // This computer still holds the copy under the passphrase it was cached with.
    await $t(b, 'signin-passphrase').setValue(PASS);
    await $t(b, 'signin-unlock').click();
    await shown(b, 'main-layout');
    await cachedIs(b, first);
    await lockAndTry(b, PASS, NEW);

    // Changed again elsewhere while this window is signed in: the lock screen takes the
    // passphrase of its copy once, and the copy follows.
    const AGAIN = 'and yet another passphrase';
    const second = await changeElsewhere(NEW, AGAIN);
    await lockAndTry(b, AGAIN, NEW);
    await cachedIs(b, second);
    await lockAndTry(b, NEW, AGAIN);
  }));
