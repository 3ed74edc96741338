// Locking the app from the main window and the lock screen's unlock: the key is locked,
// the window keeps its place; an unlock with the cached key's passphrase lets it go on.
export const LOCK_WRONG_PASSPHRASE = 'That passphrase is incorrect.';

export interface LockState {
  username: string;
  locked: boolean;
  canLock: boolean;
  lockError: string;
  lockBusy: boolean;
}

export interface LockDeps {
  log(line: string): void;
  lockKey(): Promise<unknown>;
  isUnlocked(): Promise<boolean>;
  unlockCached(username: string, passphrase: string): Promise<void>;
}

/// What the window does around a lock.
export interface LockHost {
  readonly current: LockState;
  set(patch: Partial<LockState>): void;
  /// Before any lock: overlays that must not stay open close.
  beforeLock(): void;
  /// The key is locked: what the window shows of the mail goes.
  locked(): void;
  /// The lock failed: the window stays unlocked and its auto-lock runs again.
  stayedUnlocked(): void;
  /// After an unlock: the timers, the drive and the lists come back.
  unlocked(): Promise<void>;
}

export class LockFlow {
  constructor(
    private readonly d: LockDeps,
    private readonly h: LockHost,
  ) {}

  async lockNow(): Promise<void> {
    this.h.beforeLock();
    if (!this.h.current.canLock) return;
    this.d.log('lock (main window)');
    try {
      await this.d.lockKey();
    } catch {
      // A lock that failed leaves the window unlocked.
      this.h.stayedUnlocked();
      return;
    }
    this.h.set({ locked: true, lockError: '' });
    this.h.locked();
  }

  /// "Unlock" of the lock screen.
  async unlock(passphrase: string): Promise<boolean> {
    if (this.h.current.lockBusy) return false;
    this.h.set({ lockBusy: true, lockError: '' });
    try {
      await this.d.unlockCached(this.h.current.username, passphrase);
    } catch {
      // The key may have unlocked before the store failed: the lock screen keeps it locked.
      if (await this.d.isUnlocked().catch(() => false)) await this.d.lockKey().catch(() => {});
      this.h.set({ lockBusy: false, lockError: LOCK_WRONG_PASSPHRASE });
      return false;
    }
    this.h.set({ lockBusy: false, locked: false });
    await this.h.unlocked();
    return true;
  }
}
