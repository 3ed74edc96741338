// The start-up shared by the documents, files and chat windows: they follow the main
// window's lock state, load the identity with its offline fallback, and report activity
// for the auto-lock.
import { describeError } from '../../lib/errors/describe';
import { emit, listen, type Unlisten } from '../../lib/native/bridge';
import { cryptoIsUnlocked } from '../../lib/native/crypto';
import { ACTIVITY, LOCK_STATE } from '../../lib/native/events';
import { setCsrfTokens, type CsrfTokens } from '../../lib/service/csrf';
import { serviceFetch } from '../../lib/service/fetch';
import { loadIdentity } from '../../lib/service/identity';
import { now } from '../../lib/clock';

export type WindowState =
  | { kind: 'starting' }
  | { kind: 'locked' }
  | { kind: 'ready' }
  | { kind: 'error'; message: string };

/// The minimum gap between two activity events.
export const ACTIVITY_INTERVAL_MS = 10_000;

export interface SecondaryWindowDeps {
  /// The window's own first load.
  loadData: () => Promise<void>;
  /// What the window refreshes when it gets the focus while ready.
  refresh?: () => Promise<void>;
  isUnlocked?: () => Promise<boolean>;
  fetchCsrf?: () => Promise<void>;
  loadIdentity?: () => Promise<void>;
  emitActivity?: () => Promise<void>;
  listenLockState?: (h: (locked: unknown) => void) => Promise<Unlisten>;
  /// Where keydown, mousedown and focus are heard.
  target?: Pick<EventTarget, 'addEventListener' | 'removeEventListener'>;
}

// Unlike the cache's own load, a failure here is the window's error state.
async function fetchCsrfTokens(): Promise<void> {
  const res = await serviceFetch('/api/auth/csrf-token');
  if (!res.ok) throw new Error(await res.text());
  setCsrfTokens((await res.json()) as CsrfTokens);
}

export class SecondaryWindow {
  state: WindowState = { kind: 'starting' };
  private loaded = false;
  private lastActivity = -Infinity;
  private stops: Array<() => void> = [];
  private readonly d: Required<SecondaryWindowDeps>;

  constructor(
    deps: SecondaryWindowDeps,
    private readonly onState: (s: WindowState) => void = () => {},
  ) {
    this.d = {
      refresh: async () => {},
      isUnlocked: cryptoIsUnlocked,
      fetchCsrf: fetchCsrfTokens,
      loadIdentity,
      emitActivity: () => emit(ACTIVITY),
      listenLockState: (h) => listen(LOCK_STATE, h),
      ...deps,
      target: deps.target ?? window,
    } as Required<SecondaryWindowDeps>;
  }

  private set(s: WindowState): void {
    this.state = s;
    this.onState(s);
  }

  async start(): Promise<void> {
    const onActivity = () => this.activity();
    const onFocus = () => {
      if (this.state.kind === 'ready') this.d.refresh().catch(() => {});
    };
    const t = this.d.target;
    t.addEventListener('keydown', onActivity, { passive: true });
    t.addEventListener('mousedown', onActivity, { passive: true });
    t.addEventListener('focus', onFocus);
    this.stops.push(() => {
      t.removeEventListener('keydown', onActivity);
      t.removeEventListener('mousedown', onActivity);
      t.removeEventListener('focus', onFocus);
    });
    const unlisten = await this.d.listenLockState(() => {
      this.lockStateChanged().catch(() => {});
    });
    this.stops.push(unlisten);
    await this.check();
  }

  stop(): void {
    for (const s of this.stops.splice(0)) s();
  }

  private async check(): Promise<void> {
    let unlocked: boolean;
    try {
      unlocked = await this.d.isUnlocked();
    } catch (e) {
      this.set({ kind: 'error', message: describeError(e) });
      return;
    }
    if (unlocked) await this.prepare();
    else this.set({ kind: 'locked' });
  }

  private async prepare(): Promise<void> {
    try {
      await this.d.fetchCsrf();
      await this.d.loadIdentity();
      await this.d.loadData();
      this.loaded = true;
      this.set({ kind: 'ready' });
    } catch (e) {
      this.set({ kind: 'error', message: describeError(e) });
    }
  }

  /// Every lock-state event asks the native side again rather than trusting the payload.
  async lockStateChanged(): Promise<void> {
    let unlocked: boolean;
    try {
      unlocked = await this.d.isUnlocked();
    } catch {
      return;
    }
    if (!unlocked) {
      if (this.state.kind === 'ready') this.set({ kind: 'locked' });
      else if (!this.loaded) this.set({ kind: 'locked' });
      return;
    }
    if (this.loaded) {
      if (this.state.kind === 'locked') this.set({ kind: 'ready' });
    } else {
      await this.prepare();
    }
  }

  activity(): void {
    const t = now();
    if (t - this.lastActivity < ACTIVITY_INTERVAL_MS) return;
    this.lastActivity = t;
    this.d.emitActivity().catch(() => {});
  }
}
