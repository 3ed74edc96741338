// Native commands of the local store: opening, key-value entries, mail accounts, folders,
// messages, bodies, attachments, search, usage and repair. Every one but `storeOpen`
// answers "store not open" while the store is closed.
import { invoke, invokeList, type ListMemo } from './bridge';

export const storeOpen = (username: string) => invoke<null>('store_open', { username });
export const storeKvGet = (key: string) => invoke<string | null>('store_kv_get', { key });
export const storeKvSet = (key: string, value: string) => invoke<null>('store_kv_set', { key, value });

export interface ShareInfo {
  id: string;
  version: number;
  fingerprint: string;
  publicKeyArmored: string;
}
export interface FolderRow {
  id: string;
  name: string;
  glyph: string;
  kind: 'system' | 'custom';
  parentId: string | null;
  unread: number;
}
// What a mailbox is, both as the store lists it and as the page hands the service's
// structure to the store.
export interface AccountFields {
  id: string;
  label: string;
  address: string;
  locked: boolean;
  lockedUnread: number;
  sharedWith: string[];
  grantedBy: string | null;
  suspended: boolean;
  share: ShareInfo | null;
  listed: boolean;
  holder: string | null;
}
export interface AccountRow extends AccountFields {
  kind: 'quorvelle' | 'external';
  folders: FolderRow[];
}
export interface UnreadRow {
  id: string;
  accountId: string;
  accountLabel: string;
  accountAddress: string;
  folderId: string;
  receivedAt: string;
  fromName: string;
  fromEmail: string;
  subject: string;
}
export interface MessageRow {
  id: string;
  accountId: string;
  folderId: string;
  receivedAt: string;
  isRead: boolean;
  hasAttachments: boolean;
  encrypted: boolean;
  signedOk: boolean;
  sigStatus: 'none' | 'good' | 'failed';
  fromName: string;
  fromEmail: string;
  subject: string;
  preview: string;
  flag: string | null;
  answered: boolean;
  forwarded: boolean;
  serverPurgedAt: string | null;
}
export interface AttachmentRow {
  id: string;
  filename: string;
  mime: string;
  size: number;
}
export interface AttachmentInput {
  filename: string;
  mime: string;
  bytesB64: string;
}
export interface IntegrityReport {
  ok: boolean;
  detail: string;
  orphanRows: number;
  searchIndexOk: boolean;
}
export interface DeletionRecord {
  at: string;
  what: string;
  rows: number;
  reason: string;
  detail: string;
}
export interface UsageReport {
  fileBytes: number;
  attachmentBytes: number;
  messageBodyBytes: number;
  boardBytes: number;
  totalBytes: number;
  retainedBytes: number;
  retainedMessages: number;
  retainedFiles: number;
}
export interface StructureFolder {
  id: string;
  name: string;
  parentId: string | null;
}
export interface StructureAccount extends AccountFields {
  folders: StructureFolder[];
}

export const storeListAccounts = () => invoke<AccountRow[]>('store_list_accounts');
export const storeListAllUnread = () => invoke<UnreadRow[]>('store_list_all_unread');
/// `head`, when given, takes a long folder's first rows before the whole list is read.
export const storeListFolder = (accountId: string, folderId: string, head?: (rows: MessageRow[]) => void | Promise<void>, memo?: ListMemo) =>
  head
    ? invokeList<MessageRow>('store_list_folder', { accountId, folderId }, head, memo)
    : invoke<MessageRow[]>('store_list_folder', { accountId, folderId });
export const storeSearchMessages = (query: string, limit?: number) =>
  invoke<MessageRow[]>('store_search_messages', limit === undefined ? { query } : { query, limit });
export const storeReplaceStructure = (accounts: StructureAccount[], authoritative: boolean) =>
  invoke<null>('store_replace_structure', { accounts, authoritative });
export const storeForgetFolder = (folderId: string) => invoke<null>('store_forget_folder', { folderId });
export const storeResyncAccount = () => invoke<null>('store_resync_account');

export const storeGetBody = (id: string) => invoke<string | null>('store_get_body', { id });
export const storeSetBody = (id: string, body: string) => invoke<null>('store_set_body', { id, body });
export const storeGetHeaders = (id: string) => invoke<string | null>('store_get_headers', { id });
export const storeGetHtml = (id: string) => invoke<string | null>('store_get_html', { id });
export const storeGetRaw = (id: string) => invoke<string | null>('store_get_raw', { id });
export const storeMessagesNeedingBody = (limit: number) => invoke<string[]>('store_messages_needing_body', { limit });
export const storeMessagesNeedingAttachments = (limit: number) =>
  invoke<string[]>('store_messages_needing_attachments', { limit });

export const storeSetRead = (id: string, read: boolean) => invoke<null>('store_set_read', { id, read });
export const storeSetFlag = (id: string, flag: string | null) => invoke<null>('store_set_flag', { id, flag });
export const storeSetFolder = (id: string, parentId: string | null) => invoke<null>('store_set_folder', { id, parentId });
export const storeSetDeleted = (id: string, deletedAt: string | null) =>
  invoke<null>('store_set_deleted', { id, deletedAt });
export const storeSetMessageSig = (id: string, sigStatus: 'none' | 'good' | 'failed') =>
  invoke<null>('store_set_message_sig', { id, sigStatus });
export const storeDeleteMessageLocal = (id: string) => invoke<null>('store_delete_message_local', { id });
export const storeEmptyLocalTrash = () => invoke<number>('store_empty_local_trash');
export const storeMarkTrashedServerPurged = (accountId: string | null) =>
  invoke<number>('store_mark_trashed_server_purged', { accountId });

export const storeListAttachments = (messageId: string) =>
  invoke<AttachmentRow[]>('store_list_attachments', { messageId });
export const storePutAttachments = (messageId: string, attachments: AttachmentInput[]) =>
  invoke<null>('store_put_attachments', { messageId, attachments });
export const storeAttachmentB64 = (id: string) => invoke<string>('store_attachment_b64', { id });

export const storeCheckIntegrity = () => invoke<IntegrityReport>('store_check_integrity');
export const storeRepair = () => invoke<number>('store_repair');
export const storeUsage = () => invoke<UsageReport>('store_usage');
export const storeRecentDeletions = (limit?: number) =>
  invoke<DeletionRecord[]>('store_recent_deletions', limit === undefined ? {} : { limit });
