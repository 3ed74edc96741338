// The two ways to unlock the account key and open this computer's store: with the
// protected key the service returned (cached here when asked), or with the cached copy.
// Every step is awaited in order; the first failure ends the sequence.
import { cryptoProvider } from '../../lib/crypto/provider';
import { cacheKey } from '../../lib/native/crypto';
import { storeOpen } from '../../lib/native/store';
import { persistSession } from '../../lib/service/cookieSession';

export interface UnlockDeps {
  cryptoUnlock(blob: string, passphrase: string): Promise<unknown>;
  cryptoUnlockCached(username: string, passphrase: string): Promise<unknown>;
  cacheKey(username: string, blob: string): Promise<unknown>;
  storeOpen(username: string): Promise<unknown>;
  persistSession(): Promise<unknown>;
  refreshShareKeys(): Promise<unknown>;
}

// Through the crypto provider, which also remembers that the session is unlocked.
export const nativeUnlockDeps: UnlockDeps = {
  cryptoUnlock: (blob, passphrase) => cryptoProvider().unlockSession(blob, passphrase),
  cryptoUnlockCached: (username, passphrase) => cryptoProvider().unlockCachedSession(username, passphrase),
  cacheKey,
  storeOpen,
  persistSession,
  refreshShareKeys: () => cryptoProvider().refreshShareKeys(),
};

export async function unlockWithKey(
  username: string,
  blob: string,
  passphrase: string,
  cache: boolean,
  d: UnlockDeps = nativeUnlockDeps,
): Promise<void> {
  await d.cryptoUnlock(blob, passphrase);
  if (cache) await d.cacheKey(username, blob);
  await d.storeOpen(username);
  await d.persistSession();
  // share keys are fetched again at the next sync
  await d.refreshShareKeys().catch(() => {});
}

/// The cookie session is not written again here: it came back with the store.
export async function unlockCached(username: string, passphrase: string, d: UnlockDeps = nativeUnlockDeps): Promise<void> {
  await d.cryptoUnlockCached(username, passphrase);
  await d.storeOpen(username);
  // share keys are fetched again at the next sync
  await d.refreshShareKeys().catch(() => {});
}
