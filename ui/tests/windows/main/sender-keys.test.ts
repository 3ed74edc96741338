import { describe, expect, it } from 'vitest';
import type { Contact, ContactRecord } from '../../../src/features/contacts/contact';
import { senderKeys, type AddressBook, type Confirm, type KeyCheck } from '../../../src/windows/main/senderKeys';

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

/// Key texts name their fingerprint: "KEY:<fpr>[:anything]"; anything else is no key.
const check: KeyCheck = async (armored) => {
  const m = /^KEY:(\w+)/.exec(armored.trim());
  if (!m) throw new Error('not_a_key');
  return { fingerprint: m[1]! };
};

const contact = (key: string): Contact => ({
  id: 'c1',
  name: 'Ann',
  emails: ['x@y.example', 'Ann@Lee.Example'],
  phone: '',
  note: 'n',
  category: '',
  publicKeyArmored: key,
});

function asking(answer: boolean) {
  const asked: Array<[string, string]> = [];
  const confirm: Confirm = async (title, message) => {
    asked.push([title, message]);
    return answer;
  };
  return { asked, confirm };
}

describe('saving a sender’s key', () => {
  it('loads the address book first and puts the key on the contact with the address, in any case', async () => {
    const b = book([contact('')]);
    const { asked, confirm } = asking(false);
    expect(await senderKeys(b, check, confirm).saveKey({ name: 'Someone', email: ' ann@lee.example' }, 'KEY:B')).toBe(true);
    expect(b.calls).toEqual(['load', 'update c1 Ann KEY:B']);
    expect(asked).toEqual([]);
  });

  it.each([
    ['the same text', 'KEY:A', 'KEY:A'],
    ['the same key with other signatures', 'KEY:A:old', 'KEY:A:new'],
  ])('replaces the contact’s key without asking when it is %s', async (_, held, offered) => {
    const b = book([contact(held)]);
    const { asked, confirm } = asking(false);
    expect(await senderKeys(b, check, confirm).saveKey({ name: null, email: 'ann@lee.example' }, offered)).toBe(true);
    expect(b.calls).toEqual(['load', `update c1 Ann ${offered}`]);
    expect(asked).toEqual([]);
  });

  it.each([
    ['a different key', 'KEY:A', 'Key now: A'],
    ['an unreadable key', 'garbled', 'Key now: can’t be read'],
  ])('asks before replacing %s, naming both fingerprints, and replaces only on yes', async (_, held, now) => {
    for (const answer of [false, true]) {
      const b = book([contact(held)]);
      const { asked, confirm } = asking(answer);
      const saved = await senderKeys(b, check, confirm).saveKey({ name: 'Ann', email: 'ann@lee.example' }, 'KEY:B');
      expect(saved).toBe(answer);
      expect(b.calls).toEqual(answer ? ['load', 'update c1 Ann KEY:B'] : ['load']);
      expect(asked).toHaveLength(1);
      const [title, message] = asked[0]!;
      expect(title).toBe('Replace key');
      expect(message).toContain('“Ann” already has a different public key.');
      expect(message).toContain('can be forged');
      expect(message).toContain(`${now}\nKey in the message: B`);
    }
  });

  it('names the contact and the sender in the question as the screens show them', async () => {
    const b = book([{ ...contact('KEY:A'), name: 'Ann \u202Eeeb' }]);
    const { asked, confirm } = asking(false);
    await senderKeys(b, check, confirm).saveKey({ name: null, email: 'ann@lee.example' }, 'KEY:B');
    expect(asked[0]![1]).toContain('“Ann eeb” already has a different public key.');
    expect(asked[0]![1]).not.toMatch(/[\u202A-\u202E\u2066-\u2069]/);
  });

  it('adds a contact named after the sender when none has the address', async () => {
    const b = book([contact('KEY:A')]);
    const { asked, confirm } = asking(false);
    expect(await senderKeys(b, check, confirm).saveKey({ name: null, email: 'bo@z.example' }, 'KEY:B')).toBe(true);
    expect(JSON.parse(b.calls[1]!.slice(4))).toEqual({
      name: 'bo@z.example',
      emails: ['bo@z.example'],
      phone: '',
      note: '',
      category: '',
      publicKeyArmored: 'KEY:B',
    });
    expect(asked).toEqual([]);
  });

  it.each([
    ['without what is not shown or turns it around, on one line', 'Bo\u202E\r\nLee\u200F', 'Bo Lee'],
    ['by the address when the name holds another one', 'Support \u202Eelpmaxe.knab@troppus', 'bo@z.example'],
    ['by the address when nothing of the name is shown', '\u202E\u2066', 'bo@z.example'],
  ])('names a new contact after the sender %s', async (_, name, saved) => {
    const b = book([]);
    expect(await senderKeys(b, check, asking(false).confirm).saveKey({ name, email: 'bo@z.example' }, 'KEY:B')).toBe(true);
    expect(JSON.parse(b.calls[1]!.slice(4))).toMatchObject({ name: saved, emails: ['bo@z.example'] });
  });

  it('passes the key check’s refusal on', async () => {
    const access = senderKeys(book([]), check);
    await expect(access.checkPublicKey('hello')).rejects.toThrow('not_a_key');
  });
});
