// The crypto provider over the fake bridge: what each method sends and how answers read.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { base64ToBytes, bytesToBase64 } from '../../../src/lib/base64';
import { decryptJsonAndBytes, encryptFileForUpload, encryptFolderHeaders } from '../../../src/lib/crypto/blobs';
import { CryptoProvider } from '../../../src/lib/crypto/provider';
import { setClock } from '../../../src/lib/clock';
import { FakeBridge, NATIVE } from '../../support/fake-bridge';
import { FakeClock } from '../../support/fake-clock';
import { NativeError } from '../../../src/lib/native/bridge';

let fake: FakeBridge;
let p: CryptoProvider;
beforeEach(() => {
  fake = new FakeBridge().install();
  p = new CryptoProvider();
});

describe('signature verdicts', () => {
  it.each([
    ['good', ['K'], 'valid'],
    ['failed', ['K'], 'invalid'],
    ['none', ['K'], 'unsigned'],
    ['something else', 'K', 'unsigned'],
    ['good', null, 'unchecked'],
    ['good', [], 'unchecked'],
  ] as const)('native %s with signers %j -> %s', async (sig, signers, verdict) => {
    fake.answer('crypto_decrypt_text_verified', { text: 'hi', sig });
    expect(await p.decryptTextVerified('M', signers as never)).toEqual({ text: 'hi', signature: verdict });
    const sent = typeof signers === 'string' ? [signers] : (signers ?? []);
    expect(fake.callsOf('crypto_decrypt_text_verified')).toEqual([{ armored: 'M', signers: sent }]);
  });
});

describe('bytes across the bridge', () => {
  const bytes = new Uint8Array([0, 1, 2, 250, 255]);

  it('encryptToKeys sends bytes as base64 marked binary, text as itself', async () => {
    fake.answer('crypto_encrypt', 'ARMOURED');
    expect(await p.encryptToKeys(bytes, ['K'])).toBe('ARMOURED');
    await p.encryptToKeys('plain', ['K'], { sign: true, wildcard: true });
    expect(fake.callsOf('crypto_encrypt')).toEqual([
      { plaintext: bytesToBase64(bytes), isBinary: true, recipients: ['K'], sign: false, wildcard: false },
      { plaintext: 'plain', isBinary: false, recipients: ['K'], sign: true, wildcard: true },
    ]);
  });

  it('binary encryption and decryption turn base64 answers into bytes', async () => {
    fake.answer('crypto_encrypt_binary_b64', bytesToBase64(new Uint8Array([9, 9])));
    fake.on('crypto_decrypt_binary_b64', ({ ciphertextB64 }) => ciphertextB64);
    fake.answer('crypto_decrypt_bytes_b64', bytesToBase64(bytes));
    expect(await p.encryptToKeysBinary(bytes, ['K'])).toEqual(new Uint8Array([9, 9]));
    expect(fake.callsOf('crypto_encrypt_binary_b64')).toEqual([{ plaintextB64: bytesToBase64(bytes), recipients: ['K'] }]);
    expect(await p.decryptBytesBinary(bytes)).toEqual(bytes);
    expect(await p.decryptBytes('A')).toEqual(bytes);
  });

  it('errors are the native texts, unchanged', async () => {
    fake.fail('crypto_decrypt_text', NATIVE.locked).fail('crypto_encrypt', 'no usable recipient encryption keys');
    await expect(p.decryptText('x')).rejects.toEqual(new NativeError('locked'));
    await expect(p.encryptToKeys('x', ['K'])).rejects.toEqual(new NativeError('no usable recipient encryption keys'));
  });
});

describe('the unlocked flag', () => {
  it('follows successful unlocks, locks and native answers only', async () => {
    expect(p.isUnlocked()).toBe(false);
    fake.fail('crypto_unlock', 'wrong passphrase');
    await expect(p.unlockSession('B', 'bad')).rejects.toEqual(new NativeError('wrong passphrase'));
    expect(p.isUnlocked()).toBe(false);
    fake.answer('crypto_unlock_cached', 'fp');
    expect(await p.unlockCachedSession('ada', 'pw')).toBe('fp');
    expect(p.isUnlocked()).toBe(true);
    fake.fail('crypto_lock', 'boom');
    await expect(p.lockSession()).rejects.toEqual(new NativeError('boom'));
    expect(p.isUnlocked()).toBe(true);
    fake.answer('crypto_lock', null);
    await p.lockSession(true);
    expect(fake.callsOf('crypto_lock').at(-1)).toEqual({ auto: true });
    expect(p.isUnlocked()).toBe(false);
    fake.answer('crypto_is_unlocked', true);
    expect(await p.syncUnlocked()).toBe(true);
    expect(p.isUnlocked()).toBe(true);
  });
});

