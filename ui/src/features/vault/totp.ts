// Time-based one-time passwords (TOTP over HOTP) for vault entries: otpauth URIs, the older
// "TOTP Seed"/"TOTP Settings" field pair, base32 and the code itself through Web Crypto's HMAC.
import { now } from '../../lib/clock';

export type OtpAlgorithm = 'SHA-1' | 'SHA-256' | 'SHA-512';

export interface OtpParams {
  /// Base32 text as written.
  secret: string;
  digits: number;
  /// Seconds.
  period: number;
  algorithm: OtpAlgorithm;
  issuer: string;
}

export interface TotpCode {
  /// Exactly `digits` decimal digits, zero-padded.
  code: string;
  /// 1..period.
  secondsLeft: number;
}

const BASE32_ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
const DEFAULT_DIGITS = 6;
const DEFAULT_PERIOD = 30;

/// A settings value whose digits part is "S": codes of a kind this model can't compute. The
/// entry shows them as unreadable rather than as a wrong six-digit code.
export const KEEPASS_UNSUPPORTED_DIGITS = 'S';

function intOrNull(text: string | null): number | null {
  if (text === null) return null;
  const t = text.trim();
  if (!/^[+-]?\d+$/.test(t)) return null;
  return Number(t);
}

function algorithmOf(text: string | null): OtpAlgorithm {
  if (text === null) return 'SHA-1';
  const word = text.toUpperCase().replace('-', '');
  if (word === 'SHA256') return 'SHA-256';
  if (word === 'SHA512') return 'SHA-512';
  return 'SHA-1';
}

/// Reads an "otpauth://totp/…" URI; anything else (no URL, another scheme or host, no secret,
/// a label with broken percent-encoding) is unreadable and gives null.
export function parseOtpauthUri(text: string): OtpParams | null {
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    // not a URL: unreadable
    return null;
  }
  if (url.protocol !== 'otpauth:') return null;
  if (url.hostname.toLowerCase() !== 'totp') return null;
  const secret = url.searchParams.get('secret');
  if (secret === null || secret === '') return null;

  const d = intOrNull(url.searchParams.get('digits'));
  const digits = d !== null && d >= 6 && d <= 10 ? d : DEFAULT_DIGITS;
  const p = intOrNull(url.searchParams.get('period'));
  const period = p !== null && p > 0 ? p : DEFAULT_PERIOD;

  let label: string;
  try {
    label = decodeURIComponent(url.pathname.replace(/^\/+/, ''));
  } catch {
    // broken percent-encoding: unreadable
    return null;
  }
  const issuerParam = url.searchParams.get('issuer');
  let issuer = '';
  if (issuerParam !== null) issuer = issuerParam;
  else if (label.includes(':')) issuer = label.slice(0, label.indexOf(':'));

  return { secret, digits, period, algorithm: algorithmOf(url.searchParams.get('algorithm')), issuer };
}

/// Whether a "TOTP Settings" value marks codes this model can't compute (digits part "S").
export function isUnsupportedKeePassSettings(settings: string | null | undefined): boolean {
  if (!settings) return false;
  const parts = settings.split(';');
  return (parts[1] ?? '').trim() === KEEPASS_UNSUPPORTED_DIGITS;
}

/// Reads the older field pair; null without a seed.
export function otpFromKeePassFields(seed: string, settings?: string | null): OtpParams | null {
  const secret = seed.trim();
  if (secret === '') return null;
  const value = settings && settings.trim() !== '' ? settings : `${DEFAULT_PERIOD};${DEFAULT_DIGITS}`;
  const [periodText = '', digitsText = ''] = value.split(';');
  const d = digitsText.trim() === KEEPASS_UNSUPPORTED_DIGITS ? 5 : intOrNull(digitsText);
  const digits = d !== null && d >= 5 && d <= 10 ? d : DEFAULT_DIGITS;
  const p = intOrNull(periodText);
  const period = p !== null && p > 0 ? p : DEFAULT_PERIOD;
  return { secret, digits, period, algorithm: 'SHA-1', issuer: '' };
}

/// "otpauth://totp/{label}?{parameters}", parameters form-encoded in a fixed order.
export function buildOtpauthUri(params: OtpParams, accountLabel: string): string {
  const query = new URLSearchParams();
  query.append('secret', params.secret.replace(/[\s=-]/g, '').toUpperCase());
  if (params.issuer !== '') query.append('issuer', params.issuer);
  if (params.digits !== DEFAULT_DIGITS) query.append('digits', String(params.digits));
  if (params.period !== DEFAULT_PERIOD) query.append('period', String(params.period));
  if (params.algorithm !== 'SHA-1') query.append('algorithm', params.algorithm.replace('-', ''));
  const label = params.issuer !== '' ? `${params.issuer}:${accountLabel}` : accountLabel;
  return `otpauth://totp/${encodeURIComponent(label)}?${query.toString()}`;
}

/// RFC 4648 base32; padding, whitespace and hyphens ignored, leftover bits dropped.
export function base32Decode(text: string): Uint8Array {
  const clean = text.toUpperCase().replace(/[\s=-]/g, '');
  const out = new Uint8Array(Math.floor((clean.length * 5) / 8));
  let buffer = 0;
  let bits = 0;
  let n = 0;
  for (const ch of clean) {
    const index = BASE32_ALPHABET.indexOf(ch);
    if (index < 0) throw new Error('invalid base32');
    buffer = ((buffer << 5) | index) & 0xffff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out[n++] = (buffer >>> bits) & 0xff;
    }
  }
  return out;
}

/// HOTP (RFC 4226) of one counter value.
export async function hotp(key: Uint8Array, counter: number, digits: number, algorithm: OtpAlgorithm): Promise<string> {
  const message = new Uint8Array(8);
  const view = new DataView(message.buffer);
  view.setUint32(0, Math.floor(counter / 0x100000000));
  view.setUint32(4, counter >>> 0);
  const cryptoKey = await crypto.subtle.importKey('raw', new Uint8Array(key), { name: 'HMAC', hash: algorithm }, false, ['sign']);
  const mac = new Uint8Array(await crypto.subtle.sign('HMAC', cryptoKey, message));
  const offset = mac[mac.length - 1]! & 0x0f;
  const value =
    ((mac[offset]! & 0x7f) << 24) | (mac[offset + 1]! << 16) | (mac[offset + 2]! << 8) | mac[offset + 3]!;
  return String(value % 10 ** digits).padStart(digits, '0');
}

/// The code at a time (milliseconds since the epoch) and the seconds until the next one.
export async function totpNow(params: OtpParams, timeMs: number = now()): Promise<TotpCode> {
  const key = base32Decode(params.secret);
  const seconds = Math.floor(timeMs / 1000);
  const counter = Math.floor(timeMs / 1000 / params.period);
  const code = await hotp(key, counter, params.digits, params.algorithm);
  return { code, secondsLeft: params.period - (seconds % params.period) };
}

/// The code as shown: two groups when longer than four digits, the first ceil(n/2) long.
export function groupCode(code: string): string {
  if (code.length <= 4) return code;
  const split = Math.ceil(code.length / 2);
  return `${code.slice(0, split)} ${code.slice(split)}`;
}
