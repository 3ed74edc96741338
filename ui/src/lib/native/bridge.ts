// The one channel between the page and the native side.
//
// Commands: the page posts {cmd, args} to the shell's script message handler, which
// answers with a promise: resolved with the command's JSON result, or rejected with the
// native error text. Callers of `invoke` always see a rejection as a `NativeError` whose
// message is that text.
//
// Events: the shell delivers every event to every window it is meant for by calling the
// page-global function named by EVENT_ENTRY with (event name, payload); the page filters
// them by name here. Page-to-page events go out through the shell's event commands.
//
// Everything that depends on how the shell wires this up is in the constants below and in
// `webkitBridge`; tests replace the whole bridge with `setBridge`.
import { NativeError } from '../errors/native';

export { NativeError, isNativeError } from '../errors/native';

/// Name of the WebKit script message handler the shell registers (with reply).
export const MESSAGE_HANDLER = 'quorvelle';
/// Page-global function the shell calls with (event, payload) to deliver an event.
export const EVENT_ENTRY = '__quorvelleEvent';
/// Name of a command of one of the shell's own plugins ("plugin:opener|open_url").
export const shellCommand = (plugin: string, command: string): string => `plugin:${plugin}|${command}`;

export type Args = Record<string, unknown>;
export type EventHandler<T = unknown> = (payload: T) => void;
export type Unlisten = () => void;

/// Takes a long list's first rows before the whole answer is read; the rest of the answer
/// is read once the promise it gives back (if any) is settled.
export type ListHead = (rows: unknown[]) => void | Promise<void>;

/// A list command's last answer, kept by a caller that asks for the same list again (the
/// open folder's list after each sync run, a folder shown again): the rows read from it and
/// the tag the shell gave its text (a digest). Asked with the tag, the shell answers only
/// "same" when its answer has that tag again: the same rows are given back, and the text (some
/// MB for a long folder) is neither carried over, kept nor read again.
export interface ListMemo {
  tag: string | null;
  rows: unknown[] | null;
}

export interface Bridge {
  /// Calls a native command; rejects with a `NativeError` holding the native error text.
  invoke(cmd: string, args: Args): Promise<unknown>;
  /// As `invoke`, for a command that answers a list of rows: a long list's first rows go to
  /// `head` first. A bridge without it answers through `invoke` alone.
  invokeList?(cmd: string, args: Args, head: ListHead, memo?: ListMemo): Promise<unknown>;
  /// Registers a handler for events of that name delivered to this window.
  listen(event: string, handler: EventHandler): Unlisten;
}

interface WebkitHandler {
  postMessage(message: unknown): Promise<unknown>;
  /// The same, resolved with the answer's envelope text ({"ok":...} or {"err":...}) unread;
  /// a message with "tag" is answered {"ok":...,"tag":...} or {"same":...} (see `ListMemo`).
  postMessageText?(message: unknown): Promise<unknown>;
}

/// An answer this long ({"ok":[...]}) has its first rows read apart: reading a folder's whole
/// list (a few MB) holds the page up for tens of milliseconds.
export const LIST_HEAD_FROM = 256 * 1024;
/// The rows read first: more than the tallest window shows.
export const LIST_HEAD_ROWS = 200;
// The start of the shell's answer to a tagged list message whose answer has the tag held.
const SAME = '{"same":';

/// The first `n` rows of a list answer's text, or null where the text isn't such a list or
/// holds no more than `n` rows. Each row is a flat object whose first key is "id", and a row
/// ends where `},{"id":` follows: inside a string a quote is always escaped, so that text only
/// ever stands between two rows. A cut that is not valid JSON gives null.
export function listHead(text: string, n: number): unknown[] | null {
  const open = '{"ok":[';
  if (!text.startsWith(open + '{"id":')) return null;
  let cut = open.length;
  for (let i = 0; i < n; i++) {
    const next = text.indexOf('},{"id":', cut);
    if (next < 0) return null;
    cut = next + 1;
  }
  try {
    const rows: unknown = JSON.parse(`[${text.slice(open.length, cut)}]`);
    return Array.isArray(rows) ? rows : null;
  } catch {
    // a cut that is no JSON has no head: the whole list follows
    return null;
  }
}
declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, WebkitHandler | undefined> };
  }
}

/// Local fan-out of delivered events to the page's handlers.
export class EventHub {
  private handlers = new Map<string, Set<EventHandler>>();

