import type { Component } from 'svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge, NATIVE } from '../support/fake-bridge';

const MAIN = { name: 'main' } as unknown as Component;
const DOCS = { name: 'docs' } as unknown as Component;

async function freshBoot() {
  vi.resetModules();
  const bridge = await import('../../src/lib/native/bridge');
  const fake = new FakeBridge();
  bridge.setBridge(fake);
  const { boot } = await import('../../src/app/boot');
  const fetch = await import('../../src/lib/service/fetch');
  const relay = await import('../../src/lib/service/relay');
  return { fake, boot, fetch, relay };
}

function loaders(over: Partial<Record<string, () => Promise<{ default: Component }>>> = {}) {
  const one = () => Promise.resolve({ default: DOCS });
  return { docs: one, files: one, chat: one, codecprobe: one, printcheck: one, editorcheck: one, ...over } as never;
}

const flush = () => new Promise((r) => setTimeout(r, 0));

afterEach(() => vi.restoreAllMocks());

describe('boot', () => {
  it('calls net_set_base once with the service origin, without a trailing slash', async () => {
    const { fake, boot, fetch } = await freshBoot();
    const mounted: unknown[] = [];
    await boot({ hash: '', target: {} as Element, mainRoot: MAIN, mount: (r) => mounted.push(r), loaders: loaders() });
    await flush();
    const calls = fake.callsOf('net_set_base');
    expect(calls).toHaveLength(1);
    expect(calls[0]!.base).toBe(fetch.getServiceBase());
    expect(fetch.getServiceBase()).toMatch(/^https:\/\/[^/]+$/);
    expect(mounted).toEqual([MAIN]);
  });

  it('each window load calls net_set_base once with the same origin', async () => {
    const a = await freshBoot();
    const b = await freshBoot();
    const opts = { target: {} as Element, mainRoot: MAIN, mount: () => {}, loaders: loaders() };
    await Promise.all([a.boot({ ...opts, hash: '' }), b.boot({ ...opts, hash: '#docwindow' })]);
    await flush();
    expect(a.fake.callsOf('net_set_base')).toEqual(b.fake.callsOf('net_set_base'));
    expect(a.fake.callsOf('net_set_base')).toHaveLength(1);
  });

  it('does not wait for or report a refused base', async () => {
    const { fake, boot } = await freshBoot();
    let release!: () => void;
    fake.on('net_set_base', () => new Promise<void>((r) => (release = r)));
    const mounted: unknown[] = [];
    const route = await boot({ hash: '', target: {} as Element, mainRoot: MAIN, mount: (r) => mounted.push(r) });
    expect(route).toBe('main');
    expect(mounted).toEqual([MAIN]);
    release();

    const again = await freshBoot();
    again.fake.fail('net_set_base', NATIVE.unknownHost('evil.example'));
    await again.boot({ hash: '', target: {} as Element, mainRoot: MAIN, mount: () => {} });
    await flush(); // an unhandled rejection would fail the run
  });

  it('replaces the service transport with the native relay', async () => {
    const { boot, fetch, relay } = await freshBoot();
    fetch.setTransport(async () => new Response('not the relay'));
    await boot({ hash: '', target: {} as Element, mainRoot: MAIN, mount: () => {} });
    expect(fetch.getTransport()).toBe(relay.relayFetch);
  });

  it('loads an on-demand root before mounting it', async () => {
    const { boot } = await freshBoot();
    const mounted: unknown[] = [];
    const load = vi.fn(() => Promise.resolve({ default: DOCS }));
    const route = await boot({
      hash: '#codecprobe',
      target: {} as Element,
      mainRoot: MAIN,
      mount: (r) => mounted.push(r),
      loaders: loaders({ codecprobe: load }),
    });
    expect(route).toBe('codecprobe');
    expect(load).toHaveBeenCalledOnce();
    expect(mounted).toEqual([DOCS]);
  });

  it('leaves the window empty when a route fails to load', async () => {
    const { boot } = await freshBoot();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const mounted: unknown[] = [];
    const load = vi.fn(() => Promise.reject(new Error('gone')));
    await boot({
      hash: '#fileswindow',
      target: {} as Element,
      mainRoot: MAIN,
      mount: (r) => mounted.push(r),
      loaders: loaders({ files: load }),
    });
    expect(load).toHaveBeenCalledOnce();
    expect(mounted).toEqual([]);
  });

  it('installs the secret-copy hook with 30 seconds', async () => {
    const { fake, boot } = await freshBoot();
    fake.answer('secret_clipboard_copy', null);
    await boot({ hash: '', target: null, mainRoot: MAIN, mount: () => {} });
    const { copySecret } = await import('../../src/lib/service/secretCopy');
    await copySecret('hunter2');
    expect(fake.callsOf('secret_clipboard_copy')).toEqual([{ text: 'hunter2', seconds: 30 }]);
  });
});
