// The boards sync: the page's side of the chat boards. The local mirror (the store's board
// tables) is written only here. Messages are queued in the outbox ("board_send",
// "board_mark_read") and flushed by this module; the pull stores the service's boards and
// their new messages, checks every sender's signature, and prunes what the service no
// longer lists, but only after a pull that completed.
//
// `pullBoards` and `flushBoardOutbox` each run one at a time: a call that arrives while one
// runs waits for one follow-up run, shared by every such caller.
import { cryptoProvider } from '../../lib/crypto/provider';
import { recordFromJson } from '../../lib/contactRecord';
import { shownPersonName } from '../../lib/mail/names';
import { lookupRecipients } from '../../lib/mail/send';
import { outboxBump, outboxEnqueue, outboxRemove } from '../../lib/native/net';
import {
  storeBoardMessageIds,
  storeBoardUnreadTotal,
  storeDeleteBoard,
  storeListBoardMessages,
  storeListBoards,
  storeMarkBoardRead,
  storePruneBoards,
  storeSetBoardMessageStatus,
  storeUpsertBoard,
  type BoardRow,
  type OutboxEntry,
} from '../../lib/native/offline';
import {
  addBoardMember,
  attachBoardShare,
  boardNotFound,
  deleteBoard,
  getPublicKey,
  isBoardsError,
  leaveBoard,
  listBoardMessages,
  listBoards,
  markBoardRead,
  postBoardMessage,
  setBoardHistory,
  setBoardLabel,
  type BoardShare,
  type ServiceBoard,
  type ServiceBoardMessage,
} from './boardsApi';
import { fetchContacts, type ServiceContact } from '../../lib/service/contacts';
import { ServiceError } from '../../lib/service/error';
import { isOnline } from '../../lib/service/connectivity';
import { currentIdentity, hasPermission } from '../../lib/service/identity';
import { isSharesError } from '../../lib/service/shares';
import { newShare, rotateShareKey, wrapsForMember, type ShareMe } from '../../lib/shareKeys';
import { buildBoardMessage, filesPayload, payloadFiles, storeBoardMessage, type OutgoingFile } from './message';
import { BoardComposeError, activeMembers, boardExtras, boardMembers, type LocalMember } from './boardRow';

/// What the boards module needs from its window.
export interface BoardsContext {
  boardMutateCsrf(): Promise<string>;
  sharesMutateCsrf(): Promise<string>;
  getOutbox(): Promise<OutboxEntry[]>;
  /// Tells the windows that boards changed ("quorvelle://boards-synced").
  onChanged(): void;
  /// A forced run (the outbox's "Retry now") also tries entries that failed three times.
  force?: boolean;
}

export interface PermanentFailure {
  opId: string;
  message: string;
}

export const MAX_ATTEMPTS = 3;
export const MAX_PAGES = 20;
export const CHAT_CLOSED = 'This chat is closed. There is nobody left to receive this.';
export const CANT_SEND = 'This message can’t be sent.';
export const IDENTITY_LOADING = 'Your account details are still loading.';

/// A board as this module works with it: members, share and history flag.
export interface BoardRef {
  id: string;
  members: Array<{ username: string; state: string }>;
  share: BoardShare | null;
  historyVisible: boolean;
}

const refOfService = (b: ServiceBoard): BoardRef => ({
  id: b.id,
  members: Array.isArray(b.members) ? b.members : [],
  share: b.share ?? null,
  historyVisible: b.historyVisible !== false,
});
const refOfRow = (row: BoardRow): BoardRef => {
  const x = boardExtras(row);
  return { id: row.id, members: boardMembers(row), share: x.share, historyVisible: x.historyVisible };
};

function me(): ShareMe | null {
  const i = currentIdentity();
  return i && i.username ? { username: i.username, publicKeyArmored: i.publicKeyArmored } : null;
}


