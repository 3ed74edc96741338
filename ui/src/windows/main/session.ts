// The main window's session: entering the application after an unlock (online, offline
// from the identity cache, or behind the session-expired overlay), the lock and the return
// from it, sign-out and the device-removed flow, and the lifecycle that runs while the
// user is in (the 60-second sync timer, the focus re-sync, the auto-lock, the hourly device
// check and the sync requests of other windows).
//
// Only the main window has one. All state the frame shows is in `state`; the frame stays
// thin and calls the methods below.
import { writable, type Readable } from 'svelte/store';
import type { AccountRow } from '../../lib/native/store';
import type { MailMessage } from '../../features/mail/store';
import type { SyncDone } from '../../lib/native/events';
import type { Identity } from '../../lib/service/identity';
import type { UpdateVerdict } from '../../lib/service/version';
import { SetAsideError } from '../../features/auth/signin';
import type { DriveStatus } from '../../lib/native/drive';
import { AutoLock } from './autolock';
import { REMOVAL_TITLE, nativeRemovalMessage, removalProtocols } from './removal';
import { DEVICE_CHECK_MS, SYNC_PERIOD_MS, SyncRunner, focusSyncDue, type CycleResult, type SyncStatus } from './syncing';

export const OFFLINE_WITHOUT_CACHE =
  "You appear to be offline, and this device has no saved account details yet. Sign in once with a connection; offline sign-in works after that.";
export const DEVICE_REMOVED_NOTICE =
  'This computer was removed from your Quorvelle account, so its copy of your mail and files, its stored key and its drive were deleted. Sign in again to use it here.';
export const LOCK_WRONG_PASSPHRASE = 'That passphrase is incorrect.';
export const REAUTH_TEXTS = {
  requesting: 'Requesting a sign-in code…',
  requested: 'Enter the code from your registered email, or from your authenticator app if this account uses one.',
  requestFailed: 'Could not request a code. Check your connection and try Resend.',
  wrongCode: 'That code is incorrect or has expired.',
} as const;

export type ReadingLayout = 'side' | 'bottom';
export const AUTO_LOCK_CHOICES = [0, 5, 15, 60, 1440] as const;
export const FONT_SCALES: Record<string, number> = { normal: 14, large: 16, larger: 18 };

export interface MainState extends SyncStatus {
  ready: boolean;
  locked: boolean;
  canLock: boolean;
  online: boolean;
  offlineStart: boolean;
  username: string;
  autoLockMinutes: number;
  updateVerdict: UpdateVerdict | null;
  storeNeedsAttention: boolean;
  outboxCount: number;
  unreadBoards: number;
  accounts: AccountRow[];
  selectedAccountId: string;
  selectedFolderId: string;
  messages: MailMessage[];
  openMessageId: string;
  allInboxes: boolean;
  allInboxesKey: number;
  focusReading: boolean;
  readingLayout: ReadingLayout;
  sidebarCollapsed: string[];
  settingsOpen: boolean;
  outboxOpen: boolean;
  contactsOpen: boolean;
  sessionExpired: boolean;
  reauthStatus: string;
  reauthError: string;
  reauthBusy: boolean;
  lockError: string;
  lockBusy: boolean;
  lastDeviceCheck: number;
  /// The typed removal confirmation, with the protocols it names; null when not shown.
  removalDialog: { protocols: string[] } | null;
  /// The open folder's list is being read for the first time.
  listLoading: boolean;
}

