// The key derivations themselves, run where they are asked: in the worker that `kdf.ts`
// starts for each derivation (`kdf.worker.ts`), or in the page where no worker can run.
// Argon2 is the reference implementation built for WebAssembly with its 128-bit vector
// instructions (an engine without them gets the scalar build); each derivation runs in an
// instance of its own whose memory is zeroed once the result is out, and goes with it.
// AES-KDF is the KDBX transform: the 32-byte composite key's two halves each encrypted
// `rounds` times with AES-256 under the seed, done as CBC over zeros (the zeros add nothing
// to the chain, so each block is the previous one encrypted again).
import simdWasmUrl from '@phi-ag/argon2/argon2.wasm?url';

export const ARGON2_VERSION_13 = 0x13;
export const ARGON2_VERSION_10 = 0x10;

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

/// The vector build, compiled once per thread; null where the engine can't run it.
export function simd(): Promise<WebAssembly.Module | null> {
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

export async function argon2Scalar(password: Uint8Array, salt: Uint8Array, memoryKiB: number, iterations: number, hashLength: number, parallelism: number, type: number): Promise<Uint8Array> {
  const { argon2d, argon2i, argon2id } = await import('hash-wasm');
  const fn = type === 0 ? argon2d : type === 1 ? argon2i : argon2id;
  const out: unknown = await fn({ password, salt, memorySize: memoryKiB, iterations, hashLength, parallelism, outputType: 'binary' });
  if (!(out instanceof Uint8Array)) throw new Error('argon2: expected binary output');
  return out;
}

/// Argon2 of the given type (0 d, 1 i, 2 id) and version (0x13 or 0x10).
export async function argon2Here(password: Uint8Array, salt: Uint8Array, memoryKiB: number, iterations: number, hashLength: number, parallelism: number, type: number, version = ARGON2_VERSION_13): Promise<Uint8Array> {
  if (type !== 0 && type !== 1 && type !== 2) throw new Error(`argon2: unsupported type ${type}`);
  if (version !== ARGON2_VERSION_13 && version !== ARGON2_VERSION_10) throw new Error(`argon2: unsupported version ${version}`);
  const mod = await simd();
  if (mod) return argon2Simd(mod, password, salt, memoryKiB, iterations, hashLength, parallelism, type, version);
  // The scalar build knows version 1.3 only.
  if (version !== ARGON2_VERSION_13) throw new Error(`argon2: version ${version} needs the vector build`);
  return argon2Scalar(password, salt, memoryKiB, iterations, hashLength, parallelism, type);
}

/// Rounds per encryption call: 1.6 MB of zeros a call keeps the calls few and the buffer small.
const AES_ROUNDS_PER_CALL = 100_000;

/// The KDBX AES-KDF transform of a 32-byte key (before its SHA-256): each 16-byte half
/// encrypted `rounds` times under the 32-byte seed.
export async function aesKdfHere(key: Uint8Array, seed: Uint8Array, rounds: number): Promise<Uint8Array> {
  if (key.length !== 32 || seed.length !== 32) throw new Error('aes-kdf: key and seed must be 32 bytes');
  if (!Number.isSafeInteger(rounds) || rounds < 1) throw new Error('aes-kdf: bad rounds');
  const subtle = globalThis.crypto.subtle;
  const aes = await subtle.importKey('raw', seed as Uint8Array<ArrayBuffer>, { name: 'AES-CBC' }, false, ['encrypt']);
  const zeros = new Uint8Array(16 * Math.min(rounds, AES_ROUNDS_PER_CALL));
  const half = async (block: Uint8Array): Promise<Uint8Array> => {
    let iv = block.slice();
    for (let left = rounds; left > 0; ) {
      const n = Math.min(left, AES_ROUNDS_PER_CALL);
      left -= n;
      const out = new Uint8Array(await subtle.encrypt({ name: 'AES-CBC', iv }, aes, zeros.subarray(0, 16 * n)));
      iv.fill(0);
      // The last block of the data; the one after it is the padding's.
      iv = out.slice(16 * (n - 1), 16 * n);
      out.fill(0);
    }
    return iv;
  };
  const [a, b] = await Promise.all([half(key.subarray(0, 16)), half(key.subarray(16, 32))]);
  const out = new Uint8Array(32);
  out.set(a, 0);
  out.set(b, 16);
  a.fill(0);
  b.fill(0);
  return out;
}

/// One derivation as the worker is asked for it.
export type KdfRequest =
  | { op: 'argon2'; password: Uint8Array; salt: Uint8Array; memoryKiB: number; iterations: number; hashLength: number; parallelism: number; type: number; version: number }
  | { op: 'aes'; key: Uint8Array; seed: Uint8Array; rounds: number };

/// Runs a request; its key material is zeroed afterwards, whatever the outcome.
export async function deriveHere(r: KdfRequest): Promise<Uint8Array> {
  try {
    if (r.op === 'argon2') return await argon2Here(r.password, r.salt, r.memoryKiB, r.iterations, r.hashLength, r.parallelism, r.type, r.version);
    return await aesKdfHere(r.key, r.seed, r.rounds);
  } finally {
    if (r.op === 'argon2') r.password.fill(0);
    else r.key.fill(0);
  }
}