async function serviceBoard(id: string): Promise<ServiceBoard> {
  const b = (await listBoards()).find((x) => x.id === id);
  if (!b) throw boardNotFound();
  return b;
}

const refresh = () => cryptoProvider().refreshShareKeys();

/// A share the board can be written to: made when missing, rotated when the service asks.
export async function ensureBoardShare(board: BoardRef, user: ShareMe, ctx: BoardsContext): Promise<BoardShare> {
  let share = board.share;
  if (!share) {
    const names = activeMembers(board.members).map((m) => m.username);
    if (names.length === 0) throw new BoardComposeError('no_recipients');
    const made = await newShare('chat', names, user);
    try {
      share = await attachBoardShare(board.id, made, await ctx.boardMutateCsrf());
    } catch (e) {
      if (!(e instanceof ServiceError && e.code === 'share_exists')) throw e;
      share = (await serviceBoard(board.id)).share ?? null;
      if (!share) throw e;
    }
    // the share keys are fetched again at the next sync
    await refresh().catch(() => {});
  }
  if (share?.rotationPending) {
    try {
      await rotateShareKey(share.id, user, await ctx.sharesMutateCsrf());
    } catch (e) {
      if (!isSharesError(e, 409)) throw e;
      await refresh();
    }
  }
  const again = await serviceBoard(board.id);
  if (!again.share) throw new BoardComposeError('no_share');
  return again.share;
}

/// Ensures the share, builds and posts; one "version_mismatch" is met by a key refresh and
/// a second try.
export async function sendBoardMessage(
  board: BoardRef,
  body: string,
  files: readonly OutgoingFile[],
  user: ShareMe,
  ctx: BoardsContext,
  forwardedFrom: string | null,
  idempotencyKey: string | null,
): Promise<{ id: string; createdAt: string }> {
  const attempt = async (b: BoardRef) => {
    const share = await ensureBoardShare(b, user, ctx);
    const post = await buildBoardMessage(body, files, share, user.username, forwardedFrom);
    return postBoardMessage(b.id, post, await ctx.boardMutateCsrf(), idempotencyKey);
  };
  try {
    return await attempt(board);
  } catch (e) {
    if (!(e instanceof ServiceError && isBoardsError(e) && e.code === 'version_mismatch')) throw e;
    await refresh();
    return attempt(refOfService(await serviceBoard(board.id)));
  }
}

// ---- the failure table ---------------------------------------------------------------------

/// A quoted key's quoted value in a body text, read by pattern.
const bodyWord = (body: string, key: string): string | null =>
  new RegExp(`"${key}"\\s*:\\s*"([^"]*)"`).exec(body)?.[1] ?? null;

/// The message of a failure that will not get better by trying again; null for transient.
export function classifySendFailure(e: unknown): string | null {
  if (isSharesError(e)) return e.status === 403 || e.status === 404 ? 'You are no longer in this chat.' : null;
  if (!(e instanceof ServiceError) || !isBoardsError(e)) return null;
  const word = bodyWord(e.body, 'error');
  switch (e.status) {
    case 409: {
      if (word === 'version_mismatch' || word === 'wraps_incomplete' || word === 'share_exists') return null;
      const who = bodyWord(e.body, 'username');
      if (who !== null) return `${who} has no storage space left, so this chat can’t receive messages right now.`;
      return 'A member can’t receive messages right now.';
    }
    case 403:
      if (word === 'over_quota') return 'Your account is read-only: you’ve used your storage quota.';
      if (word === 'frozen') return 'Your account can’t send messages right now.';
      if (word === 'not_active') return 'You are no longer an active member of this chat.';
      return 'The message was rejected.';
    case 413:
      return 'The attachments are over the 2 MB limit for one message.';
    case 400:
      return 'The member list changed. Refresh the chat and try again.';
    case 404:
      return 'This chat no longer exists.';
    default:
      return null;
  }
}

/// No answer came: the flush stops without counting an attempt.
const isNetworkFailure = (e: unknown): boolean =>
  e instanceof ServiceError ? e.status === 0 : !isOnline();

