import { describe, expect, it } from 'vitest';
import type { Contact, ContactRecord } from '../../../src/features/contacts/contact';
import { senderKeys, type AddressBook } from '../../../src/windows/main/senderKeys';

function book(contacts: Contact[]) {
  const calls: string[] = [];
  const b: AddressBook & { calls: string[] } = {
    calls,
    current: { contacts: [], loaded: false },
    load: async () => {
      calls.push('load');
      b.current.contacts = contacts;
      b.current.loaded = true;
    },
    add: async (r: ContactRecord) => {
      calls.push(`add ${JSON.stringify(r)}`);
      return { id: 'local:1', ...r };
    },
    update: async (id: string, r: ContactRecord) => void calls.push(`update ${id} ${r.name} ${r.publicKeyArmored}`),
  };
  return b;
}

const ann: Contact = { id: 'c1', name: 'Ann', emails: ['x@y.example', 'Ann@Lee.Example'], phone: '', note: 'n', category: '', publicKeyArmored: 'old' };

describe('saving a sender’s key', () => {
  it('loads the address book first and puts the key on the contact with the address, in any case', async () => {
    const b = book([ann]);
    await senderKeys(b, async () => {}).saveKey({ name: 'Someone', email: ' ann@lee.example' }, 'KEY');
    expect(b.calls).toEqual(['load', 'update c1 Ann KEY']);
  });

  it('adds a contact named after the sender when none has the address', async () => {
    const b = book([ann]);
    await senderKeys(b, async () => {}).saveKey({ name: null, email: 'bo@z.example' }, 'KEY');
    expect(JSON.parse(b.calls[1]!.slice(4))).toEqual({
      name: 'bo@z.example',
      emails: ['bo@z.example'],
      phone: '',
      note: '',
      category: '',
      publicKeyArmored: 'KEY',
    });
  });

  it('passes the key check’s refusal on', async () => {
    const access = senderKeys(book([]), async () => {
      throw new Error('not_a_key');
    });
    await expect(access.checkPublicKey('hello')).rejects.toThrow('not_a_key');
  });
});
