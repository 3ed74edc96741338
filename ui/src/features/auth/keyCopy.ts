// This computer's copy of the protected account key follows the service's. A passphrase
// changed on another device re-protects the service's copy only; the copy cached here would
// otherwise go on opening with the old passphrase, and refusing the new one, for good. After
// an online entry and after each unlock of the lock screen the service's copy replaces the cached one when they differ and it is a
// copy of this account's key, as a sign-in with a code would cache it.
import { cacheKey, cachedKeyBlob, cachedKeyPresent, cryptoMatchesAccount } from '../../lib/native/crypto';
import { serviceFetch } from '../../lib/service/fetch';

export interface KeyCopyDeps {
  cachedKeyPresent(username: string): Promise<boolean>;
  cachedKeyBlob(username: string): Promise<string | null>;
  /// The protected key the service keeps for the signed-in account; null when it keeps none.
  serviceKeyBlob(): Promise<string | null>;
  matchesAccount(armored: string): Promise<boolean>;
  cacheKey(username: string, blob: string): Promise<unknown>;
}

async function serviceKeyBlob(): Promise<string | null> {
  const res = await serviceFetch('/api/auth/me');
  if (res.status < 200 || res.status >= 300) return null;
  const me = (await res.json()) as { encryptedPrivateKeyArmored?: unknown };
  return typeof me?.encryptedPrivateKeyArmored === 'string' ? me.encryptedPrivateKeyArmored : null;
}

export const nativeKeyCopyDeps: KeyCopyDeps = {
  cachedKeyPresent,
  cachedKeyBlob,
  serviceKeyBlob,
  matchesAccount: cryptoMatchesAccount,
  cacheKey,
};

/// Whether the cached copy was replaced. Nothing is cached where nothing was (a device the
/// user keeps no copy on, a pasted key), and a copy of another key is never taken.
export async function followServiceKeyCopy(username: string, d: KeyCopyDeps = nativeKeyCopyDeps): Promise<boolean> {
  if (!(await d.cachedKeyPresent(username))) return false;
  const service = (await d.serviceKeyBlob()) ?? '';
  if (service.trim() === '') return false;
  const here = await d.cachedKeyBlob(username);
  if (here !== null && here.trim() === service.trim()) return false;
  if (!(await d.matchesAccount(service))) return false;
  await d.cacheKey(username, service);
  return true;
}
