// An in-memory stand-in for the native side: commands answer from handlers that tests
// set, with the native side's own error texts (a handler throws the text; the call rejects
// with it as a NativeError, as the real bridge does); events are delivered like the shell does.
import { EventHub, NativeError, setBridge, type Args, type Bridge } from '../../src/lib/native/bridge';

export const NATIVE = {
  storeNotOpen: 'store not open',
  locked: 'locked',
  unreachable: 'Could not reach Quorvelle. Check your connection and try again.',
  unknownHost: (host: string) => `refusing request to unknown host: Some("${host}")`,
  nonHttps: (url: string) => `refusing non-https url: ${url}`,
  notFound: (cmd: string) => `Command ${cmd} not found`,
  timedOut: (step: string, n: number) => `${step} timed out after ${n}s`,
} as const;

export type Handler = (args: Args) => unknown;

export interface Call {
  cmd: string;
  args: Args;
}

/// A call held by FakeBridge.hold: `reached` settles (and `isHeld` turns true) when it is
/// held; it goes on at `release()`.
export interface HeldCall {
  reached: Promise<void>;
  readonly isHeld: boolean;
  release(): void;
}

export class FakeBridge implements Bridge {
  calls: Call[] = [];
  hub = new EventHub();
  handlers = new Map<string, Handler>();
  kv = new Map<string, string>();
  storeOpen = true;

  constructor() {
    // The key-value table, as the store answers it.
    this.on('store_kv_get', ({ key }) => {
      if (!this.storeOpen) throw NATIVE.storeNotOpen;
      return this.kv.get(key as string) ?? null;
    });
    this.on('store_kv_set', ({ key, value }) => {
      if (!this.storeOpen) throw NATIVE.storeNotOpen;
      this.kv.set(key as string, value as string);
      return null;
    });
    this.on('net_set_base', () => null);
    this.on('plugin:event|emit', ({ event, payload }) => {
      this.hub.deliver(event as string, payload);
      return null;
    });
  }

  on(cmd: string, h: Handler): this {
    this.handlers.set(cmd, h);
    return this;
  }

  /// Answers every call of the command with `value` (or, below, with the error text).
  answer(cmd: string, value: unknown): this {
    return this.on(cmd, () => value);
  }
  fail(cmd: string, error: string): this {
    return this.on(cmd, () => {
      throw error;
    });
  }

  async invoke(cmd: string, args: Args): Promise<unknown> {
    this.calls.push({ cmd, args });
    const h = this.handlers.get(cmd);
    if (!h) throw new NativeError(NATIVE.notFound(cmd));
    // Answers arrive asynchronously, as over IPC; a text thrown is the native error text.
    await Promise.resolve();
    try {
      return structuredClone(h(args));
    } catch (e) {
      throw typeof e === 'string' ? new NativeError(e) : e;
    }
  }

  /// Holds the first call of `cmd` that `match` accepts until it is released: before the
  /// call is answered or, with `after`, once its answer is ready (the native side done, the
  /// page not yet told).
  hold(cmd: string, opts: { match?: (args: Args) => boolean; after?: boolean } = {}): HeldCall {
    const { match = () => true, after = false } = opts;
    let release!: () => void;
    let reach!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const reached = new Promise<void>((r) => (reach = r));
    let taken = false;
    let isHeld = false;
    const wait = async () => {
      isHeld = true;
      reach();
      await gate;
    };
    const invoke = this.invoke.bind(this);
    this.invoke = async (c, args) => {
      const hit = !taken && c === cmd && match(args);
      if (hit) taken = true;
      if (hit && !after) await wait();
      const answer = await invoke(c, args);
      if (hit && after) await wait();
      return answer;
    };
    return {
      reached,
      get isHeld() {
        return isHeld;
      },
      release: () => release(),
    };
  }

  listen(event: string, handler: (p: unknown) => void) {
    return this.hub.listen(event, handler);
  }

  /// The native side sends an event to this window.
  deliver(event: string, payload?: unknown): void {
    this.hub.deliver(event, payload ?? null);
  }

  callsOf(cmd: string): Args[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  install(): this {
    setBridge(this);
    return this;
  }
}
