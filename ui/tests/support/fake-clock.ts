// A clock for tests: time moves only when the test says so, and the timers due by then run
// in order of their due time.
import { setClock, type Clock, type TimerId } from '../../src/lib/clock';

/// Resolves once the promises already under way have run (a real macrotask later).
export const settled = (): Promise<void> => new Promise((resolve) => globalThis.setTimeout(resolve, 0));

interface Timer {
  id: number;
  due: number;
  fn: () => void;
  every: number | null;
}

export class FakeClock implements Clock {
  private timers: Timer[] = [];
  private next = 1;

  constructor(public time = 1_000_000) {}

  /// Puts this clock in for the page's code; `setClock(null)` takes it out.
  install(): this {
    setClock(this);
    return this;
  }

  now(): number {
    return this.time;
  }
  setTimeout(fn: () => void, ms: number): TimerId {
    return this.add(fn, ms, null);
  }
  setInterval(fn: () => void, ms: number): TimerId {
    return this.add(fn, ms, Math.max(1, ms));
  }
  clearTimeout(id: TimerId): void {
    this.timers = this.timers.filter((t) => t.id !== id);
  }
  clearInterval(id: TimerId): void {
    this.clearTimeout(id);
  }

  /// Timers waiting.
  get pending(): number {
    return this.timers.length;
  }

  /// Moves time on by `ms`, running each timer as its time comes.
  advance(ms: number): void {
    const end = this.time + ms;
    for (;;) {
      const t = this.timers.filter((x) => x.due <= end).sort((a, b) => a.due - b.due || a.id - b.id)[0];
      if (!t) break;
      this.time = Math.max(this.time, t.due);
      if (t.every === null) this.clearTimeout(t.id);
      else t.due += t.every;
      t.fn();
    }
    this.time = end;
  }

  /// As `advance`, letting the promises started by each timer settle before the next one
  /// runs and after the last.
  async advanceAsync(ms: number): Promise<void> {
    const end = this.time + ms;
    await settled();
    for (;;) {
      const t = this.timers.filter((x) => x.due <= end).sort((a, b) => a.due - b.due || a.id - b.id)[0];
      if (!t) break;
      this.time = Math.max(this.time, t.due);
      if (t.every === null) this.clearTimeout(t.id);
      else t.due += t.every;
      t.fn();
      await settled();
    }
    this.time = end;
    await settled();
  }

  private add(fn: () => void, ms: number, every: number | null): TimerId {
    const id = this.next++;
    this.timers.push({ id, due: this.time + Math.max(0, ms), fn, every });
    return id;
  }
}
