// OpenPGP key ids read from the packets themselves, without a key session: the ids of a
// certificate's primary key and subkeys, and the recipients an encrypted message names.
// Used to tell which key a stored manifest is encrypted to; nothing here decrypts.
import { base64ToBytes } from '../../lib/base64';

/// The bytes inside an ASCII armour (headers and the checksum line skipped).
export function dearmor(armored: string): Uint8Array {
  const lines = armored.replace(/\r/g, '').split('\n');
  const begin = lines.findIndex((l) => l.startsWith('-----BEGIN PGP'));
  if (begin < 0) throw new Error('not an armoured OpenPGP block');
  let i = begin + 1;
  // Armour headers ("Version: …") run up to the first blank line.
  while (i < lines.length && lines[i]!.trim() !== '' && lines[i]!.includes(':')) i++;
  if (i < lines.length && lines[i]!.trim() === '') i++;
  let b64 = '';
  for (; i < lines.length; i++) {
    const l = lines[i]!.trim();
    if (l.startsWith('-----END') || l.startsWith('=')) break;
    b64 += l;
  }
  return base64ToBytes(b64);
}

interface Packet {
  tag: number;
  body: Uint8Array;
}

/// The packets up to the first one with a partial length (encrypted data streams) or the
/// end; a truncated packet ends the list.
export function packets(data: Uint8Array): Packet[] {
  const out: Packet[] = [];
  let p = 0;
  while (p < data.length) {
    const h = data[p]!;
    if ((h & 0x80) === 0) break;
    let tag: number;
    let len: number;
    let off: number;
    if (h & 0x40) {
      tag = h & 0x3f;
      const a = data[p + 1];
      if (a === undefined) break;
      if (a < 192) [len, off] = [a, 2];
      else if (a < 224) [len, off] = [((a - 192) << 8) + (data[p + 2] ?? 0) + 192, 3];
      else if (a === 255) [len, off] = [((data[p + 2]! << 24) >>> 0) + (data[p + 3]! << 16) + (data[p + 4]! << 8) + data[p + 5]!, 6];
      else {
        // A partial body: what follows is the message's data, not a header we read.
        out.push({ tag, body: new Uint8Array() });
        break;
      }
    } else {
      tag = (h >> 2) & 0x0f;
      const kind = h & 3;
      if (kind === 3) {
        out.push({ tag, body: data.subarray(p + 1) });
        break;
      }
      const size = [1, 2, 4][kind]!;
      len = 0;
      for (let k = 0; k < size; k++) len = len * 256 + (data[p + 1 + k] ?? 0);
      off = 1 + size;
    }
    if (p + off + len > data.length) break;
    out.push({ tag, body: data.subarray(p + off, p + off + len) });
    p += off + len;
  }
  return out;
}

const hex = (b: Uint8Array) => [...b].map((x) => x.toString(16).padStart(2, '0')).join('');

async function digest(alg: 'SHA-1' | 'SHA-256', parts: Uint8Array[]): Promise<Uint8Array> {
  const n = parts.reduce((s, x) => s + x.length, 0);
  const all = new Uint8Array(n);
  let o = 0;
  for (const x of parts) {
    all.set(x, o);
    o += x.length;
  }
  return new Uint8Array(await globalThis.crypto.subtle.digest(alg, all));
}

/// The key id of one public-key packet body: v4 the low 64 bits of its SHA-1
/// fingerprint, v5 and v6 the first 64 bits of their SHA-256 one.
async function keyIdOfKeyPacket(body: Uint8Array): Promise<string | null> {
  const v = body[0];
  if (v === 4) {
    const fp = await digest('SHA-1', [new Uint8Array([0x99, body.length >> 8, body.length & 0xff]), body]);
    return hex(fp.subarray(12));
  }
  if (v === 5 || v === 6) {
    const n = body.length;
    const head = new Uint8Array([v === 6 ? 0x9b : 0x9a, (n >>> 24) & 0xff, (n >>> 16) & 0xff, (n >>> 8) & 0xff, n & 0xff]);
    return hex((await digest('SHA-256', [head, body])).subarray(0, 8));
  }
  return null;
}

/// The key ids (lower-case hex) of every primary key and subkey of an armoured
/// certificate or key.
export async function certificateKeyIds(armored: string): Promise<string[]> {
  const ids: string[] = [];
  for (const pk of packets(dearmor(armored))) {
    // Public key and public subkey packets.
    if (pk.tag !== 6 && pk.tag !== 14) continue;
    const id = await keyIdOfKeyPacket(pk.body);
    if (id) ids.push(id);
  }
  return ids;
}

/// The recipient key ids (lower-case hex) the message's session-key packets name; a hidden
/// recipient ("0000000000000000") is left out.
export function messageRecipientKeyIds(armored: string): string[] {
  const ids: string[] = [];
  for (const pk of packets(dearmor(armored))) {
    if (pk.tag === 10) continue; // marker
    if (pk.tag !== 1) break; // the session-key packets come first
    const b = pk.body;
    let id: string | null = null;
    if (b[0] === 3 && b.length >= 9) id = hex(b.subarray(1, 9));
    else if (b[0] === 6 && b.length >= 3) {
      // v6: a length, then the key's version and its fingerprint (absent when hidden).
      const n = b[1]!;
      if (n > 1 && b[2] === 6) id = hex(b.subarray(3, 11));
      else if (n > 1 && b[2] === 4) id = hex(b.subarray(3 + 12, 3 + 20));
    }
    if (id && !/^0+$/.test(id)) ids.push(id);
  }
  return ids;
}
