// The key-derivation hooks the password-vault reader is given: Argon2 and the KDBX AES-KDF
// transform. Each derivation runs in a module worker of its own (`kdf.worker.ts`, built
// from the page's own files and admitted by the page's policy as `worker-src 'self'`), so
// a heavy setting (a gibibyte, many passes) takes the worker's time and memory, never the
// window's: the window keeps painting and taking input. The key material goes over as a
// copy the worker owns (transferred, not cloned), the page's copies are zeroed at once, the
// result comes back transferred, and the worker is ended after each derivation, which frees
// its memory. Where no worker can start, the derivation runs in the page as before.
import { aesKdfHere, argon2Here, argon2Scalar, ARGON2_VERSION_13, deriveHere, simd, type KdfRequest } from './kdfWork';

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
  /// Ends the derivation (and its worker): it then fails with "key derivation cancelled".
  signal?: AbortSignal,
) => Promise<Uint8Array>;

export const KDF_CANCELLED = 'key derivation cancelled';

/// What the hook needs of a worker.
export interface KdfWorkerLike {
  postMessage(message: unknown, transfer: Transferable[]): void;
  terminate(): void;
  onmessage: ((e: MessageEvent) => void) | null;
  onerror: ((e: ErrorEvent) => void) | null;
}

const startWorker = (): KdfWorkerLike => new Worker(new URL('./kdf.worker.ts', import.meta.url), { type: 'module' });
let makeWorker: (() => KdfWorkerLike) | null = typeof Worker !== 'undefined' ? startWorker : null;

/// Tests give a worker of their own (or null: derivations run in the page); undefined
/// restores the engine's.
export function setKdfWorkerForTests(make: (() => KdfWorkerLike) | null | undefined): void {
  releasePreparedKdf();
  makeWorker = make === undefined ? (typeof Worker !== 'undefined' ? startWorker : null) : make;
}

/// Key material the request owns: copies, so the caller's buffers stay its own (the library
/// hands some in as bare ArrayBuffers, which a typed array would only view).
const own = (b: Uint8Array | ArrayBuffer): Uint8Array<ArrayBuffer> => new Uint8Array(b instanceof ArrayBuffer ? b.slice(0) : b);

/// A worker started ahead of the first derivation (while the unlock form shows), its module
/// loaded and compiled; taken by the next derivation.
interface Spare {
  worker: KdfWorkerLike;
  failed: boolean;
}
let spare: Spare | null = null;

function takeWorker(make: () => KdfWorkerLike): KdfWorkerLike | null {
  const ready = spare;
  spare = null;
  if (ready && !ready.failed) return ready.worker;
  ready?.worker.terminate();
  // A spare that did not load: no worker loads here.
  if (ready) {
    makeWorker = null;
    return null;
  }
  return make();
}

/// One request in a worker started for it and ended once it answered, failed or was
/// cancelled; null when no worker could run it (then the page derives).
function inWorker(request: KdfRequest, transfer: ArrayBuffer[], signal?: AbortSignal): Promise<Uint8Array | null> {
  const make = makeWorker;
  if (!make) return Promise.resolve(null);
  return new Promise((resolve, reject) => {
    let worker: KdfWorkerLike | null;
    try {
      worker = takeWorker(make);
    } catch {
      // no workers here: the page derives
      makeWorker = null;
      worker = null;
    }
    if (!worker) {
      resolve(null);
      return;
    }
    const w = worker;
    const end = () => {
      signal?.removeEventListener('abort', cancel);
      w.onmessage = null;
      w.onerror = null;
      w.terminate();
    };
    const cancel = () => {
      end();
      reject(new Error(KDF_CANCELLED));
    };
    w.onmessage = (e: MessageEvent<{ ok?: Uint8Array; error?: string }>) => {
      end();
      if (e.data.ok instanceof Uint8Array) resolve(e.data.ok);
      else reject(new Error(e.data.error ?? 'key derivation failed'));
    };
    w.onerror = (e) => {
      // The worker did not load (or died): this page derives from now on.
      e.preventDefault?.();
      end();
      makeWorker = null;
      resolve(null);
    };
    signal?.addEventListener('abort', cancel);
    w.postMessage(request, transfer);
  });
}

interface Asked {
  request: KdfRequest;
  /// The request's own copies of the key material, handed over to the worker.
  transfer: ArrayBuffer[];
}

const zero = (asked: Asked) => {
  // Buffers handed over are empty here (detached); the others are wiped.
  for (const b of asked.transfer) if (b.byteLength > 0) new Uint8Array(b).fill(0);
};

/// `ask` makes the request from the caller's buffers, which stay the caller's: once for the
/// worker and, when no worker could run it, once more for the page.
async function derive(ask: () => Asked, signal?: AbortSignal): Promise<Uint8Array> {
  if (signal?.aborted) throw new Error(KDF_CANCELLED);
  const first = ask();
  let out: Uint8Array | null;
  try {
    out = await inWorker(first.request, first.transfer, signal);
  } finally {
    zero(first);
  }
  if (out) return out;
  const here = ask();
  try {
    return await deriveHere(here.request);
  } finally {
    zero(here);
  }
}

export const argon2: Argon2Hook = (password, salt, memoryKiB, iterations, hashLength, parallelism, type, version = ARGON2_VERSION_13, signal) =>
  derive(() => {
    const pw = own(password);
    const s = own(salt);
    return { request: { op: 'argon2', password: pw, salt: s, memoryKiB, iterations, hashLength, parallelism, type, version }, transfer: [pw.buffer, s.buffer] };
  }, signal);

/// The KDBX AES-KDF transform of a 32-byte key under a 32-byte seed (before its SHA-256).
export function aesKdf(key: Uint8Array | ArrayBuffer, seed: Uint8Array | ArrayBuffer, rounds: number, signal?: AbortSignal): Promise<Uint8Array> {
  return derive(() => {
    const k = own(key);
    const s = own(seed);
    return { request: { op: 'aes', key: k, seed: s, rounds }, transfer: [k.buffer, s.buffer] };
  }, signal);
}

/// Has the next derivation's worker started, its module compiled, ahead of the derivation
/// (the unlock form calls it when it shows); where no worker runs, the page compiles it.
export function prepareArgon2(): void {
  if (!makeWorker) {
    simd().catch(() => {
      // the derivation loads it again and reports what fails then
    });
    return;
  }
  if (spare) return;
  try {
    const ready: Spare = { worker: makeWorker(), failed: false };
    ready.worker.onerror = (e) => {
      e.preventDefault?.();
      ready.failed = true;
    };
    ready.worker.postMessage({ op: 'prepare' }, []);
    spare = ready;
  } catch {
    // the derivation starts its own worker, or derives here
  }
}

/// Ends a worker started ahead that no derivation took (the unlock form went away).
export function releasePreparedKdf(): void {
  spare?.worker.terminate();
  spare = null;
}

/// Which build derives keys in this engine.
export async function argon2Build(): Promise<'simd' | 'scalar'> {
  return (await simd()) ? 'simd' : 'scalar';
}

/// The derivations in this thread, for tests that hold them to reference results.
export const argon2InPageForTests: Argon2Hook = (password, salt, memoryKiB, iterations, hashLength, parallelism, type, version) =>
  argon2Here(password, salt, memoryKiB, iterations, hashLength, parallelism, type, version);
export const aesKdfInPageForTests = aesKdfHere;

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
