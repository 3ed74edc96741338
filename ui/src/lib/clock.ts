// The page's one clock: the time now and the timers. Everything in the page that reads the
// time or waits goes through here, so a test can put a fake clock in (`setClock`) and move
// time on without sleeping. The system clock looks the timer functions up on each call, so
// a test runner's own fake timers also reach it.

export type TimerId = unknown;

export interface Clock {
  /// Milliseconds since the epoch.
  now(): number;
  setTimeout(fn: () => void, ms: number): TimerId;
  clearTimeout(id: TimerId): void;
  setInterval(fn: () => void, ms: number): TimerId;
  clearInterval(id: TimerId): void;
}

export const systemClock: Clock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (id) => globalThis.clearTimeout(id as ReturnType<typeof setTimeout>),
  setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
  clearInterval: (id) => globalThis.clearInterval(id as ReturnType<typeof setInterval>),
};

let current: Clock = systemClock;

/// Replaces the clock (tests); null puts the system clock back.
export function setClock(c: Clock | null): void {
  current = c ?? systemClock;
}

export const now = (): number => current.now();
/// The time now as a date.
export const today = (): Date => new Date(current.now());
/// The time now in ISO 8601 form (UTC).
export const nowIso = (): string => new Date(current.now()).toISOString();

export const setTimer = (fn: () => void, ms: number): TimerId => current.setTimeout(fn, ms);
export const clearTimer = (id: TimerId | null | undefined): void => {
  if (id !== null && id !== undefined) current.clearTimeout(id);
};
export const setRepeating = (fn: () => void, ms: number): TimerId => current.setInterval(fn, ms);
export const clearRepeating = (id: TimerId | null | undefined): void => {
  if (id !== null && id !== undefined) current.clearInterval(id);
};
/// Resolves after `ms` on the clock.
export const sleep = (ms: number): Promise<void> => new Promise((resolve) => current.setTimeout(resolve, ms));
/// Waits until `p` settles, fulfilled or not, but `ms` at most.
export async function settledWithin(p: Promise<unknown>, ms: number): Promise<void> {
  let timer: TimerId | undefined;
  try {
    await Promise.race([p.then(() => {}, () => {}), new Promise<void>((resolve) => (timer = current.setTimeout(resolve, ms)))]);
  } finally {
    clearTimer(timer);
  }
}
