// The Security page's "Check connection": one check at a time, its result shown for a while.
import { clearTimer, setTimer, type TimerId } from '../../lib/clock';

export type ConnectionResult = 'connected' | 'offline' | null;

export const CONNECTION_RESULT_MS = 4000;

/// "Check connection": one check at a time; its result goes 4 s after it is shown.
export class ConnectionCheck {
  checking = false;
  result: ConnectionResult = null;
  private timer: TimerId | null = null;

  constructor(
    private readonly reachable: () => Promise<boolean>,
    private readonly changed: () => void,
  ) {}

  async run(): Promise<void> {
    if (this.checking) return;
    this.checking = true;
    this.result = null;
    clearTimer(this.timer);
    this.timer = null;
    this.changed();
    let ok = false;
    try {
      ok = await this.reachable();
    } catch {
      // a check that fails is an unreachable service
      ok = false;
    }
    this.checking = false;
    this.result = ok ? 'connected' : 'offline';
    this.changed();
    this.timer = setTimer(() => {
      this.timer = null;
      this.result = null;
      this.changed();
    }, CONNECTION_RESULT_MS);
  }

  dispose(): void {
    clearTimer(this.timer);
    this.timer = null;
  }
}
