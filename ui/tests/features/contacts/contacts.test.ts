// The address book over the fake bridge (the native store and outbox in memory) and the
// fake service's contacts endpoints: offline changes, the push rules, the pull that keeps
// pending rows, one address per contact, and the keys mail can be encrypted to.
import { beforeEach, describe, expect, it } from 'vitest';
import { resetCryptoProvider } from '../../../src/lib/crypto/provider';
import { storeListOutbox } from '../../../src/lib/native/offline';
import { setCsrfTokens } from '../../../src/lib/service/csrf';
import { setIdentity } from '../../../src/lib/service/identity';
import {
  checkPublicKey,
  contactsWithEmail,
  findEmailOwner,
  groupedFingerprint,
  isEmailShared,
  type Contact,
  type ContactRecord,
} from '../../../src/features/contacts/contact';
import { ContactsStore } from '../../../src/features/contacts/store';
import { OWN_KEY_MISSING, pullContacts, pushContacts, type ContactsContext } from '../../../src/features/contacts/sync';
import { FakeAddressBook, FakeContactsService, OWN_KEY, signInAs, unseal } from '../../support/fake-address-book';
import { FakeBridge, NATIVE, type HeldCall } from '../../support/fake-bridge';
import { FakeService } from '../../support/fake-service';

let bridge: FakeBridge;
let svc: FakeService;
let book: FakeAddressBook;
let service: FakeContactsService;
let store: ContactsStore;
const ctx: ContactsContext = { csrf: async () => 'CT', listOutbox: storeListOutbox };

const rec = (name: string, emails: string[] = [], publicKeyArmored = ''): ContactRecord => ({
  name,
  emails,
  phone: '',
  note: '',
  category: '',
  publicKeyArmored,
});
const kinds = () => book.outbox.map((e) => e.kind);

/// Holds the next relayed address-book request of `method` until `release` is called.
function holdNext(method: string): HeldCall {
  return bridge.hold('http_request', {
    match: (args) => {
      const req = args.req as { method?: unknown; url?: unknown } | undefined;
      return req?.method === method && String(req.url).includes('/api/contacts');
    },
  });
}

beforeEach(() => {
  bridge = new FakeBridge().install();
  svc = new FakeService(bridge);
  book = new FakeAddressBook(bridge);
  service = new FakeContactsService(svc);
  resetCryptoProvider();
  setCsrfTokens(null);
  signInAs();
  store = new ContactsStore(ctx);
});

