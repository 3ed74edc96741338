// The rules of the contacts screen that are not markup: the category chips and groups of
// the list, what a row shows, the form's address inputs, and the checks before a save.
import {
  MAX_EMAILS,
  ContactKeyError,
  checkPublicKey,
  findEmailOwner,
  ownerName,
  type Contact,
  type ContactRecord,
} from './contact';
import { translate } from '../../lib/i18n/translate';
import { isOneAddress, shownPersonName } from '../../lib/mail/names';

export const ALL = 'All';
export const UNCATEGORISED = 'Uncategorised';

export const TEXTS = {
  title: 'Contacts',
  hint: 'recipient details + public keys (end-to-end encrypted)',
  empty: 'No contacts yet.',
  noName: '(no name)',
  hasKey: 'Has a public key',
  keyCantEncrypt: translate('contacts.keyCantEncrypt'),
  keyCantEncryptHint: translate('contacts.keyCantEncryptHint'),
  needNameOrEmail: 'Give the contact a name or at least one email.',
  privateKey: 'That looks like a private key. Paste their public key.',
  notAKey: "That doesn't look like a PGP public key.",
  emptyKey: 'Enter the public key, or leave it blank.',
  keyFilter: { name: 'PGP key', extensions: ['asc', 'pgp', 'gpg', 'key', 'txt'] },
  keyFileTooLarge: 'That file is too large to be a key.',
  notAnEmail: (email: string) => `“${email}” isn’t an email address. Enter one address per field, like name@example.com.`,
} as const;

/// The largest file "Load key from file…" reads, as the native text read's bound.
export const KEY_FILE_MAX_BYTES = 100 * 1024 * 1024;

const caseless = (a: string, b: string): number => a.toLowerCase().localeCompare(b.toLowerCase());

/// Every distinct non-empty category, trimmed, sorted without regard to case.
export function categoriesOf(contacts: readonly Contact[]): string[] {
  const seen = new Set<string>();
  for (const c of contacts) {
    const t = c.category.trim();
    if (t !== '') seen.add(t);
  }
  return [...seen].sort(caseless);
}

/// The chosen chip, or "All" when its category has gone.
export function effectiveFilter(chosen: string, categories: readonly string[]): string {
  return chosen === ALL || chosen === UNCATEGORISED || categories.includes(chosen) ? chosen : ALL;
}

const sortKey = (c: Contact): string => c.name || c.emails.find((e) => e.trim() !== '') || '';

export interface ContactGroup {
  /// The heading, or null when no contact has a category.
  heading: string | null;
  contacts: Contact[];
}

/// The list's groups: by trimmed category ("Uncategorised" last), each sorted by name (or
/// first address) without regard to case; one group without heading when nobody has a category.
export function groupContacts(contacts: readonly Contact[], filter: string = ALL): ContactGroup[] {
  const categories = categoriesOf(contacts);
  const f = effectiveFilter(filter, categories);
  const byGroup = new Map<string, Contact[]>();
  for (const c of contacts) {
    const g = c.category.trim() || UNCATEGORISED;
    if (f !== ALL && g !== f) continue;
    (byGroup.get(g) ?? byGroup.set(g, []).get(g)!).push(c);
  }
  const names = [...byGroup.keys()].sort((a, b) =>
    a === UNCATEGORISED ? 1 : b === UNCATEGORISED ? -1 : caseless(a, b),
  );
  const headed = categories.length > 0;
  return names.map((g) => ({
    heading: headed ? g : null,
    contacts: [...byGroup.get(g)!].sort((a, b) => caseless(sortKey(a), sortKey(b))),
  }));
}

export type RowKey = 'none' | 'usable' | 'unusable';

/// What a row shows: its label, the addresses below it, and its key: none, one mail is
/// encrypted to, or one it can't be (the contacts in `unusableKeys`).
export function rowOf(c: Contact, unusableKeys: ReadonlySet<string> = new Set()): { label: string; emails: string; key: RowKey } {
  const emails = c.emails.filter((e) => e.trim() !== '');
  return {
    label: shownPersonName(c.name) || emails[0] || TEXTS.noName,
    emails: emails.join(', '),
    key: c.publicKeyArmored.trim() === '' ? 'none' : unusableKeys.has(c.id) ? 'unusable' : 'usable',
  };
}

// ---- the form ---------------------------------------------------------------------------------

export const canAddEmail = (emails: readonly string[]): boolean => emails.length < MAX_EMAILS;

/// Removing the last input leaves one empty input.
export function removeEmailAt(emails: readonly string[], i: number): string[] {
  const next = emails.filter((_, j) => j !== i);
  return next.length === 0 ? [''] : next;
}

export type SaveCheck = { record: ContactRecord; info: string } | { error: string };

/// The checks of "Save", in order, and the record to save.
export async function checkForm(form: ContactRecord, contacts: readonly Contact[], editingId: string | null): Promise<SaveCheck> {
  const name = form.name.trim();
  const emails = form.emails.map((e) => e.trim()).filter((e) => e !== '');
  if (name === '' && emails.length === 0) return { error: TEXTS.needNameOrEmail };
  const key = form.publicKeyArmored.trim();
  let info = '';
  if (key !== '') {
    try {
      info = `Key ${(await checkPublicKey(key)).fingerprint}`;
    } catch (e) {
      const reason = e instanceof ContactKeyError ? e.reason : 'not_a_key';
      return { error: reason === 'private_key' ? TEXTS.privateKey : reason === 'empty' ? TEXTS.emptyKey : TEXTS.notAKey };
    }
  }
  const bad = emails.find((e) => !isOneAddress(e));
  if (bad !== undefined) return { error: TEXTS.notAnEmail(bad) };
  const clash = findEmailOwner(contacts, emails, editingId);
  if (clash) {
    return {
      error: `${clash.email} is already on the contact “${ownerName(clash.owner, clash.email)}”. An address can belong to only one contact.`,
    };
  }
  return {
    record: {
      name,
      emails: emails.length ? emails : [''],
      phone: form.phone.trim(),
      note: form.note.trim(),
      category: form.category.trim(),
      publicKeyArmored: key,
    },
    info,
  };
}
