// The page's service calls go through the native relay to the fake service: an unlocked
// app's documents window fetches its CSRF tokens and the identity, and the second request
// carries the cookie the first answer set.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Fake, Rig, gnupgSecretKey } from './harness.mjs';

const PASSPHRASE = 'e2e passphrase';
let rig;
let key;
before(async () => {
  key = gnupgSecretKey('ann <ann@quorvelle.test>', PASSPHRASE);
  rig = await Rig.start('relay');
});
after(async () => {
  await rig?.close();
});

const json = [['Content-Type', 'application/json']];
const identity = {
  username: 'ann',
  primaryEmail: 'ann@quorvelle.test',
  primaryMailboxId: 'mb1',
  publicKeyArmored: '',
  displayName: 'Ann',
  accountType: 'personal',
  permissions: {},
  settings: { effective: {} },
};

test('a window of the unlocked app reaches the fake with the service headers and the session cookie', () =>
  rig.step('relay', async (b) => {
    rig.fake.setRoutes([
      {
        method: 'GET',
        path: '/api/auth/csrf-token',
        headers: [...json, ['Set-Cookie', 'qv_session=e2e-session-1; Path=/; Secure; HttpOnly']],
        body: JSON.stringify({ tokens: { mailboxMutate: 't1' } }),
      },
      { method: 'GET', path: '/api/auth/me', headers: json, body: JSON.stringify(identity) },
    ]);
    await b.switchToWindow(rig.mainHandle);
    await b.$('[data-testid="root-main"]').waitForExist({ timeout: 20000 });
    const unlocked = await rig.invoke('crypto_unlock', { blob: key, passphrase: PASSPHRASE });
    assert.match(unlocked.ok ?? '', /^[0-9a-f]{40}$/, JSON.stringify(unlocked));
    // The documents window lists the library from the local store, as after a sign-in.
    assert.deepEqual(await rig.invoke('store_open', { username: 'ann' }), { ok: null });

    assert.deepEqual(await rig.invoke('open_docs_window'), { ok: null });
    await rig.switchToRoute('#docwindow');
    await b.$('[data-testid="root-docs"][data-state="ready"]').waitForExist({ timeout: 20000 });

    // The main window's update check asks the web host for the manifest: not a service call.
    const serviceCalls = rig.fake.requests().filter((r) => Fake.header(r, 'Host') !== 'www.quorvelle.com');
    const seen = serviceCalls.map((r) => ({
      method: r.method,
      target: r.target,
      host: Fake.header(r, 'Host'),
      userAgent: Fake.header(r, 'User-Agent'),
      fetchSite: Fake.header(r, 'Sec-Fetch-Site'),
      cookie: Fake.header(r, 'Cookie'),
    }));
    const service = { method: 'GET', host: 'api.quorvelle.com', userAgent: 'Quorvelle-Desktop', fetchSite: 'same-origin' };
    assert.deepEqual(seen, [
      { ...service, target: '/api/auth/csrf-token', cookie: undefined },
      { ...service, target: '/api/auth/me', cookie: 'qv_session=e2e-session-1' },
    ]);
  }));
