// The reader's "Save sender's key to a contact", on this window's address book: the key
// goes to the contact that has the sender's address, else to a new contact named after the
// sender; replacing a contact's different key asks first (a native dialog).
import { checkPublicKey } from '../../features/contacts/contact';
import { saveSenderKey, type AddressBook, type Confirm, type KeyCheck } from '../../features/contacts/senderKey';
import type { ContactKeyAccess } from '../../features/mail/reader';
import { nativeConfirm } from '../../lib/native/app';

export type { AddressBook, Confirm, KeyCheck };

const askNatively: Confirm = (title, message) => nativeConfirm(title, message, 'warning').then((yes) => yes === true);

export function senderKeys(book: AddressBook, check: KeyCheck = checkPublicKey, confirm: Confirm = askNatively): ContactKeyAccess {
  return {
    checkPublicKey: async (armored) => {
      await check(armored);
    },
    saveKey: (sender, armored) => saveSenderKey(book, sender, armored, check, confirm),
  };
}
