import { describe, expect, it } from 'vitest';
import { argon2, installVaultKdf, vaultKdf } from '../../src/lib/kdf';

describe('vault key derivation', () => {
  const pw = new TextEncoder().encode('password');
  const salt = new TextEncoder().encode('somesalt');

  it('is installed once', () => {
    installVaultKdf();
    const first = vaultKdf();
    installVaultKdf();
    expect(first).toBe(argon2);
    expect(vaultKdf()).toBe(first);
  });

  it('derives bytes of the asked length, different per type', async () => {
    const outs = await Promise.all([0, 1, 2].map((t) => argon2(pw, salt, 64, 2, 32, 1, t)));
    for (const o of outs) {
      expect(o).toBeInstanceOf(Uint8Array);
      expect(o.length).toBe(32);
    }
    expect(new Set(outs.map((o) => o.join(','))).size).toBe(3);
    expect(await argon2(pw, salt, 64, 2, 32, 1, 2)).toEqual(outs[2]);
  });

  it('refuses an unknown type', async () => {
    await expect(argon2(pw, salt, 64, 2, 32, 1, 3)).rejects.toThrow('argon2: unsupported type 3');
  });
});
