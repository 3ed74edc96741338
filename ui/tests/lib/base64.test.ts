import { describe, expect, it } from 'vitest';
import { base64DecodedLength, base64ToBytes, bytesToBase64 } from '../../src/lib/base64';

describe('base64', () => {
  it.each([
    [[], ''],
    [[0], 'AA=='],
    [[0, 255], 'AP8='],
    [[0, 255, 1], 'AP8B'],
    [[251, 255], '+/8='],
  ])('%j ⇄ %s', (bytes, text) => {
    expect(bytesToBase64(new Uint8Array(bytes))).toBe(text);
    expect([...base64ToBytes(text)]).toEqual(bytes);
    expect(base64DecodedLength(text)).toBe(bytes.length);
  });

  it('encodes inputs larger than one slice like one whole encoding', () => {
    const big = new Uint8Array(32768 * 3 + 7).map((_, i) => (i * 31) & 255);
    const text = bytesToBase64(big);
    let bin = '';
    for (const b of big) bin += String.fromCharCode(b);
    expect(text === btoa(bin)).toBe(true);
    expect(base64DecodedLength(text)).toBe(big.length);
    const back = base64ToBytes(text);
    expect(back.length === big.length && back.every((b, i) => b === big[i])).toBe(true);
  });
});