describe('offline changes', () => {
  it('a contact created and deleted while offline leaves no row, no entry and sends nothing', async () => {
    svc.down = NATIVE.unreachable;
    const c = await store.add(rec('Ada', ['ada@example.com']));
    expect(c.id).toMatch(/^local:[0-9a-f-]{36}$/);
    expect(book.rows.map((r) => [r.id, r.pending])).toEqual([[c.id, true]]);
    expect(kinds()).toEqual(['contact_create']);
    expect(store.current.contacts.map((x) => x.name)).toEqual(['Ada']);

    await store.remove(c.id);
    svc.down = null;
    expect(await pushContacts(ctx)).toEqual({ pushed: 0 });
    expect(book.rows).toEqual([]);
    expect(book.outbox).toEqual([]);
    expect(svc.requests).toEqual([]);
  });

  it('editing a contact the service has not got yet sends one create with the latest blob, no update', async () => {
    svc.down = NATIVE.unreachable;
    const c = await store.add(rec('Ada', ['ada@example.com']));
    await store.update(c.id, rec('Ada Lovelace', ['ada@example.com']));
    expect(kinds()).toEqual(['contact_create']);

    svc.down = null;
    expect(await pushContacts(ctx)).toEqual({ pushed: 1 });
    expect(service.changes()).toEqual(['POST /api/contacts']);
    const [created] = [...service.contacts.values()];
    expect(JSON.parse(unseal(created!.blob)).name).toBe('Ada Lovelace');
    // The row now has the service's id and nothing pending.
    expect(book.rows.map((r) => [r.id, r.pending])).toEqual([[created!.id, false]]);
    expect(book.outbox).toEqual([]);
  });

  it('a contact held by its local id after the push renamed it is edited and deleted under its new id', async () => {
    svc.down = NATIVE.unreachable;
    const c = await store.add(rec('Ada', ['ada@example.com']));
    svc.down = null;
    await pushContacts(ctx);
    await store.update(c.id, rec('Ada L.', ['ada@example.com']));
    expect(book.rows.map((r) => [r.id, r.pending])).toEqual([['srv1', false]]);
    await store.remove(c.id);
    expect(service.changes()).toEqual(['POST /api/contacts', 'PUT /api/contacts/srv1', 'DELETE /api/contacts/srv1']);
    expect(book.rows).toEqual([]);
  });

  it.each([
    ['edited', (id: string) => store.update(id, rec('Ada Lovelace', ['ada@example.com'])), ['Ada Lovelace']],
    ['deleted', (id: string) => store.remove(id), []],
  ])('a contact %s while its create is on the way ends the same on the service and here', async (_, change, names) => {
    svc.down = NATIVE.unreachable;
    const c = await store.add(rec('Ada', ['ada@example.com']));
    svc.down = null;
    const post = holdNext('POST');
    const push = pushContacts(ctx);
    await post.reached;
    await change(c.id);
    post.release();
    await push;

    // The next load pushes what is left and pulls the service's book.
    await store.load();
    expect([...service.contacts.values()].map((x) => JSON.parse(unseal(x.blob)).name)).toEqual(names);
    expect(store.current.contacts.map((x) => x.name)).toEqual(names);
    expect(book.rows.every((r) => !r.pending)).toBe(true);
    expect(book.outbox).toEqual([]);
  });

  it('a known contact is updated and deleted through queued entries', async () => {
    service.seed('srv-a', rec('Ada', ['ada@example.com']));
    book.seed('srv-a', rec('Ada', ['ada@example.com']));
    await store.refreshFromStore();
    await store.update('srv-a', rec('Ada L.', ['ada@example.com']));
    expect(JSON.parse(unseal(service.contacts.get('srv-a')!.blob)).name).toBe('Ada L.');
    expect(book.rows[0]!.pending).toBe(false);
    await store.remove('srv-a');
    expect(service.changes()).toEqual(['PUT /api/contacts/srv-a', 'DELETE /api/contacts/srv-a']);
    expect(service.contacts.size).toBe(0);
    expect(book.outbox).toEqual([]);
  });

  it('a second edit saved while the first is on its way stays pending through a pull', async () => {
    service.seed('srv-a', rec('Ada', ['ada@example.com']));
    book.seed('srv-a', rec('Ada', ['ada@example.com']));
    const put = holdNext('PUT');
    const first = store.update('srv-a', rec('Ada 2', ['ada@example.com']));
    await put.reached;
    // One push at a time: this save only queues its update.
    await store.update('srv-a', rec('Ada 3', ['ada@example.com']));
    put.release();
    await first;

    // A pull before the second update went out keeps the row as last saved.
    await pullContacts();
    await store.refreshFromStore();
    expect(store.current.contacts.map((c) => c.name)).toEqual(['Ada 3']);
    expect(book.rows[0]!.pending).toBe(true);

    await pushContacts(ctx);
    expect(JSON.parse(unseal(service.contacts.get('srv-a')!.blob)).name).toBe('Ada 3');
    expect(book.rows[0]!.pending).toBe(false);
  });

  it('the record is encrypted to the own key only, and not without it', async () => {
    await store.add(rec('Ada'));
    expect(bridge.callsOf('crypto_encrypt').map((a) => a.recipients)).toEqual([[OWN_KEY]]);
    const blob = JSON.parse(unseal(book.rows[0]!.blob));
    expect(Object.keys(blob)).toEqual(['name', 'emails', 'phone', 'note', 'category', 'publicKeyArmored']);

    setIdentity(null);
    await expect(store.add(rec('Bob'))).rejects.toThrow(OWN_KEY_MISSING);
  });
});

