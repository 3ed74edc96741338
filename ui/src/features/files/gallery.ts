// The photo gallery's logic, apart from its markup: stepping through the list, which
// photos stay in memory around the current one and in which order they load, zoom and pan
// with the pointer gestures, and what a key does. The gallery knows nothing of files: it
// gets items and a loader of their bytes.

export interface GalleryItem {
  id: string;
  filename: string;
  contentType: string;
  sizeBytes: number;
}

export const SLIDESHOW_MS = 5000;
export const KEEP_AROUND = 40;
/// A photo above this is not opened at all (the files window's open limit).
export const PHOTO_OPEN_LIMIT = 104_857_600;
/// Neighbours stop preloading once the photos held pass this; the current one still loads.
export const PRELOAD_BUDGET_BYTES = 512 * 1024 * 1024;
export const SWIPE_PX = 40;
export const MIN_SCALE = 1;
export const MAX_SCALE = 8;
export const WHEEL_FACTOR = 1.15;

// ---- index arithmetic ----

/// One step by a signed offset, wrapping around; 0 for an empty list.
export function stepIndex(index: number, offset: number, len: number): number {
  if (len <= 0) return 0;
  return (((index + offset) % len) + len) % len;
}

/// A jump (or a start) clamped to the list; 0 for an empty list.
export function clampIndex(index: number, len: number): number {
  if (len <= 0) return 0;
  return Math.min(Math.max(0, Math.trunc(index)), len - 1);
}

export const keepRadius = (keepAround: number, len: number): number => Math.max(0, Math.min(keepAround, Math.floor(len / 2)));

/// The ids at offsets −A … +A around the current index.
export function keepSet(items: readonly GalleryItem[], index: number, keepAround: number): Set<string> {
  const out = new Set<string>();
  const len = items.length;
  if (len === 0) return out;
  const a = keepRadius(keepAround, len);
  for (let d = -a; d <= a; d++) out.add(items[stepIndex(index, d, len)]!.id);
  return out;
}

/// The indexes to load, in order: the current one, then +1, −1, +2, −2, … within the keep
/// set, each once.
export function loadOrder(len: number, index: number, keepAround: number): number[] {
  if (len === 0) return [];
  const a = keepRadius(keepAround, len);
  const out = [index];
  const seen = new Set(out);
  const push = (i: number) => {
    if (!seen.has(i)) {
      seen.add(i);
      out.push(i);
    }
  };
  for (let n = 1; n <= keepAround && n < len; n++) {
    if (n <= a) push(stepIndex(index, n, len));
    if (n <= a) push(stepIndex(index, -n, len));
  }
  return out;
}

// ---- the window of photos in memory ----

export interface Loaded {
  bytes: Uint8Array;
  url: string;
}

export interface UrlMaker {
  make: (bytes: Uint8Array, type: string) => string;
  revoke: (url: string) => void;
}

const browserUrls: UrlMaker = {
  make: (bytes, type) => URL.createObjectURL(new Blob([bytes as BlobPart], { type })),
  revoke: (url) => URL.revokeObjectURL(url),
};

export const urlTypeOf = (contentType: string): string =>
  contentType.toLowerCase().startsWith('image/') ? contentType : 'application/octet-stream';

/// The photos held around the current one, loaded one after another nearest first, and
/// dropped (their addresses revoked) as soon as they leave the keep set.
export class PhotoWindow {
  readonly loaded = new Map<string, Loaded>();
  readonly failed = new Set<string>();
  private generation = 0;
  private keep = new Set<string>();
  private closed = false;

  constructor(
    private readonly load: (item: GalleryItem) => Promise<Uint8Array>,
    private readonly onChange: () => void = () => {},
    private readonly urls: UrlMaker = browserUrls,
    private readonly budget = PRELOAD_BUDGET_BYTES,
  ) {}

  get heldBytes(): number {
    let n = 0;
    for (const l of this.loaded.values()) n += l.bytes.length;
    return n;
  }

  /// The current item changed (or the list did): evict, then load around it. Resolves
  /// when this generation's loads are done or a newer one took over.
  async show(items: readonly GalleryItem[], index: number, keepAround: number): Promise<void> {
    const gen = ++this.generation;
    this.keep = keepSet(items, index, keepAround);
    for (const [id, l] of [...this.loaded]) {
      if (!this.keep.has(id)) {
        this.urls.revoke(l.url);
        this.loaded.delete(id);
      }
    }
    this.onChange();
    const order = loadOrder(items.length, index, keepAround);
    for (const [k, i] of order.entries()) {
      if (gen !== this.generation || this.closed) return;
      if (k > 0 && this.heldBytes >= this.budget) return;
      await this.fetch(items[i]!);
    }
  }