// ---- one at a time ---------------------------------------------------------------------------

function oneAtATime<A extends unknown[], T>(run: (...a: A) => Promise<T>): (...a: A) => Promise<T> {
  let running: Promise<T> | null = null;
  let next: Promise<T> | null = null;
  const start = (a: A): Promise<T> => {
    const p = run(...a).finally(() => {
      if (running === p) running = null;
    });
    running = p;
    return p;
  };
  return (...a: A) => {
    if (!running) return start(a);
    if (!next) {
      const after = running;
      next = after
        // a failed run is the caller's to hear; the queue only waits for it to end
        .catch(() => {})
        .then(() => {
          next = null;
          return start(a);
        });
    }
    return next;
  };
}

// ---- the flush ---------------------------------------------------------------------------------

function parsePayload(entry: OutboxEntry): Record<string, unknown> | null {
  try {
    const doc: unknown = JSON.parse(entry.payloadJson);
    return doc !== null && typeof doc === 'object' && !Array.isArray(doc) && typeof (doc as { boardId?: unknown }).boardId === 'string'
      ? (doc as Record<string, unknown>)
      : null;
  } catch {
    // members text that is no JSON reads as none
    return null;
  }
}

async function boardFor(id: string): Promise<BoardRef> {
  const row = (await storeListBoards()).find((b) => b.id === id);
  return row ? refOfRow(row) : refOfService(await serviceBoard(id));
}

/// Stores a message just sent, from the board's first page, unless it is stored already.
/// A message sent after others this device has not fetched yet (they came while it was
/// offline) is left to the next pull: stored alone, it would end that pull's walk on the
/// first page, before the older ones it has still to fetch.
async function storeSent(boardId: string, sentId: string, user: ShareMe): Promise<void> {
  if (sentId === '') return;
  const stored = new Set(await storeBoardMessageIds(boardId));
  if (stored.has(sentId)) return;
  const page = await listBoardMessages(boardId);
  const list = page.messages ?? [];
  const at = list.findIndex((x) => x.id === sentId);
  if (at < 0) return;
  const whole = typeof page.total === 'number' && list.length >= page.total;
  if (!whole && !list.slice(at + 1).some((x) => stored.has(x.id))) return;
  await storeBoardMessage(boardId, list[at]!, user.username, user.publicKeyArmored, new Map());
}

async function flushOnce(ctx: BoardsContext): Promise<{ permanentFailures: PermanentFailure[] }> {
  const failures: PermanentFailure[] = [];
  const entries = await ctx.getOutbox();
  const marks = entries.filter((e) => e.kind === 'board_mark_read');
  const sends = entries.filter((e) => e.kind === 'board_send');
  const user = me();
  if ((marks.length === 0 && sends.length === 0) || !user) return { permanentFailures: failures };

  for (const entry of marks) {
    const p = parsePayload(entry);
    if (!p) {
      await outboxRemove(entry.id);
      continue;
    }
    try {
      await markBoardRead(p.boardId as string, await ctx.boardMutateCsrf());
    } catch (e) {
      if (!(e instanceof ServiceError && isBoardsError(e) && e.status === 404)) break;
    }
    await outboxRemove(entry.id);
  }

  for (const entry of sends) {
    if (entry.attempts >= MAX_ATTEMPTS && !ctx.force) continue;
    const p = parsePayload(entry);
    if (!p) {
      await outboxRemove(entry.id);
      continue;
    }
    const boardId = p.boardId as string;
    try {
      const board = await boardFor(boardId);
      const body = typeof p.body === 'string' ? p.body : '';
      const forwardedFrom = typeof p.forwardedFrom === 'string' && p.forwardedFrom !== '' ? p.forwardedFrom : null;
      const sent = await sendBoardMessage(board, body, payloadFiles(p.attachments), user, ctx, forwardedFrom, entry.opId);
      await outboxRemove(entry.id);
      try {
        await storeSent(boardId, sent.id, user);
        ctx.onChanged();
      } catch {
        // the next pull stores it
      }
    } catch (e) {
      if (e instanceof BoardComposeError) {
        if (e.code === 'keyring_locked') break;
        await outboxRemove(entry.id);
        failures.push({ opId: entry.opId, message: e.code === 'no_recipients' ? CHAT_CLOSED : CANT_SEND });
        continue;
      }
      const message = classifySendFailure(e);
      if (message !== null) {
        await outboxRemove(entry.id);
        failures.push({ opId: entry.opId, message });
        continue;
      }
      // the entry stays queued either way; a failed bump only delays its count
      if (!isNetworkFailure(e)) await outboxBump(entry.id).catch(() => {});
      break;
    }
  }
  return { permanentFailures: failures };
}

