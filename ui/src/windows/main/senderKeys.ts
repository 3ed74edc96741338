// The reader's "Save sender's key to a contact", on this window's address book: the key
// goes to the contact that has the sender's address, else to a new contact named after the
// sender. A contact that already holds a different key keeps it unless the user confirms
// the replacement: the From of outside mail can be forged.
import type { Contact, ContactRecord } from '../../features/contacts/contact';
import { checkPublicKey, emptyRecord, normalEmail } from '../../features/contacts/contact';
import type { Address, ContactKeyAccess } from '../../features/mail/reader';
import { nativeConfirm } from '../../lib/native/app';

export interface AddressBook {
  readonly current: { contacts: Contact[]; loaded: boolean };
  load(): Promise<void>;
  add(r: ContactRecord): Promise<Contact>;
  update(id: string, r: ContactRecord): Promise<void>;
}

/// Rejects when the text is not a public key; else its (grouped) fingerprint.
export type KeyCheck = (armored: string) => Promise<{ fingerprint: string }>;
/// Asks the user; true for yes.
export type Confirm = (title: string, message: string) => Promise<boolean>;

export const REPLACE_TEXTS = {
  title: 'Replace key',
  unreadable: 'can’t be read',
} as const;

export function replaceKeyMessage(contact: Contact, sender: Address, current: string | null, offered: string): string {
  const who = contact.name || sender.email;
  return [
    `“${who}” already has a different public key. Replace it with the key attached to this message?`,
    `The message says it is from ${sender.email.trim()}, but the sender of outside mail can be forged. Replace the key only if you are sure it is theirs.`,
    `Key now: ${current ?? REPLACE_TEXTS.unreadable}\nKey in the message: ${offered}`,
  ].join('\n\n');
}

const askNatively: Confirm = (title, message) => nativeConfirm(title, message, 'warning').then((yes) => yes === true);

export function senderKeys(book: AddressBook, check: KeyCheck = checkPublicKey, confirm: Confirm = askNatively): ContactKeyAccess {
  return {
    checkPublicKey: async (armored) => {
      await check(armored);
    },
    saveKey: async (sender, armored) => {
      if (!book.current.loaded) await book.load();
      const email = normalEmail(sender.email);
      const owner = book.current.contacts.find((c) => c.emails.some((e) => normalEmail(e) === email));
      if (owner) {
        const held = owner.publicKeyArmored.trim();
        if (held !== '' && held !== armored.trim()) {
          // The same key (by fingerprint, e.g. with newer signatures) replaces it as before.
          const offered = (await check(armored)).fingerprint;
          const current = await check(held).then(
            (k) => k.fingerprint,
            () => null,
          );
          if (current !== offered && !(await confirm(REPLACE_TEXTS.title, replaceKeyMessage(owner, sender, current, offered)))) return false;
        }
        const { id, ...record } = owner;
        await book.update(id, { ...record, publicKeyArmored: armored });
        return true;
      }
      await book.add({ ...emptyRecord(), name: sender.name || sender.email, emails: [sender.email], publicKeyArmored: armored });
      return true;
    },
  };
}
