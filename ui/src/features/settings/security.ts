// The Security page's account flows: their texts, how each words a failure, and the names
// of the key files it saves.
import { describeError } from '../../lib/errors/describe';
import { ServiceError } from '../../lib/service/error';

export const NO_SERVER = 'Could not reach the server.';
export const MIN_PASSPHRASE = 12;

export const PASSPHRASE_TEXTS = {
  tooShort: 'The new passphrase must be at least 12 characters.',
  mismatch: 'The new passphrases do not match.',
  advanced: 'Your private key is not stored on the server (advanced mode), so there is no server copy to change.',
  wrongCurrent: 'The current passphrase is incorrect.',
  badCode: 'That code is incorrect or has expired.',
  // Only the server copy and this computer's cached copy are rewrapped: another device
  // that keeps its own copy still opens it with the old passphrase.
  done: 'Passphrase changed. Use the new passphrase from your next unlock here. Other devices that keep a copy of your key keep the old passphrase until they sign in with a code.',
  localCopyKept: (why: string) =>
    `This computer’s copy of your key could not be replaced (${why}), so it still opens here with the old passphrase. New sign-ins need the new one.`,
} as const;

/// The account API's refusal, or null for any other failure.
export const accountCode = (e: unknown): string | null => (e instanceof ServiceError ? e.code : null);

export const sendCodeFailure = (e: unknown): string => {
  const code = accountCode(e);
  return code !== null ? `Could not send the code (${code}).` : NO_SERVER;
};

/// A new passphrase refused before any request, or null.
export function newPassphraseRefusal(next: string, repeat: string): string | null {
  if (next.length < MIN_PASSPHRASE) return PASSPHRASE_TEXTS.tooShort;
  if (next !== repeat) return PASSPHRASE_TEXTS.mismatch;
  return null;
}

export function passphraseFailure(e: unknown): string {
  const code = accountCode(e);
  if (code === 'invalid_or_expired_code') return PASSPHRASE_TEXTS.badCode;
  if (code !== null) return `Could not change the passphrase (${code}).`;
  const text = describeError(e);
  return text === 'wrong passphrase' ? PASSPHRASE_TEXTS.wrongCurrent : text;
}

const EMAIL_CODES: Readonly<Record<string, string>> = {
  invalid_email: 'That does not look like a valid email address.',
  external_email_not_allowed: 'A Quorvelle address is not accepted as an external email. Use a different provider.',
  external_email_disposable: 'Temporary or disposable email addresses are not accepted. Please use a permanent address.',
  same_as_current: 'That is already your current email address.',
  email_taken: 'That email address is already used by another account.',
  invalid_or_expired_code: 'That code is incorrect or has expired.',
};

export function emailChangeFailure(e: unknown): string {
  const code = accountCode(e);
  if (code === null) return NO_SERVER;
  return Object.prototype.hasOwnProperty.call(EMAIL_CODES, code) ? EMAIL_CODES[code]! : `Could not change email (${code}).`;
}

export function totpFailure(e: unknown): string {
  const code = accountCode(e);
  if (code === 'invalid_code') return 'That code was not accepted. Try the next one your app shows.';
  if (code === 'rate_limited') return 'Too many attempts. Wait a while, then try again.';
  if (code !== null) return `Something went wrong (${code}).`;
  return NO_SERVER;
}

export function deletionFailure(e: unknown): string {
  const code = accountCode(e);
  if (code === 'invalid_or_expired_code') return 'That code is incorrect or has expired.';
  if (code !== null) return `Could not delete the account (${code}).`;
  return NO_SERVER;
}

/// A user name as a file name part: only a-z, A-Z, 0-9, ".", "_" and "-" stay; "quorvelle"
/// when nothing is left.
export function keyFileName(username: string): string {
  const kept = username.replace(/[^A-Za-z0-9._-]/g, '');
  return kept === '' ? 'quorvelle' : kept;
}

export const publicKeyFile = (username: string) => `quorvelle-${keyFileName(username)}-public.asc`;
export const privateKeyFile = (username: string) => `quorvelle-${keyFileName(username)}-private.asc`;
/// The key pair backup's name, cleaned like the key files' ("account" without a user name).
export const keypairBackupFile = (username: string) => `quorvelle-keypair-${username ? keyFileName(username) : 'account'}.asc`;

/// Only digits, at most six: what the code fields keep of what was typed.
export const codeDigits = (typed: string): string => typed.replace(/\D/g, '').slice(0, 6);

export const DELETE_CONFIRM_TEXT =
  'Permanently delete your Quorvelle account and ALL of its data on the server: every message, file, and your key? This cannot be undone and there is no recovery.\n\nA confirmation code will be sent to your external email.';
