// @vitest-environment happy-dom
// The main window as a mounted component over the fake bridge: what of one session is
// still there when the sign-in screen shows again.
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../../../src/lib/service/fetch';
import { relayFetch } from '../../../src/lib/service/relay';
import MainRoot from '../../../src/windows/main/MainRoot.svelte';
import { FakeBridge } from '../../support/fake-bridge';

const settle = async () => {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
  flushSync();
};

let fake: FakeBridge;
let target: HTMLElement;
let app: Record<string, unknown> | null = null;
let unlocked = false;

const q = (id: string) => target.querySelector(`[data-testid="${id}"]`) as HTMLElement | null;

function type(id: string, value: string): void {
  const input = q(id) as HTMLInputElement;
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
}

async function click(id: string): Promise<void> {
  q(id)!.click();
  await settle();
}

/// A returning user on a trusted device with a cached key.
async function signIn(username: string): Promise<void> {
  type('signin-username', username);
  await click('signin-continue');
  type('signin-passphrase', 'correct horse');
  await click('signin-unlock');
  // The rest of the window and the signed-in layout load on demand: the first import of
  // their modules compiles them, which a busy machine takes seconds over.
  for (const end = Date.now() + 20_000; !q('main-layout') && Date.now() < end; ) await settle();
}

beforeEach(() => {
  unlocked = false;
  fake = new FakeBridge().install();
  setTransport(relayFetch);
  fake
    .on('crypto_is_unlocked', () => unlocked)
    .answer('cached_key_present', true)
    .answer('is_trusted', true)
    .on('crypto_unlock_cached', () => ((unlocked = true), 'f'.repeat(40)))
    .on('crypto_lock', () => ((unlocked = false), null))
    .on('sign_out', () => ((unlocked = false), null))
    .answer('store_open', null)
    .answer('crypto_matches_account', true)
    .answer('store_list_accounts', [])
    .answer('store_list_contacts', [])
    .answer('store_list_outbox', []);
  fake.on('http_request', (a) => {
    const url = (a.req as { url: string }).url;
    if (url.endsWith('/api/auth/me'))
      return { status: 200, headers: [], body: '{"username":"ada","publicKeyArmored":"k","displayName":"Ada","accountType":"p"}' };
    return { status: 200, headers: [], body: '{}' };
  });
  target = document.createElement('div');
  target.id = 'app';
  document.body.appendChild(target);
});
afterEach(() => {
  if (app) unmount(app);
  app = null;
  target.remove();
});

describe('signing out of the main window', () => {
  it('closes an open composer, so the next sign-in does not find it', async () => {
    app = mount(MainRoot, { target });
    await settle();
    await signIn('ada');
    expect(q('main-layout')).not.toBeNull();
    await click('compose');
    expect(q('composer')).not.toBeNull();

    await click('lock-now');
    await click('lock-sign-out');
    expect(q('signin')).not.toBeNull();

    await signIn('ada');
    expect(q('main-layout')).not.toBeNull();
    expect(q('composer')).toBeNull();
  });
});
