import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  EVENT_ENTRY,
  LIST_HEAD_FROM,
  LIST_HEAD_ROWS,
  MESSAGE_HANDLER,
  NativeError,
  emit,
  invoke,
  invokeList,
  type ListMemo,
  listHead,
  listen,
  setBridge,
  webkitBridge,
} from '../../../src/lib/native/bridge';

function fakeWindow(post: (m: unknown) => Promise<unknown>) {
  return { webkit: { messageHandlers: { [MESSAGE_HANDLER]: { postMessage: vi.fn(post) } } } } as unknown as Window & {
    webkit: { messageHandlers: Record<string, { postMessage: ReturnType<typeof vi.fn> }> };
  };
}

afterEach(() => setBridge(null));

describe('the WebKit bridge', () => {
  it('posts {cmd, args} and resolves with the reply', async () => {
    const w = fakeWindow(async () => ({ ok: 1 }));
    setBridge(webkitBridge(w));
    expect(await invoke('store_kv_get', { key: 'k' })).toEqual({ ok: 1 });
    await invoke('crypto_is_unlocked');
    const posted = w.webkit.messageHandlers[MESSAGE_HANDLER]!.postMessage.mock.calls.map((c) => c[0]);
    expect(posted).toEqual([
      { cmd: 'store_kv_get', args: { key: 'k' } },
      { cmd: 'crypto_is_unlocked', args: {} },
    ]);
  });

  it.each([
    ['an Error', new Error('store not open')],
    ['a text', 'store not open'],
    ['an error-like object', { message: 'store not open' }],
  ])('rejects with the native text when the reply is %s', async (_, reason) => {
    setBridge(webkitBridge(fakeWindow(() => Promise.reject(reason))));
    await expect(invoke('store_kv_get', { key: 'k' })).rejects.toEqual(new NativeError('store not open'));
  });

  it('a bridge set from outside that rejects with a bare text still rejects with the native failure', async () => {
    const refused = async (): Promise<never> => Promise.reject('store not open');
    setBridge({ invoke: refused, invokeList: refused, listen: () => () => {} });
    await expect(invoke('store_kv_get', { key: 'k' })).rejects.toEqual(new NativeError('store not open'));
    await expect(invokeList('store_list_folder', {}, () => {})).rejects.toEqual(new NativeError('store not open'));
  });

  it('rejects when there is no shell', async () => {
    setBridge(webkitBridge({} as Window));
    await expect(invoke('x')).rejects.toEqual(new NativeError('native bridge unavailable'));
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
      { cmd: 'plugin:event|emit', args: { event: 'quorvelle://sync-request', payload: null } },
      { cmd: 'plugin:event|emit', args: { event: 'quorvelle://files-changed', payload: { source: 'files' } } },
    ]);
  });
});