describe('the push', () => {
  it('skips tried-out entries, drops unreadable and orphaned ones, raises the attempts of refused ones', async () => {
    for (const id of ['srv-a', 'srv-b', 'srv-c', 'srv-d']) service.seed(id, rec(id));
    book.seed('local:1', rec('Kept'), true);
    book.queue('contact_create', '{not json');
    book.queue('contact_create', { id: 'local:vanished', blob: 'x' });
    book.queue('contact_update', { id: 'srv-a', blob: 'A2' });
    book.queue('contact_delete', { id: 'srv-b' }, 3);
    book.queue('contact_delete', { id: 'srv-c' });
    book.queue('contact_update', { id: 'srv-d', blob: 'D2' });
    book.queue('contact_create', { id: 'local:1', blob: 'stale' });
    service.refuse.set('PUT /api/contacts/srv-a', 500);

    expect(await pushContacts(ctx)).toEqual({ pushed: 3 });
    expect(service.changes()).toEqual([
      'PUT /api/contacts/srv-a',
      'DELETE /api/contacts/srv-c',
      'PUT /api/contacts/srv-d',
      'POST /api/contacts',
    ]);
    // The create sends the row's current blob, not the one queued with it.
    expect(JSON.parse(unseal(service.contacts.get('srv1')!.blob)).name).toBe('Kept');
    expect(book.outbox.map((e) => [e.kind, JSON.parse(e.payloadJson).id, e.attempts])).toEqual([
      ['contact_update', 'srv-a', 1],
      ['contact_delete', 'srv-b', 3],
    ]);
  });

  it('a network failure ends the push and keeps this and every later entry as they were', async () => {
    service.seed('srv-c', rec('C'));
    book.queue('contact_delete', { id: 'srv-c' });
    book.queue('contact_update', { id: 'srv-c', blob: 'x' });
    svc.down = NATIVE.unreachable;
    expect(await pushContacts(ctx)).toEqual({ pushed: 0 });
    expect(book.outbox.map((e) => e.attempts)).toEqual([0, 0]);
    expect(bridge.callsOf('outbox_bump')).toEqual([]);
  });

  it('runs once at a time: a second push while one runs answers at once', async () => {
    book.seed('local:1', rec('Ada'), true);
    book.queue('contact_create', { id: 'local:1', blob: 'x' });
    const both = await Promise.all([pushContacts(ctx), pushContacts(ctx)]);
    expect(both).toEqual([{ pushed: 1 }, { pushed: 0 }]);
    expect(service.changes()).toEqual(['POST /api/contacts']);
  });

  it('asks for the token only when there is something to send', async () => {
    let asked = 0;
    const counting = { ...ctx, csrf: async () => (asked++, 'CT') };
    await pushContacts(counting);
    book.queue('contact_delete', { id: 'gone' });
    book.queue('contact_delete', { id: 'gone2' });
    await pushContacts(counting);
    expect(asked).toBe(1);
  });
});

describe('the pull', () => {
  it('replaces rows without pending changes, keeps pending ones, drops what the service no longer has', async () => {
    service.seed('srv-edited', rec('Server copy'));
    service.seed('srv-new', rec('New'));
    book.seed('srv-edited', rec('Local edit'), true);
    book.seed('srv-gone', rec('Gone'));
    book.seed('local:x', rec('Not sent yet'), true);
    book.seed('broken', {}, false);
    book.rows.at(-1)!.blob = 'not for this key';
    service.seed('broken', rec('Unreadable'));
    service.contacts.get('broken')!.blob = 'not for this key';
    // The edit's update is refused, so the row stays pending through the load.
    book.queue('contact_update', { id: 'srv-edited', blob: 'x' });
    service.refuse.set('PUT /api/contacts/srv-edited', 409);

    await store.load();
    expect(store.current.loaded).toBe(true);
    expect(store.current.contacts.map((c) => c.name)).toEqual(['Local edit', 'New', 'Not sent yet']);
    expect(book.rows.map((r) => r.id).sort()).toEqual(['broken', 'local:x', 'srv-edited', 'srv-new']);

    // Signing out forgets the decrypted book.
    store.reset();
    expect(store.current).toMatchObject({ contacts: [], loaded: false });
  });

  it('a load that cannot read the store shows the described error', async () => {
    bridge.fail('store_list_contacts', NATIVE.storeNotOpen);
    await store.load();
    expect(store.current).toMatchObject({ loaded: false, error: 'store not open' });
  });
});

