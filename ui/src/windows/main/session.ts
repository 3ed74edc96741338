// The main window's session: entering the application after an unlock (online, offline
// from the identity cache, or behind the session-expired overlay), and the state the frame
// shows. The concerns are their own: the mail navigation (features/mail/navigation), the
// lock (features/auth/lock), the session-expired overlay (features/auth/reauth), leaving
// (features/auth/leaving) and what runs while the user is in (lifecycle.ts). This class
// holds their one state and wires them to each other.
//
// Only the main window has one. The frame stays thin and calls the methods below.
import { writable, type Readable } from 'svelte/store';
import { enterIdentity, type EntryDeps } from '../../features/auth/entry';
import { Leaving, type LeavingDeps, type LeavingHost, type LeavingState } from '../../features/auth/leaving';
import { LockFlow, type LockDeps, type LockHost, type LockState } from '../../features/auth/lock';
import { Reauth, type ReauthDeps, type ReauthHost, type ReauthState } from '../../features/auth/reauth';
import { MailNavigation, type NavigationDeps, type NavigationHost, type NavigationState } from '../../features/mail/navigation';
import { settledWithin } from '../../lib/clock';
import type { SyncDone } from '../../lib/native/events';
import { FONT_SCALES, autoLock, fontScale, readingLayout, type ReadingLayout } from '../../lib/preferences';
import { setCsrfTokens } from '../../lib/service/csrf';
import { clearSenderKeyCache } from '../../lib/mail/delivered';
import { forgetProxyToken } from '../../lib/html/proxy';
import type { UpdateVerdict } from '../../lib/service/version';
import { Lifecycle, type LifecycleDeps, type LifecycleHost, type LifecycleState } from './lifecycle';
import { SyncRunner, type CycleResult, type SyncStatus } from './syncing';

export { OFFLINE_WITHOUT_CACHE } from '../../features/auth/entry';
export { DEVICE_REMOVED_KEPT_NOTICE, DEVICE_REMOVED_NOTICE, wipeFailedText } from '../../features/auth/leaving';
export { LOCK_WRONG_PASSPHRASE } from '../../features/auth/lock';
export { REAUTH_TEXTS } from '../../features/auth/reauth';

export type { ReadingLayout } from '../../lib/preferences';
export { AUTO_LOCK_CHOICES, FONT_SCALES } from '../../lib/preferences';

/// The one state of the window: each concern's own, and what the frame alone shows.
export interface MainState extends SyncStatus, NavigationState, LockState, ReauthState, LeavingState, LifecycleState {
  offlineStart: boolean;
  updateVerdict: UpdateVerdict | null;
  storeNeedsAttention: boolean;
  outboxCount: number;
  unreadBoards: number;
  allInboxesKey: number;
  focusReading: boolean;
  readingLayout: ReadingLayout;
  sidebarCollapsed: string[];
  settingsOpen: boolean;
  outboxOpen: boolean;
  contactsOpen: boolean;
  vaultOpen: boolean;
  notesOpen: boolean;
}

export interface SessionDeps extends EntryDeps, LockDeps, ReauthDeps, LeavingDeps, NavigationDeps, LifecycleDeps {
  cachedKeyPresent(username: string): Promise<boolean>;
  /// After an entry online and after an unlock: this computer's copy of the key follows the service's.
  followKeyCopy?(username: string): Promise<unknown>;
  kvGet(key: string): Promise<string | null>;
  checkIntegrity(): Promise<{ ok: boolean }>;
  outboxCount(): Promise<number>;
  /// The number of boards with unread messages (the apps launcher's badge).
  unreadBoards?(): Promise<number>;
  installHandlers(sessionExpired: (() => void) | null, deviceRemoved: (() => void) | null): void;
  loadCsrfTokens(): Promise<unknown>;
  cycle(): Promise<CycleResult>;
  filesCycle(): Promise<CycleResult>;
  emitDone(p: SyncDone): void;
  loadContacts(): Promise<unknown>;
  driveAfterEntry(): Promise<unknown>;
  driveAfterUnlock(): Promise<unknown>;
  applyFontScale(px: number): void;
  /// The sign-in screen shows again, with this notice and, when leaving failed in part, this error.
  signedOut(notice: string, error?: string): void;
  /// After a cycle that ended without error: the background filling of the store.
  prefetch?(): void;
}

