// The chat window's rules that need no screen: sizes, times, the send bound, the block
// offer, read receipts, the dialogs' validation texts, and attachments opened once and then
// read from the local cache.
import { base64ToBytes, bytesToBase64 } from '../../lib/base64';
import { decryptAttachmentAnswer } from '../../lib/crypto/attachment';
import { storeBoardAttachment, storePutBoardAttachment, type BoardMessageRow, type BoardRow } from '../../lib/native/offline';
import { createBoard, getBoardAttachment } from './boardsApi';
import { encryptToKey, pullBoards, type BoardsContext, type ServiceContactEntry } from './boards';
import { activeMembers, boardExtras, boardMembers } from './boardRow';
import type { StoredAttachment } from './message';

/// The most one message may carry: the sum of its attachments' bytes (the service's bound).
export const MAX_MESSAGE_BYTES = 2 * 1024 * 1024;
export const OVER_LIMIT = 'Attachments exceed the 2 MB limit for one message.';
export const BLOCK_WINDOW_MS = 86_400_000;
export const LIST_REFRESH_MS = 15_000;
export const QUEUED_NOTE = 'Message queued. It sends when you’re back online.';
export const CLOSED_NOTE = 'This chat is closed. You left it or everyone else has.';
export const GROUP_NEEDS_NAME = 'A group chat needs a name.';
export const NO_KEY = 'Your key isn’t loaded. Unlock first.';
export const NOT_FOUND_YET = 'The new chat could not be found on this device yet. Try again.';

const two = (n: number): string => String(n).padStart(2, '0');
const sameDay = (a: Date, b: Date): boolean =>
  a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const DAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];

/// The list's time: hours and minutes today, else the local date.
export function listTime(iso: string | null, now: Date): string {
  if (!iso) return '';
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return '';
  return sameDay(d, now) ? `${two(d.getHours())}:${two(d.getMinutes())}` : d.toLocaleDateString();
}

/// A message's time: hours and minutes today, else day, short month, hours and minutes.
export function messageTime(iso: string, now: Date): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return '';
  const hm = `${two(d.getHours())}:${two(d.getMinutes())}`;
  return sameDay(d, now) ? hm : `${d.getDate()} ${MONTHS[d.getMonth()]} ${hm}`;
}

/// The day pill: "Today", else the short weekday, day and short month.
export function dayPill(iso: string, now: Date): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return '';
  return sameDay(d, now) ? 'Today' : `${DAYS[d.getDay()]} ${d.getDate()} ${MONTHS[d.getMonth()]}`;
}

