// A key someone sent, put on the contact with their address (else on a new contact named
// after them). A contact that already holds a different key keeps it unless the user
// confirms the replacement: the From of outside mail can be forged.
import { senderLabel, shownAddress, shownPersonName } from '../../lib/mail/names';
import { emptyRecord, normalEmail, type Contact, type ContactRecord } from './contact';

export interface AddressBook {
  readonly current: { contacts: Contact[]; loaded: boolean };
  load(): Promise<void>;
  add(r: ContactRecord): Promise<Contact>;
  update(id: string, r: ContactRecord): Promise<void>;
}

export interface KeySender {
  name: string | null;
  email: string;
}

/// Rejects when the text is not a public key; else its (grouped) fingerprint.
export type KeyCheck = (armored: string) => Promise<{ fingerprint: string }>;
/// Asks the user; true for yes.
export type Confirm = (title: string, message: string) => Promise<boolean>;

export const REPLACE_TEXTS = {
  title: 'Replace key',
  unreadable: 'can’t be read',
} as const;

export function replaceKeyMessage(contact: Contact, sender: KeySender, current: string | null, offered: string): string {
  return [
    `“${shownPersonName(contact.name) || shownAddress(sender.email.trim())}” already has a different public key. Replace it with the key attached to this message?`,
    `The message says it is from ${shownAddress(sender.email.trim())}, but the sender of outside mail can be forged. Replace the key only if you are sure it is theirs.`,
    `Key now: ${current ?? REPLACE_TEXTS.unreadable}\nKey in the message: ${offered}`,
  ].join('\n\n');
}

/// True once saved; false when the contact holds a different key and the user kept it. The
/// same key (by fingerprint, e.g. with newer signatures) replaces the held one without asking.
export async function saveSenderKey(book: AddressBook, sender: KeySender, armored: string, check: KeyCheck, confirm: Confirm): Promise<boolean> {
  if (!book.current.loaded) await book.load();
  const email = normalEmail(sender.email);
  const owner = book.current.contacts.find((c) => c.emails.some((e) => normalEmail(e) === email));
  if (!owner) {
    // Named as the reader shows the sender: no direction override, no name holding another address.
    await book.add({ ...emptyRecord(), name: senderLabel(sender), emails: [sender.email], publicKeyArmored: armored });
    return true;
  }
  const held = owner.publicKeyArmored.trim();
  if (held !== '' && held !== armored.trim()) {
    const offered = (await check(armored)).fingerprint;
    const current = await check(held).then(
      (k) => k.fingerprint,
      () => null, // a held key that can't be read is named so in the question
    );
    if (current !== offered && !(await confirm(REPLACE_TEXTS.title, replaceKeyMessage(owner, sender, current, offered)))) return false;
  }
  const { id, ...record } = owner;
  await book.update(id, { ...record, publicKeyArmored: armored });
  return true;
}
