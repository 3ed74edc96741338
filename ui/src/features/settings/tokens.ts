// The CSRF token of an area at the moment of a call; null when the session has none yet.
import { cachedCsrfTokens } from '../../lib/service/csrf';

export type TokenArea = 'accountMutate' | 'devicesMutate' | 'settingsMutate' | 'blocklistMutate' | 'mailboxesMutate' | 'domainsMutate' | 'sharesMutate';

export function tokenOf(area: TokenArea): string | null {
  const t = cachedCsrfTokens()?.[area];
  return typeof t === 'string' && t !== '' ? t : null;
}

export const SESSION_NOT_READY = 'Session not ready. Try again in a moment.';
