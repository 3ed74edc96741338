import JSZip from 'jszip';
import { describe, expect, it } from 'vitest';
import { FALLBACK_SIZE, imageSize } from '../../../../src/lib/documents/export/image-size';
import { crc32, zipStored } from '../../../../src/lib/documents/export/zip';
import { hasUnzip, unzipCheck } from './unzip';

const enc = new TextEncoder();
describe('zipStored', () => {
  it('computes the CRC-32 of ZIP', () => {
    expect(crc32(enc.encode('123456789'))).toBe(0xcbf43926);
    expect(crc32(new Uint8Array())).toBe(0);
  });

  it('lays out one entry: 30 + name + data, central directory at 58, end record last', () => {
    const data = enc.encode('application/epub+zip');
    const zip = zipStored([{ name: 'mimetype', data }]);
    expect(zip.length).toBe(30 + 8 + 20 + 46 + 8 + 22);
    const v = new DataView(zip.buffer);
    expect(v.getUint32(0, true)).toBe(0x04034b50);
    expect([v.getUint16(4, true), v.getUint16(6, true), v.getUint16(8, true), v.getUint16(10, true), v.getUint16(12, true)]).toEqual([20, 0x0800, 0, 0, 23585]);
    expect(v.getUint32(14, true)).toBe(crc32(data));
    expect(new TextDecoder().decode(zip.slice(30, 38))).toBe('mimetype');
    expect(new TextDecoder().decode(zip.slice(38, 58))).toBe('application/epub+zip');
    expect(v.getUint32(58, true)).toBe(0x02014b50);
    const end = zip.length - 22;
    expect(v.getUint32(end, true)).toBe(0x06054b50);
    expect([v.getUint16(end + 8, true), v.getUint16(end + 10, true), v.getUint32(end + 12, true), v.getUint32(end + 16, true)]).toEqual([1, 1, 54, 58]);
  });

  it('is read back by JSZip and unzip with every entry in order', async () => {
    const entries = [
      { name: 'mimetype', data: enc.encode('application/epub+zip') },
      { name: 'dir/ünïcode.txt', data: enc.encode('héllo') },
      { name: 'empty', data: new Uint8Array() },
      { name: 'bin', data: Uint8Array.from({ length: 1000 }, (_, i) => (i * 7) & 255) },
    ];
    const zip = zipStored(entries);
    const read = await JSZip.loadAsync(zip);
    expect(Object.keys(read.files)).toEqual(entries.map((e) => e.name));
    for (const e of entries) expect(await read.file(e.name)!.async('uint8array')).toEqual(e.data);
    if (hasUnzip) {
      const u = unzipCheck(zip);
      expect(u.ok, u.out).toBe(true);
      // Debian's unzip lists a UTF-8 name of an archive made on "MS-DOS" (version made by 20,
      // as written here) through the DOS code page; JSZip above reads it right.
      expect(u.names.map((n, i) => (/^[ -~]*$/.test(entries[i]!.name) ? n : '*'))).toEqual(entries.map((e) => (/^[ -~]*$/.test(e.name) ? e.name : '*')));
    }
  });
});

const png = (w: number, h: number) => {
  const b = new Uint8Array(33);
  b.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52]);
  new DataView(b.buffer).setUint32(16, w);
  new DataView(b.buffer).setUint32(20, h);
  return b;
};
const gif = (w: number, h: number) => {
  const b = new Uint8Array(13);
  b.set(enc.encode('GIF89a'));
  new DataView(b.buffer).setUint16(6, w, true);
  new DataView(b.buffer).setUint16(8, h, true);
  return b;
};
// A JPEG with an APP0 segment before its start-of-frame (SOF2, progressive).
const jpeg = (w: number, h: number) =>
  Uint8Array.from([0xff, 0xd8, 0xff, 0xe0, 0, 4, 0x4a, 0x46, 0xff, 0xc2, 0, 11, 8, h >> 8, h & 255, w >> 8, w & 255, 3, 0, 0, 0, 0]);
const webp = (chunk: string, fill: (b: Uint8Array, v: DataView) => void) => {
  const b = new Uint8Array(40);
  b.set(enc.encode('RIFF'), 0);
  b.set(enc.encode('WEBP'), 8);
  b.set(enc.encode(chunk), 12);
  fill(b, new DataView(b.buffer));
  return b;
};

describe('imageSize', () => {
  it.each<[string, Uint8Array, string, { width: number; height: number }]>([
    ['PNG', png(800, 600), 'image/png', { width: 800, height: 600 }],
    ['GIF', gif(320, 200), 'image/gif', { width: 320, height: 200 }],
    ['JPEG after an APP0 segment', jpeg(1024, 768), 'image/jpeg', { width: 1024, height: 768 }],
    [
      'WebP VP8X',
      webp('VP8X', (b) => {
        b.set([(1999) & 255, 1999 >> 8, 0], 24);
        b.set([999 & 255, 999 >> 8, 0], 27);
      }),
      'image/webp',
      { width: 2000, height: 1000 },
    ],
    ['WebP VP8', webp('VP8 ', (_b, v) => (v.setUint16(26, 0xc000 | 640, true), v.setUint16(28, 480, true))), 'image/webp', { width: 640, height: 480 }],
    [
      'WebP VP8L',
      // width 400 and height 300, less one each, packed 14 bits apiece from byte 21.
      webp('VP8L', (b) => {
        const bits = 399 | (299 << 14);
        b.set([bits & 255, (bits >> 8) & 255, (bits >> 16) & 255, (bits >> 24) & 255], 21);
      }),
      'image/webp',
      { width: 400, height: 300 },
    ],
    ['a short PNG', png(1, 1).slice(0, 24), 'image/png', FALLBACK_SIZE],
    ['a JPEG without a frame', Uint8Array.from([0xff, 0xd8, 0xff, 0xe0, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10]), 'image/jpeg', FALLBACK_SIZE],
    ['an unknown type', png(5, 5), 'image/bmp', FALLBACK_SIZE],
    ['no data', new Uint8Array(), 'image/gif', FALLBACK_SIZE],
  ])('%s', (_name, bytes, type, size) => {
    expect(imageSize(bytes, type)).toEqual(size);
  });
});
