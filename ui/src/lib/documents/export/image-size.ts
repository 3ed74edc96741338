// The pixel size of an embedded image from its header bytes; 600 by 400 when it can't be read.

export interface PixelSize {
  width: number;
  height: number;
}

export const FALLBACK_SIZE: PixelSize = { width: 600, height: 400 };

export function imageSize(bytes: Uint8Array, type: string): PixelSize {
  try {
    const size = measure(bytes, type);
    return size ?? { ...FALLBACK_SIZE };
  } catch {
    // an image that can't be measured gets the fallback size
    return { ...FALLBACK_SIZE };
  }
}

function measure(b: Uint8Array, type: string): PixelSize | null {
  const be16 = (i: number) => (b[i]! << 8) | b[i + 1]!;
  const le16 = (i: number) => b[i]! | (b[i + 1]! << 8);
  const le24 = (i: number) => b[i]! | (b[i + 1]! << 8) | (b[i + 2]! << 16);
  const be32 = (i: number) => ((b[i]! << 24) | (b[i + 1]! << 16) | (b[i + 2]! << 8) | b[i + 3]!) >>> 0;
  switch (type) {
    case 'image/png':
      return b.length > 24 ? { width: be32(16), height: be32(20) } : null;
    case 'image/gif':
      return b.length > 10 ? { width: le16(6), height: le16(8) } : null;
    case 'image/jpeg': {
      let i = 2;
      while (i + 9 < b.length) {
        if (b[i] !== 0xff) {
          i += 1;
          continue;
        }
        const marker = b[i + 1]!;
        if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc)
          return { height: be16(i + 5), width: be16(i + 7) };
        i += 2 + be16(i + 2);
      }
      return null;
    }
    case 'image/webp': {
      if (b.length <= 30) return null;
      const chunk = String.fromCharCode(b[12]!, b[13]!, b[14]!, b[15]!);
      if (chunk === 'VP8X') return { width: 1 + le24(24), height: 1 + le24(27) };
      if (chunk === 'VP8 ') return { width: le16(26) & 0x3fff, height: le16(28) & 0x3fff };
      if (chunk === 'VP8L') {
        const [b21, b22, b23, b24] = [b[21]!, b[22]!, b[23]!, b[24]!];
        return { width: 1 + (((b22 & 63) << 8) | b21), height: 1 + (((b24 & 15) << 10) | (b23 << 2) | ((b22 & 192) >> 6)) };
      }
      return null;
    }
    default:
      return null;
  }
}
