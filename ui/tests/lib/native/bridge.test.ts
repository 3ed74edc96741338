import { afterEach, describe, expect, it, vi } from 'vitest';
import { EVENT_ENTRY, MESSAGE_HANDLER, emit, invoke, listen, setBridge, webkitBridge } from '../../../src/lib/native/bridge';

function fakeWindow(post: (m: unknown) => Promise<unknown>) {
  return { webkit: { messageHandlers: { [MESSAGE_HANDLER]: { postMessage: vi.fn(post) } } } } as unknown as Window & {
    webkit: { messageHandlers: Record<string, { postMessage: ReturnType<typeof vi.fn> }> };
  };
}

afterEach(() => setBridge(null));

describe('the WebKit bridge', () => {
  it('posts {id, cmd, args} and resolves with the reply', async () => {
    const w = fakeWindow(async () => ({ ok: 1 }));
    setBridge(webkitBridge(w));
    expect(await invoke('store_kv_get', { key: 'k' })).toEqual({ ok: 1 });
    await invoke('crypto_is_unlocked');
    const posted = w.webkit.messageHandlers[MESSAGE_HANDLER]!.postMessage.mock.calls.map((c) => c[0]);
    expect(posted).toEqual([
      { id: 1, cmd: 'store_kv_get', args: { key: 'k' } },
      { id: 2, cmd: 'crypto_is_unlocked', args: {} },
    ]);
  });

  it.each([
    ['an Error', new Error('store not open')],
    ['a text', 'store not open'],
    ['an error-like object', { message: 'store not open' }],
  ])('rejects with the native text when the reply is %s', async (_, reason) => {
    setBridge(webkitBridge(fakeWindow(() => Promise.reject(reason))));
    await expect(invoke('store_kv_get', { key: 'k' })).rejects.toBe('store not open');
  });

  it('rejects when there is no shell', async () => {
    setBridge(webkitBridge({} as Window));
    await expect(invoke('x')).rejects.toBe('native bridge unavailable');
  });

  it('delivers events the shell sends to the listeners of that name only', async () => {
    const w = fakeWindow(async () => null);
    setBridge(webkitBridge(w));
    const got: unknown[] = [];
    const stop = await listen('quorvelle://lock-state', (p) => got.push(p));
    await listen('quorvelle://drive-state', () => got.push('wrong'));
    const entry = (w as unknown as Record<string, (e: string, p: unknown) => void>)[EVENT_ENTRY]!;
    entry('quorvelle://lock-state', true);
    stop();
    entry('quorvelle://lock-state', false);
    expect(got).toEqual([true]);
  });

  it('keeps delivering when one listener throws', async () => {
    const w = fakeWindow(async () => null);
    setBridge(webkitBridge(w));
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const got: unknown[] = [];
    await listen('e', () => {
      throw new Error('x');
    });
    await listen('e', (p) => got.push(p));
    (w as unknown as Record<string, (e: string, p: unknown) => void>)[EVENT_ENTRY]!('e', 1);
    expect(got).toEqual([1]);
  });

  it('emits through the shell’s event command', async () => {
    const w = fakeWindow(async () => null);
    setBridge(webkitBridge(w));
    await emit('quorvelle://sync-request');
    await emit('quorvelle://files-changed', { source: 'files' });
    const posted = w.webkit.messageHandlers[MESSAGE_HANDLER]!.postMessage.mock.calls.map((c) => c[0]);
    expect(posted).toEqual([
      { id: 1, cmd: 'plugin:event|emit', args: { event: 'quorvelle://sync-request', payload: null } },
      { id: 2, cmd: 'plugin:event|emit', args: { event: 'quorvelle://files-changed', payload: { source: 'files' } } },
    ]);
  });
});