export const flushBoardOutbox = oneAtATime(flushOnce);

// ---- the pull ------------------------------------------------------------------------------------

/// A contact with a service account, as chats offer them.
export interface ServiceContactEntry {
  username: string;
  name: string;
  publicKeyArmored: string;
}

/// The user's contacts that have a service account, sorted by name.
export async function contactsOnService(myUsername: string, list: ServiceContact[] | null = null): Promise<ServiceContactEntry[]> {
  const contacts = list ?? (await fetchContacts());
  const names = new Map<string, string>();
  const p = cryptoProvider();
  for (const c of contacts) {
    try {
      const r = recordFromJson(await p.decryptText(c.blob));
      for (const e of r.emails) {
        const email = e.trim().toLowerCase();
        // A card's name is shown as the other screens show names: nothing that turns it around.
        if (email !== '' && !names.has(email)) names.set(email, shownPersonName(r.name));
      }
    } catch {
      // a contact this key can't read
    }
  }
  if (names.size === 0) return [];
  const found = await lookupRecipients([...names.keys()]);
  const seen = new Set<string>();
  const out: ServiceContactEntry[] = [];
  for (const r of found.internal) {
    if (!r || typeof r.username !== 'string' || r.username === myUsername || seen.has(r.username)) continue;
    seen.add(r.username);
    const name = names.get(String(r.email ?? '').trim().toLowerCase()) || r.username;
    out.push({ username: r.username, name, publicKeyArmored: typeof r.publicKeyArmored === 'string' ? r.publicKeyArmored : '' });
  }
  return out.sort((a, b) => a.name.localeCompare(b.name));
}