/// How long a lock or a sign-out waits for the composer's draft to save.
export const LEAVE_SAVE_MS = 15_000;
const initialState = (): MainState => ({
  ready: false,
  locked: false,
  canLock: false,
  online: true,
  offlineStart: false,
  username: '',
  autoLockMinutes: 60,
  updateVerdict: null,
  storeNeedsAttention: false,
  outboxCount: 0,
  unreadBoards: 0,
  accounts: [],
  selectedAccountId: '',
  selectedFolderId: '',
  messages: [],
  openMessageId: '',
  allInboxes: false,
  allInboxesKey: 0,
  focusReading: false,
  readingLayout: 'side',
  sidebarCollapsed: [],
  settingsOpen: false,
  outboxOpen: false,
  contactsOpen: false,
  vaultOpen: false,
  notesOpen: false,
  sessionExpired: false,
  reauthStatus: '',
  reauthError: '',
  reauthBusy: false,
  lockError: '',
  lockBusy: false,
  lastDeviceCheck: 0,
  removalDialog: null,
  listLoading: false,
  syncing: false,
  lastSyncStart: 0,
  syncError: '',
  pushWarning: '',
  waitingForSpace: 0,
});

function parseList(raw: string | null): string[] {
  try {
    const v = JSON.parse(raw ?? '[]');
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
  } catch {
    // a list that is no JSON is none
    return [];
  }
}

export class MainSession {
  private s: MainState = initialState();
  private readonly store = writable<MainState>(this.s);
  readonly state: Readable<MainState> = { subscribe: this.store.subscribe };
  readonly sync: SyncRunner;
  readonly nav: MailNavigation;
  readonly lock: LockFlow;
  readonly reauth: Reauth;
  readonly leaving: Leaving;
  readonly life: Lifecycle;

  constructor(private readonly d: SessionDeps) {
    // Each concern sees the one state through `current` and changes it through `set`.
    const self = this;
    const base = {
      get current(): MainState {
        return self.s;
      },
      set: (p: Partial<MainState>) => self.set(p),
    };
    const host = <H>(extra: Omit<H, 'current' | 'set'>): H => Object.assign(Object.create(base) as typeof base, extra) as H;
    this.sync = new SyncRunner(
      {
        cycle: d.cycle,
        filesCycle: d.filesCycle,
        lockedDrain: () => this.life.drain,
        afterCycle: () => this.afterCycle(),
        describe: d.describe,
        log: d.log,
        emitDone: d.emitDone,
      },
      (status) => this.set(status),
    );
    this.nav = new MailNavigation(d, host<NavigationHost>({}));
    this.life = new Lifecycle(d, host<LifecycleHost>({
      sync: this.sync,
      lockNow: () => this.lockNow(),
      signOut: (ask) => this.signOut(ask),
      deviceRemoved: () => this.deviceRemoved(),
    }));
    this.lock = new LockFlow(d, host<LockHost>({
      beforeLock: () => this.set({ settingsOpen: false }),
      locked: () => {
        this.life.stopAutoLock();
        this.nav.forget();
        this.set({ messages: [], openMessageId: '' });
        this.life.startLockedDrain();
      },
      stayedUnlocked: () => this.life.restartAutoLock(),
      unlocked: async () => {
        this.life.restartAutoLock();
        void this.life.checkDevice();
        // offline or refused, the copy follows at a later unlock or entry
        this.d.followKeyCopy?.(this.s.username).catch(() => {});
        // the drive reports its own state in its panel
        this.d.driveAfterUnlock().catch(() => {});
        await this.nav.reloadAccounts();
        await this.nav.reloadList();
        void this.sync.runSync();
      },
    }));
    // The CSRF tokens belong to the session that ended: the sync after the code waits for
    // the new session's, or the service would refuse every change it sends.
    this.reauth = new Reauth(d, host<ReauthHost>({ enter: (u: string) => this.enter(u), resumed: () => void this.freshTokens().then(() => this.sync.runSync()) }));
    this.leaving = new Leaving(d, host<LeavingHost>({ closeSettings: () => this.set({ settingsOpen: false }), signedOut: (n: string, e?: string) => this.resetSignedOut(n, e) }));
  }

