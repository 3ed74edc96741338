// What the entry panel decides without drawing anything: which custom fields start masked,
// which URLs are links, the editor's form and the change set it hands to the vault screen.
import type { EntryChanges, VaultEntryView } from './database';
import { buildOtpauthUri, parseOtpauthUri } from './totp';

const MASKED_NAME = /pin|secret|password|passphrase|key|token/i;

/// Custom fields whose name suggests a secret are shown as dots until revealed.
export const isMaskedFieldName = (name: string): boolean => MASKED_NAME.test(name);

/// An entry URL is a link only for http and https; anything else (imported vaults can carry
/// "javascript:" or "file:" URLs) stays plain text with its copy button.
export function linkableUrl(url: string): string | null {
  try {
    const u = new URL(url.trim());
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : null;
  } catch {
    // not a URL: plain text
    return null;
  }
}

export const STRENGTH_TEXTS = [
  'Very weak: use a longer passphrase',
  'Weak: add length, not symbols',
  'Fair: longer is stronger',
  'Strong',
  'Very strong',
] as const;

/// Width of the strength bar in per cent.
export const strengthWidth = (score: number): number => (score + 1) * 20;

export interface CustomRow {
  key: string;
  value: string;
}

export interface EntryForm {
  title: string;
  username: string;
  password: string;
  url: string;
  notes: string;
  icon: number;
  rows: CustomRow[];
  tagsText: string;
  expires: boolean;
  /// yyyy-mm-dd or "".
  expiryDate: string;
  otpText: string;
}

export function formFromEntry(entry: VaultEntryView): EntryForm {
  return {
    title: entry.title,
    username: entry.username,
    password: entry.password,
    url: entry.url,
    notes: entry.notes,
    icon: entry.icon,
    rows: Object.entries(entry.custom).map(([key, value]) => ({ key, value })),
    tagsText: entry.tags.join(', '),
    expires: entry.expires,
    expiryDate: entry.expiryTime ? entry.expiryTime.slice(0, 10) : '',
    otpText: entry.otp ?? '',
  };
}

/// The one-time-code field is invalid when it looks like a link this model can't read.
export function otpTextInvalid(text: string): boolean {
  const t = text.trim();
  return t.startsWith('otpauth://') && parseOtpauthUri(t) === null;
}

function localMidnightIso(date: string): string | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date);
  if (!m) return null;
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  return Number.isNaN(d.getTime()) ? null : d.toISOString();
}

export function changesFromForm(form: EntryForm, entry: VaultEntryView): EntryChanges {
  const custom: Record<string, string> = {};
  for (const row of form.rows) {
    const name = row.key.trim();
    if (name === '') continue;
    custom[name] = row.value; // a later row with the same name wins
  }
  const tags = form.tagsText
    .split(',')
    .map((t) => t.trim())
    .filter((t) => t !== '');
  let expiryTime: string | null = null;
  if (form.expires) {
    // The date the form started with keeps the entry's own time of day; only a newly chosen
    // date becomes local midnight, so opening and applying the editor moves nothing.
    const unchanged = entry.expiryTime !== null && form.expiryDate === entry.expiryTime.slice(0, 10);
    expiryTime = (form.expiryDate && !unchanged ? localMidnightIso(form.expiryDate) : null) ?? entry.expiryTime;
  }
  const otpTrim = form.otpText.trim();
  let otp: string | null = null;
  if (otpTrim.startsWith('otpauth://')) otp = otpTrim;
  else if (otpTrim !== '')
    otp = buildOtpauthUri(
      { secret: otpTrim, digits: 6, period: 30, algorithm: 'SHA-1', issuer: '' },
      form.title.trim() || 'Quorvelle',
    );
  return {
    title: form.title,
    username: form.username,
    url: form.url,
    password: form.password,
    notes: form.notes,
    icon: form.icon,
    custom,
    tags,
    expires: form.expires,
    expiryTime,
    otp,
  };
}

/// Whether applying the form would change the entry.
export function formIsDirty(form: EntryForm, entry: VaultEntryView): boolean {
  const c = changesFromForm(form, entry);
  if (
    c.title !== entry.title ||
    c.username !== entry.username ||
    c.url !== entry.url ||
    c.password !== entry.password ||
    c.notes !== entry.notes ||
    c.icon !== entry.icon ||
    c.expires !== entry.expires
  )
    return true;
  if (JSON.stringify(c.custom) !== JSON.stringify(entry.custom)) return true;
  if (JSON.stringify(c.tags) !== JSON.stringify(entry.tags)) return true;
  if (c.expires && c.expiryTime !== entry.expiryTime) return true;
  return (c.otp ?? null) !== (entry.otp ?? null);
}
