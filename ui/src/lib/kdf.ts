// The key-derivation hook that the password-vault reader is given: Argon2 computed in the
// page, with the implementation loaded on first use.

export type Argon2Hook = (
  password: Uint8Array,
  salt: Uint8Array,
  memoryKiB: number,
  iterations: number,
  hashLength: number,
  parallelism: number,
  type: number,
) => Promise<Uint8Array>;

export const argon2: Argon2Hook = async (password, salt, memoryKiB, iterations, hashLength, parallelism, type) => {
  const { argon2d, argon2i, argon2id } = await import('hash-wasm');
  const fn = type === 0 ? argon2d : type === 1 ? argon2i : type === 2 ? argon2id : null;
  if (!fn) throw new Error(`argon2: unsupported type ${type}`);
  const out: unknown = await fn({
    password,
    salt,
    memorySize: memoryKiB,
    iterations,
    hashLength,
    parallelism,
    outputType: 'binary',
  });
  if (!(out instanceof Uint8Array)) throw new Error('argon2: expected binary output');
  return out;
};

let installed: Argon2Hook | null = null;

/// Installs the hook once per page load.
export function installVaultKdf(): void {
  if (installed) return;
  installed = argon2;
}

/// The hook for the vault reader; null before start-up installed it.
export const vaultKdf = (): Argon2Hook | null => installed;