  listen(event: string, handler: EventHandler): Unlisten {
    let set = this.handlers.get(event);
    if (!set) {
      set = new Set();
      this.handlers.set(event, set);
    }
    // Wrap so that the same function listened twice is two registrations.
    const entry: EventHandler = (p) => handler(p);
    set.add(entry);
    return () => {
      set!.delete(entry);
    };
  }

  deliver(event: string, payload: unknown): void {
    const set = this.handlers.get(event);
    if (!set) return;
    for (const h of [...set]) {
      try {
        h(payload);
      } catch (e) {
        // One failing listener must not keep the event from the others.
        console.error(`listener of ${event} failed`, e);
      }
    }
  }
}

/// The bridge over the shell's WebKit IPC.
export function webkitBridge(w: Window = window): Bridge {
  const hub = new EventHub();
  Object.defineProperty(w, EVENT_ENTRY, {
    value: (event: string, payload: unknown) => hub.deliver(event, payload),
    writable: false,
    configurable: false,
  });
  const handlerOf = (): WebkitHandler => {
    const handler = w.webkit?.messageHandlers?.[MESSAGE_HANDLER];
    if (!handler) throw new NativeError('native bridge unavailable');
    return handler;
  };
  return {
    async invoke(cmd, args) {
      const handler = handlerOf();
      try {
        return await handler.postMessage({ cmd, args });
      } catch (e) {
        throw NativeError.of(e);
      }
    },
    async invokeList(cmd, args, head, memo) {
      const handler = handlerOf();
      if (!handler.postMessageText) return this.invoke(cmd, args);
      let text: unknown;
      // Only rows kept are worth a "same".
      const held = memo?.rows ? (memo.tag ?? '') : '';
      try {
        text = await handler.postMessageText(memo ? { cmd, args, tag: held } : { cmd, args });
      } catch (e) {
        throw NativeError.of(e);
      }
      if (typeof text !== 'string') throw new NativeError('malformed answer');
      if (text.startsWith(SAME)) {
        if (memo?.rows && held !== '' && text === `${SAME}${JSON.stringify(held)}}`) return memo.rows;
        throw new NativeError('malformed answer');
      }
      const first = text.length >= LIST_HEAD_FROM ? listHead(text, LIST_HEAD_ROWS) : null;
      if (first) {
        try {
          await head(first);
        } catch {
          // the whole list still follows
        }
      }
      let answer: { ok?: unknown; err?: unknown; tag?: unknown };
      try {
        answer = JSON.parse(text) as typeof answer;
      } catch {
        throw new NativeError(text);
      }
      if (answer && 'ok' in answer) {
        if (memo && Array.isArray(answer.ok)) Object.assign(memo, { tag: typeof answer.tag === 'string' ? answer.tag : null, rows: answer.ok });
        return answer.ok;
      }
      throw NativeError.of(answer ? answer.err : 'no answer');
    },
    listen: (event, handler) => hub.listen(event, handler),
  };
}

let current: Bridge | null = null;

function bridge(): Bridge {
  if (!current) current = webkitBridge();
  return current;
}

/// Replaces the bridge (tests, and the boot of a page outside the shell).
export function setBridge(b: Bridge | null): void {
  current = b;
}

/// A bridge set from outside (a page outside the shell, a test's own) may reject with the bare
/// native text: every caller still sees it as the one native failure.
const asNative = (e: unknown): never => {
  throw typeof e === 'string' ? new NativeError(e) : e;
};

/// Calls a native command by name with its camelCase arguments.
export function invoke<T = unknown>(cmd: string, args: Args = {}): Promise<T> {
  return bridge().invoke(cmd, args).catch(asNative) as Promise<T>;
}

/// Calls a native command that answers a list of rows; a long list's first rows go to `head`
/// before the whole list is read (see `Bridge.invokeList`).
export function invokeList<T = unknown>(cmd: string, args: Args, head: (rows: T[]) => void | Promise<void>, memo?: ListMemo): Promise<T[]> {
  const b = bridge();
  const answer = b.invokeList ? b.invokeList(cmd, args, head as ListHead, memo) : b.invoke(cmd, args);
  return answer.catch(asNative) as Promise<T[]>;
}

/// Listens to an event delivered to this window; resolves to the function that stops it.
export async function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
  return bridge().listen(event, handler as EventHandler);
}

/// Emits an event to every window (and the native listeners) through the shell.
export async function emit(event: string, payload?: unknown): Promise<void> {
  await invoke(shellCommand('event', 'emit'), { event, payload: payload ?? null });
}

/// Emits an event to the window with that label only.
export async function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  await invoke(shellCommand('event', 'emit_to'), { target, event, payload: payload ?? null });
}
