// The key-derivation hook that the password-vault reader is given: Argon2 computed in the
// page. The reference implementation built for WebAssembly with its 128-bit vector
// instructions does the work (faster than the scalar build: bench/vault_unlock times it in
// the app); an engine without those instructions gets the scalar one. The module is compiled once and
// `prepareArgon2` lets a screen have that done before its derivation is asked for; each
// derivation runs in an instance of its own whose memory is zeroed once the result is
// out, so neither the derived key nor the password's blocks linger in the page, and the
// memory goes with the instance.
import simdWasmUrl from '@phi-ag/argon2/argon2.wasm?url';

export type Argon2Hook = (
  password: Uint8Array,
  salt: Uint8Array,
  memoryKiB: number,
  iterations: number,
  hashLength: number,
  parallelism: number,
  type: number,
  /// 0x13 (1.3, the default) or 0x10 (1.0), which KDBX 4 files may name.
  version?: number,
) => Promise<Uint8Array>;

const ARGON2_VERSION_13 = 0x13;
const ARGON2_VERSION_10 = 0x10;

interface Argon2Exports {
  memory: WebAssembly.Memory;
  _initialize(): void;
  malloc(size: number): number;
  free(ptr: number): void;
  argon2_hash(
    t: number,
    mKiB: number,
    p: number,
    pwd: number,
    pwdLen: number,
    salt: number,
    saltLen: number,
    hash: number,
    hashLen: number,
    encoded: number,
    encodedLen: number,
    type: number,
    version: number,
  ): number;
  argon2_error_message(code: number): number;
}

/// The module's bytes, from the page's own files.
async function wasmBytes(url: string): Promise<ArrayBuffer> {
  const r = await fetch(url);
  if (!r.ok) throw new Error(`argon2: module not found (${r.status})`);
  return r.arrayBuffer();
}

let simdModule: Promise<WebAssembly.Module | null> | null = null;

/// The vector build, compiled once; null where the engine can't run it.
function simd(): Promise<WebAssembly.Module | null> {
  simdModule ??= (async () => {
    const bytes = await wasmBytes(simdWasmUrl);
    if (!WebAssembly.validate(bytes)) return null;
    return WebAssembly.compile(bytes);
  })();
  simdModule.catch(() => {
    // a failed load is tried again by the next derivation
    simdModule = null;
  });
  return simdModule;
}

/// Has the module compiled ahead of a derivation (the unlock form calls it when it shows).
export function prepareArgon2(): void {
  simd().catch(() => {
    // the derivation loads it again and reports what fails then
  });
}

/// Which build derives keys in this engine.
export async function argon2Build(): Promise<'simd' | 'scalar'> {
  return (await simd()) ? 'simd' : 'scalar';
}

async function argon2Simd(mod: WebAssembly.Module, password: Uint8Array, salt: Uint8Array, memoryKiB: number, iterations: number, hashLength: number, parallelism: number, type: number, version: number): Promise<Uint8Array> {
  const instance = await WebAssembly.instantiate(mod, {});
  const ex = instance.exports as unknown as Argon2Exports;
  ex._initialize();
  try {
    const pwd = ex.malloc(Math.max(1, password.length));
    const s = ex.malloc(Math.max(1, salt.length));
    const out = ex.malloc(hashLength);
    if (!pwd || !s || !out) throw new Error('argon2: out of memory');
    new Uint8Array(ex.memory.buffer, pwd, password.length).set(password);
    new Uint8Array(ex.memory.buffer, s, salt.length).set(salt);
    const code = ex.argon2_hash(iterations, memoryKiB, parallelism, pwd, password.length, s, salt.length, out, hashLength, 0, 0, type, version);
    if (code !== 0) {
      const heap = new Uint8Array(ex.memory.buffer);
      const at = ex.argon2_error_message(code);
      let end = at;
      while (heap[end]) end++;
      throw new Error(`argon2: ${new TextDecoder().decode(heap.subarray(at, end))}`);
    }
    return new Uint8Array(ex.memory.buffer, out, hashLength).slice();
  } finally {
    // The memory may have grown during the call: take its buffer now.
    new Uint8Array(ex.memory.buffer).fill(0);
  }
}

async function argon2Scalar(password: Uint8Array, salt: Uint8Array, memoryKiB: number, iterations: number, hashLength: number, parallelism: number, type: number): Promise<Uint8Array> {
  const { argon2d, argon2i, argon2id } = await import('hash-wasm');
  const fn = type === 0 ? argon2d : type === 1 ? argon2i : argon2id;
  const out: unknown = await fn({ password, salt, memorySize: memoryKiB, iterations, hashLength, parallelism, outputType: 'binary' });
  if (!(out instanceof Uint8Array)) throw new Error('argon2: expected binary output');
  return out;
}

export const argon2: Argon2Hook = async (password, salt, memoryKiB, iterations, hashLength, parallelism, type, version = ARGON2_VERSION_13) => {
  if (type !== 0 && type !== 1 && type !== 2) throw new Error(`argon2: unsupported type ${type}`);
  if (version !== ARGON2_VERSION_13 && version !== ARGON2_VERSION_10) throw new Error(`argon2: unsupported version ${version}`);
  const mod = await simd();
  if (mod) return argon2Simd(mod, password, salt, memoryKiB, iterations, hashLength, parallelism, type, version);
  // The scalar build knows version 1.3 only.
  if (version !== ARGON2_VERSION_13) throw new Error(`argon2: version ${version} needs the vector build`);
  return argon2Scalar(password, salt, memoryKiB, iterations, hashLength, parallelism, type);
};

/// The scalar build alone, for tests that hold the two to the same results.
export const argon2ScalarForTests: Argon2Hook = (password, salt, memoryKiB, iterations, hashLength, parallelism, type) =>
  argon2Scalar(password, salt, memoryKiB, iterations, hashLength, parallelism, type);

let installed: Argon2Hook | null = null;

/// Installs the hook once per page load.
export function installVaultKdf(): void {
  if (installed) return;
  installed = argon2;
}

/// The hook for the vault reader; null before start-up installed it.
export const vaultKdf = (): Argon2Hook | null => installed;
