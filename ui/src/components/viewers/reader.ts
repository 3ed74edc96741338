// The EPUB reader's settings and remembered chapters, and the style it shows chapters in.
//
// Web storage is plain text on disk, so a book is remembered under a keyed digest of its
// content (HMAC-SHA-256 under a random key kept in the encrypted store), never under its
// name or plain digest: the stored keys tell nobody which books the user has. Without Web
// Crypto or the key no position is kept.
import { storeKvGet, storeKvSet } from '../../lib/native/store';

export type ReaderMode = 'paged' | 'scroll';
export type ReaderTheme = 'light' | 'sepia' | 'dark';
export interface ReaderSettings {
  mode: ReaderMode;
  theme: ReaderTheme;
  fontPx: number;
}

export const SETTINGS_KEY = 'quorvelle.reader.settings';
export const POSITION_PREFIX = 'quorvelle.reader.pos.';
export const MIN_FONT_PX = 12;
export const MAX_FONT_PX = 24;
export const DEFAULT_SETTINGS: Readonly<ReaderSettings> = { mode: 'paged', theme: 'light', fontPx: 16 };

export const THEMES: Readonly<Record<ReaderTheme, { background: string; text: string; link: string }>> = {
  light: { background: '#ffffff', text: '#1a1a1a', link: '#1d4ed8' },
  sepia: { background: '#f4ecd8', text: '#5b4636', link: '#8a5a2b' },
  dark: { background: '#121212', text: '#d6d6d6', link: '#8ab4f8' },
};
export const NEXT_THEME: Readonly<Record<ReaderTheme, ReaderTheme>> = { light: 'sepia', sepia: 'dark', dark: 'light' };

export const clampFont = (n: number) => Math.min(MAX_FONT_PX, Math.max(MIN_FONT_PX, Math.round(n)));

/// Settings from their stored text; every field falls back to its default on its own.
export function parseSettings(raw: string | null): ReaderSettings {
  let v: unknown;
  try {
    v = raw === null ? null : JSON.parse(raw);
  } catch {
    // a stored text that is no JSON reads as nothing stored
    v = null;
  }
  if (typeof v !== 'object' || v === null || Array.isArray(v)) return { ...DEFAULT_SETTINGS };
  const o = v as Record<string, unknown>;
  return {
    mode: o.mode === 'scroll' ? 'scroll' : 'paged',
    theme: o.theme === 'sepia' || o.theme === 'dark' ? o.theme : 'light',
    fontPx: typeof o.fontPx === 'number' && Number.isFinite(o.fontPx) ? clampFont(o.fontPx) : DEFAULT_SETTINGS.fontPx,
  };
}

/// A stored chapter index: a whole number ≥ 0 written in decimal, else none.
export function parsePosition(raw: string | null): number | null {
  if (raw === null || !/^\d+$/.test(raw)) return null;
  const n = Number(raw);
  return Number.isSafeInteger(n) ? n : null;
}

const storage = (): Storage | null => {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    // storage refused by the engine: the reader keeps no settings
    return null;
  }
};

export function loadSettings(): ReaderSettings {
  try {
    return parseSettings(storage()?.getItem(SETTINGS_KEY) ?? null);
  } catch {
    // unreadable settings give the defaults
    return { ...DEFAULT_SETTINGS };
  }
}

export function saveSettings(s: ReaderSettings): void {
  try {
    storage()?.setItem(SETTINGS_KEY, JSON.stringify({ mode: s.mode, theme: s.theme, fontPx: s.fontPx }));
  } catch {
    // Settings are then not kept.
  }
}

export function loadPosition(bookId: string): number | null {
  try {
    return parsePosition(storage()?.getItem(POSITION_PREFIX + bookId) ?? null);
  } catch {
    // an unreadable position opens the book at its start
    return null;
  }
}

export function savePosition(bookId: string, index: number): void {
  try {
    storage()?.setItem(POSITION_PREFIX + bookId, String(index));
  } catch {
    // The position is then not kept.
  }
}

