// Key files as the key fields take them. The fixture is one key as GnuPG wrote it twice:
// "gpg --export" (lena.gpg) and "gpg --export --armor" (lena.asc).
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { keyTextOfFile } from '../../../src/lib/crypto/armor';

const fixture = (name: string) => new Uint8Array(readFileSync(join(__dirname, 'fixtures', name)));
const armored = new TextDecoder().decode(fixture('lena.asc')).trim();

describe('a key file read as key text', () => {
  it('armours a binary key exactly as GnuPG armours it', () => {
    expect(keyTextOfFile(fixture('lena.gpg'))).toBe(armored);
  });

  it('takes an armoured file as its text, trimmed, also after a byte order mark', () => {
    expect(keyTextOfFile(fixture('lena.asc'))).toBe(armored);
    const bom = new Uint8Array([0xef, 0xbb, 0xbf, ...fixture('lena.asc')]);
    expect(keyTextOfFile(bom)).toBe(armored);
  });

  it('names a binary secret key a private key block, so the form refuses it as one', () => {
    // A secret-key packet in the new format (tag 5), then anything.
    const text = keyTextOfFile(new Uint8Array([0xc5, 0x03, 1, 2, 3]));
    expect(text).toMatch(/^-----BEGIN PGP PRIVATE KEY BLOCK-----\n\n/);
    expect(text).toMatch(/\n-----END PGP PRIVATE KEY BLOCK-----$/);
  });

  it('gives null for bytes that are neither a key packet nor UTF-8 text', () => {
    expect(keyTextOfFile(new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0xff, 0xfe]))).toBeNull();
    expect(keyTextOfFile(new Uint8Array([0x41, 0xff]))).toBeNull();
  });
});