describe('one address, one contact', () => {
  const people: Contact[] = [
    { ...rec('Ada', ['Ada@Example.com', '']), id: 'a' },
    { ...rec('', ['bob@example.com']), id: 'b' },
    { ...rec('Bob twin', ['BOB@example.com ']), id: 'c' },
  ];

  it.each([
    [' ada@example.COM ', null, ['a']],
    ['ada@example.com', 'a', []],
    ['', null, []],
    ['   ', null, []],
    ['bob@example.com', 'b', ['c']],
  ])('contactsWithEmail(%j, excluding %j)', (email, excluded, ids) => {
    expect(contactsWithEmail(people, email, excluded).map((c) => c.id)).toEqual(ids);
  });

  it('finds the first owned address and whether an address is shared', () => {
    expect(findEmailOwner(people, ['new@example.com', ' BOB@example.com'], 'c')).toEqual({ email: 'BOB@example.com', owner: people[1] });
    expect(findEmailOwner(people, ['', 'new@example.com'])).toBeNull();
    expect(isEmailShared(people, 'bob@example.com')).toBe(true);
    expect(isEmailShared(people, 'ada@example.com')).toBe(false);
  });

  it('a create or update clashing with another contact fails before anything is stored', async () => {
    await store.add(rec('Ada', ['ada@example.com']));
    await store.add(rec('', ['x@example.com']));
    // Pushed at once: the rows now carry the service's ids.
    const [nameless, ada] = store.current.contacts as [Contact, Contact];
    expect([ada.id, nameless.id]).toEqual(['srv1', 'srv2']);
    const before = book.outbox.length;
    await expect(store.add(rec('Other', ['', ' ADA@example.com ']))).rejects.toThrow(
      'ADA@example.com already belongs to “Ada”. One contact per address.',
    );
    await expect(store.update(ada.id, rec('Ada', ['ada@example.com', 'X@example.com']))).rejects.toThrow(
      'X@example.com already belongs to “X@example.com”. One contact per address.',
    );
    expect(book.outbox.length).toBe(before);
    // Its own addresses and blank ones are no clash.
    await store.update(ada.id, rec('Ada L.', ['ada@example.com', '  ']));
    await store.update(nameless.id, rec('X', ['x@example.com', '']));
    expect(store.current.contacts.map((c) => c.name)).toEqual(['Ada L.', 'X']);
  });
});