export interface SessionDeps {
  now(): number;
  log(line: string): void;
  // identity
  reloadIdentity(): Promise<number>;
  currentIdentity(): Identity | null;
  setIdentity(i: Identity | null): void;
  loadIdentityCache(): Promise<Identity | null>;
  saveIdentityCache(i: Identity): Promise<unknown>;
  // keys and account files
  matchesAccount(publicKeyArmored: string): Promise<boolean>;
  setAside(username: string): Promise<unknown>;
  cachedKeyPresent(username: string): Promise<boolean>;
  lockKey(): Promise<unknown>;
  isUnlocked(): Promise<boolean>;
  unlockCached(username: string, passphrase: string): Promise<void>;
  signOutNative(): Promise<unknown>;
  wipeAccount(username: string, revoked?: boolean): Promise<unknown>;
  // store
  kvGet(key: string): Promise<string | null>;
  checkIntegrity(): Promise<{ ok: boolean }>;
  listAccounts(): Promise<AccountRow[]>;
  listFolder(accountId: string, folderId: string): Promise<MailMessage[]>;
  outboxCount(): Promise<number>;
  // service
  requestCode(username: string): Promise<void>;
  verifyCode(username: string, code: string): Promise<unknown>;
  persistSession(): Promise<unknown>;
  installHandlers(sessionExpired: (() => void) | null, deviceRemoved: (() => void) | null): void;
  loadCsrfTokens(): Promise<unknown>;
  // lifecycle
  cycle(): Promise<CycleResult>;
  filesCycle(): Promise<CycleResult>;
  lockedDrain(): Promise<unknown>;
  deviceCheck(): Promise<'ok' | 'revoked'>;
  describe(e: unknown): string;
  emitDone(p: SyncDone): void;
  loadContacts(): Promise<unknown>;
  driveAfterEntry(): Promise<unknown>;
  driveAfterUnlock(): Promise<unknown>;
  applyFontScale(px: number): void;
  /// Whether the document is hidden (the timer then skips its cycle).
  hidden(): boolean;
  /// The sign-in screen shows again, with this notice.
  signedOut(notice: string): void;
  // removal from this computer
  listExternalAccounts(): Promise<Array<{ id: string; protocol: string }>>;
  imapFetch(id: string): Promise<number>;
  hasPermission(name: string): boolean;
  driveStatus(): Promise<DriveStatus>;
  driveUnsent(): Promise<{ files: string[] }>;
  confirmNative(title: string, message: string): Promise<boolean>;
  /// Unregisters this device on the service; failures are its own.
  unregisterDevice(): Promise<unknown>;
  /// After a cycle that ended without error: the background filling of the store.
  prefetch?(): void;
}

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
    return [];
  }
}

export class MainSession {
  private s: MainState = initialState();
  private readonly store = writable<MainState>(this.s);
  readonly state: Readable<MainState> = { subscribe: this.store.subscribe };
  readonly sync: SyncRunner;
  private readonly autoLock: AutoLock;
  private enterAfterReauth = false;
  private removing = false;
  private timer: ReturnType<typeof setInterval> | null = null;
  private drain: Promise<unknown> | null = null;

