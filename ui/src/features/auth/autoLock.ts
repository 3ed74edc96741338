// The main window's auto-lock: after `minutes` without input in any window the app locks
// (or, without a cached key, signs out). The first input after a long absence locks rather
// than extending the time: each activity runs the check before it counts.
import { clearRepeating, now, setRepeating, type TimerId } from '../../lib/clock';

export const AUTO_LOCK_CHECK_MS = 15_000;

export interface AutoLockTarget {
  /// Called once when the delay has passed; the owner stops the auto-lock in reaction.
  expire(): void;
}

export class AutoLock {
  private lastActivity = 0;
  private timer: TimerId | null = null;
  private delay = 0;

  constructor(private readonly target: AutoLockTarget) {}

  get running(): boolean {
    return this.timer !== null;
  }

  start(minutes: number): void {
    this.stop();
    if (!(minutes > 0)) return;
    this.delay = minutes * 60_000;
    this.lastActivity = now();
    this.timer = setRepeating(() => this.check(), AUTO_LOCK_CHECK_MS);
  }

  stop(): void {
    clearRepeating(this.timer);
    this.timer = null;
  }

  /// True when it expired (and so stopped).
  check(): boolean {
    if (!this.running) return false;
    if (now() - this.lastActivity < this.delay) return false;
    this.stop();
    this.target.expire();
    return true;
  }

  activity(): void {
    if (!this.running) return;
    if (this.check()) return;
    this.lastActivity = now();
  }
}