describe('keys', () => {
  const KEYS: Record<string, { userIds: string[]; fingerprint: string; isPrivate: boolean; canEncrypt: boolean }> = {
    ENC: { userIds: ['Ada <ada@example.com>'], fingerprint: 'a'.repeat(40), isPrivate: false, canEncrypt: true },
    ENC2: { userIds: ['Ada <ada@example.com>'], fingerprint: 'd'.repeat(40), isPrivate: false, canEncrypt: true },
    SIGN: { userIds: ['Bob'], fingerprint: 'b'.repeat(40), isPrivate: false, canEncrypt: false },
    SECRET: { userIds: ['Eve'], fingerprint: 'c'.repeat(40), isPrivate: true, canEncrypt: true },
  };
  beforeEach(() => {
    bridge.on('crypto_parse_public_key', ({ armored }) => {
      const k = KEYS[(armored as string).trim()];
      if (!k) throw 'not an OpenPGP key';
      return k;
    });
  });

  it('groups a 40-digit fingerprint in 10 blocks of four', () => {
    const g = groupedFingerprint('0123456789abcdef0123456789abcdef01234567');
    expect(g).toBe('0123 4567 89AB CDEF 0123 4567 89AB CDEF 0123 4567');
    expect(g.split(' ')).toHaveLength(10);
  });

  it.each([
    ['  ', 'empty'],
    ['garbage', 'not_a_key'],
    ['SECRET', 'private_key'],
  ])('checkPublicKey(%j) refuses with %s', async (text, reason) => {
    await expect(checkPublicKey(text)).rejects.toMatchObject({ name: 'ContactKeyError', reason });
  });

  it('offers an address for encryption only when its key can encrypt, and hands every key to the store', async () => {
    expect(await checkPublicKey(' ENC\n')).toEqual({ userIds: ['Ada <ada@example.com>'], fingerprint: 'AAAA '.repeat(10).trim() });
    book.seed('a', rec('Ada', ['Ada@Example.com'], 'ENC'));
    book.seed('b', rec('Bob', ['bob@example.com'], 'SIGN'));
    book.seed('c', rec('Cy', ['cy@example.com']));
    await store.refreshFromStore();
    expect([...store.current.encryptableEmails]).toEqual(['ada@example.com']);
    // Bob's key can't encrypt (expired, revoked or sign-only alike); Cy has none.
    expect([...store.current.unusableKeys]).toEqual(['b']);
    expect(store.keyForEmail('ADA@example.com')).toBe('ENC');
    expect(store.keyForEmail('bob@example.com')).toBeNull();
    // what a refused send says: Bob's key can't encrypt, Cy has no key, Ada's key can
    expect(['ada@example.com', ' BOB@example.com', 'cy@example.com', 'nobody@example.com'].map((e) => store.keyCantEncrypt(e))).toEqual([false, true, false, false]);
    expect(book.keys).toEqual([
      { email: 'Ada@Example.com', publicKey: 'ENC' },
      { email: 'bob@example.com', publicKey: 'SIGN' },
    ]);
  });

  it('a caller that needs the keys while a load reads them waits for that load; loaded, it answers at once', async () => {
    book.seed('a', rec('Ada', ['ada@example.com'], 'ENC'));
    // offline: the local copy is what the load gives
    svc.down = 'Could not reach Quorvelle.';
    const parse = bridge.hold('crypto_parse_public_key');
    const first = store.load();
    await parse.reached;
    // the list is shown already, the keys are being read
    expect(store.current.loaded).toBe(true);
    let known: string | null | undefined;
    const waited = store.ensureLoaded().then(() => (known = store.keyForEmail('ada@example.com')));
    await new Promise((r) => setTimeout(r, 0));
    expect(known).toBeUndefined();
    parse.release();
    await Promise.all([first, waited]);
    expect(known).toBe('ENC');
    const lists = bridge.callsOf('store_list_contacts').length;
    await store.ensureLoaded();
    expect(bridge.callsOf('store_list_contacts').length).toBe(lists);
  });

  it('an address two contacts share (made on two devices) has one key, the same for mail out and signatures in', async () => {
    book.seed('b', rec('Ada (old laptop)', ['ada@example.com'], 'ENC2'));
    book.seed('a', rec('Ada', [' Ada@Example.com'], 'ENC'));
    await store.refreshFromStore();
    expect(store.keyForEmail('ada@example.com')).toBe('ENC');
    // the native store keeps one key per address: the last given would win there
    expect(book.keys).toEqual([{ email: 'Ada@Example.com', publicKey: 'ENC' }]);
  });

  it('an address whose first contact holds a key that can\'t encrypt gets the key of one that can, for mail out and signatures in', async () => {
    book.seed('a', rec('Ada B', ['ada@example.com'], 'ENC'));
    book.seed('b', rec('Ada A (expired key)', ['ada@example.com'], 'SIGN'));
    book.seed('c', rec('Bob', ['bob@example.com'], 'SIGN'));
    await store.refreshFromStore();
    // the contact with the key that can't encrypt comes first
    expect(store.current.contacts.map((c) => c.id).indexOf('b')).toBeLessThan(store.current.contacts.map((c) => c.id).indexOf('a'));
    expect(store.keyForEmail('ada@example.com')).toBe('ENC');
    // an address with no key that can encrypt has none for mail out; its key still checks signatures
    expect(store.keyForEmail('bob@example.com')).toBeNull();
    expect(book.keys).toEqual([
      { email: 'ada@example.com', publicKey: 'ENC' },
      { email: 'bob@example.com', publicKey: 'SIGN' },
    ]);
  });
});