  constructor(private readonly d: SessionDeps) {
    this.sync = new SyncRunner(
      {
        now: d.now,
        cycle: d.cycle,
        filesCycle: d.filesCycle,
        lockedDrain: () => this.drain,
        afterCycle: () => this.afterCycle(),
        describe: d.describe,
        log: d.log,
        emitDone: d.emitDone,
      },
      (status) => this.set(status),
    );
    this.autoLock = new AutoLock({ now: d.now, expire: () => this.autoLockExpired() });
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

  // ---- entering ---------------------------------------------------------------------------

  /// Runs after each successful unlock of the sign-in screen; a failure is the screen's.
  async enter(username: string): Promise<void> {
    let status: number | undefined;
    try {
      status = await this.d.reloadIdentity();
    } catch {
      status = undefined;
    }
    if (status === 401) {
      const cached = await this.d.loadIdentityCache();
      if (cached) this.d.setIdentity(cached);
      this.enterAfterReauth = true;
      this.set({ username: cached?.username ?? username, ready: true, allInboxes: true });
      this.showSessionExpired();
      return;
    }
    let identity = this.d.currentIdentity();
    const offline = !identity;
    if (offline) {
      identity = await this.d.loadIdentityCache();
      if (!identity) throw new Error(OFFLINE_WITHOUT_CACHE);
      this.d.setIdentity(identity);
    }
    if (!offline) {
      // Fails closed: an empty key or a failed check is not this account's key.
      let match = false;
      try {
        match = identity!.publicKeyArmored !== '' && (await this.d.matchesAccount(identity!.publicKeyArmored));
      } catch {
        match = false;
      }
      if (!match) {
        await this.d.setAside(identity!.username || username).catch(() => {});
        this.d.setIdentity(null);
        throw new SetAsideError();
      }
      await this.d.saveIdentityCache(identity!).catch(() => {});
    }
    const user = identity!.username || username;
    await this.loadPreferences();
    await this.loadAccountsAndFirstFolder();
    this.set({ username: user, offlineStart: offline, ready: true, locked: false, sessionExpired: false, allInboxes: true });
    this.d.installHandlers(
      () => this.showSessionExpired(),
      () => void this.deviceRemoved(),
    );
    this.startLifecycle();
    void this.loadAutoLock();
    this.d
      .cachedKeyPresent(user)
      .then((canLock) => this.set({ canLock }))
      .catch(() => {});
    this.d.driveAfterEntry().catch(() => {});
    this.d.loadCsrfTokens().catch(() => {});
    void this.checkDevice();
    void this.d
      .loadContacts()
      .catch(() => {})
      .then(() => this.sync.runSync());
  }

  private async loadPreferences(): Promise<void> {
    const get = (k: string) => this.d.kvGet(k).catch(() => null);
    const [collapsed, layout, scale] = await Promise.all([get('sidebar_collapsed'), get('reading_layout'), get('font_scale')]);
    this.set({ sidebarCollapsed: parseList(collapsed), readingLayout: layout === 'bottom' ? 'bottom' : 'side' });
    this.d.applyFontScale(FONT_SCALES[scale ?? ''] ?? FONT_SCALES.normal!);
  }

  private async loadAutoLock(): Promise<void> {
    let minutes = 60;
    try {
      const raw = await this.d.kvGet('auto_lock_minutes');
      const n = raw === null ? 60 : Number(raw);
      minutes = (AUTO_LOCK_CHOICES as readonly number[]).includes(n) ? n : 60;
    } catch {
      // default
    }
    this.set({ autoLockMinutes: minutes });
    this.restartAutoLock();
  }

  async loadAccountsAndFirstFolder(): Promise<void> {
    const accounts = await this.d.listAccounts().catch(() => [] as AccountRow[]);
    const first = accounts[0];
    const folder = first?.folders[0];
    this.set({
      accounts,
      selectedAccountId: first?.id ?? '',
      selectedFolderId: folder?.id ?? '',
      openMessageId: '',
    });
    await this.reloadList();
  }

  async reloadAccounts(): Promise<void> {
    try {
      this.set({ accounts: await this.d.listAccounts() });
    } catch {
      // kept as they were
    }
  }

  async reloadList(): Promise<void> {
    const { selectedAccountId: a, selectedFolderId: f } = this.s;
    if (!a || !f) {
      this.set({ messages: [], listLoading: false });
      return;
    }
    const current = () => this.s.selectedAccountId === a && this.s.selectedFolderId === f;
    try {
      const messages = await this.d.listFolder(a, f);
      if (this.s.locked) return;
      this.remember(a, f, messages);
      if (current()) this.set({ messages, listLoading: false });
    } catch {
      // the list stays
      if (current()) this.set({ listLoading: false });
    }
  }

  // The lists of the folders shown last, so that going back to one shows it at once while
  // the store is asked again. Dropped on lock and sign-out.
  private lists = new Map<string, MailMessage[]>();
  private static readonly KEPT_LISTS = 4;
  private remember(accountId: string, folderId: string, messages: MailMessage[]): void {
    const key = `${accountId}\n${folderId}`;
    this.lists.delete(key);
    this.lists.set(key, messages);
    while (this.lists.size > MainSession.KEPT_LISTS) this.lists.delete(this.lists.keys().next().value!);
  }
  private remembered(accountId: string, folderId: string): MailMessage[] {
    return this.lists.get(`${accountId}\n${folderId}`) ?? [];
  }

  private async afterCycle(): Promise<void> {
    this.d.prefetch?.();
    await this.reloadAccounts();
    this.set({ allInboxesKey: this.s.allInboxesKey + 1 });
    await this.reloadList();
    this.d
      .outboxCount()
      .then((n) => this.set({ outboxCount: n }))
      .catch(() => {});
    void this.fetchExternal();
  }

  // New mail of the external accounts, one after another; one failing is ignored.
  private async fetchExternal(): Promise<void> {
    if (!this.d.hasPermission('external_accounts')) return;
    let any = false;
    for (const a of await this.d.listExternalAccounts().catch(() => [])) {
      try {
        await this.d.imapFetch(a.id);
        any = true;
      } catch {
        // the next one still runs
      }
    }
    if (any) {
      await this.reloadAccounts();
      await this.reloadList();
    }
  }

  // ---- lifecycle while in -------------------------------------------------------------------

  private startLifecycle(): void {
    if (this.timer !== null) return;
    this.timer = setInterval(() => this.tick(), SYNC_PERIOD_MS);
  }

  private stopLifecycle(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
    this.autoLock.stop();
  }

  /// The 60-second timer.
  tick(): void {
    if (!this.s.ready) return;
    if (this.s.locked) {
      this.startLockedDrain();
    } else if (!this.d.hidden()) {
      void this.sync.runSync();
    }
    this.deviceCheckIfDue();
  }

  private startLockedDrain(): void {
    if (this.drain || this.s.syncing) return;
    this.drain = this.d
      .lockedDrain()
      .catch(() => {})
      .finally(() => {
        this.drain = null;
      });
  }

  /// Window focus or a visibility change.
  focused(): void {
    if (this.autoLock.running && this.autoLock.check()) return;
    if (!this.signedIn || this.d.hidden()) return;
    if (focusSyncDue(this.d.now(), this.s.lastSyncStart)) {
      void this.sync.runSync();
      this.deviceCheckIfDue();
    }
  }

  /// The connectivity flag of the window.
  setOnline(online: boolean): void {
    const back = online && !this.s.online;
    this.set({ online });
    if (back && this.signedIn) void this.sync.runSync();
  }

  /// Input in this window or the activity event of another.
  activity(): void {
    this.autoLock.activity();
  }

  get autoLockRunning(): boolean {
    return this.autoLock.running;
  }

  restartAutoLock(): void {
    if (this.signedIn && this.s.autoLockMinutes > 0) this.autoLock.start(this.s.autoLockMinutes);
    else this.autoLock.stop();
  }

  setAutoLockMinutes(minutes: number): void {
    this.set({ autoLockMinutes: minutes });
    this.restartAutoLock();
  }

  private autoLockExpired(): void {
    if (this.s.canLock) void this.lockNow();
    else void this.signOut(false);
  }

  private deviceCheckIfDue(): void {
    if (this.d.now() - this.s.lastDeviceCheck >= DEVICE_CHECK_MS) void this.checkDevice();
  }

  async checkDevice(): Promise<void> {
    this.set({ lastDeviceCheck: this.d.now() });
    try {
      if ((await this.d.deviceCheck()) === 'revoked') await this.deviceRemoved();
    } catch {
      // checked again later
    }
  }

  /// A sync request from another window or the drive.
  syncRequested(payload: unknown): Promise<void> {
    return this.sync.request(payload, this.signedIn);
  }

  // ---- lock -------------------------------------------------------------------------------

  async lockNow(): Promise<void> {
    this.set({ settingsOpen: false });
    if (!this.s.canLock) return;
    this.d.log('lock (main window)');
    try {
      await this.d.lockKey();
    } catch {
      // A lock that failed leaves the window unlocked.
      this.restartAutoLock();
      return;
    }
    this.autoLock.stop();
    this.lists.clear();
    this.set({ locked: true, messages: [], openMessageId: '', lockError: '' });
    this.startLockedDrain();
  }

  /// "Unlock" of the lock screen.
  async unlockFromLock(passphrase: string): Promise<boolean> {
    if (this.s.lockBusy) return false;
    this.set({ lockBusy: true, lockError: '' });
    try {
      await this.d.unlockCached(this.s.username, passphrase);
    } catch {
      // The key may have unlocked before the store failed: the lock screen keeps it locked.
      if (await this.d.isUnlocked().catch(() => false)) await this.d.lockKey().catch(() => {});
      this.set({ lockBusy: false, lockError: LOCK_WRONG_PASSPHRASE });
      return false;
    }
    this.set({ lockBusy: false, locked: false });
    this.restartAutoLock();
    void this.checkDevice();
    this.d.driveAfterUnlock().catch(() => {});
    await this.reloadAccounts();
    await this.reloadList();
    void this.sync.runSync();
    return true;
  }

  // ---- the session-expired overlay -------------------------------------------------------

  showSessionExpired(): void {
    if (this.s.sessionExpired) return;
    this.set({ sessionExpired: true, reauthError: '' });
    void this.requestReauthCode();
  }

  async requestReauthCode(): Promise<void> {
    this.set({ reauthStatus: REAUTH_TEXTS.requesting });
    try {
      await this.d.requestCode(this.s.username);
      this.set({ reauthStatus: REAUTH_TEXTS.requested });
    } catch {
      this.set({ reauthStatus: REAUTH_TEXTS.requestFailed });
    }
  }

  async reauthContinue(code: string): Promise<boolean> {
    if (this.s.reauthBusy) return false;
    this.set({ reauthBusy: true, reauthError: '' });
    try {
      await this.d.verifyCode(this.s.username, code.trim());
      await this.d.persistSession();
    } catch (e) {
      const message = typeof e === 'string' ? e : e instanceof Error ? e.message : '';
      this.set({ reauthBusy: false, reauthError: message || REAUTH_TEXTS.wrongCode });
      return false;
    }
    this.set({ reauthBusy: false, sessionExpired: false });
    if (this.enterAfterReauth) {
      this.enterAfterReauth = false;
      try {
        await this.enter(this.s.username);
      } catch (e) {
        this.set({ sessionExpired: true, reauthError: this.d.describe(e) });
        return false;
      }
    } else {
      void this.sync.runSync();
    }
    return true;
  }

  // ---- leaving ------------------------------------------------------------------------------

  async signOut(ask: boolean): Promise<void> {
    this.d.log(`sign-out ask=${ask}`);
    await this.d.signOutNative().catch(() => {});
    this.resetSignedOut('');
  }

  resetSignedOut(notice: string): void {
    this.lists.clear();
    this.stopLifecycle();
    this.enterAfterReauth = false;
    this.d.setIdentity(null);
    this.d.installHandlers(null, null);
    const keep = { updateVerdict: this.s.updateVerdict, storeNeedsAttention: this.s.storeNeedsAttention, online: this.s.online };
    this.set({ ...initialState(), ...keep });
    this.d.signedOut(notice);
  }

  /// A 401 with "device_revoked", or the device check: this computer's copy goes.
  async deviceRemoved(): Promise<void> {
    if (this.removing) return;
    this.removing = true;
    try {
      this.set({ settingsOpen: false });
      await this.d.wipeAccount(this.s.username, true).catch(() => {});
      this.resetSignedOut(DEVICE_REMOVED_NOTICE);
    } finally {
      this.removing = false;
    }
  }

  /// The settings' "Remove account from this device".
  async removeFromDevice(): Promise<void> {
    this.set({ settingsOpen: false });
    const external = await this.d.listExternalAccounts().catch(() => []);
    const protocols = removalProtocols(external);
    if (protocols.length > 0) {
      this.set({ removalDialog: { protocols } });
      return;
    }
    const drive = await this.d.driveStatus().catch(() => null);
    const unsent = await this.d
      .driveUnsent()
      .then((u) => u.files)
      .catch(() => [] as string[]);
    if (await this.d.confirmNative(REMOVAL_TITLE, nativeRemovalMessage(this.s.username, drive, unsent)).catch(() => false))
      await this.confirmRemoval();
  }

  cancelRemoval(): void {
    this.set({ removalDialog: null });
  }

  async confirmRemoval(): Promise<void> {
    this.set({ removalDialog: null });
    await this.d.unregisterDevice().catch(() => {});
    await this.d.wipeAccount(this.s.username, false).catch(() => {});
    this.resetSignedOut('');
  }

  /// The settings report that the service account was deleted.
  async accountDeleted(): Promise<void> {
    this.set({ settingsOpen: false });
    await this.d.wipeAccount(this.s.username).catch(() => {});
    this.resetSignedOut('');
  }

  /// "Check again" of the locked-mailbox card: a full cycle, then its inbox if it opened.
  async checkLockedAgain(accountId: string): Promise<void> {
    await this.sync.runSync();
    const a = this.s.accounts.find((x) => x.id === accountId);
    if (a && !a.locked && this.s.selectedAccountId === accountId) this.chooseFolder(accountId, `${accountId}:inbox`);
  }

  // ---- navigation -----------------------------------------------------------------------------

  chooseFolder(accountId: string, folderId: string): void {
    const messages = this.remembered(accountId, folderId);
    const listLoading = !this.lists.has(`${accountId}\n${folderId}`);
    this.set({ allInboxes: false, selectedAccountId: accountId, selectedFolderId: folderId, openMessageId: '', messages, listLoading });
    void this.reloadList();
  }

  chooseLockedAccount(accountId: string): void {
    this.set({ allInboxes: false, selectedAccountId: accountId, selectedFolderId: '', openMessageId: '', messages: [] });
  }

  showAllInboxes(): void {
    this.set({ allInboxes: true });
  }
}

/// The All Inboxes button's count: unread of every inbox-glyph folder.
export function allInboxesUnread(accounts: AccountRow[]): number {
  let n = 0;
  for (const a of accounts) for (const f of a.folders) if (f.glyph === 'inbox') n += f.unread;
  return n;
}

/// The settings button's letters: the first two of the user name, upper-cased.
export const settingsInitials = (username: string): string => (username ? username.slice(0, 2).toUpperCase() : '·');

/// The first of the user's service mailboxes listed as accounts.
export function defaultSenderMailbox(accounts: AccountRow[]): string | null {
  return accounts.find((a) => a.kind === 'quorvelle' && a.id !== 'quorvelle')?.id ?? null;
}