export const dayKey = (iso: string): string => {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? '' : `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;
};

/// {read, others} of a message's `readByJson`; null when it names none.
export function readReceipt(readByJson: string | null): { read: number; others: number } | null {
  if (!readByJson) return null;
  try {
    const doc: unknown = JSON.parse(readByJson);
    if (doc === null || typeof doc !== 'object') return null;
    const r = doc as Record<string, unknown>;
    const read = typeof r.read === 'number' ? r.read : Array.isArray(r.read) ? r.read.length : 0;
    const others = typeof r.others === 'number' ? r.others : Array.isArray(r.others) ? r.others.length : 0;
    return { read, others };
  } catch {
    // a receipt that is no JSON shows no receipt
    return null;
  }
}

/// A message's attachments, each id once: the ids come from the sender, and one listed twice
/// would stop the conversation from showing at all.
export const messageAttachments = (m: Pick<BoardMessageRow, 'attachmentsJson'>): StoredAttachment[] => {
  try {
    const list: unknown = JSON.parse(m.attachmentsJson);
    if (!Array.isArray(list)) return [];
    const ids = new Set<string>();
    return list.filter((a) => a && typeof a.id === 'string' && !ids.has(a.id) && ids.add(a.id)) as StoredAttachment[];
  } catch {
    // an attachment list that is no JSON shows no attachments
    return [];
  }
};

export const isActive = (row: BoardRow): boolean => row.state === 'active';
export const hasActiveMember = (row: BoardRow, me: string): boolean =>
  activeMembers(boardMembers(row)).some((m) => m.username !== me);
export const openForMessages = (row: BoardRow, me: string): boolean => isActive(row) && hasActiveMember(row, me);

export const totalBytes = (files: ReadonlyArray<{ bytes: Uint8Array }>): number => files.reduce((n, f) => n + f.bytes.length, 0);
export const overLimit = (files: ReadonlyArray<{ bytes: Uint8Array }>): boolean => totalBytes(files) > MAX_MESSAGE_BYTES;

export function canSend(o: { open: boolean; sending: boolean; draft: string; files: ReadonlyArray<{ bytes: Uint8Array }> }): boolean {
  return o.open && !o.sending && (o.draft.trim() !== '' || o.files.length > 0) && !overLimit(o.files);
}

/// The member a "Block" link names, or null when blocking is not offered.
export function blockTarget(row: BoardRow, me: string, now: number): string | null {
  if (boardExtras(row).createdByMe) return null;
  const others = activeMembers(boardMembers(row)).filter((m) => m.username !== me);
  if (others.length !== 1) return null;
  const m = others[0] as Record<string, unknown> & { username: string; inContacts?: boolean | null };
  if (m.blockedByMe === true || m.blockWindowOpen !== true || m.inContacts !== false) return null;
  const created = Date.parse(row.createdAt);
  if (!Number.isFinite(created) || now - created >= BLOCK_WINDOW_MS) return null;
  return m.username;
}

/// Why "Start chat" can't go yet, or "".
export function startChatProblem(picked: readonly string[], name: string): string {
  if (picked.length === 0) return 'Pick at least one person.';
  if (picked.length >= 2 && name.trim() === '') return GROUP_NEEDS_NAME;
  return '';
}

/// The "Send in chat" button's title: why it can't send yet, or "".
export function sendInChatProblem(tab: 'existing' | 'new', boardId: string | null, picked: readonly string[], name: string): string {
  if (tab === 'existing') return boardId ? '' : 'Pick a chat.';
  return startChatProblem(picked, name);
}

export interface OpenedAttachment {
  filename: string;
  contentType: string;
  bytes: Uint8Array;
}

/// The attachment cache's key: the chat and the attachment's id together. The id comes with
/// the message, from whoever wrote it: keyed by it alone, an id named in one chat would open
/// the file cached for another.
export const attachmentCacheKey = (boardId: string, attachmentId: string): string => JSON.stringify([boardId, attachmentId]);

/// The attachment's bytes: the cached copy when there is one, else fetched, decrypted and
/// cached (a failed cache write is ignored).
export async function openBoardAttachment(message: Pick<BoardMessageRow, 'id' | 'boardId'>, a: StoredAttachment): Promise<OpenedAttachment> {
  const key = attachmentCacheKey(message.boardId, a.id);
  // not cached here: fetched from the service below
  const cached = await storeBoardAttachment(key).catch(() => null);
  if (cached) return { filename: cached.filename, contentType: cached.mime, bytes: base64ToBytes(cached.contentB64) };
  const d = await decryptAttachmentAnswer(await getBoardAttachment(a.id), a.filename || null, a.contentType || null);
  const got = { filename: a.filename || d.filename, contentType: a.contentType || d.contentType, bytes: d.bytes };
  // the file is opened; a cache that can't keep it fetches it again next time
  await storePutBoardAttachment(key, message.id, got.filename, got.contentType, bytesToBase64(got.bytes)).catch(() => {});
  return got;
}

// ---- starting a chat ---------------------------------------------------------------------------

/// Creates the board for the picked contacts, the name encrypted to each member's key and
/// to the user's own; then pulls. Answers the new board's id.
export async function startChat(
  ctx: BoardsContext,
  me: { username: string; publicKeyArmored: string },
  picked: readonly ServiceContactEntry[],
  name: string,
): Promise<string> {
  const problem = startChatProblem(
    picked.map((p) => p.username),
    name,
  );
  if (problem) throw new Error(problem);
  const label = name.trim();
  const members = await Promise.all(
    picked.map(async (c) => (label ? { username: c.username, labelBlob: await encryptToKey(label, c.publicKeyArmored) } : { username: c.username })),
  );
  const own = label ? await encryptToKey(label, me.publicKeyArmored) : null;
  const board = await createBoard(members, own, await ctx.boardMutateCsrf());
  // the board is made; the list catches up at the next sync
  await pullBoards(ctx).catch(() => {});
  return board.id;
}
