// This computer's page-wide preferences, kept in the store's key-value table: the reading
// pane's layout, the text size and the auto-lock delay. One object each for the whole
// page; a reader subscribes to it. `set` changes the object at once and writes the entry
// without waiting (a failed write is dropped); `load` takes a stored value only when it is
// one of the object's values.
import { writable, type Readable } from 'svelte/store';
import { storeKvGet, storeKvSet } from './native/store';

export type ReadingLayout = 'side' | 'bottom';
export type FontScale = 'normal' | 'large' | 'larger';

export const READING_LAYOUTS: readonly ReadingLayout[] = ['side', 'bottom'];
export const FONT_SCALES: Readonly<Record<FontScale, number>> = { normal: 14, large: 16, larger: 18 };
export const FONT_SCALE_LABELS: Readonly<Record<FontScale, string>> = { normal: 'Normal', large: 'Large', larger: 'Larger' };
export const AUTO_LOCK_CHOICES = [0, 5, 15, 60, 1440] as const;
export const AUTO_LOCK_LABELS: Readonly<Record<number, string>> = {
  0: 'Never (until close)',
  5: '5 minutes',
  15: '15 minutes',
  60: '1 hour',
  1440: '24 hours',
};

export type KvGet = (key: string) => Promise<string | null>;
export type KvSet = (key: string, value: string) => Promise<unknown>;

/// The stored layout when it is one, else `current`.
export const layoutOf = (raw: string | null, current: ReadingLayout): ReadingLayout =>
  (READING_LAYOUTS as readonly string[]).includes(raw ?? '') ? (raw as ReadingLayout) : current;

/// The stored scale when it is one, else `current`.
export const fontScaleOf = (raw: string | null, current: FontScale): FontScale =>
  raw !== null && Object.prototype.hasOwnProperty.call(FONT_SCALES, raw) ? (raw as FontScale) : current;

/// A base-10 integer among the choices, else `current` ("30", "abc", "" and "5.5" keep it).
export function autoLockOf(raw: string | null, current: number): number {
  if (raw === null || !/^\s*[+-]?\d+\s*$/.test(raw)) return current;
  const n = Number.parseInt(raw, 10);
  return (AUTO_LOCK_CHOICES as readonly number[]).includes(n) ? n : current;
}

export class Preference<T> implements Readable<T> {
  private readonly store;
  private v: T;
  /// The one owner that follows every change (the main window's session).
  onChange: ((v: T) => void) | null = null;

  constructor(
    readonly key: string,
    private readonly initial: T,
    private readonly parse: (raw: string | null, current: T) => T,
    private readonly applied: (v: T) => void = () => {},
  ) {
    this.v = initial;
    this.store = writable(initial);
  }

  get value(): T {
    return this.v;
  }

  subscribe(run: (v: T) => void): () => void {
    return this.store.subscribe(run);
  }

  private take(v: T): void {
    this.v = v;
    this.store.set(v);
    this.onChange?.(v);
  }

  async load(get: KvGet = storeKvGet): Promise<T> {
    let raw: string | null = null;
    try {
      raw = await get(this.key);
    } catch {
      // a store that can't answer gives the default
      raw = null;
    }
    const v = this.parse(raw, this.v);
    if (v !== this.v) this.take(v);
    this.applied(this.v);
    return this.v;
  }

  set(v: T, put: KvSet = storeKvSet): void {
    this.applied(v);
    this.take(v);
    // the choice holds for this session either way
    put(this.key, String(v)).catch(() => {});
  }

  /// Back to the value before loading (a new page, or a test).
  reset(): void {
    this.v = this.initial;
    this.store.set(this.initial);
    this.onChange = null;
  }
}

/// Sets the document root's font size, on which every rem-based size depends.
export let applyRootFontSize = (px: number): void => {
  if (typeof document !== 'undefined') document.documentElement.style.fontSize = `${px}px`;
};

export const readingLayout = new Preference<ReadingLayout>('reading_layout', 'side', layoutOf);
export const fontScale = new Preference<FontScale>('font_scale', 'normal', fontScaleOf, (s) => applyRootFontSize(FONT_SCALES[s]));
export const autoLock = new Preference<number>('auto_lock_minutes', 60, autoLockOf);

export function resetPreferences(): void {
  readingLayout.reset();
  fontScale.reset();
  autoLock.reset();
}

