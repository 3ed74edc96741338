// @vitest-environment jsdom
// The EPUB reader's stored settings and positions, the keyed book id they are kept under,
// and the root attributes its fixed sheet reads.
import { createHash, createHmac } from 'node:crypto';
import { beforeEach, describe, expect, it } from 'vitest';
import {
  BOOK_KEY_NAME,
  POSITION_PREFIX,
  SETTINGS_KEY,
  bookId,
  loadPosition,
  loadSettings,
  parsePosition,
  parseSettings,
  readerRootAttributes,
  savePosition,
  saveSettings,
  type KeyStore,
} from '../../../src/components/viewers/reader';

beforeEach(() => localStorage.clear());

describe('stored settings', () => {
  it.each([
    [null, { mode: 'paged', theme: 'light', fontPx: 16 }],
    ['not json', { mode: 'paged', theme: 'light', fontPx: 16 }],
    ['[1,2]', { mode: 'paged', theme: 'light', fontPx: 16 }],
    ['"scroll"', { mode: 'paged', theme: 'light', fontPx: 16 }],
    ['{"mode":"scroll","theme":"dark","fontPx":18}', { mode: 'scroll', theme: 'dark', fontPx: 18 }],
    ['{"mode":"flip","theme":"sepia","fontPx":40}', { mode: 'paged', theme: 'sepia', fontPx: 24 }],
    ['{"mode":"SCROLL","theme":"night","fontPx":3}', { mode: 'paged', theme: 'light', fontPx: 12 }],
    ['{"fontPx":"20"}', { mode: 'paged', theme: 'light', fontPx: 16 }],
    ['{"fontPx":17.4}', { mode: 'paged', theme: 'light', fontPx: 17 }],
  ])('%s reads as %j', (raw, settings) => expect(parseSettings(raw)).toEqual(settings));

  it('writes all three fields and reads them back', () => {
    saveSettings({ mode: 'scroll', theme: 'sepia', fontPx: 20 });
    expect(JSON.parse(localStorage.getItem(SETTINGS_KEY)!)).toEqual({ mode: 'scroll', theme: 'sepia', fontPx: 20 });
    expect(loadSettings()).toEqual({ mode: 'scroll', theme: 'sepia', fontPx: 20 });
  });
});

describe('stored positions', () => {
  it.each([
    ['0', 0],
    ['7', 7],
    ['-1', null],
    ['1.5', null],
    [' 3', null],
    ['3e2', null],
    ['', null],
    [null, null],
    ['99999999999999999999', null],
  ])('%j reads as %j', (raw, pos) => expect(parsePosition(raw)).toBe(pos));

  it('keeps a position under the book id', () => {
    savePosition('ab'.repeat(32), 4);
    expect(localStorage.getItem(`${POSITION_PREFIX}${'ab'.repeat(32)}`)).toBe('4');
    expect(loadPosition('ab'.repeat(32))).toBe(4);
  });
});

class MemoryKeys implements KeyStore {
  values = new Map<string, string>();
  sets = 0;
  async get(key: string) {
    return this.values.get(key) ?? null;
  }
  async set(key: string, value: string) {
    this.sets++;
    this.values.set(key, value);
  }
}

describe('book ids', () => {
  const book = new TextEncoder().encode('PK… a book');

  it('is the HMAC-SHA-256 of the bytes under the stored key, never the plain digest, whatever the name', async () => {
    const keys = new MemoryKeys();
    const id = await bookId(book, keys);
    const key = keys.values.get(BOOK_KEY_NAME)!;
    expect(key).toMatch(/^[0-9a-f]{64}$/);
    expect(id).toBe(createHmac('sha256', Buffer.from(key, 'hex')).update(book).digest('hex'));
    expect(id).not.toBe(createHash('sha256').update(book).digest('hex'));
    // The same content again (a copy under another name) has the same id; the key is made once.
    expect(await bookId(book.slice(), keys)).toBe(id);
    expect(keys.sets).toBe(1);
    expect(await bookId(new TextEncoder().encode('another book'), keys)).not.toBe(id);
  });

  it('takes a key already stored, and none when the store fails', async () => {
    const keys = new MemoryKeys();
    keys.values.set(BOOK_KEY_NAME, '11'.repeat(32));
    expect(await bookId(book, keys)).toBe(createHmac('sha256', Buffer.alloc(32, 0x11)).update(book).digest('hex'));
    expect(keys.sets).toBe(0);
    const broken: KeyStore = { get: () => Promise.reject(new Error('locked')), set: () => Promise.reject(new Error('locked')) };
    expect(await bookId(book, broken)).toBeNull();
  });
});

describe('reader root attributes', () => {
  it.each([
    [{ mode: 'paged', theme: 'light', fontPx: 16 }, null, 'data-mode="paged" data-progression="ltr" style="--qv-bg:#ffffff;--qv-fg:#1a1a1a;--qv-link:#1d4ed8;--qv-font:16px"'],
    [{ mode: 'scroll', theme: 'sepia', fontPx: 30 }, 'rtl', 'data-mode="scroll" data-progression="rtl" style="--qv-bg:#f4ecd8;--qv-fg:#5b4636;--qv-link:#8a5a2b;--qv-font:24px"'],
    [{ mode: 'paged', theme: 'dark', fontPx: 12 }, 'ltr', 'data-mode="paged" data-progression="ltr" style="--qv-bg:#121212;--qv-fg:#d6d6d6;--qv-link:#8ab4f8;--qv-font:12px"'],
  ] as const)('%j, %s', (s, progression, attrs) => expect(readerRootAttributes(s, progression)).toBe(attrs));
});
