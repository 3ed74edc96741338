// Native commands of the key session: unlock and lock, the cached key, OpenPGP operations
// with the account key, and share keys.
import { invoke } from './bridge';

export const cacheKey = (username: string, blob: string) => invoke<null>('cache_key', { username, blob });
export const cachedKeyBlob = (username: string) => invoke<string | null>('cached_key_blob', { username });
export const cachedKeyPresent = (username: string) => invoke<boolean>('cached_key_present', { username });
export const forgetCachedKey = (username: string) => invoke<null>('forget_cached_key', { username });

/// Unlocks with the armoured protected key; answers the account key's fingerprint.
export const cryptoUnlock = (blob: string, passphrase: string) => invoke<string>('crypto_unlock', { blob, passphrase });
export const cryptoUnlockCached = (username: string, passphrase: string) =>
  invoke<string>('crypto_unlock_cached', { username, passphrase });
export const cryptoIsUnlocked = () => invoke<boolean>('crypto_is_unlocked');
export const cryptoLock = (auto?: boolean) => invoke<null>('crypto_lock', auto === undefined ? {} : { auto });
export const cryptoMatchesAccount = (publicKeyArmored: string) =>
  invoke<boolean>('crypto_matches_account', { publicKeyArmored });
export const cryptoRewrapKey = (blob: string, oldPassphrase: string, newPassphrase: string) =>
  invoke<string>('crypto_rewrap_key', { blob, oldPassphrase, newPassphrase });

export interface ParsedPublicKey {
  userIds: string[];
  fingerprint: string;
  isPrivate: boolean;
  canEncrypt: boolean;
}
export const cryptoParsePublicKey = (armored: string) => invoke<ParsedPublicKey>('crypto_parse_public_key', { armored });

export const cryptoDecryptText = (armored: string) => invoke<string>('crypto_decrypt_text', { armored });
export type SigStatus = 'good' | 'failed' | 'none';
export const cryptoDecryptTextVerified = (armored: string, signers: string[]) =>
  invoke<{ text: string; sig: SigStatus }>('crypto_decrypt_text_verified', { armored, signers });
export const cryptoDecryptBytesB64 = (armored: string) => invoke<string>('crypto_decrypt_bytes_b64', { armored });
export const cryptoDecryptBinaryB64 = (ciphertextB64: string) =>
  invoke<string>('crypto_decrypt_binary_b64', { ciphertextB64 });

export interface EncryptOptions {
  isBinary?: boolean;
  sign?: boolean;
  wildcard?: boolean;
}
/// Armoured message to the recipients; with isBinary the plaintext is base64 of the bytes.
export const cryptoEncrypt = (plaintext: string, recipients: string[], o: EncryptOptions = {}) =>
  invoke<string>('crypto_encrypt', {
    plaintext,
    isBinary: o.isBinary ?? false,
    recipients,
    sign: o.sign ?? false,
    wildcard: o.wildcard ?? false,
  });
export const cryptoEncryptBinaryB64 = (plaintextB64: string, recipients: string[]) =>
  invoke<string>('crypto_encrypt_binary_b64', { plaintextB64, recipients });
export const cryptoSignDetached = (content: string) => invoke<string>('crypto_sign_detached', { content });

export interface ShareFingerprint {
  shareId: string;
  version: number;
  fingerprint: string;
}
export interface ShareWrap {
  shareId: string;
  version: number;
  kind: string;
  ownerUsername: string;
  signerUsername: string;
  signerPublicKeyArmored?: string;
  shareFingerprint: string;
  wrapped: string;
}
export type ShareRefusal =
  | 'signer_not_owner'
  | 'signer_key_unknown'
  | 'unwrap_failed'
  | 'bad_signature'
  | 'signer_key_changed'
  | 'bad_wrap'
  | 'wrong_share'
  | 'not_for_this_key'
  | 'fingerprint_mismatch';
export interface ShareLoadResult {
  shareId: string;
  version: number;
  owner: string;
  ok: boolean;
  reason: ShareRefusal | null;
}
export const shareFingerprints = () => invoke<ShareFingerprint[]>('share_fingerprints');
export const shareGenerateKey = (shareId: string, version: number) =>
  invoke<{ publicKeyArmored: string; fingerprint: string }>('share_generate_key', { shareId, version });
export const shareLoad = (wraps: ShareWrap[]) => invoke<ShareLoadResult[]>('share_load', { wraps });
export const shareRefresh = () => invoke<ShareLoadResult[]>('share_refresh');
export const shareWrap = (
  shareId: string,
  version: number,
  kind: string,
  member: string,
  memberPublicKeyArmored: string,
  signer: string,
) => invoke<string>('share_wrap', { shareId, version, kind, member, memberPublicKeyArmored, signer });