describe("a long list's first rows", () => {
  const row = (i: number, subject = `s${i}`) => ({ id: `m${i}`, subject, flag: null, isRead: i % 2 === 0 });
  const text = (rows: unknown[]) => JSON.stringify({ ok: rows });

  it.each([
    ['rows after the first ones', [row(0), row(1), row(2)], 2, [row(0), row(1)]],
    // The row separator inside a text is always written with escaped quotes.
    ['a subject holding the row separator', [row(0, '},{"id":"x"}'), row(1), row(2, '}]')], 2, [row(0, '},{"id":"x"}'), row(1)]],
    ['no more rows than asked for', [row(0), row(1)], 2, null],
    ['rows whose first key is not the id', [{ subject: 'a', id: 'm0' }, { subject: 'b', id: 'm1' }], 1, null],
  ])('%s', (_, rows, n, head) => {
    expect(listHead(text(rows), n)).toEqual(head);
  });

  it.each([
    ['a failure', '{"err":"store not open"}'],
    ['a value that is not a list', '{"ok":"m0"}'],
    ['rows with a nested list', '{"ok":[{"id":"m0","x":[{"id":1},{"id":2}]},{"id":"m1"}]}'],
  ])('none of %s', (_, t) => {
    expect(listHead(t, 1)).toBeNull();
  });

  // As the shell tags a list answer for a message with "tag" (the digest here is the text's
  // length and end, enough to tell the answers of a test apart).
  const tagOf = (t: string) => `${t.length}-${t.slice(-40)}`.replace(/["\\]/g, '_');
  const taggedAnswer = (t: string, held: string | undefined) => {
    if (held === undefined || !t.startsWith('{"ok":')) return t;
    return held === tagOf(t) ? `{"same":"${held}"}` : `${t.slice(0, -1)},"tag":"${tagOf(t)}"}`;
  };

  function textWindow(answer: string) {
    const post = vi.fn(async () => answer);
    return { w: { webkit: { messageHandlers: { [MESSAGE_HANDLER]: { postMessage: vi.fn(), postMessageText: post } } } } as unknown as Window, post };
  }

  it('go to the caller before the whole list, which waits for the promise the caller gives back', async () => {
    const rows = Array.from({ length: LIST_HEAD_ROWS * 4 }, (_, i) => row(i, 'x'.repeat(LIST_HEAD_FROM / LIST_HEAD_ROWS)));
    const { w, post } = textWindow(text(rows));
    setBridge(webkitBridge(w));
    const seen: string[] = [];
    let release!: () => void;
    const listed = invokeList('store_list_folder', { folderId: 'f' }, (head) => {
      seen.push(`head ${head.length}`);
      return new Promise<void>((r) => (release = r));
    }).then((all) => seen.push(`all ${all.length}`));
    await new Promise((r) => setTimeout(r, 0));
    expect(seen).toEqual([`head ${LIST_HEAD_ROWS}`]);
    release();
    await listed;
    expect(seen).toEqual([`head ${LIST_HEAD_ROWS}`, `all ${rows.length}`]);
    expect(post).toHaveBeenCalledWith({ cmd: 'store_list_folder', args: { folderId: 'f' } });
  });

  it('whose taker fails do not keep the whole list back', async () => {
    const rows = Array.from({ length: LIST_HEAD_ROWS * 4 }, (_, i) => row(i, 'x'.repeat(LIST_HEAD_FROM / LIST_HEAD_ROWS)));
    setBridge(webkitBridge(textWindow(text(rows)).w));
    const all = await invokeList('store_list_folder', {}, () => Promise.reject(new Error('render failed')));
    expect(all).toHaveLength(rows.length);
  });

  it('are not read apart in a short list; a failure rejects with its text', async () => {
    const head = vi.fn();
    setBridge(webkitBridge(textWindow(text([row(0), row(1)])).w));
    expect(await invokeList('store_list_folder', {}, head)).toEqual([row(0), row(1)]);
    setBridge(webkitBridge(textWindow('{"err":"store not open"}').w));
    await expect(invokeList('store_list_folder', {}, head)).rejects.toEqual(new NativeError('store not open'));
    expect(head).not.toHaveBeenCalled();
  });

  it('the same as the memo keeps are given back unread; another answer is read and kept', async () => {
    const rows = Array.from({ length: LIST_HEAD_ROWS * 4 }, (_, i) => row(i, 'x'.repeat(LIST_HEAD_FROM / LIST_HEAD_ROWS)));
    let answer = text(rows);
    const post = vi.fn(async (m: { tag?: string }) => taggedAnswer(answer, m.tag));
    const w = { webkit: { messageHandlers: { [MESSAGE_HANDLER]: { postMessage: vi.fn(), postMessageText: post } } } } as unknown as Window;
    setBridge(webkitBridge(w));
    const memo: ListMemo = { tag: null, rows: null };
    const head = vi.fn();
    const first = await invokeList('store_list_folder', {}, head, memo);
    expect(memo).toEqual({ tag: tagOf(answer), rows: first });
    expect(await invokeList('store_list_folder', {}, head, memo)).toBe(first);
    expect(head).toHaveBeenCalledTimes(1);
    // Asked first with no tag held, then with the one kept: the second answer was only "same".
    expect(post.mock.calls.map(([m]) => m.tag)).toEqual(['', tagOf(answer)]);
    expect(await post.mock.results[1]!.value).toBe(`{"same":"${tagOf(answer)}"}`);
    answer = text([row(9), ...rows]);
    const changed = await invokeList('store_list_folder', {}, head, memo);
    expect(changed).toHaveLength(rows.length + 1);
    expect(memo).toEqual({ tag: tagOf(answer), rows: changed });
    answer = '{"err":"store not open"}';
    await expect(invokeList('store_list_folder', {}, head, memo)).rejects.toEqual(new NativeError('store not open'));
    expect(memo.rows).toBe(changed);
  });

  it('answered "same" for a tag the memo does not hold, or to a caller without rows, fail', async () => {
    for (const memo of [{ tag: 'mine', rows: [row(0)] }, { tag: null, rows: null }] as ListMemo[]) {
      setBridge(webkitBridge(textWindow('{"same":"theirs"}').w));
      await expect(invokeList('store_list_folder', {}, vi.fn(), memo)).rejects.toEqual(new NativeError('malformed answer'));
    }
  });

  it('come with the whole list from a bridge that cannot read them apart', async () => {
    const head = vi.fn();
    setBridge(webkitBridge(fakeWindow(async () => [row(0)])));
    expect(await invokeList('store_list_folder', {}, head)).toEqual([row(0)]);
    expect(head).not.toHaveBeenCalled();
  });
});
