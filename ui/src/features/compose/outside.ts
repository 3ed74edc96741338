// Passphrase-protected messages to any address: the page encrypts the message and its
// attachments with a passphrase the user chooses (OpenPGP, password-based, AEAD with an
// Argon2 string-to-key), proves knowledge of it to the service with an Argon2id verifier,
// and posts both. The passphrase itself never leaves the device; the account key is not
// involved.
import { bytesToBase64 } from '../../lib/base64';
import { argon2 } from '../../lib/kdf';
import { cachedCsrfTokens } from '../../lib/service/csrf';
import { describeError, type ErrorTexts } from '../../lib/errors/describe';
import { answerError, transportError } from '../../lib/service/error';
import { serviceFetch } from '../../lib/service/fetch';

export const SIZE_LIMIT = 2 * 1024 * 1024;
export const MAX_ATTACHMENTS = 10;
export const EXPIRY_DAYS = [1, 3, 7, 14, 30] as const;
export const DEFAULT_EXPIRY = 7;
export const MIN_PASSPHRASE = 8;

/// The verifier's salt: fixed, the same for every message and user, because the
/// recipient's side derives the same verifier without knowing anything else.
export const VERIFIER_SALT = 'quorvelle-external-message-verifier-v1';

export interface OutsideAttachment {
  name: string;
  mime: string;
  bytes: Uint8Array;
}

export interface OutsideForm {
  recipient: string;
  message: string;
  attachments: OutsideAttachment[];
  passphrase: string;
  confirmation: string;
  hint: string;
  expiryDays: number;
}

export const totalBytes = (message: string, attachments: readonly OutsideAttachment[]): number =>
  new TextEncoder().encode(message).length + attachments.reduce((n, a) => n + a.bytes.length, 0);

export const sizeCounter = (bytes: number): string => `${(bytes / (1024 * 1024)).toFixed(2)} MB of 2 MB`;

const ADDRESS = /^[^@\s]+@[^@\s]+\.[^@\s]+$/;

/// The first failing check of the form, or null when it may be sent.
export function checkForm(f: OutsideForm): string | null {
  if (!ADDRESS.test(f.recipient.trim())) return 'Enter a valid recipient email address.';
  if (f.message.trim() === '' && f.attachments.length === 0) return 'Add a message or at least one attachment.';
  if (f.passphrase.length < MIN_PASSPHRASE) return 'Use a passphrase of at least 8 characters.';
  if (f.passphrase !== f.confirmation) return "The passphrases don't match.";
  if (totalBytes(f.message, f.attachments) > SIZE_LIMIT) return 'The message and attachments exceed the 2 MB limit.';
  return null;
}

/// Files picked from the device are appended and the list cut to its first ten.
export const withPicked = (list: readonly OutsideAttachment[], picked: readonly OutsideAttachment[]): OutsideAttachment[] =>
  [...list, ...picked].slice(0, MAX_ATTACHMENTS);

export function plaintextDocument(message: string, attachments: readonly OutsideAttachment[]): string {
  return JSON.stringify({ body: message, attachments: attachments.map((a) => ({ name: a.name, mime: a.mime, data: bytesToBase64(a.bytes) })) });
}

/// The armoured message, encrypted with the passphrase alone (AEAD, Argon2 string-to-key).
export async function encryptWithPassphrase(plaintext: string, passphrase: string): Promise<string> {
  const openpgp = await import('openpgp');
  const message = await openpgp.createMessage({ binary: new TextEncoder().encode(plaintext) });
  return (await openpgp.encrypt({
    message,
    passwords: [passphrase],
    format: 'armored',
    config: { aeadProtect: true, s2kType: openpgp.enums.s2k.argon2 },
  })) as string;
}

/// Argon2id (parallelism 1, 3 passes, 19,456 KiB, 32 bytes) of the passphrase, base64.
export async function verifierOf(passphrase: string): Promise<string> {
  const enc = new TextEncoder();
  const out = await argon2(enc.encode(passphrase), enc.encode(VERIFIER_SALT), 19_456, 3, 32, 1, 2);
  return bytesToBase64(out);
}

export interface OutsideRequest {
  recipientEmail: string;
  ciphertext: string;
  verifier: string;
  hint: string | null;
  ttlDays: number;
}

export async function postOutsideMessage(doc: OutsideRequest, token: string): Promise<{ expiresAt: string }> {
  let res: Response;
  try {
    res = await serviceFetch('/api/external-messages', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': token },
      body: JSON.stringify(doc),
    });
  } catch (e) {
    throw transportError(e);
  }
  if (res.status < 200 || res.status >= 300)
    throw await answerError(res, 'External message', (status, code) => `External message API error (${status}: ${code})`);
  let body: unknown = null;
  try {
    body = await res.json();
  } catch {
    // a success without a readable body has no expiry to show
    body = null;
  }
  return { expiresAt: String((body as { expiresAt?: unknown } | null)?.expiresAt ?? '') };
}

const OUTSIDE_TEXTS: ErrorTexts = {
  codes: {
    too_large: 'The message is too large to send.',
    rate_limited: "You've reached your sending limit for now. Try again later.",
    recipient_busy: 'Too many messages to this address right now. Try again later.',
    invalid_recipient: 'The recipient email address was rejected.',
  },
  fallback: 'Could not send the message. Please try again.',
};

export const failureMessage = (e: unknown): string => describeError(e, OUTSIDE_TEXTS);

/// The whole send once the form passed its checks; answers when the link expires.
export async function sendOutsideMessage(f: OutsideForm): Promise<{ expiresAt: string }> {
  const ciphertext = await encryptWithPassphrase(plaintextDocument(f.message, f.attachments), f.passphrase);
  const verifier = await verifierOf(f.passphrase);
  const token = cachedCsrfTokens()?.externalMessageMutate;
  if (typeof token !== 'string' || token === '') throw new Error('Could not verify the request. Reconnect and try again.');
  const hint = f.hint.trim();
  return postOutsideMessage(
    { recipientEmail: f.recipient.trim(), ciphertext, verifier, hint: hint === '' ? null : hint, ttlDays: f.expiryDays },
    token,
  );
}
