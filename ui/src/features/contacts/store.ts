// The window's contacts store: the decrypted address book sorted by name, whether it was
// loaded, the last load error, the addresses mail can be encrypted to and the contacts whose
// key it can't. It hands the
// contacts' keys to the native store so that signatures of incoming mail can be checked by
// sender address. One per window; the main window loads it after sign-in, the reader and
// the composer when they need it.
import { writable, type Readable } from 'svelte/store';
import { describeError } from '../../lib/errors/describe';
import { storeSyncContactKeys } from '../../lib/native/offline';
import { keyCanEncrypt, normalEmail, type Contact, type ContactRecord } from './contact';
import {
  createContact,
  deleteContact,
  listLocalContacts,
  pullContacts,
  pushContacts,
  updateContact,
  type ContactsContext,
} from './sync';

export interface ContactsState {
  contacts: Contact[];
  loaded: boolean;
  error: string;
  encryptableEmails: Set<string>;
  /// The contacts (by id) whose key mail can't be encrypted to: expired, revoked, without an
  /// encryption key, or not readable.
  unusableKeys: Set<string>;
}

export class ContactsStore {
  private s: ContactsState = { contacts: [], loaded: false, error: '', encryptableEmails: new Set(), unusableKeys: new Set() };
  private readonly w = writable<ContactsState>(this.s);
  readonly state: Readable<ContactsState> = { subscribe: this.w.subscribe };

  constructor(private readonly ctx: ContactsContext) {}

  get current(): ContactsState {
    return this.s;
  }

  private set(patch: Partial<ContactsState>): void {
    this.s = { ...this.s, ...patch };
    this.w.set(this.s);
  }

  /// Forgets everything (sign-out): nothing of one account stays in memory for the next.
  reset(): void {
    this.set({ contacts: [], loaded: false, error: '', encryptableEmails: new Set(), unusableKeys: new Set() });
  }

  /// The load under way, if any.
  private loading: Promise<void> | null = null;

  /// The local copy at once, then (without failing) a push, a pull and the fresh copy.
  load(): Promise<void> {
    const run = this.loadOnce().finally(() => {
      if (this.loading === run) this.loading = null;
    });
    this.loading = run;
    return run;
  }

  private async loadOnce(): Promise<void> {
    this.set({ error: '' });
    try {
      this.set({ contacts: await listLocalContacts(), loaded: true });
      await this.syncKeysToVault();
      await this.recomputeEncryptable();
    } catch (e) {
      this.set({ error: describeError(e) });
    }
    try {
      await pushContacts(this.ctx);
      await pullContacts();
      await this.refreshFromStore();
    } catch {
      // the local copy stays; the next sync tries again
    }
  }

  /// Loads the address book unless it is: a load under way is waited for, as the list is
  /// shown (`loaded`) before the keys mail can be encrypted to are known.
  ensureLoaded(): Promise<void> {
    return this.loading ?? (this.s.loaded ? Promise.resolve() : this.load());
  }

  async recomputeEncryptable(): Promise<void> {
    const set = new Set<string>();
    const unusable = new Set<string>();
    for (const c of this.s.contacts) {
      if (!(await keyCanEncrypt(c.publicKeyArmored))) {
        if (c.publicKeyArmored.trim() !== '') unusable.add(c.id);
        continue;
      }
      for (const e of c.emails) if (normalEmail(e) !== '') set.add(e.trim().toLowerCase());
    }
    this.set({ encryptableEmails: set, unusableKeys: unusable });
  }

  /// One key per address, as the native store keeps them: an address two contacts share (each
  /// made on its own device) gets the key `keyForEmail` encrypts to, that of the first in list
  /// order whose key can encrypt (else the first with a key), and signatures from it are
  /// checked against that key too.
  async syncKeysToVault(): Promise<void> {
    const seen = new Set<string>();
    const keys: Array<{ email: string; publicKey: string }> = [];
    for (const usableFirst of [true, false]) {
      for (const c of this.s.contacts) {
        if (c.publicKeyArmored.trim() === '' || (usableFirst && this.s.unusableKeys.has(c.id))) continue;
        for (const e of c.emails) {
          const email = e.trim();
          if (email === '' || seen.has(normalEmail(email))) continue;
          seen.add(normalEmail(email));
          keys.push({ email, publicKey: c.publicKeyArmored });
        }
      }
    }
    // the next contacts load writes the keys again
    await storeSyncContactKeys(keys).catch(() => {});
  }

  async refreshFromStore(): Promise<void> {
    this.set({ contacts: await listLocalContacts(), loaded: true });
    await this.recomputeEncryptable();
    await this.syncKeysToVault();
  }

  async add(r: ContactRecord): Promise<Contact> {
    const c = await createContact(this.ctx, r);
    await this.refreshFromStore();
    return c;
  }

  async update(id: string, r: ContactRecord): Promise<void> {
    await updateContact(this.ctx, id, r);
    await this.refreshFromStore();
  }

  /// One more address on a contact (the composer's offer after a send); a contact gone or
  /// already holding five addresses stays as it is.
  async addEmail(id: string, email: string): Promise<void> {
    const c = this.s.contacts.find((x) => x.id === id);
    if (!c || c.emails.length >= 5) return;
    const { id: _id, ...record } = c;
    await this.update(id, { ...record, emails: [...c.emails, email] });
  }

  async remove(id: string): Promise<void> {
    await deleteContact(this.ctx, id);
    await this.refreshFromStore();
  }

  /// Whether the address has a contact with a key but no key that mail can be encrypted to
  /// (expired, revoked, sign-only or unreadable): a refused send says so.
  keyCantEncrypt(email: string): boolean {
    const wanted = normalEmail(email);
    if (wanted === '' || this.s.encryptableEmails.has(wanted)) return false;
    return this.s.contacts.some((c) => this.s.unusableKeys.has(c.id) && c.emails.some((e) => normalEmail(e) === wanted));
  }

  /// The key to encrypt mail to the address, or null when none of its contacts' keys can.
  keyForEmail(email: string): string | null {
    const wanted = normalEmail(email);
    if (!this.s.encryptableEmails.has(wanted)) return null;
    // Another contact of the address may hold a key that can't encrypt: it is passed over.
    const c = this.s.contacts.find((c) => c.publicKeyArmored.trim() !== '' && !this.s.unusableKeys.has(c.id) && c.emails.some((e) => normalEmail(e) === wanted));
    return c?.publicKeyArmored ?? null;
  }
}
