// The contacts screen's rules: chips and groups of the list, what a row shows, the address
// inputs, and the checks of "Save" in their order.
import { beforeEach, describe, expect, it } from 'vitest';
import { resetCryptoProvider } from '../../../src/lib/crypto/provider';
import type { Contact, ContactRecord } from '../../../src/features/contacts/contact';
import { ALL, TEXTS, checkForm, effectiveFilter, groupContacts, removeEmailAt, rowOf } from '../../../src/features/contacts/listAndForm';
import { FakeBridge } from '../../support/fake-bridge';

const c = (id: string, name: string, emails: string[] = [], category = '', publicKeyArmored = ''): Contact => ({
  id,
  name,
  emails,
  phone: '',
  note: '',
  category,
  publicKeyArmored,
});

describe('the list', () => {
  const book = [
    c('1', 'zed', ['z@x.org'], ' Work '),
    c('2', '', ['Bea@x.org'], 'home'),
    c('3', 'Al', [], ''),
    c('4', 'amy', ['a@x.org'], 'Family'),
    c('5', 'Bo', [], 'Work'),
  ];
  const view = (contacts: Contact[], filter = ALL) =>
    groupContacts(contacts, filter).map((g) => [g.heading, g.contacts.map((x) => x.id)]);

  it('groups by trimmed category, names without case, "Uncategorised" last', () => {
    expect(view(book)).toEqual([
      ['Family', ['4']],
      ['home', ['2']],
      ['Work', ['5', '1']],
      ['Uncategorised', ['3']],
    ]);
  });

  it('has no headings when no contact has a category, and sorts by first address when nameless', () => {
    expect(view([c('1', 'carl'), c('2', '', ['Ben@x.org']), c('3', 'Anna')])).toEqual([[null, ['3', '2', '1']]]);
  });

  it('filters by a chip; a chip whose category has gone falls back to All', () => {
    expect(view(book, 'Family')).toEqual([['Family', ['4']]]);
    expect(effectiveFilter('Gone', ['Work'])).toBe(ALL);
    expect(effectiveFilter('Uncategorised', ['Work'])).toBe('Uncategorised');
    expect(view(book, 'Gone')).toHaveLength(4);
  });

  it.each([
    [c('1', 'Ada', ['', 'a@x.org', 'b@x.org'], '', 'KEY'), { label: 'Ada', emails: 'a@x.org, b@x.org', key: 'usable' }],
    [c('2', '', ['  ', 'b@x.org']), { label: 'b@x.org', emails: 'b@x.org', key: 'none' }],
    [c('3', '', ['']), { label: '(no name)', emails: '', key: 'none' }],
    [c('4', 'Old', ['o@x.org'], '', 'EXPIRED'), { label: 'Old', emails: 'o@x.org', key: 'unusable' }],
    // A name from elsewhere without what turns the row around; nothing left of it: the address.
    [c('5', 'Eve \u202Enosk', ['e@x.org']), { label: 'Eve nosk', emails: 'e@x.org', key: 'none' }],
    [c('6', '\u2066\u2069', ['f@x.org']), { label: 'f@x.org', emails: 'f@x.org', key: 'none' }],
  ])('row %#', (contact, row) => {
    expect(rowOf(contact, new Set(['4']))).toEqual(row);
  });

  it('removing the last address input leaves one empty input', () => {
    expect(removeEmailAt(['a', 'b'], 0)).toEqual(['b']);
    expect(removeEmailAt(['a'], 0)).toEqual(['']);
  });
});

describe('save', () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = new FakeBridge().install();
    resetCryptoProvider();
    bridge.on('crypto_parse_public_key', ({ armored }) => {
      if (armored === 'PUB') return { userIds: ['Ada'], fingerprint: 'ab'.repeat(20), isPrivate: false, canEncrypt: true };
      if (armored === 'SEC') return { userIds: ['Ada'], fingerprint: 'cd'.repeat(20), isPrivate: true, canEncrypt: true };
      throw 'not a key';
    });
  });
  const form = (over: Partial<ContactRecord>): ContactRecord => ({
    name: '',
    emails: [''],
    phone: '',
    note: '',
    category: '',
    publicKeyArmored: '',
    ...over,
  });
  const others = [c('o', '', ['taken@x.org']), c('me', 'Me', ['mine@x.org'])];
  const clash = 'Taken@x.org is already on the contact “Taken@x.org”. An address can belong to only one contact.';

  it.each([
    ['nothing to name it by', form({ emails: ['  '] }), TEXTS.needNameOrEmail],
    ['a private key', form({ name: 'A', publicKeyArmored: ' SEC ' }), TEXTS.privateKey],
    ['not a key', form({ name: 'A', publicKeyArmored: 'hello' }), TEXTS.notAKey],
    // The key is checked before the addresses.
    ['a taken address after a bad key', form({ emails: [' Taken@x.org'], publicKeyArmored: 'hello' }), TEXTS.notAKey],
    ['a taken address', form({ emails: ['new@x.org', ' Taken@x.org'] }), clash],
    // What the composer's address field would read as no address, or as several.
    ['a word', form({ emails: ['ok@x.org', ' bob '] }), TEXTS.notAnEmail('bob')],
    ['two addresses in one', form({ emails: ['a@x.org, m@evil.org'] }), TEXTS.notAnEmail('a@x.org, m@evil.org')],
    ['a name with the address', form({ emails: ['Ann <ann@x.org>'] }), TEXTS.notAnEmail('Ann <ann@x.org>')],
    ['an address without a domain', form({ emails: ['ann@'] }), TEXTS.notAnEmail('ann@')],
    ['a bad address before a taken one', form({ emails: ['x;y@x.org', 'taken@x.org'] }), TEXTS.notAnEmail('x;y@x.org')],
  ])('refuses %s', async (_, f, error) => {
    expect(await checkForm(f, others, null)).toEqual({ error });
  });

  it('saves trimmed fields, drops empty addresses and shows the key', async () => {
    const f = form({ name: ' Ada ', emails: [' ', ' mine@x.org '], phone: ' 1 ', category: ' Work ', note: ' n ', publicKeyArmored: '\nPUB\n' });
    expect(await checkForm(f, others, 'me')).toEqual({
      record: { name: 'Ada', emails: ['mine@x.org'], phone: '1', note: 'n', category: 'Work', publicKeyArmored: 'PUB' },
      info: `Key ${'ABAB '.repeat(10).trim()}`,
    });
    const nameOnly = await checkForm(form({ name: 'Bo' }), others, null);
    expect(nameOnly).toMatchObject({ record: { emails: [''] }, info: '' });
  });
});