async function storeBoard(
  b: ServiceBoard,
  local: BoardRow | undefined,
  user: ShareMe,
  keys: Map<string, string>,
  contactSet: Set<string> | null,
): Promise<void> {
  let label: string | null = null;
  if (typeof b.labelBlob === 'string' && b.labelBlob !== '') {
    try {
      label = await cryptoProvider().decryptText(b.labelBlob);
    } catch {
      // a label that won't decrypt shows the one this device kept
      label = local?.label ?? null;
    }
  }
  const localMembers = local ? boardMembers(local) : [];
  const members: LocalMember[] = [];
  for (const m of Array.isArray(b.members) ? b.members : []) {
    if (!m || typeof m.username !== 'string') continue;
    const before = localMembers.find((x) => x.username === m.username);
    let key: string | null = keys.get(m.username) ?? (before?.publicKeyArmored || null);
    if (!key && m.state === 'active') {
      try {
        key = await getPublicKey(m.username);
        keys.set(m.username, key);
      } catch {
        // a member without a reachable key is left out of the check
        key = null;
      }
    }
    const inContacts = contactSet ? contactSet.has(m.username) : (before?.inContacts ?? null);
    members.push({ ...m, publicKeyArmored: key, inContacts });
  }
  const extras = { createdByMe: b.createdByMe === true, share: b.share ?? null, historyVisible: b.historyVisible !== false };
  await storeUpsertBoard({
    id: b.id,
    label,
    state: typeof b.state === 'string' ? b.state : 'active',
    createdAt: b.createdAt,
    lastMessageAt: b.lastMessageAt ?? null,
    unread: typeof b.unread === 'number' ? b.unread : 0,
    membersJson: JSON.stringify({ members, __extras: extras }),
  });

  // The new messages are stored once the walk has found them all, oldest first: a walk cut
  // short (the connection lost at a later page) stores none of them, so the next walk, which
  // ends at the first page holding a stored message, still reaches every one.
  const known = new Set(await storeBoardMessageIds(b.id));
  const found = new Map<string, ServiceBoardMessage>();
  for (let page = 1; page <= MAX_PAGES; page++) {
    const doc = await listBoardMessages(b.id, page);
    if (!Array.isArray(doc.messages) || doc.messages.length === 0) break;
    let sawKnown = false;
    for (const m of doc.messages) {
      if (known.has(m.id)) {
        sawKnown = true;
        await storeSetBoardMessageStatus(m.id, m.isRead === true, m.readBy === null || m.readBy === undefined ? null : JSON.stringify(m.readBy));
      } else if (!found.has(m.id)) {
        found.set(m.id, m);
      }
    }
    if (sawKnown) break;
    if (typeof doc.pageSize === 'number' && typeof doc.total === 'number' && page * doc.pageSize >= doc.total) break;
  }
  for (const m of [...found.values()].reverse()) await storeBoardMessage(b.id, m, user.username, user.publicKeyArmored, keys);
}

async function pullOnce(ctx: BoardsContext, contacts: ServiceContact[] | null = null): Promise<void> {
  const user = me();
  if (!hasPermission('boards') || !user) return;
  // what stays queued goes at the next flush
  await flushBoardOutbox(ctx).catch(() => {});
  const boards = await listBoards();
  await cryptoProvider().refreshShareKeysIfUnknown(
    boards.filter((b) => b.share && typeof b.share.id === 'string').map((b) => ({ id: b.share!.id, version: b.share!.version })),
  );
  let contactSet: Set<string> | null = null;
  try {
    contactSet = new Set((await contactsOnService(user.username, contacts)).map((c) => c.username));
  } catch {
    // without the contacts every board counts as known
    contactSet = null;
  }
  const local = await storeListBoards();
  const keys = new Map<string, string>();
  for (const row of local) {
    for (const m of boardMembers(row)) if (m.publicKeyArmored) keys.set(m.username, m.publicKeyArmored);
  }
  for (const b of boards) await storeBoard(b, local.find((r) => r.id === b.id), user, keys, contactSet);
  await storePruneBoards(boards.map((b) => b.id));
  ctx.onChanged();
}

export const pullBoards = oneAtATime(pullOnce);

// ---- the window's operations ------------------------------------------------------------------

export const listLocalBoards = () => storeListBoards();
export const listLocalBoardMessages = (boardId: string) => storeListBoardMessages(boardId);
export const boardUnreadTotal = () => storeBoardUnreadTotal();

/// Queues the message and flushes; a permanent refusal of it rejects with its message, a
/// transient one leaves it queued.
export async function queueBoardMessage(
  ctx: BoardsContext,
  boardId: string,
  body: string,
  files: readonly OutgoingFile[],
  forwardedFrom: string | null = null,
): Promise<void> {
  const opId = await outboxEnqueue('board_send', JSON.stringify({ boardId, body, attachments: filesPayload(files), forwardedFrom }));
  const r = await flushBoardOutbox(ctx);
  const failed = r.permanentFailures.find((f) => f.opId === opId);
  if (failed) throw new Error(failed.message);
}

/// Whether a message to the board still waits in the outbox.
export async function hasQueuedMessage(ctx: BoardsContext, boardId: string): Promise<boolean> {
  return (await ctx.getOutbox()).some((e) => e.kind === 'board_send' && parsePayload(e)?.boardId === boardId);
}

