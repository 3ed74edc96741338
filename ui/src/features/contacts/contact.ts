// The address book's records and rules that need no store: the decrypted record, the
// "one address, one contact" rule, the public-key check and the grouped fingerprint.
import { cryptoProvider } from '../../lib/crypto/provider';

export type { ContactRecord } from '../../lib/contactRecord';
export { recordFromJson } from '../../lib/contactRecord';
import type { ContactRecord } from '../../lib/contactRecord';

export interface Contact extends ContactRecord {
  id: string;
}

export const LOCAL_PREFIX = 'local:';
export const MAX_EMAILS = 5;
export const isLocalId = (id: string): boolean => id.startsWith(LOCAL_PREFIX);

export const emptyRecord = (): ContactRecord => ({
  name: '',
  emails: [''],
  phone: '',
  note: '',
  category: '',
  publicKeyArmored: '',
});

/// The JSON the blob encrypts: the record without its id, fields in a fixed order.
export function recordJson(r: ContactRecord): string {
  const { name, emails, phone, note, category, publicKeyArmored } = r;
  return JSON.stringify({ name, emails, phone, note, category, publicKeyArmored });
}

export const byName = (a: { name: string }, b: { name: string }): number => a.name.localeCompare(b.name);

// ---- one address, one contact ---------------------------------------------------------------

/// How two addresses are compared: trimmed, without case; "" is no address.
export const normalEmail = (email: string): string => email.trim().toLowerCase();

/// The contacts other than `excludedId` that have the address; an empty address matches none.
export function contactsWithEmail(contacts: readonly Contact[], email: string, excludedId: string | null = null): Contact[] {
  const wanted = normalEmail(email);
  if (wanted === '') return [];
  return contacts.filter((c) => c.id !== excludedId && c.emails.some((e) => normalEmail(e) === wanted));
}

/// The first address of `emails` that another contact already has, with that contact.
export function findEmailOwner(
  contacts: readonly Contact[],
  emails: readonly string[],
  excludedId: string | null = null,
): { email: string; owner: Contact } | null {
  for (const email of emails) {
    const owner = contactsWithEmail(contacts, email, excludedId)[0];
    if (owner) return { email: email.trim(), owner };
  }
  return null;
}

/// Whether more than one contact has the address.
export const isEmailShared = (contacts: readonly Contact[], email: string): boolean =>
  contactsWithEmail(contacts, email).length > 1;

/// The name a clash message shows: the contact's name, or the clashing address.
export const ownerName = (owner: Contact, email: string): string => owner.name || email;

// ---- public keys --------------------------------------------------------------------------------

export type ContactKeyReason = 'empty' | 'not_a_key' | 'private_key';

export class ContactKeyError extends Error {
  override name = 'ContactKeyError';
  constructor(readonly reason: ContactKeyReason) {
    super(`recipient key: ${reason}`);
  }
}

/// A fingerprint as people compare it: upper case, groups of four joined by blanks.
export function groupedFingerprint(fingerprint: string): string {
  const hex = fingerprint.replace(/\s+/g, '').toUpperCase();
  return (hex.match(/.{1,4}/g) ?? []).join(' ');
}

/// The key's user ids and grouped fingerprint, or a ContactKeyError saying why it is
/// not a public key someone can be written to.
export async function checkPublicKey(armored: string): Promise<{ userIds: string[]; fingerprint: string }> {
  const key = armored.trim();
  if (key === '') throw new ContactKeyError('empty');
  let parsed;
  try {
    parsed = await cryptoProvider().parsePublicKey(key);
  } catch {
    throw new ContactKeyError('not_a_key');
  }
  if (parsed.isPrivate) throw new ContactKeyError('private_key');
  return { userIds: parsed.userIds, fingerprint: groupedFingerprint(parsed.fingerprint) };
}

/// Whether mail can be encrypted to the key: it parses, is public and has an encryption key.
export async function keyCanEncrypt(armored: string): Promise<boolean> {
  if (armored.trim() === '') return false;
  try {
    const parsed = await cryptoProvider().parsePublicKey(armored);
    return parsed.canEncrypt && !parsed.isPrivate;
  } catch {
    // a key that can't be parsed is no usable key
    return false;
  }
}
