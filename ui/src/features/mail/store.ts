// The page's access to the mail half of the local store: the store's rows turned into the
// mail objects of the mail screens, and every change the user makes to mail, offline first.
//
// A change runs three steps in this order: the local store command (awaited), the outbox
// entry (awaited), and a push of the outbox started without waiting. A failing store step
// or enqueue rejects the change; a local change whose enqueue failed stays applied. A
// failing push is ignored: the entry stays queued for the next one.
import { describeError } from '../../lib/errors/describe';
import { NativeError } from '../../lib/errors/native';
import { imapFetchBody, RENUMBERED_FOLDER } from '../../lib/native/external';
import { storeEmptyLocalFileTrash } from '../../lib/native/files';
import { outboxEnqueue, syncPush } from '../../lib/native/net';
import {
  storeDeleteMessageLocal,
  storeEmptyLocalTrash,
  storeGetBody,
  storeGetHeaders,
  storeGetHtml,
  storeGetRaw,
  storeListAccounts,
  storeListAllUnread,
  storeListAttachments,
  storeAttachmentB64,
  storeListFolder,
  storeMarkTrashedServerPurged,
  storeMessagesNeedingBody,
  storeSearchMessages,
  storeSetDeleted,
  storeSetFlag,
  storeSetFolder,
  storeSetRead,
  type AccountFields,
  type AccountRow,
  type AttachmentRow,
  type FolderRow,
  type MessageRow,
  type UnreadRow,
} from '../../lib/native/store';
import type { ListMemo } from '../../lib/native/bridge';
import { isOnline } from '../../lib/service/connectivity';
import { nowIso, sleep } from '../../lib/clock';

export type FolderGlyph =
  | 'inbox'
  | 'unread'
  | 'flag'
  | 'sent'
  | 'draft'
  | 'junk'
  | 'blocked'
  | 'trash'
  | 'archive'
  | 'folder';
export type FlagColour = 'red' | 'orange' | 'yellow' | 'green' | 'blue';
export const FLAG_COLOURS: readonly FlagColour[] = ['red', 'orange', 'yellow', 'green', 'blue'];

export interface MailFolder {
  id: string;
  name: string;
  glyph: FolderGlyph;
  kind: 'system' | 'custom';
  parentId: string | null;
  unread: number;
}

export interface MailAccount extends AccountFields {
  kind: 'quorvelle' | 'external';
  folders: MailFolder[];
}

export interface MailMessage {
  id: string;
  accountId: string;
  folderId: string;
  from: { name: string | null; email: string };
  subject: string;
  receivedAt: string;
  isRead: boolean;
  hasAttachments: boolean;
  encrypted: boolean;
  signedOk: boolean;
  sigStatus: 'none' | 'good' | 'failed';
  preview: string;
  flag: FlagColour | null;
  answered: boolean;
  forwarded: boolean;
  serverPurgedAt: string | null;
  body: string;
}

export interface UnreadSummaryItem {
  id: string;
  accountId: string;
  accountLabel: string;
  accountAddress: string;
  folderId: string;
  receivedAt: string;
  from: { name: string | null; email: string };
  subject: string;
}

export type MessageHeaders = Record<string, unknown>;
export type CachedAttachment = AttachmentRow;

const GLYPHS = new Set<string>(['inbox', 'unread', 'flag', 'sent', 'draft', 'junk', 'blocked', 'trash', 'archive', 'folder']);
const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const textOrNull = (v: unknown): string | null => (typeof v === 'string' ? v : null);

export function toFolder(r: FolderRow): MailFolder {
  const glyph = (GLYPHS.has(r.glyph) ? r.glyph : 'folder') as FolderGlyph;
  return {
    id: str(r.id),
    name: str(r.name),
    glyph,
    kind: r.kind === 'custom' ? 'custom' : 'system',
    parentId: textOrNull(r.parentId),
    // The trash and flag views never count as unread.
    unread: glyph === 'trash' || glyph === 'flag' ? 0 : num(r.unread),
  };
}

export function toAccount(r: AccountRow): MailAccount {
  return {
    id: str(r.id),
    label: str(r.label),
    address: str(r.address),
    kind: (r.kind as string) === 'quorvelle' ? 'quorvelle' : 'external',
    locked: r.locked === true,
    lockedUnread: num(r.lockedUnread),
    sharedWith: Array.isArray(r.sharedWith) ? r.sharedWith.filter((n) => typeof n === 'string') : [],
    grantedBy: textOrNull(r.grantedBy),
    suspended: r.suspended === true,
    share: r.share ?? null,
    listed: r.listed !== false,
    holder: textOrNull(r.holder),
    folders: Array.isArray(r.folders) ? r.folders.map(toFolder) : [],
  };
}

