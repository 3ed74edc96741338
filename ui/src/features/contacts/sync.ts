// The address book's local operations and its side of the sync. Every change is written
// to the store first (the row marked pending), then queued in the outbox with the kinds
// "contact_create", "contact_update" and "contact_delete", then pushed; this window
// replays those kinds itself. The pull replaces only rows without a pending change.
//
// One push at a time per window: a push asked for while one runs answers at once.
import { cryptoProvider } from '../../lib/crypto/provider';
import { outboxEnqueue, outboxBump, outboxRemove } from '../../lib/native/net';
import {
  storeClearContactPending,
  storeDeleteContact,
  storeListContacts,
  storePromoteContact,
  storeReconcileContacts,
  storeUpsertContact,
  type OutboxEntry,
} from '../../lib/native/offline';
import {
  createContactOnService,
  deleteContactOnService,
  fetchContacts,
  updateContactOnService,
  type ServiceContact,
} from '../../lib/service/contacts';
import { isServiceError } from '../../lib/service/error';
import { currentIdentity } from '../../lib/service/identity';
import { LOCAL_PREFIX, byName, isLocalId, normalEmail, recordFromJson, recordJson, type Contact, type ContactRecord } from './contact';
import { nowIso } from '../../lib/clock';

export const OWN_KEY_MISSING = 'Your account details are still loading. Try again in a moment.';
export const NO_CSRF = 'Could not verify the request. Reconnect and try again.';
export const MAX_ATTEMPTS = 3;

/// What the operations need from their window: the contacts CSRF token and the outbox.
export interface ContactsContext {
  csrf(): Promise<string>;
  listOutbox(): Promise<OutboxEntry[]>;
}

