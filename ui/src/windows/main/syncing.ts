// The wrapper around each sync cycle of the main window: one run at a time (a second
// trigger is dropped, not queued), the push warning, the log lines and the sync-done report
// that every window reads.
import { now, nowIso } from '../../lib/clock';
import type { PushSummary } from '../../lib/native/net';
import type { SyncDone } from '../../lib/native/events';

export const SYNC_PERIOD_MS = 60_000;
export const FOCUS_SYNC_GAP_MS = 30_000;
export const DEVICE_CHECK_MS = 3_600_000;

export interface CycleResult {
  push?: PushSummary | null;
  waitingForSpace?: number;
}

export interface SyncDeps {
  /// The full cycle and the files-only one.
  cycle(): Promise<CycleResult>;
  filesCycle(): Promise<CycleResult>;
  /// Waited for before a cycle: the upload drain that ran while locked.
  lockedDrain(): Promise<unknown> | null;
  /// After a full cycle: accounts, All Inboxes, the open list, counts and prefetches.
  afterCycle(): Promise<unknown>;
  describe(e: unknown): string;
  log(line: string): void;
  emitDone(p: SyncDone): void;
}

export interface SyncStatus {
  syncing: boolean;
  lastSyncStart: number;
  syncError: string;
  pushWarning: string;
  waitingForSpace: number;
}

export function pushWarningOf(push: PushSummary | null | undefined): string {
  if (!push || !(push.failed > 0)) return '';
  return push.lastError || `${push.failed} change(s) couldn't reach the server yet and will be retried.`;
}

/// A focus or visibility change starts a cycle only this long after the last one began.
export const focusSyncDue = (now: number, lastSyncStart: number): boolean => now - lastSyncStart >= FOCUS_SYNC_GAP_MS;

export class SyncRunner {
  status: SyncStatus = { syncing: false, lastSyncStart: 0, syncError: '', pushWarning: '', waitingForSpace: 0 };

  constructor(
    private readonly d: SyncDeps,
    private readonly changed: (s: SyncStatus) => void = () => {},
  ) {}

  private set(patch: Partial<SyncStatus>): void {
    this.status = { ...this.status, ...patch };
    this.changed(this.status);
  }

  private at(): string {
    return nowIso();
  }

  async runSync(): Promise<void> {
    if (this.status.syncing) return;
    this.set({ lastSyncStart: now(), syncError: '', pushWarning: '', syncing: true });
    this.d.log('sync start');
    try {
      try {
        await this.d.lockedDrain();
        const r = await this.d.cycle();
        this.set({ waitingForSpace: r.waitingForSpace ?? 0, pushWarning: pushWarningOf(r.push) });
      } catch (e) {
        const message = this.d.describe(e);
        this.set({ syncError: message });
        this.d.log(`sync error: ${message}`);
      }
      // the after-steps run again after the next sync
      if (!this.status.syncError) await this.d.afterCycle().catch(() => {});
    } finally {
      this.set({ syncing: false });
      if (!this.status.syncError) this.d.log('sync end');
      this.d.emitDone({
        ok: this.status.syncError === '',
        error: this.status.syncError || this.status.pushWarning,
        at: this.at(),
      });
    }
  }

  /// The drive's "files" request: leaves the full cycle's marks and the log alone.
  async runFilesSync(): Promise<void> {
    if (this.status.syncing) return;
    this.set({ syncing: true });
    let error = '';
    try {
      await this.d.lockedDrain();
      const r = await this.d.filesCycle();
      this.set({ waitingForSpace: r.waitingForSpace ?? 0 });
    } catch (e) {
      error = this.d.describe(e);
    } finally {
      this.set({ syncing: false });
      this.d.emitDone({ ok: error === '', error, at: this.at() });
    }
  }

  /// A sync request from another window or the drive.
  request(payload: unknown, signedIn: boolean): Promise<void> {
    if (!signedIn) {
      this.d.emitDone({ ok: false, error: 'Unlock the app first.', at: this.at() });
      return Promise.resolve();
    }
    return payload === 'files' ? this.runFilesSync() : this.runSync();
  }
}
