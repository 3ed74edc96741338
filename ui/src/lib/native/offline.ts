// Native commands of the store's offline half: the outbox rows, contacts, chat boards and
// document edits. Every one answers "store not open" while the store is closed.
import { invoke } from './bridge';

/// One queued change, oldest first in the list; `lastAttemptAt` is Unix seconds as text.
export interface OutboxEntry {
  id: number;
  opId: string;
  kind: string;
  payloadJson: string;
  attempts: number;
  lastAttemptAt: string | null;
}

export const storeListOutbox = () => invoke<OutboxEntry[]>('store_list_outbox');

/// One row of the offline address book; `blob` is the contact's ciphertext as the service
/// holds it, `pending` marks a change the service does not have yet.
export interface ContactRow {
  id: string;
  blob: string;
  updatedAt: string;
  pending: boolean;
}
export interface ContactRowInput {
  id: string;
  blob: string;
  updatedAt: string;
}
export interface ContactKey {
  email: string;
  publicKey: string;
}

export const storeListContacts = () => invoke<ContactRow[]>('store_list_contacts');
export const storeUpsertContact = (row: ContactRow) => invoke<null>('store_upsert_contact', { ...row });
export const storeDeleteContact = (id: string) => invoke<null>('store_delete_contact', { id });
export const storeClearContactPending = (id: string) => invoke<null>('store_clear_contact_pending', { id });
export const storePromoteContact = (localId: string, serverId: string) =>
  invoke<null>('store_promote_contact', { localId, serverId });
export const storeReconcileContacts = (rows: ContactRowInput[]) => invoke<null>('store_reconcile_contacts', { rows });
export const storeSyncContactKeys = (keys: ContactKey[]) => invoke<null>('store_sync_contact_keys', { keys });
