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

/// A board of the local mirror; `membersJson` holds the members and the board's extras.
export interface BoardRow {
  id: string;
  label: string | null;
  state: string;
  createdAt: string;
  lastMessageAt: string | null;
  unread: number;
  membersJson: string;
}
/// A message of the local mirror, decrypted; `date` is what the sender claimed.
export interface BoardMessageRow {
  id: string;
  boardId: string;
  sender: string;
  mine: boolean;
  date: string;
  createdAt: string;
  isRead: boolean;
  body: string;
  forwardedFrom: string | null;
  attachmentsJson: string;
  readByJson: string | null;
  sigStatus: 'none' | 'good' | 'failed';
}
export interface BoardAttachmentCopy {
  filename: string;
  mime: string;
  contentB64: string;
}

export const storeListBoards = () => invoke<BoardRow[]>('store_list_boards');
export const storeUpsertBoard = (board: BoardRow) => invoke<null>('store_upsert_board', { board });
export const storeDeleteBoard = (id: string) => invoke<null>('store_delete_board', { id });
export const storePruneBoards = (keepIds: string[]) => invoke<null>('store_prune_boards', { keepIds });
export const storeListBoardMessages = (boardId: string) => invoke<BoardMessageRow[]>('store_list_board_messages', { boardId });
export const storeUpsertBoardMessage = (message: BoardMessageRow) => invoke<null>('store_upsert_board_message', { message });
export const storeSetBoardMessageStatus = (id: string, isRead: boolean, readByJson: string | null) =>
  invoke<null>('store_set_board_message_status', readByJson === null ? { id, isRead } : { id, isRead, readByJson });
export const storeBoardMessageIds = (boardId: string) => invoke<string[]>('store_board_message_ids', { boardId });
export const storeMarkBoardRead = (boardId: string) => invoke<null>('store_mark_board_read', { boardId });
export const storeBoardUnreadTotal = () => invoke<number>('store_board_unread_total');
export const storeBoardAttachment = (id: string) => invoke<BoardAttachmentCopy | null>('store_board_attachment', { id });
export const storePutBoardAttachment = (id: string, boardMessageId: string, filename: string, mime: string, contentB64: string) =>
  invoke<null>('store_put_board_attachment', { id, boardMessageId, filename, mime, contentB64 });

/// Logs a save; answers the new row's id.
export const storeLogDocEdit = (fileId: string, baseVersion: number, device: string) =>
  invoke<number>('store_log_doc_edit', { fileId, baseVersion, device });
/// Stamps the file's rows not yet synced with the version the service gave; answers the count.
export const storeMarkDocEditsSynced = (fileId: string, newVersion: number) =>
  invoke<number>('store_mark_doc_edits_synced', { fileId, newVersion });
