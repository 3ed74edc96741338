// The start-up shared by the documents, files and chat windows: they follow the main
// window's lock state, load the identity with its offline fallback, and report activity
// for the auto-lock.
import { describeError } from '../../lib/errors/describe';
import { emit, listen, type Unlisten } from '../../lib/native/bridge';
import { cryptoIsUnlocked } from '../../lib/native/crypto';
import { ACTIVITY, LOCK_STATE } from '../../lib/native/events';
import { setCsrfTokens, type CsrfTokens } from '../../lib/service/csrf';
import { serviceFetch } from '../../lib/service/fetch';
import { currentIdentity, IDENTITY_CACHE_KEY, loadIdentity } from '../../lib/service/identity';
import { storeKvGet } from '../../lib/native/store';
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
  /// Whether the local store is open: a lock keeps it open, a sign-out closes it.
  storeOpen?: () => Promise<boolean>;
  /// Drops every state of the window's page: it starts afresh.
  reload?: () => void;
  /// Where keydown, mousedown and focus are heard.
  target?: Pick<EventTarget, 'addEventListener' | 'removeEventListener'>;
}

// Unlike the cache's own load, a failure here is the window's error state.
async function fetchCsrfTokens(): Promise<void> {
  const res = await serviceFetch('/api/auth/csrf-token');
  if (!res.ok) throw new Error(await res.text());
  setCsrfTokens((await res.json()) as CsrfTokens);
}

// Every store command answers this while the store is closed; anything else leaves the
// store counted as open.
async function storeIsOpen(): Promise<boolean> {
  try {
    await storeKvGet(IDENTITY_CACHE_KEY);
    return true;
  } catch (e) {
    return (e instanceof Error ? e.message : String(e)) !== 'store not open';
  }
}

export class SecondaryWindow {
  state: WindowState = { kind: 'starting' };
  private loaded = false;
  /// Set when the app locked by a sign-out: the user it was loaded for, who must be the one
  /// signed in again before the window shows what it kept.
  private signedOutFrom: { user: string | null } | null = null;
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
      storeOpen: storeIsOpen,
      reload: () => location.reload(),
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
      // the next focus refreshes again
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
      // the next lock event checks again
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
      // unknown: the window stays as it is until the next event
      return;
    }
    if (!unlocked) {
      if (this.state.kind === 'ready') this.set({ kind: 'locked' });
      else if (!this.loaded) this.set({ kind: 'locked' });
      // A sign-out closes the store as well (a lock keeps it open): what the window kept
      // belongs to that session.
      if (this.loaded && !this.signedOutFrom && !(await this.d.storeOpen())) {
        this.signedOutFrom = { user: currentIdentity()?.username ?? null };
      }
      return;
    }
    if (this.loaded && this.signedOutFrom) {
      await this.signedInAgain(this.signedOutFrom.user);
    } else if (this.loaded) {
      if (this.state.kind === 'locked') this.set({ kind: 'ready' });
    } else {
      await this.prepare();
    }
  }

  /// Unlocked after a sign-out: the new session's tokens and identity; the same user gets
  /// back what the window kept, anyone else (or a user that can't be told) a fresh window,
  /// so nothing of the previous session is shown.
  private async signedInAgain(before: string | null): Promise<void> {
    let same = false;
    try {
      await this.d.fetchCsrf();
      await this.d.loadIdentity();
      const now = currentIdentity()?.username ?? null;
      same = before !== null && now === before;
    } catch {
      // an identity that can't be reloaded is treated as another user
      same = false;
    }
    if (!same) {
      this.d.reload();
      return;
    }
    this.signedOutFrom = null;
    if (this.state.kind === 'locked') this.set({ kind: 'ready' });
  }

  activity(): void {
    const t = now();
    if (t - this.lastActivity < ACTIVITY_INTERVAL_MS) return;
    this.lastActivity = t;
    // activity is reported again on the next input
    this.d.emitActivity().catch(() => {});
  }
}