describe('share keys', () => {
  let refreshes = 0;
  let held: Array<{ shareId: string; version: number; fingerprint: string }> = [];
  let refreshFails = false;
  beforeEach(() => {
    refreshes = 0;
    held = [{ shareId: 's1', version: 1, fingerprint: 'f' }];
    refreshFails = false;
    fake.on('share_fingerprints', () => held);
    fake.on('share_refresh', () => {
      refreshes++;
      if (refreshFails) throw 'Could not reach Quorvelle. Check your connection and try again.';
      return [
        { shareId: 's1', version: 1, owner: 'bo', ok: true, reason: null },
        { shareId: 's2', version: 3, owner: 'cy', ok: false, reason: 'bad_signature' },
        { shareId: 's3', version: 1, ok: false },
      ];
    });
  });

  it('lists the failed shares of the last refresh, with defaults for missing fields', async () => {
    expect(p.failedShares()).toEqual([]);
    const results = await p.refreshShareKeys();
    expect(results).toHaveLength(3);
    expect(p.failedShares()).toEqual([
      { shareId: 's2', version: 3, owner: 'cy', reason: 'bad_signature' },
      { shareId: 's3', version: 1, owner: '', reason: 'unknown' },
    ]);
  });

  it('refreshes once for a repeated missing set, again when the set changes', async () => {
    await p.refreshShareKeysIfUnknown([]);
    await p.refreshShareKeysIfUnknown([{ id: 's1', version: 1 }]);
    expect(refreshes).toBe(0);
    await p.refreshShareKeysIfUnknown([{ id: 's2', version: 3 }, { id: 's1', version: 1 }]);
    await p.refreshShareKeysIfUnknown([{ id: 's2', version: 3 }, { id: 's2', version: 3 }]);
    expect(refreshes).toBe(1);
    await p.refreshShareKeysIfUnknown([{ id: 's2', version: 3 }, { id: 's4', version: 1 }]);
    expect(refreshes).toBe(2);
  });

  it('two callers at once with the same missing set share one refresh', async () => {
    await Promise.all([p.refreshShareKeysIfUnknown([{ id: 's9', version: 1 }]), p.refreshShareKeysIfUnknown([{ id: 's9', version: 1 }])]);
    expect(refreshes).toBe(1);
  });

  it('a failed refresh is swallowed and tried again next time', async () => {
    refreshFails = true;
    await p.refreshShareKeysIfUnknown([{ id: 's2', version: 3 }]);
    refreshFails = false;
    await p.refreshShareKeysIfUnknown([{ id: 's2', version: 3 }]);
    expect(refreshes).toBe(2);
  });
});

describe('metadata documents', () => {
  beforeEach(() => void new FakeClock(Date.parse('2026-03-04T05:06:07.000Z')).install());
  afterEach(() => setClock(null));

  it('a folder document is encrypted to the one key, kind only when given', async () => {
    fake.answer('crypto_encrypt', 'A');
    await encryptFolderHeaders('Reports', 'K', undefined, { provider: p });
    await encryptFolderHeaders('Notes', 'K', 'notes', { provider: p });
    const docs = fake.callsOf('crypto_encrypt').map((c) => JSON.parse(c.plaintext as string));
    expect(docs).toEqual([
      { name: 'Reports', createdAt: '2026-03-04T05:06:07.000Z' },
      { name: 'Notes', createdAt: '2026-03-04T05:06:07.000Z', kind: 'notes' },
    ]);
    expect(fake.callsOf('crypto_encrypt')[0]).toMatchObject({ recipients: ['K'], sign: false, isBinary: false });
  });

  it('an upload encrypts its document and its bytes; a file without type is octet-stream', async () => {
    fake.answer('crypto_encrypt', 'HEADERS').answer('crypto_encrypt_binary_b64', bytesToBase64(new Uint8Array([7])));
    const file = new File([new Uint8Array([1, 2, 3])], 'a.bin');
    const up = await encryptFileForUpload(file, 'K', { provider: p });
    expect(up).toEqual({ headersBlob: 'HEADERS', ciphertext: new Uint8Array([7]), sizeBytes: 3, filename: 'a.bin' });
    expect(JSON.parse(fake.callsOf('crypto_encrypt')[0]!.plaintext as string)).toEqual({
      filename: 'a.bin',
      contentType: 'application/octet-stream',
      sizeBytes: 3,
      uploadedAt: '2026-03-04T05:06:07.000Z',
    });
    expect(base64ToBytes(fake.callsOf('crypto_encrypt_binary_b64')[0]!.plaintextB64 as string)).toEqual(new Uint8Array([1, 2, 3]));
  });

  it('decrypts a document and its content together', async () => {
    fake.answer('crypto_decrypt_text', '{"filename":"x"}').answer('crypto_decrypt_binary_b64', 'AQI=');
    expect(await decryptJsonAndBytes('H', 'CC==', { provider: p })).toEqual({ metadata: { filename: 'x' }, bytes: new Uint8Array([1, 2]) });
    expect(fake.callsOf('crypto_decrypt_binary_b64')).toEqual([{ ciphertextB64: 'CC==' }]);
  });
});
