// @vitest-environment happy-dom
// The window roots as mounted components.
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { LOCK_STATE } from '../../src/lib/native/events';
import { setTransport } from '../../src/lib/service/fetch';
import { relayFetch } from '../../src/lib/service/relay';
import DocsWindow from '../../src/windows/docs/DocsWindow.svelte';
import MainRoot from '../../src/windows/main/MainRoot.svelte';
import { FakeBridge } from '../support/fake-bridge';

const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
  flushSync();
};

let fake: FakeBridge;
let target: HTMLElement;
let app: Record<string, unknown> | null = null;
let unlocked = false;

beforeEach(() => {
  unlocked = false;
  fake = new FakeBridge().install();
  setTransport(relayFetch);
  fake.on('crypto_is_unlocked', () => unlocked);
  fake.answer('store_list_files', []).answer('store_list_file_folders', []);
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

describe('window roots', () => {
  it('mounts the main root into the app element', () => {
    app = mount(MainRoot, { target });
    flushSync();
    expect(target.querySelector('[data-testid="root-main"]')).not.toBeNull();
  });

  it('a documents window opened while locked shows its locked state, then its content after unlock', async () => {
    app = mount(DocsWindow, { target });
    await settle();
    const root = target.querySelector('[data-testid="root-docs"]') as HTMLElement;
    expect(root.dataset.state).toBe('locked');
    expect(root.textContent).toContain('Quorvelle is locked.');
    expect(root.textContent).toContain('Unlock it in the main window. This window follows.');

    unlocked = true;
    fake.deliver(LOCK_STATE, false);
    await settle();
    expect(root.dataset.state).toBe('ready');
    expect(root.textContent).not.toContain('Quorvelle is locked.');
    expect(root.querySelector('[data-testid="docs-window"]')?.textContent).toContain('Open a document from the left, or start a new one.');
  });
});