  get current(): MainState {
    return this.s;
  }

  set(patch: Partial<MainState>): void {
    this.s = { ...this.s, ...patch };
    this.store.set(this.s);
  }

  get signedIn(): boolean {
    return this.s.ready && !this.s.locked;
  }

  /// When the root mounts, before any sign-in.
  async mounted(): Promise<void> {
    try {
      const report = await this.d.checkIntegrity();
      if (report && report.ok === false) this.set({ storeNeedsAttention: true });
    } catch {
      // the store is not open yet
    }
  }

  /// Runs after each successful unlock of the sign-in screen; a failure is the screen's.
  async enter(username: string): Promise<void> {
    const entry = await enterIdentity(this.d, username);
    if (entry.kind === 'expired') {
      this.reauth.enterAfter = true;
      this.set({ username: entry.username, ready: true, allInboxes: true });
      this.reauth.show();
      return;
    }
    const user = entry.username;
    await this.loadPreferences();
    await this.nav.loadAccountsAndFirstFolder();
    this.set({ username: user, offlineStart: entry.offline, ready: true, locked: false, sessionExpired: false, allInboxes: true });
    this.d.installHandlers(
      () => this.reauth.show(),
      () => void this.leaving.deviceRemoved(),
    );
    this.life.start();
    void this.loadAutoLock();
    // a copy that can't follow now follows at the next online entry
    if (!entry.offline) this.d.followKeyCopy?.(user).catch(() => {});
    this.d
      .cachedKeyPresent(user)
      .then((canLock) => this.set({ canLock }))
      // the lock button keeps its state
      .catch(() => {});
    // the drive reports its own state in its panel
    this.d.driveAfterEntry().catch(() => {});
    const tokens = this.freshTokens();
    void this.life.checkDevice();
    // The first sync also waits for this session's CSRF tokens: the cache may still hold
    // those of a session that ended in this window.
    void this.d
      .loadContacts()
      // the contacts load again at the next sync
      .catch(() => {})
      .then(() => tokens)
      .then(() => this.sync.runSync());
  }

  private freshTokens(): Promise<void> {
    return this.d.loadCsrfTokens().then(
      () => {},
      () => {},
    );
  }

  private async loadPreferences(): Promise<void> {
    // a store that can't answer gives the defaults
    const get = (k: string) => this.d.kvGet(k).catch(() => null);
    // The settings change the page-wide objects; the window follows them.
    readingLayout.onChange = (mode) => this.set({ readingLayout: mode });
    autoLock.onChange = (minutes) => {
      if (this.s.ready) this.setAutoLockMinutes(minutes);
    };
    const [collapsed] = await Promise.all([get('sidebar_collapsed'), readingLayout.load(get), fontScale.load(get)]);
    this.set({ sidebarCollapsed: parseList(collapsed), readingLayout: readingLayout.value });
    this.d.applyFontScale(FONT_SCALES[fontScale.value]);
  }

  private async loadAutoLock(): Promise<void> {
    this.setAutoLockMinutes(await autoLock.load((k) => this.d.kvGet(k)));
  }

  setAutoLockMinutes(minutes: number): void {
    this.set({ autoLockMinutes: minutes });
    this.life.restartAutoLock();
  }

  private async afterCycle(): Promise<void> {
    this.d.prefetch?.();
    await this.nav.reloadAccounts();
    this.set({ allInboxesKey: this.s.allInboxesKey + 1 });
    await this.nav.reloadList();
    this.d
      .outboxCount()
      .then((n) => this.set({ outboxCount: n }))
      // the count stays as it was until the next sync
      .catch(() => {});
    this.recountBoards();
    void this.nav.fetchExternal();
  }

