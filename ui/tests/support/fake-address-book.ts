// The native side of the address book and the outbox, in memory and with the native
// rules (reconcile keeps pending rows, promote renames and clears pending), a reversible
// stand-in for encryption to a key, and the service's contacts endpoints behind the fake
// service. Shared by the contacts and the sync-cycle suites.
import type { ContactKey, ContactRow, OutboxEntry } from '../../src/lib/native/offline';
import { setIdentity } from '../../src/lib/service/identity';
import type { FakeBridge } from './fake-bridge';
import type { FakeService, SeenRequest } from './fake-service';

export const OWN_KEY = 'OWN-PUBLIC-KEY';
const SEAL = 'SEALED';

/// What the fake encryption makes of a text for some keys; decrypt_text reverses it.
export const sealed = (text: string, keys: string[] = [OWN_KEY]) => `${SEAL}(${keys.join('|')}):${text}`;

export function unseal(armored: string): string {
  const m = /^SEALED\(([^)]*)\):([\s\S]*)$/.exec(armored);
  if (!m || !m[1]!.split('|').includes(OWN_KEY)) throw 'decryption failed: no usable key';
  return m[2]!;
}

export class FakeAddressBook {
  rows: ContactRow[] = [];
  outbox: OutboxEntry[] = [];
  keys: ContactKey[] = [];
  private nextRow = 1;
  private nextOp = 1;

  constructor(bridge: FakeBridge) {
    bridge
      .on('crypto_encrypt', ({ plaintext, recipients }) => sealed(plaintext as string, recipients as string[]))
      .on('crypto_decrypt_text', ({ armored }) => unseal(armored as string))
      .on('store_list_contacts', () => [...this.rows].sort((a, b) => b.updatedAt.localeCompare(a.updatedAt)))
      .on('store_upsert_contact', ({ id, blob, updatedAt, pending }) => {
        const row = { id, blob, updatedAt, pending } as ContactRow;
        const i = this.rows.findIndex((r) => r.id === id);
        if (i >= 0) this.rows[i] = row;
        else this.rows.push(row);
        return null;
      })
      .on('store_delete_contact', ({ id }) => {
        this.rows = this.rows.filter((r) => r.id !== id);
        return null;
      })
      .on('store_clear_contact_pending', ({ id }) => {
        for (const r of this.rows) if (r.id === id) r.pending = false;
        return null;
      })
      .on('store_promote_contact', ({ localId, serverId }) => {
        this.rows = this.rows.filter((r) => r.id !== serverId);
        for (const r of this.rows) if (r.id === localId) Object.assign(r, { id: serverId, pending: false });
        return null;
      })
      .on('store_reconcile_contacts', ({ rows }) => {
        const given = rows as Array<{ id: string; blob: string; updatedAt: string }>;
        for (const g of given) {
          const r = this.rows.find((x) => x.id === g.id);
          if (!r) this.rows.push({ ...g, pending: false });
          else if (!r.pending) Object.assign(r, { blob: g.blob, updatedAt: g.updatedAt });
        }
        const ids = new Set(given.map((g) => g.id));
        this.rows = this.rows.filter((r) => r.pending || ids.has(r.id));
        return null;
      })
      .on('store_sync_contact_keys', ({ keys }) => {
        this.keys = keys as ContactKey[];
        return null;
      })
      .on('store_list_outbox', () => this.outbox)
      .on('outbox_enqueue', ({ kind, payloadJson }) => {
        const opId = `op${this.nextOp++}`;
        this.outbox.push({ id: this.nextRow++, opId, kind: kind as string, payloadJson: payloadJson as string, attempts: 0, lastAttemptAt: null });
        return opId;
      })
      .on('outbox_remove', ({ id }) => {
        this.outbox = this.outbox.filter((e) => e.id !== id);
        return null;
      })
      .on('outbox_bump', ({ id }) => {
        for (const e of this.outbox) if (e.id === id) Object.assign(e, { attempts: e.attempts + 1, lastAttemptAt: '1' });
        return null;
      });
  }

  /// A row as the service or an earlier session left it.
  seed(id: string, record: object, pending = false, updatedAt = '2026-01-01T00:00:00Z'): void {
    this.rows.push({ id, blob: sealed(JSON.stringify(record)), updatedAt, pending });
  }

  queue(kind: string, payload: unknown, attempts = 0): void {
    const payloadJson = typeof payload === 'string' ? payload : JSON.stringify(payload);
    this.outbox.push({ id: this.nextRow++, opId: `op${this.nextOp++}`, kind, payloadJson, attempts, lastAttemptAt: null });
  }
}

/// The service's address book: GET, POST, PUT and DELETE under /api/contacts, each change
/// checked for the contacts token. `refuse` answers a "METHOD /path" with a status instead.
export class FakeContactsService {
  contacts = new Map<string, { id: string; blob: string; updatedAt: string }>();
  refuse = new Map<string, number>();
  private next = 1;

  constructor(
    private readonly svc: FakeService,
    token = 'CT',
  ) {
    const handle = (req: SeenRequest) => {
      const key = `${req.method} ${req.path}`;
      const refused = this.refuse.get(key);
      if (refused) return { status: refused, body: { error: 'refused' } };
      if (req.method === 'GET') return { body: { contacts: [...this.contacts.values()] } };
      if (svc.header(req, 'X-CSRF-Token') !== token) return { status: 403, body: { error: 'csrf_failed' } };
      const id = decodeURIComponent(req.path.slice('/api/contacts/'.length));
      if (req.method === 'POST') {
        const c = { id: `srv${this.next++}`, blob: JSON.parse(req.body!).blob as string, updatedAt: '2026-02-01T00:00:00Z' };
        this.contacts.set(c.id, c);
        return { status: 201, body: { id: c.id } };
      }
      if (!this.contacts.has(id)) return { status: 404, body: { error: 'not_found' } };
      if (req.method === 'PUT') this.contacts.get(id)!.blob = JSON.parse(req.body!).blob;
      else this.contacts.delete(id);
      return { status: 204 };
    };
    svc.on('GET /api/contacts', handle).on('POST /api/contacts', handle).onPrefix('PUT /api/contacts/', handle).onPrefix('DELETE /api/contacts/', handle);
  }

  seed(id: string, record: object): void {
    this.contacts.set(id, { id, blob: sealed(JSON.stringify(record)), updatedAt: '2026-01-15T00:00:00Z' });
  }

  /// The changes that reached the service, as "METHOD /path".
  changes(): string[] {
    return this.svc.requests.filter((r) => r.path.startsWith('/api/contacts') && r.method !== 'GET').map((r) => `${r.method} ${r.path}`);
  }
}

/// The window's signed-in identity, with the fake's own key.
export function signInAs(publicKeyArmored = OWN_KEY): void {
  setIdentity({
    username: 'alice',
    primaryEmail: 'alice@quorvelle.com',
    primaryMailboxId: 'mbx-alice',
    publicKeyArmored,
    displayName: 'Alice',
    accountType: 'personal',
    permissions: {},
    settings: { allowImagesInMail: false, composeRichDefault: false, mailViewHtml: false, autoSaveContacts: true, proxyRemoteImages: true },
  });
}
