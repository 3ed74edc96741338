// The page-wide cache of the service's CSRF tokens, one per area. Every changing request
// carries its area's token in "X-CSRF-Token". A failed load never empties the cache, so a
// passing fault does not throw away tokens that still work.
import { serviceFetch } from './fetch';

export interface CsrfTokens {
  accountMutate?: string;
  blocklistMutate?: string;
  boardMutate?: string;
  contactsMutate?: string;
  devicesMutate?: string;
  domainsMutate?: string;
  externalMessageMutate?: string;
  filesMutate?: string;
  mailboxMutate?: string;
  mailboxesMutate?: string;
  settingsMutate?: string;
  sharesMutate?: string;
  [area: string]: unknown;
}

let cache: CsrfTokens | null = null;

export const cachedCsrfTokens = (): CsrfTokens | null => cache;

/// Replaces the cache with a token set the caller fetched itself.
export function setCsrfTokens(tokens: CsrfTokens | null): void {
  cache = tokens;
}

/// Fetches the set and replaces the cache on a 2xx answer; anything else keeps the cache
/// and reports nothing.
export async function loadCsrfTokens(): Promise<void> {
  try {
    const res = await serviceFetch('/api/auth/csrf-token');
    if (res.status < 200 || res.status >= 300) return;
    const body: unknown = await res.json();
    if (body !== null && typeof body === 'object' && !Array.isArray(body)) cache = body as CsrfTokens;
  } catch {
    // offline or unreadable: the cache stays as it was
  }
}

/// The cached set, loaded first when the cache is empty; null means "not ready".
export async function csrfTokens(): Promise<CsrfTokens | null> {
  if (!cache) await loadCsrfTokens();
  return cache;
}
