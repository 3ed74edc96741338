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
