import * as kdbxweb from 'kdbxweb';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { aesKdf, argon2, argon2Build, argon2ScalarForTests, installVaultKdf, KDF_CANCELLED, prepareArgon2, releasePreparedKdf, setKdfWorkerForTests, vaultKdf, type KdfWorkerLike } from '../../src/lib/kdf';
import { deriveHere, type KdfRequest } from '../../src/lib/kdfWork';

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

// Each derivation goes to a worker of its own: this one runs the worker's own derivation in
// this thread, on what postMessage would hand it (a structured clone with the buffers
// transferred, so the page's copies are left detached).
describe('vault key derivation in a worker', () => {
  interface Fake {
    posted: Array<{ request: KdfRequest; transferred: ArrayBuffer[] }>;
    ended: number;
    made: number;
    prepared: number;
    hold?: boolean;
  }
  let fake: Fake;
  const workers = (): KdfWorkerLike => {
    fake.made += 1;
    const w: KdfWorkerLike = {
      onmessage: null,
      onerror: null,
      postMessage(message, transfer) {
        const request = structuredClone(message, { transfer }) as KdfRequest;
        if ((message as { op: string }).op === 'prepare') {
          fake.prepared += 1;
          return;
        }
        fake.posted.push({ request, transferred: transfer as ArrayBuffer[] });
        if (fake.hold) return;
        void deriveHere(request).then(
          (ok) => w.onmessage?.({ data: { ok } } as MessageEvent),
          (e: Error) => w.onmessage?.({ data: { error: e.message } } as MessageEvent),
        );
      },
      terminate() {
        fake.ended += 1;
      },
    };
    return w;
  };
  beforeEach(() => {
    fake = { posted: [], ended: 0, made: 0, prepared: 0 };
    setKdfWorkerForTests(workers);
  });
  afterEach(() => setKdfWorkerForTests(undefined));

  const pw = new TextEncoder().encode('password');
  const salt = new TextEncoder().encode('somesalt');

  it('derives Argon2 there, hands the key over and ends the worker after each derivation', async () => {
    const key = pw.slice();
    expect(hex(await argon2(key, salt, 65536, 2, 32, 1, 1))).toBe('c1628832147d9720c5bd1cfd61367078729f6dfb6f8fea9ff98158e0d7816ed0');
    expect(hex(await argon2(key, salt, 64, 1, 32, 4, 0))).toBe('fb8c44fa5e2e655e369c58314ed51b5e67e282ed96e58000446e7dad6bebea4c');
    expect(fake.posted).toHaveLength(2);
    expect(fake.ended).toBe(2);
    // What went over was transferred: nothing of it stays in the page; the caller's own
    // buffer is untouched, and the worker's copy was zeroed after use.
    for (const p of fake.posted) expect(p.transferred.every((b) => b.byteLength === 0)).toBe(true);
    expect(key).toEqual(pw);
    const sent = fake.posted[0]!.request;
    expect(sent.op === 'argon2' && sent.password.every((b) => b === 0)).toBe(true);
  });

  it('gives the library’s own AES-KDF result there', async () => {
    const key = Uint8Array.from({ length: 32 }, (_, i) => i * 7);
    const seed = Uint8Array.from({ length: 32 }, (_, i) => 200 - i);
    for (const rounds of [1, 6000, 100_001, 250_000]) {
      const theirs = await kdbxweb.KeyEncryptorAes.encrypt(key.slice(), seed.slice(), rounds);
      expect(hex(await aesKdf(key, seed, rounds)), `${rounds} rounds`).toBe(hex(theirs));
    }
    expect(fake.ended).toBe(4);
  });

  it('passes the derivation’s failure on, and a cancel ends the worker', async () => {
    await expect(argon2(pw, salt, 64, 2, 32, 1, 3)).rejects.toThrow('argon2: unsupported type 3');
    fake.hold = true;
    const stop = new AbortController();
    const asked = argon2(pw, salt, 64, 2, 32, 1, 0, 0x13, stop.signal);
    stop.abort();
    await expect(asked).rejects.toThrow(KDF_CANCELLED);
    expect(fake.ended).toBe(2);
  });

  it('takes the worker started ahead, and ends one no derivation took', async () => {
    prepareArgon2();
    prepareArgon2();
    expect([fake.made, fake.prepared]).toEqual([1, 1]);
    expect(hex(await argon2(pw, salt, 64, 1, 32, 4, 0))).toBe('fb8c44fa5e2e655e369c58314ed51b5e67e282ed96e58000446e7dad6bebea4c');
    expect([fake.made, fake.ended]).toEqual([1, 1]);
    prepareArgon2();
    releasePreparedKdf();
    expect([fake.made, fake.ended]).toEqual([2, 2]);
  });

  it('derives in the page when no worker loads', async () => {
    setKdfWorkerForTests(() => {
      const w = workers();
      w.postMessage = () => queueMicrotask(() => w.onerror?.({ preventDefault() {} } as ErrorEvent));
      return w;
    });
    expect(hex(await argon2(pw, salt, 64, 1, 32, 4, 0))).toBe('fb8c44fa5e2e655e369c58314ed51b5e67e282ed96e58000446e7dad6bebea4c');
  });
});