  /// The settings changed this computer's key copy: whether the app can lock, asked again.
  deviceKeyChanged(): void {
    const user = this.s.username;
    if (!user) return;
    this.d
      .cachedKeyPresent(user)
      .then((canLock) => this.set({ canLock }))
      // the lock button keeps its state
      .catch(() => {});
  }

  /// Recounts unread boards; failures keep the last count.
  recountBoards(): void {
    this.d
      .unreadBoards?.()
      .then((n) => this.set({ unreadBoards: typeof n === 'number' ? n : 0 }))
      // the count stays as it was until the next sync
      .catch(() => {});
  }

  resetSignedOut(notice: string, error?: string): void {
    this.nav.forget();
    this.life.stop();
    this.reauth.enterAfter = false;
    this.d.setIdentity(null);
    // The tokens belong to the session that ended. A failed load keeps the cache, so the
    // next user's changes would carry them if they stayed.
    setCsrfTokens(null);
    // So are the senders' keys looked up for it: the next user looks them up afresh.
    clearSenderKeyCache();
    // And the image proxy's token: the service issued it to this session, not to the next.
    forgetProxyToken();
    this.d.installHandlers(null, null);
    const keep = { updateVerdict: this.s.updateVerdict, storeNeedsAttention: this.s.storeNeedsAttention, online: this.s.online };
    this.set({ ...initialState(), ...keep });
    if (error === undefined) this.d.signedOut(notice);
    else this.d.signedOut(notice, error);
  }

  /// "Check again" of the locked-mailbox card: a full cycle, then its inbox if it opened.
  async checkLockedAgain(accountId: string): Promise<void> {
    await this.sync.runSync();
    const a = this.s.accounts.find((x) => x.id === accountId);
    if (a && !a.locked && this.s.selectedAccountId === accountId) this.nav.chooseFolder(accountId, `${accountId}:inbox`);
  }

  /// Saved before a lock or a sign-out, while the key and the session still can: the open
  /// composer's draft (the frame sets it). A save that can't finish holds them so long at most.
  beforeLeave: () => Promise<unknown> = async () => {};

  // The concerns' entry points the frame and the other windows' events reach.
  lockNow = async (): Promise<void> => (await settledWithin(this.beforeLeave(), LEAVE_SAVE_MS), this.lock.lockNow());
  unlockFromLock = (passphrase: string): Promise<boolean> => this.lock.unlock(passphrase);
  requestReauthCode = (): Promise<void> => this.reauth.requestCode();
  reauthContinue = (code: string): Promise<boolean> => this.reauth.continueWith(code);
  signOut = async (ask: boolean, error?: string): Promise<void> => (await settledWithin(this.beforeLeave(), LEAVE_SAVE_MS), this.leaving.signOut(ask, error));
  /// A held close or a quit: what is being written is saved first, as before a lock, then
  /// `go` quits. A second request meanwhile waits for the first.
  quit = (go: () => Promise<unknown>): Promise<void> =>
    (this.quitting ??= settledWithin(this.beforeLeave(), LEAVE_SAVE_MS).then(go).then(() => {}).finally(() => (this.quitting = null)));
  private quitting: Promise<void> | null = null;
  deviceRemoved = (): Promise<void> => this.leaving.deviceRemoved();
  removeFromDevice = (): Promise<void> => this.leaving.removeFromDevice();
  confirmRemoval = (): Promise<void> => this.leaving.confirmRemoval();
  cancelRemoval = (): void => this.leaving.cancelRemoval();
  accountDeleted = (): Promise<void> => this.leaving.accountDeleted();
  reloadList = (): Promise<void> => this.nav.reloadList();
  reloadAccounts = (): Promise<void> => this.nav.reloadAccounts();
  chooseFolder = (accountId: string, folderId: string): void => this.nav.chooseFolder(accountId, folderId);
  activity = (): void => this.life.activity();
  focused = (): void => this.life.focused();
  setOnline = (online: boolean): void => this.life.setOnline(online);
  syncRequested = (payload: unknown): Promise<void> => this.life.syncRequested(payload);
}

/// The settings button's letters: the first two of the user name, upper-cased.
export const settingsInitials = (username: string): string => (username ? username.slice(0, 2).toUpperCase() : '·');
