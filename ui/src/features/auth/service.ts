// The sign-in calls of the service: asking for an e-mailed code and checking it.
import { serviceFetch } from '../../lib/service/fetch';

export const UNREADABLE_VERIFY_TEXT = 'Sign-in failed: Quorvelle’s answer could not be read. Ask for a new code and try again.';
export const RATE_LIMIT_TEXT = 'Too many attempts. Wait a few minutes, then try once. Retrying sooner extends the wait.';

/// A refusal of the code check that the service explained (403 with `error` and `message`).
export class ClientRefusedError extends Error {
  readonly code: string;
  constructor(code: string, message: string) {
    super(message);
    this.name = 'ClientRefusedError';
    this.code = code;
  }
}

/// The JSON answer of a successful code check; the page reads the key fields.
export interface VerifyAnswer {
  keyStored?: boolean;
  encryptedPrivateKeyArmored?: string | null;
  [member: string]: unknown;
}

const ok = (status: number): boolean => status >= 200 && status < 300;

/// Asks the service to e-mail a code. A failed relay rejects with the bare native text.
export async function requestCode(username: string): Promise<void> {
  const res = await serviceFetch('/api/auth/request-code', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username }),
  });
  if (res.status === 429) throw new Error(RATE_LIMIT_TEXT);
  if (!ok(res.status)) throw new Error(`Could not send a code right now (HTTP ${res.status}).`);
}

async function jsonOf(res: Response): Promise<unknown> {
  try {
    return JSON.parse(await res.text());
  } catch {
    // a body that is no JSON is read as none
    return null;
  }
}

/// Checks a code; the answer carries the protected key when the service keeps one. A wrong
/// code's 401 is the answer to this call, not a lost session.
export async function verifyCode(username: string, code: string): Promise<VerifyAnswer> {
  const tokenRes = await serviceFetch('/api/auth/csrf-token', {}, { notify401: false });
  if (!ok(tokenRes.status)) throw new Error(`Sign-in is unavailable right now (HTTP ${tokenRes.status}).`);
  const tokens = (await jsonOf(tokenRes)) as { authenticate?: unknown } | null;
  const token = tokens && typeof tokens.authenticate === 'string' ? tokens.authenticate : '';
  const res = await serviceFetch(
    '/api/auth/verify',
    {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': token },
      body: JSON.stringify({ username, code }),
    },
    { notify401: false },
  );
  if (res.status === 401) throw new Error('That code is incorrect or has expired.');
  if (res.status === 429) throw new Error(RATE_LIMIT_TEXT);
  if (res.status === 403) {
    const body = (await jsonOf(res)) as { error?: unknown; message?: unknown } | null;
    if (body && typeof body.error === 'string' && typeof body.message === 'string' && body.message !== '')
      throw new ClientRefusedError(body.error, body.message);
  }
  if (!ok(res.status)) throw new Error(`Sign-in failed (HTTP ${res.status}).`);
  // An answer cut short or garbled says nothing of the key: read as none it would send the
  // user to paste a key the service keeps.
  const answer = await jsonOf(res);
  if (answer === null || typeof answer !== 'object' || Array.isArray(answer)) throw new Error(UNREADABLE_VERIFY_TEXT);
  return answer as VerifyAnswer;
}
