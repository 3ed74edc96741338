// Whose session the window enters after an unlock: the service's identity (its key must be
// this account's, else the account's local files are set aside), the cached identity when
// offline, or, when the service answers 401, the cached one behind the session-expired
// overlay.
import type { Identity } from '../../lib/service/identity';
import { SetAsideError } from './signin';

export const OFFLINE_WITHOUT_CACHE =
  "You appear to be offline, and this device has no saved account details yet. Sign in once with a connection; offline sign-in works after that.";

export interface EntryDeps {
  reloadIdentity(): Promise<number>;
  currentIdentity(): Identity | null;
  setIdentity(i: Identity | null): void;
  loadIdentityCache(): Promise<Identity | null>;
  saveIdentityCache(i: Identity): Promise<unknown>;
  matchesAccount(publicKeyArmored: string): Promise<boolean>;
  setAside(username: string): Promise<unknown>;
}

export type Entry =
  | { kind: 'expired'; username: string }
  | { kind: 'in'; username: string; offline: boolean };

/// The identity the window enters with; throws the sign-in screen's errors.
export async function enterIdentity(d: EntryDeps, username: string): Promise<Entry> {
  let status: number | undefined;
  try {
    status = await d.reloadIdentity();
  } catch {
    status = undefined;
  }
  if (status === 401) {
    const cached = await d.loadIdentityCache();
    if (cached) d.setIdentity(cached);
    return { kind: 'expired', username: cached?.username ?? username };
  }
  let identity = d.currentIdentity();
  const offline = !identity;
  if (offline) {
    identity = await d.loadIdentityCache();
    if (!identity) throw new Error(OFFLINE_WITHOUT_CACHE);
    d.setIdentity(identity);
  } else {
    // Fails closed: an empty key or a failed check is not this account's key.
    let match = false;
    try {
      match = identity!.publicKeyArmored !== '' && (await d.matchesAccount(identity!.publicKeyArmored));
    } catch {
      // a key that can't be checked counts as not this account's: the copy is set aside
      match = false;
    }
    if (!match) {
      // the sign-in starts over either way; setting aside is retried at the next entry
      await d.setAside(identity!.username || username).catch(() => {});
      d.setIdentity(null);
      throw new SetAsideError();
    }
    // the cache only speeds the next offline start; entering goes on without it
    await d.saveIdentityCache(identity!).catch(() => {});
  }
  return { kind: 'in', username: identity!.username || username, offline };
}