  private async fetch(item: GalleryItem): Promise<void> {
    if (this.loaded.has(item.id) || this.failed.has(item.id)) return;
    if (item.sizeBytes > PHOTO_OPEN_LIMIT) {
      this.failed.add(item.id);
      this.onChange();
      return;
    }
    try {
      const bytes = await this.load(item);
      // A photo that left the window meanwhile is not kept.
      if (this.closed || !this.keep.has(item.id) || this.loaded.has(item.id)) return;
      this.loaded.set(item.id, { bytes, url: this.urls.make(bytes, urlTypeOf(item.contentType)) });
    } catch {
      // Never retried while the gallery stays open.
      this.failed.add(item.id);
    }
    this.onChange();
  }

  /// Teardown: every address revoked, later loads dropped.
  close(): void {
    this.closed = true;
    this.generation++;
    for (const l of this.loaded.values()) this.urls.revoke(l.url);
    this.loaded.clear();
  }
}

// ---- zoom, pan and gestures ----

export type Turn = 'next' | 'previous' | null;

export class ZoomPan {
  scale = 1;
  x = 0;
  y = 0;
  private pointers = new Map<number, { x: number; y: number }>();
  private pinchDistance = 0;
  private pinchScale = 1;
  private dragStart: { x: number; y: number } | null = null;
  private last: { x: number; y: number } | null = null;
  private moved = false;

  get zoomed(): boolean {
    return this.scale > 1.001;
  }

  setScale(s: number): void {
    this.scale = Math.min(MAX_SCALE, Math.max(MIN_SCALE, Number.isFinite(s) ? s : 1));
    if (!this.zoomed) {
      this.x = 0;
      this.y = 0;
    }
  }

  reset(): void {
    this.setScale(1);
  }

  /// Scrolling up zooms in.
  wheel(deltaY: number): void {
    this.setScale(deltaY < 0 ? this.scale * WHEEL_FACTOR : this.scale / WHEEL_FACTOR);
  }

  /// Zoomed: back to fit; otherwise the photo's natural size (2 when unknown).
  doubleClick(naturalWidth: number, shownWidth: number): void {
    if (this.zoomed) this.reset();
    else if (naturalWidth > 0 && shownWidth > 0) this.setScale(naturalWidth / shownWidth);
    else this.setScale(2);
  }

  private distance(): number {
    const [a, b] = [...this.pointers.values()];
    return a && b ? Math.hypot(a.x - b.x, a.y - b.y) : 0;
  }

  down(id: number, x: number, y: number): void {
    this.pointers.set(id, { x, y });
    if (this.pointers.size === 2) {
      this.pinchDistance = this.distance();
      this.pinchScale = this.scale;
      this.dragStart = null;
      this.last = null;
    } else if (this.pointers.size === 1) {
      this.dragStart = { x, y };
      this.last = { x, y };
      this.moved = false;
    }
  }

  move(id: number, x: number, y: number): void {
    if (!this.pointers.has(id)) return;
    this.pointers.set(id, { x, y });
    if (this.pointers.size === 2) {
      if (this.pinchDistance > 0) this.setScale((this.pinchScale * this.distance()) / this.pinchDistance);
      return;
    }
    if (this.pointers.size === 1 && this.zoomed && this.last) {
      this.x += x - this.last.x;
      this.y += y - this.last.y;
      this.moved = true;
    }
    if (this.pointers.size === 1) this.last = { x, y };
  }

  /// The pointer let go; a swipe answers the way to turn.
  up(id: number, x: number, y: number): Turn {
    if (!this.pointers.delete(id)) return null;
    if (this.pointers.size > 0) {
      this.dragStart = null;
      return null;
    }
    const start = this.dragStart;
    this.dragStart = null;
    this.last = null;
    if (!start || this.zoomed || this.moved) return null;
    const dx = x - start.x;
    const dy = y - start.y;
    if (Math.abs(dx) >= SWIPE_PX && Math.abs(dx) >= Math.abs(dy)) return dx < 0 ? 'next' : 'previous';
    return null;
  }

  cancel(id: number): void {
    this.pointers.delete(id);
    this.dragStart = null;
    this.last = null;
  }

  get transform(): string {
    return `translate(${this.x}px, ${this.y}px) scale(${this.scale})`;
  }
}

// ---- keys ----

export type KeyAction = 'next' | 'previous' | 'toggle-slideshow' | 'reset-zoom' | 'leave-fullscreen' | 'close' | null;

export function keyAction(key: string, s: { len: number; zoomed: boolean; fullscreen: boolean; canClose: boolean }): KeyAction {
  if (key === 'ArrowRight') return 'next';
  if (key === 'ArrowLeft') return 'previous';
  if (key === ' ' || key === 'Spacebar') return s.len >= 2 ? 'toggle-slideshow' : null;
  if (key === 'Escape') {
    if (s.zoomed) return 'reset-zoom';
    if (s.fullscreen) return 'leave-fullscreen';
    return s.canClose ? 'close' : null;
  }
  return null;
}