export function toMessage(r: MessageRow): MailMessage {
  const flag = FLAG_COLOURS.includes(r.flag as FlagColour) ? (r.flag as FlagColour) : null;
  const sig = r.sigStatus === 'good' || r.sigStatus === 'failed' ? r.sigStatus : 'none';
  return {
    id: str(r.id),
    accountId: str(r.accountId),
    folderId: str(r.folderId),
    from: { name: r.fromName ? r.fromName : null, email: str(r.fromEmail) },
    subject: str(r.subject),
    receivedAt: str(r.receivedAt),
    isRead: r.isRead === true,
    hasAttachments: r.hasAttachments === true,
    encrypted: r.encrypted === true,
    signedOk: r.signedOk === true,
    sigStatus: sig,
    preview: str(r.preview),
    flag,
    answered: r.answered === true,
    forwarded: r.forwarded === true,
    serverPurgedAt: textOrNull(r.serverPurgedAt),
    body: '',
  };
}

const toUnread = (r: UnreadRow): UnreadSummaryItem => ({
  id: r.id,
  accountId: r.accountId,
  accountLabel: r.accountLabel,
  accountAddress: r.accountAddress,
  folderId: r.folderId,
  receivedAt: r.receivedAt,
  from: { name: r.fromName ? r.fromName : null, email: str(r.fromEmail) },
  subject: str(r.subject),
});

// ---- Reading ----

export const listMailAccounts = async (): Promise<MailAccount[]> => (await storeListAccounts()).map(toAccount);
export const listAllUnread = async (): Promise<UnreadSummaryItem[]> => (await storeListAllUnread()).map(toUnread);
export const searchMessages = async (query: string, limit = 200): Promise<MailMessage[]> =>
  (await storeSearchMessages(query, limit)).map(toMessage);
// The messages made from a list's rows, so that rows given back unread by a memo give back
// the same messages too.
const messagesOfRows = new WeakMap<MessageRow[], MailMessage[]>();

// A folder's rows repeat a few texts: every row's account and folder, and the senders of
// many. Each message takes its list's one copy of them, so that a list of 10,000 messages
// does not hold its account's id 10,000 times over (each row's own copy is freed young,
// right after the list is read, instead of living as long as the list).
function shareRepeatedTexts(messages: MailMessage[]): void {
  const seen = new Map<string, string>();
  const one = (s: string): string => {
    const kept = seen.get(s);
    if (kept !== undefined) return kept;
    seen.set(s, s);
    return s;
  };
  for (const m of messages) {
    m.accountId = one(m.accountId);
    m.folderId = one(m.folderId);
    m.from.email = one(m.from.email);
    if (m.from.name !== null) m.from.name = one(m.from.name);
  }
}

/// `head`, when given, takes a long folder's first messages before the whole list is read;
/// with it, `memo` keeps the answer, and an answer the same as the last one gives back the
/// same array.
export async function listFolderMessages(
  accountId: string,
  folderId: string,
  head?: (messages: MailMessage[]) => void | Promise<void>,
  memo?: ListMemo,
): Promise<MailMessage[]> {
  const rows = await storeListFolder(accountId, folderId, head && ((r) => head(r.map(toMessage))), memo);
  let messages = messagesOfRows.get(rows);
  if (!messages) {
    messages = rows.map(toMessage);
    shareRepeatedTexts(messages);
    messagesOfRows.set(rows, messages);
    // The memo keeps the messages for an unchanged answer, not the rows they were made of
    // (a long folder's rows are a second copy of its list in memory).
    if (memo && memo.rows === rows) {
      memo.rows = messages;
      messagesOfRows.set(messages as unknown as MessageRow[], messages);
    }
  }
  return messages;
}

export async function getMessageHeaders(id: string): Promise<MessageHeaders | null> {
  const text = await storeGetHeaders(id);
  if (!text) return null;
  const parsed: unknown = JSON.parse(text);
  return parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? (parsed as MessageHeaders) : null;
}
export const listCachedAttachments = (messageId: string) => storeListAttachments(messageId);
export const cachedAttachmentBase64 = (attachmentId: string) => storeAttachmentB64(attachmentId);
export const getCachedHtml = (id: string) => storeGetHtml(id);
export const getCachedRaw = (id: string) => storeGetRaw(id);

export const isExternalId = (id: string): boolean => id.startsWith('ext:');

export const BODY_PLACEHOLDERS = {
  externalFailed: '(This message could not be downloaded from the server. Try again.)',
  externalOffline: "(You're offline and this message isn't downloaded yet. Reconnect to read it.)",
  serviceFailed: '(This message could not be loaded. Check your connection and try again.)',
  serviceOffline: "(You're offline and this message hasn't been downloaded yet. Reconnect to read it.)",
} as const;

/// A failure's line as the body shows it: one sentence in brackets, like the placeholders.
const asPlaceholder = (line: string): string => {
  const s = line.trim();
  return `(${s.charAt(0).toUpperCase()}${s.slice(1)}${/[.!?]$/.test(s) ? '' : '.'})`;
};