/// Where the digest key lives: the store's key-value table.
export interface KeyStore {
  get(key: string): Promise<string | null>;
  set(key: string, value: string): Promise<unknown>;
}
export const BOOK_KEY_NAME = 'reader.bookKey';
const nativeKeys: KeyStore = { get: storeKvGet, set: storeKvSet };

const hex = (b: ArrayBuffer | Uint8Array) => Array.from(new Uint8Array(b), (x) => x.toString(16).padStart(2, '0')).join('');

async function bookKey(store: KeyStore, subtle: SubtleCrypto): Promise<CryptoKey> {
  let stored = await store.get(BOOK_KEY_NAME);
  if (stored === null || !/^[0-9a-f]{64}$/.test(stored)) {
    await store.set(BOOK_KEY_NAME, hex(crypto.getRandomValues(new Uint8Array(32))));
    // Another viewer may have written its own key meanwhile: what the store holds wins.
    stored = await store.get(BOOK_KEY_NAME);
    if (stored === null || !/^[0-9a-f]{64}$/.test(stored)) throw new Error('no book key');
  }
  const raw = new Uint8Array(stored.match(/../g)!.map((h) => parseInt(h, 16)));
  return subtle.importKey('raw', raw, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
}

/// The id a book's position is kept under: 64 hex digits of the keyed digest of its bytes,
/// or null when it can't be made (no Web Crypto, no key store).
export async function bookId(bytes: Uint8Array, store: KeyStore = nativeKeys): Promise<string | null> {
  const subtle = globalThis.crypto?.subtle;
  if (!subtle) return null;
  try {
    // Read from the store each time: it is the signed-in account's.
    return hex(await subtle.sign('HMAC', await bookKey(store, subtle), bytes as BufferSource));
  } catch {
    // without the key the position is simply not kept
    return null;
  }
}

/// The reader's sheet: fixed text, so the page's policy admits it by its hash; what varies
/// with the settings comes from the root element's attributes and custom properties.
///
/// Paged, each page is one column exactly the viewport wide and the chapter (in its
/// `qv-chapter` wrapper) keeps a 28 px gutter inside every column: the pages then add up
/// to whole viewport widths, so the last one turns fully into view like the others. The
/// pages turn by scrolling sideways, without a scrollbar over the text.
export const READER_STYLE =
  'html,html body{background:var(--qv-bg);color:var(--qv-fg)}' +
  "html body{font-size:var(--qv-font);line-height:1.6;font-family:Georgia,'Times New Roman',serif}" +
  'a{color:var(--qv-link)}' +
  'img{max-width:100%;height:auto}' +
  'html[data-mode="scroll"]{overflow-x:hidden;overflow-y:auto}' +
  'html[data-mode="scroll"] body{padding:24px 28px}' +
  'html[data-mode="paged"]{height:100%;overflow-x:auto;overflow-y:hidden;scroll-snap-type:x mandatory;scroll-padding-left:28px;scrollbar-width:none}' +
  'html[data-mode="paged"]::-webkit-scrollbar{display:none}' +
  'html[data-mode="paged"][data-progression="rtl"]{direction:rtl}' +
  'html[data-mode="paged"] body{height:100%;box-sizing:border-box;margin:0;padding:24px 0;' +
  'column-width:100vw;column-gap:0;column-fill:auto}' +
  'html[data-mode="paged"] .qv-chapter{margin:0 28px}' +
  'html[data-mode="paged"] body *{scroll-snap-align:start}' +
  'html[data-mode="paged"] img{max-height:calc(100vh - 48px);object-fit:contain}';

/// The chapter's markup in the wrapper the reader's sheet lays out.
export const readerBody = (chapterHtml: string) => `<div class="qv-chapter">${chapterHtml}</div>`;

/// The root element's attributes for the settings and the book's page progression.
export function readerRootAttributes(s: ReaderSettings, progression: 'ltr' | 'rtl' | null): string {
  const t = THEMES[s.theme];
  const style = `--qv-bg:${t.background};--qv-fg:${t.text};--qv-link:${t.link};--qv-font:${clampFont(s.fontPx)}px`;
  return `data-mode="${s.mode === 'scroll' ? 'scroll' : 'paged'}" data-progression="${progression === 'rtl' ? 'rtl' : 'ltr'}" style="${style}"`;
}
