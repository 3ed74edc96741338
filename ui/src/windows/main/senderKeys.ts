// The reader's "Save sender's key to a contact", on this window's address book: the key
// goes to the contact that has the sender's address, else to a new contact named after the
// sender.
import type { Contact, ContactRecord } from '../../features/contacts/contact';
import { checkPublicKey, emptyRecord, normalEmail } from '../../features/contacts/contact';
import type { ContactKeyAccess } from '../../features/mail/reader';

export interface AddressBook {
  readonly current: { contacts: Contact[]; loaded: boolean };
  load(): Promise<void>;
  add(r: ContactRecord): Promise<Contact>;
  update(id: string, r: ContactRecord): Promise<void>;
}

export function senderKeys(book: AddressBook, check: (armored: string) => Promise<unknown> = checkPublicKey): ContactKeyAccess {
  return {
    checkPublicKey: async (armored) => {
      await check(armored);
    },
    saveKey: async (sender, armored) => {
      if (!book.current.loaded) await book.load();
      const email = normalEmail(sender.email);
      const owner = book.current.contacts.find((c) => c.emails.some((e) => normalEmail(e) === email));
      if (owner) {
        const { id, ...record } = owner;
        await book.update(id, { ...record, publicKeyArmored: armored });
        return;
      }
      await book.add({ ...emptyRecord(), name: sender.name || sender.email, emails: [sender.email], publicKeyArmored: armored });
    },
  };
}
