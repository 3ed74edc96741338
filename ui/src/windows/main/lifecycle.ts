// What runs while the user is in: the 60-second sync timer (the upload drain while
// locked), the focus re-sync, the auto-lock, the hourly device check, the connectivity
// flag and the sync requests of other windows.
import { AutoLock } from '../../features/auth/autoLock';
import { clearRepeating, now, setRepeating, type TimerId } from '../../lib/clock';
import { DEVICE_CHECK_MS, SYNC_PERIOD_MS, SyncRunner, focusSyncDue } from './syncing';

export interface LifecycleState {
  ready: boolean;
  locked: boolean;
  canLock: boolean;
  online: boolean;
  syncing: boolean;
  lastSyncStart: number;
  autoLockMinutes: number;
  lastDeviceCheck: number;
}

export interface LifecycleDeps {
  lockedDrain(): Promise<unknown>;
  deviceCheck(): Promise<'ok' | 'revoked'>;
  /// Whether the document is hidden (the timer then skips its cycle).
  hidden(): boolean;
}

export interface LifecycleHost {
  readonly current: LifecycleState;
  set(patch: Partial<LifecycleState>): void;
  readonly sync: SyncRunner;
  lockNow(): Promise<void>;
  signOut(ask: boolean): Promise<void>;
  deviceRemoved(): Promise<void>;
}

export class Lifecycle {
  private readonly autoLock: AutoLock;
  private timer: TimerId | null = null;
  /// The upload drain that runs while locked; a cycle waits for it.
  drain: Promise<unknown> | null = null;

  constructor(
    private readonly d: LifecycleDeps,
    private readonly h: LifecycleHost,
  ) {
    this.autoLock = new AutoLock({ expire: () => this.autoLockExpired() });
  }

  private get signedIn(): boolean {
    return this.h.current.ready && !this.h.current.locked;
  }

  start(): void {
    if (this.timer !== null) return;
    this.timer = setRepeating(() => this.tick(), SYNC_PERIOD_MS);
  }

  stop(): void {
    clearRepeating(this.timer);
    this.timer = null;
    this.autoLock.stop();
  }

  /// The 60-second timer.
  tick(): void {
    if (!this.h.current.ready) return;
    if (this.h.current.locked) {
      this.startLockedDrain();
    } else if (!this.d.hidden()) {
      void this.h.sync.runSync();
    }
    this.deviceCheckIfDue();
  }

  startLockedDrain(): void {
    if (this.drain || this.h.current.syncing) return;
    this.drain = this.d
      .lockedDrain()
      // what stays queued goes at the next drain
      .catch(() => {})
      .finally(() => {
        this.drain = null;
      });
  }

  /// Window focus or a visibility change.
  focused(): void {
    if (this.autoLock.running && this.autoLock.check()) return;
    if (!this.signedIn || this.d.hidden()) return;
    if (focusSyncDue(now(), this.h.current.lastSyncStart)) {
      void this.h.sync.runSync();
      this.deviceCheckIfDue();
    }
  }

  /// The connectivity flag of the window.
  setOnline(online: boolean): void {
    const back = online && !this.h.current.online;
    this.h.set({ online });
    if (back && this.signedIn) void this.h.sync.runSync();
  }

  /// Input in this window or the activity event of another.
  activity(): void {
    this.autoLock.activity();
  }

  get autoLockRunning(): boolean {
    return this.autoLock.running;
  }

  stopAutoLock(): void {
    this.autoLock.stop();
  }

  restartAutoLock(): void {
    if (this.signedIn && this.h.current.autoLockMinutes > 0) this.autoLock.start(this.h.current.autoLockMinutes);
    else this.autoLock.stop();
  }

  private autoLockExpired(): void {
    if (this.h.current.canLock) void this.h.lockNow();
    else void this.h.signOut(false);
  }

  private deviceCheckIfDue(): void {
    if (now() - this.h.current.lastDeviceCheck >= DEVICE_CHECK_MS) void this.checkDevice();
  }

  async checkDevice(): Promise<void> {
    this.h.set({ lastDeviceCheck: now() });
    try {
      if ((await this.d.deviceCheck()) === 'revoked') await this.h.deviceRemoved();
    } catch {
      // checked again later
    }
  }

  /// A sync request from another window or the drive.
  syncRequested(payload: unknown): Promise<void> {
    return this.h.sync.request(payload, this.signedIn);
  }
}