function uuid(): string {
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6]! & 0x0f) | 0x40;
  b[8] = (b[8]! & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

async function encryptRecord(r: ContactRecord): Promise<string> {
  const own = currentIdentity()?.publicKeyArmored ?? '';
  if (own === '') throw new Error(OWN_KEY_MISSING);
  return cryptoProvider().encryptToKeys(recordJson(r), [own]);
}

/// The local address book, decrypted and sorted by name; rows that fail to decrypt are left out.
export async function listLocalContacts(): Promise<Contact[]> {
  const rows = await storeListContacts();
  const out: Contact[] = [];
  for (const row of rows) {
    try {
      out.push({ ...recordFromJson(await cryptoProvider().decryptText(row.blob)), id: row.id });
    } catch {
      // not readable with this key: not shown
    }
  }
  return out.sort(byName);
}

/// The service's contacts, brought into the store; answers the service's list.
export async function pullContacts(): Promise<ServiceContact[]> {
  const list = await fetchContacts();
  await storeReconcileContacts(list.map(({ id, blob, updatedAt }) => ({ id, blob, updatedAt })));
  return list;
}

/// "One address, one contact": the record's addresses against every other local contact.
async function checkUnique(r: ContactRecord, excludedId: string | null): Promise<void> {
  const others = (await listLocalContacts()).filter((c) => c.id !== excludedId);
  for (const email of r.emails) {
    const wanted = normalEmail(email);
    if (wanted === '') continue;
    const owner = others.find((c) => c.emails.some((e) => normalEmail(e) === wanted));
    if (owner) throw new Error(`${email.trim()} already belongs to “${owner.name || email.trim()}”. One contact per address.`);
  }
}

// The service ids that local contacts took in this window's pushes. A screen may still
// hold a contact by its local id after a push renamed the row; its later edit or delete
// goes to the row's new id instead of leaving a row behind that nothing would ever send.
const promoted = new Map<string, string>();
const currentId = (id: string): string => promoted.get(id) ?? id;

export async function createContact(ctx: ContactsContext, r: ContactRecord): Promise<Contact> {
  await checkUnique(r, null);
  const blob = await encryptRecord(r);
  const id = LOCAL_PREFIX + uuid();
  await storeUpsertContact({ id, blob, updatedAt: nowIso(), pending: true });
  await outboxEnqueue('contact_create', JSON.stringify({ id, blob }));
  // the change is queued; the next sync pushes it
  await pushContacts(ctx).catch(() => {});
  return { ...r, id };
}

export async function updateContact(ctx: ContactsContext, given: string, r: ContactRecord): Promise<void> {
  const id = currentId(given);
  await checkUnique(r, id);
  const blob = await encryptRecord(r);
  await storeUpsertContact({ id, blob, updatedAt: nowIso(), pending: true });
  // A contact the service does not have yet goes with its queued create, which sends the
  // row's latest blob.
  if (!isLocalId(id)) await outboxEnqueue('contact_update', JSON.stringify({ id, blob }));
  // the change is queued; the next sync pushes it
  await pushContacts(ctx).catch(() => {});
}

function payloadOf(entry: OutboxEntry): Record<string, unknown> | null {
  try {
    const p: unknown = JSON.parse(entry.payloadJson);
    return p !== null && typeof p === 'object' && !Array.isArray(p) ? (p as Record<string, unknown>) : {};
  } catch {
    // a payload that is no JSON is skipped
    return null;
  }
}

export async function deleteContact(ctx: ContactsContext, given: string): Promise<void> {
  const id = currentId(given);
  await storeDeleteContact(id);
  if (isLocalId(id)) {
    // Never on the service: forgetting its queued create is the whole delete.
    for (const e of await ctx.listOutbox()) {
      if (e.kind === 'contact_create' && payloadOf(e)?.id === id) await outboxRemove(e.id);
    }
    return;
  }
  await outboxEnqueue('contact_delete', JSON.stringify({ id }));
  // the change is queued; the next sync pushes it
  await pushContacts(ctx).catch(() => {});
}

let pushing = false;

/// Replays the queued contact changes in outbox order. A network failure ends the push and
/// leaves this and every later entry queued; any other failure raises the entry's attempts.
/// Entries tried 3 times stay queued but are no longer sent.
export async function pushContacts(ctx: ContactsContext): Promise<{ pushed: number }> {
  if (pushing) return { pushed: 0 };
  pushing = true;
  try {
    const entries = (await ctx.listOutbox()).filter((e) => e.kind.startsWith('contact_'));
    if (entries.length === 0) return { pushed: 0 };
    const token = await ctx.csrf();
    let pushed = 0;
    for (const entry of entries) {
      const p = payloadOf(entry);
      if (p === null) {
        await outboxRemove(entry.id);
        continue;
      }
      if (entry.attempts >= MAX_ATTEMPTS) continue;
      const id = typeof p.id === 'string' ? p.id : '';
      try {
        if (entry.kind === 'contact_create') {
          const row = (await storeListContacts()).find((c) => c.id === id);
          if (!row) {
            // Deleted before it reached the service.
            await outboxRemove(entry.id);
            continue;
          }
          const created = await createContactOnService(row.blob, token);
          promoted.set(id, created.id);
          // The contact may have been edited or deleted while the create was on its way:
          // what the service got is then followed by the change it missed.
          const now = (await storeListContacts()).find((c) => c.id === id);
          await storePromoteContact(id, created.id);
          if (!now) {
            await outboxEnqueue('contact_delete', JSON.stringify({ id: created.id }));
          } else if (now.blob !== row.blob) {
            await storeUpsertContact({ id: created.id, blob: now.blob, updatedAt: now.updatedAt, pending: true });
            await outboxEnqueue('contact_update', JSON.stringify({ id: created.id, blob: now.blob }));
          }
        } else if (entry.kind === 'contact_update' && typeof p.blob === 'string') {
          await updateContactOnService(id, p.blob, token);
          // A later edit saved meanwhile waits in its own entry: the row stays pending for it.
          const now = (await storeListContacts()).find((c) => c.id === id);
          if (now?.blob === p.blob) await storeClearContactPending(id);
        } else if (entry.kind === 'contact_delete') {
          await deleteContactOnService(id, token);
        }
        await outboxRemove(entry.id);
        pushed++;
      } catch (e) {
        if (isServiceError(e, 0)) break;
        // the entry stays queued either way; a failed bump only delays its count
        await outboxBump(entry.id).catch(() => {});
      }
    }
    return { pushed };
  } finally {
    pushing = false;
  }
}