/// Fetches a service message, decrypts and verifies it, stores its body and answers the
/// plain text. Set by the send pipeline's module once it is loaded; until then a service
/// body that is not cached can't be fetched.
export type ServiceBodyFetcher = (id: string) => Promise<string>;
let serviceBodyFetcher: ServiceBodyFetcher = () => Promise.reject('service body fetch unavailable');
export function setServiceBodyFetcher(f: ServiceBodyFetcher): void {
  serviceBodyFetcher = f;
}

/// The plain-text body: cached, else fetched (and stored by the fetch), else a placeholder
/// that is shown and never stored. Never fails.
/// `fetched` hears of a body fetched from its server just now: the store then knows more of
/// the message (its encryption, attachments and signature) than a list read before.
export async function loadMessageBody(id: string, online: () => boolean = isOnline, fetched: () => void = () => {}): Promise<string> {
  try {
    const cached = await storeGetBody(id);
    if (cached) return cached;
  } catch {
    // fetched below
  }
  if (isExternalId(id)) {
    try {
      const body = await imapFetchBody(id);
      fetched();
      return body;
    } catch (e) {
      // A server that renumbered the folder: the answer says what to do, and is shown.
      if (NativeError.of(e).message === RENUMBERED_FOLDER) return asPlaceholder(describeError(e));
      // the placeholder shown says why
      return online() ? BODY_PLACEHOLDERS.externalFailed : BODY_PLACEHOLDERS.externalOffline;
    }
  }
  try {
    const body = await serviceBodyFetcher(id);
    fetched();
    return body;
  } catch {
    // the placeholder shown says why
    return online() ? BODY_PLACEHOLDERS.serviceFailed : BODY_PLACEHOLDERS.serviceOffline;
  }
}

// ---- Changes ----

async function change(local: (() => Promise<unknown>) | null, kind: string, payload: Record<string, unknown>) {
  if (local) await local();
  await outboxEnqueue(kind, JSON.stringify(payload));
  // the change is queued; the next sync pushes it
  syncPush().catch(() => {});
}

export const markMessageRead = (id: string) => change(() => storeSetRead(id, true), 'mark_read', { id });
export const markMessageUnread = (id: string) => change(() => storeSetRead(id, false), 'unread', { id });
export const setMessageFlag = (id: string, flag: FlagColour | null) =>
  change(() => storeSetFlag(id, flag), 'flag', { id, flag });
export const trashMessage = (id: string) => change(() => storeSetDeleted(id, nowIso()), 'trash', { id });
export const restoreMessage = (id: string) => change(() => storeSetDeleted(id, null), 'restore', { id });
export const moveMessage = (id: string, parentId: string | null) =>
  change(() => storeSetFolder(id, parentId), 'move', { id, parentId });
export const deleteMessageForever = (id: string) =>
  change(() => storeDeleteMessageLocal(id), 'delete_forever', { id });
export const emptyExternalFolder = (accountId: string, folderKey: string) =>
  change(null, 'empty_folder', { id: `ext:${accountId}:${folderKey}:0` });

/// Local copies only, one after another; no outbox entry.
export async function deleteLocalMessages(ids: readonly string[]): Promise<void> {
  for (const id of ids) await storeDeleteMessageLocal(id);
}

export const markTrashedServerPurged = (accountId: string | null) => storeMarkTrashedServerPurged(accountId);
export const emptyLocalTrash = () => storeEmptyLocalTrash();
export const emptyLocalFileTrash = () => storeEmptyLocalFileTrash();

// ---- Background filling ----

export const BODY_BATCH = 25;
export const BODY_PAUSE_MS = 80;
let bodiesUnderWay = false;

/// Fills the store with the bodies still missing, newest first, 25 ids a batch and one
/// message at a time with a pause between two fetches, while `shouldContinue` allows it.
/// Single-flight; each message is tried once per run (its failure only skips it). A
/// failing batch query ends the run with that failure.
export async function downloadMissingBodies(
  shouldContinue: () => boolean,
  pause: (ms: number) => Promise<unknown> = sleep,
): Promise<void> {
  if (bodiesUnderWay) return;
  bodiesUnderWay = true;
  try {
    const tried = new Set<string>();
    // The pause goes between any two fetches of the run, across batches too, so the service
    // never sees two fetches back to back; none follows the last one.
    let fetched = false;
    while (shouldContinue()) {
      const ids = (await storeMessagesNeedingBody(BODY_BATCH)).filter((id) => !tried.has(id));
      if (ids.length === 0) return;
      for (const id of ids) {
        if (fetched) await pause(BODY_PAUSE_MS);
        if (!shouldContinue()) return;
        tried.add(id);
        await loadMessageBody(id);
        fetched = true;
      }
    }
  } finally {
    bodiesUnderWay = false;
  }
}