export async function markBoardReadQueued(ctx: BoardsContext, boardId: string): Promise<void> {
  await storeMarkBoardRead(boardId);
  await outboxEnqueue('board_mark_read', JSON.stringify({ boardId }));
  // the mark is queued; the next flush sends it
  await flushBoardOutbox(ctx).catch(() => {});
}

export const encryptToKey = (text: string, key: string): Promise<string> => cryptoProvider().encryptToKeys(text, [key]);
export const decryptBoardLabel = (blob: string): Promise<string> => cryptoProvider().decryptText(blob);

function identityOrFail(): ShareMe {
  const user = me();
  if (!user) throw new Error(IDENTITY_LOADING);
  return user;
}

export async function renameBoard(ctx: BoardsContext, boardId: string, label: string): Promise<void> {
  const user = identityOrFail();
  const t = label.trim();
  await setBoardLabel(boardId, t === '' ? null : await encryptToKey(t, user.publicKeyArmored), await ctx.boardMutateCsrf());
}

export async function addMemberToBoard(
  ctx: BoardsContext,
  boardId: string,
  member: { username: string; publicKeyArmored: string },
  label: string,
): Promise<void> {
  const user = identityOrFail();
  const t = label.trim();
  const labelBlob = t === '' ? null : await encryptToKey(t, member.publicKeyArmored);
  let wraps = null;
  const listed = (await listBoards()).find((b) => b.id === boardId);
  if (listed?.share) {
    let share = listed.share;
    const hidden = listed.historyVisible === false;
    if (hidden || share.rotationPending) {
      try {
        await rotateShareKey(share.id, user, await ctx.sharesMutateCsrf());
      } catch (e) {
        if (!isSharesError(e, 409)) throw e;
        await refresh();
      }
      share = (await serviceBoard(boardId)).share ?? share;
    }
    let from = share.version;
    if (!hidden) {
      const held = (await cryptoProvider().shareFingerprints()).filter((f) => f.shareId === share.id).map((f) => f.version);
      from = held.length > 0 ? Math.min(...held) : 1;
    }
    wraps = await wrapsForMember({ id: share.id, version: share.version, kind: 'chat' }, member.username, user, from);
  }
  await addBoardMember(boardId, member.username, labelBlob, await ctx.boardMutateCsrf(), wraps);
  if (t !== '') await setBoardLabel(boardId, await encryptToKey(t, user.publicKeyArmored), await ctx.boardMutateCsrf());
}

export async function setHistoryVisible(ctx: BoardsContext, boardId: string, visible: boolean): Promise<void> {
  await setBoardHistory(boardId, visible, await ctx.boardMutateCsrf());
  const row = (await storeListBoards()).find((b) => b.id === boardId);
  if (row) {
    let doc: Record<string, unknown> = {};
    try {
      const parsed: unknown = JSON.parse(row.membersJson);
      if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) doc = parsed as Record<string, unknown>;
    } catch {
      // rewritten below
    }
    const extras = { ...boardExtras(row), historyVisible: visible };
    await storeUpsertBoard({ ...row, membersJson: JSON.stringify({ ...doc, members: boardMembers(row), __extras: extras }) });
  }
  ctx.onChanged();
}

async function dropLocal(boardId: string): Promise<void> {
  const row = (await storeListBoards()).find((b) => b.id === boardId);
  await storeDeleteBoard(boardId);
  // the share keys are fetched again at the next sync
  if (row && boardExtras(row).share) await refresh().catch(() => {});
}

export async function leaveBoardLocal(ctx: BoardsContext, boardId: string): Promise<void> {
  await leaveBoard(boardId, await ctx.boardMutateCsrf());
  await dropLocal(boardId);
}

export async function deleteBoardLocal(ctx: BoardsContext, boardId: string): Promise<void> {
  await deleteBoard(boardId, await ctx.boardMutateCsrf());
  await dropLocal(boardId);
}
