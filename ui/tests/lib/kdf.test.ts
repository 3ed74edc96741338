import { describe, expect, it } from 'vitest';
import { argon2, argon2Build, argon2ScalarForTests, installVaultKdf, vaultKdf } from '../../src/lib/kdf';

const hex = (b: Uint8Array) => Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');

describe('vault key derivation', () => {
  const pw = new TextEncoder().encode('password');
  const salt = new TextEncoder().encode('somesalt');

  it('runs the vector build where the engine has it', async () => {
    expect(await argon2Build()).toBe('simd');
  });

  it('is installed once', () => {
    installVaultKdf();
    const first = vaultKdf();
    installVaultKdf();
    expect(first).toBe(argon2);
    expect(vaultKdf()).toBe(first);
  });

  // The reference implementation's own results (its command-line tool, version 0x13): the
  // first two are its published test vectors.
  it.each([
    ['argon2i', 1, 65536, 2, 1, 'c1628832147d9720c5bd1cfd61367078729f6dfb6f8fea9ff98158e0d7816ed0'],
    ['argon2id', 2, 65536, 2, 1, '09316115d5cf24ed5a15a31a3ba326e5cf32edc24702987c02b6566f61913cf7'],
    ['argon2d', 0, 65536, 2, 1, '955e5d5b163a1b60bba35fc36d0496474fba4f6b59ad53628666f07fb2f93eaf'],
    ['argon2d, 2 lanes', 0, 1024, 3, 2, '19cba4d55b5f1090587d2b63a6478c28229e75412a05ce16bad4430432b0177a'],
    ['argon2d, 4 lanes', 0, 64, 1, 4, 'fb8c44fa5e2e655e369c58314ed51b5e67e282ed96e58000446e7dad6bebea4c'],
    ['argon2id, 2 lanes', 2, 64, 3, 2, 'c7904b6301d03676acbd4dd657486c42509ccc6d0113fce6495ef4b693392fbf'],
  ])('gives the reference result for %s', async (_name, type, memoryKiB, iterations, lanes, expected) => {
    expect(hex(await argon2(pw, salt, memoryKiB, iterations, 32, lanes, type))).toBe(expected);
    expect(hex(await argon2ScalarForTests(pw, salt, memoryKiB, iterations, 32, lanes, type))).toBe(expected);
  });

  it('agrees with the scalar build on binary keys, odd memory and long outputs', async () => {
    // A vault's composite key is 32 raw bytes, zeros included.
    const key = Uint8Array.from({ length: 32 }, (_, i) => (i * 37) & 0xff);
    key[5] = 0;
    const kdfSalt = Uint8Array.from({ length: 32 }, (_, i) => 255 - i);
    for (const [memoryKiB, iterations, lanes, length, type] of [
      [1000, 2, 2, 32, 0],
      [256, 1, 3, 64, 2],
      [72, 4, 1, 100, 1],
    ] as const) {
      const fast = await argon2(key, kdfSalt, memoryKiB, iterations, length, lanes, type);
      expect(fast.length).toBe(length);
      expect(hex(fast)).toBe(hex(await argon2ScalarForTests(key, kdfSalt, memoryKiB, iterations, length, lanes, type)));
    }
  });

  it('refuses an unknown type and parameters the algorithm does not take', async () => {
    await expect(argon2(pw, salt, 64, 2, 32, 1, 3)).rejects.toThrow('argon2: unsupported type 3');
    await expect(argon2(pw, salt, 64, 0, 32, 1, 0)).rejects.toThrow(/^argon2: /);
  });
});
