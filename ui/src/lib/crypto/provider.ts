// The crypto provider: the page's one way to the native key session. The page never holds
// a private key; every OpenPGP operation is a native command, and bytes cross the bridge
// as base64. Beside the commands the provider keeps this window's belief whether the
// account key is unlocked (so work can be refused early), the share keys that failed their
// checks at the last refresh, and which missing share keys a refresh was last run for.
// One provider per window; nothing of it is stored.
import { base64ToBytes, bytesToBase64 } from '../base64';
import * as native from '../native/crypto';
import type { ParsedPublicKey, ShareFingerprint, ShareLoadResult, ShareWrap } from '../native/crypto';

/// "unchecked" when no signer key was given.
export type Verdict = 'valid' | 'invalid' | 'unsigned' | 'unchecked';

export interface FailedShare {
  shareId: string;
  version: number;
  owner: string;
  reason: string;
}

export interface EncryptOptions {
  sign?: boolean;
  wildcard?: boolean;
}

/// A share the service lists, by the id and key version it names.
export interface ListedShare {
  id: string;
  version: number;
}

function verdictOf(sig: unknown): Verdict {
  if (sig === 'good') return 'valid';
  if (sig === 'failed') return 'invalid';
  return 'unsigned';
}

const shareKeyText = (id: string, version: number): string => `${id}:${version}`;

export class CryptoProvider {
  private unlocked = false;
  private failed: FailedShare[] = [];
  private refreshMemory = '';
  private inflight: { missing: string; done: Promise<void> } | null = null;

  isUnlocked(): boolean {
    return this.unlocked;
  }

  decryptText(armored: string): Promise<string> {
    return native.cryptoDecryptText(armored);
  }

  async decryptTextVerified(
    armored: string,
    signers: string | string[] | null,
  ): Promise<{ text: string; signature: Verdict }> {
    const list = signers === null ? [] : Array.isArray(signers) ? signers : [signers];
    const r = await native.cryptoDecryptTextVerified(armored, list);
    return { text: r.text, signature: list.length === 0 ? 'unchecked' : verdictOf(r.sig) };
  }

  async decryptBytes(armored: string): Promise<Uint8Array> {
    return base64ToBytes(await native.cryptoDecryptBytesB64(armored));
  }

  async decryptBytesBinary(message: Uint8Array): Promise<Uint8Array> {
    return this.decryptBinaryB64(bytesToBase64(message));
  }

  /// As decryptBytesBinary, for a message the caller already holds as base64.
  async decryptBinaryB64(ciphertextB64: string): Promise<Uint8Array> {
    return base64ToBytes(await native.cryptoDecryptBinaryB64(ciphertextB64));
  }

  /// An unarmoured, unsigned message of the bytes.
  async encryptToKeysBinary(bytes: Uint8Array, recipients: string[]): Promise<Uint8Array> {
    return base64ToBytes(await native.cryptoEncryptBinaryB64(bytesToBase64(bytes), recipients));
  }

  /// An armoured message; bytes go as base64 marked binary, text as itself.
  encryptToKeys(plaintext: string | Uint8Array, recipients: string[], options: EncryptOptions = {}): Promise<string> {
    const isBinary = typeof plaintext !== 'string';
    return native.cryptoEncrypt(isBinary ? bytesToBase64(plaintext) : plaintext, recipients, {
      isBinary,
      sign: options.sign ?? false,
      wildcard: options.wildcard ?? false,
    });
  }

  signDetachedText(content: string): Promise<string> {
    return native.cryptoSignDetached(content);
  }

  parsePublicKey(armored: string): Promise<ParsedPublicKey> {
    return native.cryptoParsePublicKey(armored);
  }

  generateShareKey(shareId: string, version: number): Promise<{ publicKeyArmored: string; fingerprint: string }> {
    return native.shareGenerateKey(shareId, version);
  }

  wrapShareKey(
    shareId: string,
    version: number,
    kind: string,
    member: string,
    memberPublicKeyArmored: string,
    signer: string,
  ): Promise<string> {
    return native.shareWrap(shareId, version, kind, member, memberPublicKeyArmored, signer);
  }

  loadShareKeys(wraps: ShareWrap[]): Promise<ShareLoadResult[]> {
    return native.shareLoad(wraps);
  }

  shareFingerprints(): Promise<ShareFingerprint[]> {
    return native.shareFingerprints();
  }

  // Session operations: the flag changes only after the command succeeded.

  async unlockSession(blob: string, passphrase: string): Promise<string> {
    const fingerprint = await native.cryptoUnlock(blob, passphrase);
    this.unlocked = true;
    return fingerprint;
  }

  async unlockCachedSession(username: string, passphrase: string): Promise<string> {
    const fingerprint = await native.cryptoUnlockCached(username, passphrase);
    this.unlocked = true;
    return fingerprint;
  }

  async lockSession(auto = false): Promise<void> {
    await native.cryptoLock(auto);
    this.unlocked = false;
  }

  /// Asks the native side; windows call this when they hear the lock-state event.
  async syncUnlocked(): Promise<boolean> {
    const unlocked = await native.cryptoIsUnlocked();
    this.unlocked = unlocked === true;
    return this.unlocked;
  }

  rewrapKey(blob: string, oldPassphrase: string, newPassphrase: string): Promise<string> {
    return native.cryptoRewrapKey(blob, oldPassphrase, newPassphrase);
  }

  // Share keys.

  /// Fetches and checks the served share keys; the failed ones replace the failed list.
  async refreshShareKeys(): Promise<ShareLoadResult[]> {
    const results = await native.shareRefresh();
    this.failed = results
      .filter((r) => !r.ok)
      .map((r) => {
        const { owner, reason } = r as { owner?: unknown; reason?: unknown };
        return {
          shareId: r.shareId,
          version: r.version,
          owner: typeof owner === 'string' ? owner : '',
          reason: typeof reason === 'string' && reason !== '' ? reason : 'unknown',
        };
      });
    return results;
  }

  /// Refreshes when a listed share's key is not held, once per set of missing keys: a
  /// refresh that completed without loading them is not repeated until the set changes.
  /// Failures are swallowed and leave the memory alone, so the next call tries again.
  async refreshShareKeysIfUnknown(shares: ListedShare[]): Promise<void> {
    if (shares.length === 0) return;
    let held: Set<string>;
    try {
      held = new Set((await native.shareFingerprints()).map((f) => shareKeyText(f.shareId, f.version)));
    } catch {
      // without the held keys nothing is refreshed; the next sync asks again
      return;
    }
    const missing = [...new Set(shares.map((s) => shareKeyText(s.id, s.version)))]
      .filter((k) => !held.has(k))
      .sort()
      .join(',');
    if (missing === '' || missing === this.refreshMemory) return;
    // A second caller with the same missing set while the refresh runs waits for it.
    if (this.inflight?.missing === missing) return this.inflight.done;
    const done = this.refreshShareKeys().then(
      () => {
        this.refreshMemory = missing;
      },
      () => {},
    );
    const entry = { missing, done };
    this.inflight = entry;
    try {
      await done;
    } finally {
      if (this.inflight === entry) this.inflight = null;
    }
  }

  failedShares(): FailedShare[] {
    return this.failed.map((f) => ({ ...f }));
  }
}

let provider: CryptoProvider | null = null;

/// This window's provider, made on first use.
export function cryptoProvider(): CryptoProvider {
  if (!provider) provider = new CryptoProvider();
  return provider;
}

/// Drops this window's provider (tests).
export function resetCryptoProvider(): void {
  provider = null;
}
