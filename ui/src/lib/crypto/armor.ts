// OpenPGP key files as the key fields take them: armoured text. A binary key file (what
// "gpg --export" writes, often named .gpg or .pgp) is armoured here, as GnuPG's "--armor"
// would write the same bytes; the native parser then checks it like any pasted key.
import { bytesToBase64 } from '../base64';

const PUBLIC_BLOCK = 'PGP PUBLIC KEY BLOCK';
const PRIVATE_BLOCK = 'PGP PRIVATE KEY BLOCK';
const TAG_SECRET_KEY = 5;
const TAG_PUBLIC_KEY = 6;

/// The packet tag of the first packet, or null when the first byte is no packet header.
function firstPacketTag(bytes: Uint8Array): number | null {
  const b = bytes[0];
  if (b === undefined || (b & 0x80) === 0) return null;
  // New format: six bits of tag; old format: four bits before the length type.
  return b & 0x40 ? b & 0x3f : (b >> 2) & 0x0f;
}

/// The CRC-24 of the armour's checksum line.
function crc24(bytes: Uint8Array): number {
  let crc = 0xb704ce;
  for (const byte of bytes) {
    crc ^= byte << 16;
    for (let i = 0; i < 8; i++) {
      crc <<= 1;
      if (crc & 0x1000000) crc ^= 0x1864cfb;
    }
  }
  return crc & 0xffffff;
}

/// The bytes armoured under the block name: base64 in lines of 64, then the checksum.
export function armor(bytes: Uint8Array, block: string): string {
  const body = bytesToBase64(bytes).match(/.{1,64}/g) ?? [];
  const c = crc24(bytes);
  const sum = bytesToBase64(new Uint8Array([c >> 16, (c >> 8) & 0xff, c & 0xff]));
  return [`-----BEGIN ${block}-----`, '', ...body, `=${sum}`, `-----END ${block}-----`].join('\n');
}

/// A key file's contents as key text: a binary key (starting with a public- or secret-key
/// packet) armoured under the matching block name, anything else read as UTF-8 text and
/// trimmed. Null when it is neither a binary key nor UTF-8 text.
export function keyTextOfFile(bytes: Uint8Array): string | null {
  const tag = firstPacketTag(bytes);
  if (tag === TAG_PUBLIC_KEY || tag === TAG_SECRET_KEY) return armor(bytes, tag === TAG_SECRET_KEY ? PRIVATE_BLOCK : PUBLIC_BLOCK);
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes).trim();
  } catch {
    // neither a key packet nor text: no key file the caller can use
    return null;
  }
}
