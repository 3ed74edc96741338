// The file queue: the outbox kinds of the files, their payloads and how they are read, the
// questions the rest of the page asks of the queue, the writes that queue a file's work,
// and the record of which new file ("local:" id) became which service file.
//
// Every reader of a file payload goes through here: a payload that is not a JSON object,
// or whose "id" is not a text, belongs to no file and is read as none. The payloads are
// stored as compact JSON (the store's migrations and the drive match their "id" key).
//
// A content entry is sent by one drain at a time, across all windows: a drain claims the
// entry under a lock named after its operation id, which every window of the app sees (one
// web context), taken only when free (a drain never waits on another's upload) and let go
// by the engine when the window that holds it closes or its page crashes, so an entry whose
// sender went away is sent by the next drain. Inside the lock the entry is looked up again:
// one another drain has sent meanwhile is out of the queue.
//
// The promotion record is kept by the store itself: the command that moves a new file's
// content to its service id records the pair in the same step, under the store's lock, so
// that drains running at once (in one window or in several) never lose one another's
// records. The page only reads it.
import { outboxEnqueue, outboxRemove } from '../native/net';
import type { OutboxEntry } from '../native/offline';
import { storeKvGet } from '../native/store';

export const UPLOAD_KIND = 'file_upload';
export const REPLACE_KIND = 'file_blob_replace';
export const RENAME_KIND = 'file_rename';
export const MOVE_KIND = 'file_move';
export const TRASH_KIND = 'file_trash';
export const RESTORE_KIND = 'file_restore';
export const DELETE_KIND = 'file_delete';

/// The kinds that carry content, sent by the page's drains.
export const CONTENT_KINDS: readonly string[] = [UPLOAD_KIND, REPLACE_KIND];
/// The kinds of the queued changes to a file's name, place or state, sent by the native push.
export const CHANGE_KINDS: readonly string[] = [RENAME_KIND, MOVE_KIND, TRASH_KIND, RESTORE_KIND, DELETE_KIND];
export type ChangeKind = typeof RENAME_KIND | typeof MOVE_KIND | typeof TRASH_KIND | typeof RESTORE_KIND | typeof DELETE_KIND;

/// The key under which the store records promotions: [[local id, service id], …], newest last.
export const PROMOTED_KEY = 'files_promoted';

export interface UploadPayload {
  id: string;
  parentId: string | null;
  headersBlob: string;
  sizeBytes: number;
  /// Set when the upload was queued again for the same new file: the key of its first
  /// try, which may have reached the service without its answer coming back.
  idempotencyKey?: string;
  /// Set by the drive when it saved the file again while its upload was queued: a try that
  /// went before may have made the file with the content of then.
  savedAgain?: boolean;
  /// The manifests the file's upload went with before this one (a screen's save again, a
  /// rename in the drive): a try that went under one of them may have made the file on the
  /// service without its answer coming back, and that file carries it. Oldest first.
  earlierManifests?: string[];
}
export interface ReplacePayload {
  id: string;
  sizeBytes: number;
  expectedVersion: number | null;
}
export interface ChangePayload {
  id: string;
  /// A rename's new manifest.
  headersBlob?: string;
  /// A move's new parent.
  parentId?: string | null;
}

export const isLocalId = (id: string): boolean => id.startsWith('local:');

// ---- reading ----

type Entry = Pick<OutboxEntry, 'kind' | 'payloadJson'>;

/// The payload as an object, or null when it is not one.
function payloadObject(entry: Entry): Record<string, unknown> | null {
  try {
    const doc: unknown = JSON.parse(entry.payloadJson);
    return doc !== null && typeof doc === 'object' && !Array.isArray(doc) ? (doc as Record<string, unknown>) : null;
  } catch {
    // a payload that is no JSON is no object
    return null;
  }
}

const finite = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

/// The file a "file_" entry belongs to; null for another kind or an unreadable payload.
export function payloadFileId(entry: Entry): string | null {
  if (!entry.kind.startsWith('file_')) return null;
  const id = payloadObject(entry)?.id;
  return typeof id === 'string' ? id : null;
}

/// An upload's payload; null unless it names its file. Missing fields read as empty.
export function uploadPayload(entry: Entry): UploadPayload | null {
  const p = payloadObject(entry);
  if (entry.kind !== UPLOAD_KIND || typeof p?.id !== 'string') return null;
  const out: UploadPayload = {
    id: p.id,
    parentId: typeof p.parentId === 'string' ? p.parentId : null,
    headersBlob: typeof p.headersBlob === 'string' ? p.headersBlob : '',
    sizeBytes: finite(p.sizeBytes) ?? 0,
  };
  if (typeof p.idempotencyKey === 'string' && p.idempotencyKey !== '') out.idempotencyKey = p.idempotencyKey;
  if (p.savedAgain === true) out.savedAgain = true;
  if (Array.isArray(p.earlierManifests)) {
    const earlier = p.earlierManifests.filter((m): m is string => typeof m === 'string' && m !== '' && m !== out.headersBlob);
    if (earlier.length > 0) out.earlierManifests = earlier;
  }
  return out;
}

/// How many earlier manifests an upload keeps: the newest, a file saved again and again
/// while out of reach being sent under few of them.
export const EARLIER_MANIFESTS_KEPT = 32;

/// Every manifest a file's upload has gone with or may go with: the entry's own and its
/// earlier ones.
export function uploadManifestsOf(p: UploadPayload): string[] {
  return [...(p.earlierManifests ?? []), ...(p.headersBlob ? [p.headersBlob] : [])];
}

/// A replacement's payload; null unless it names its file.
export function replacePayload(entry: Entry): ReplacePayload | null {
  const p = payloadObject(entry);
  if (entry.kind !== REPLACE_KIND || typeof p?.id !== 'string') return null;
  return { id: p.id, sizeBytes: finite(p.sizeBytes) ?? 0, expectedVersion: finite(p.expectedVersion) };
}

/// A change's payload; null for another kind or unless it names its file.
export function changePayload(entry: Entry): ChangePayload | null {
  const p = payloadObject(entry);
  if (!CHANGE_KINDS.includes(entry.kind) || typeof p?.id !== 'string') return null;
  const out: ChangePayload = { id: p.id };
  if (typeof p.headersBlob === 'string') out.headersBlob = p.headersBlob;
  if (typeof p.parentId === 'string' || p.parentId === null) out.parentId = p.parentId;
  return out;
}

/// The size a content entry sends (0 when unreadable).
export function payloadSize(entry: Entry): number {
  return finite(payloadObject(entry)?.sizeBytes) ?? 0;
}

/// The idempotency key an upload goes with: one per new file, kept by every entry that
/// queues the same file again, else the entry's own operation id.
export function uploadKey(entry: OutboxEntry): string {
  return uploadPayload(entry)?.idempotencyKey ?? entry.opId;
}

// ---- questions ----

/// The entries of those kinds queued for the file, in queue order.
export function entriesFor<E extends Entry>(outbox: readonly E[], kinds: readonly string[], id: string): E[] {
  return outbox.filter((e) => kinds.includes(e.kind) && payloadFileId(e) === id);
}

export function isQueued(outbox: readonly Entry[], kinds: readonly string[], id: string): boolean {
  return outbox.some((e) => kinds.includes(e.kind) && payloadFileId(e) === id);
}

function queuedIds(outbox: readonly Entry[], kinds: readonly string[]): Set<string> {
  const ids = new Set<string>();
  for (const e of outbox) {
    if (!kinds.includes(e.kind)) continue;
    const id = payloadFileId(e);
    if (id !== null) ids.add(id);
  }
  return ids;
}

/// The ids with an upload or a replacement still queued.
export function pendingContentIds(outbox: readonly Entry[]): Set<string> {
  return queuedIds(outbox, CONTENT_KINDS);
}

/// The ids with a rename, move, trash, restore or deletion still queued.
export function pendingChangeIds(outbox: readonly Entry[]): Set<string> {
  return queuedIds(outbox, CHANGE_KINDS);
}

// ---- writing ----

/// Queues a new file's upload; in place of `earlier` (an upload of the same file queued
/// before, or several, the first one's key kept), with that one's key and the manifests
/// it and those before it went with. Answers the operation id.
export function queueUpload(payload: UploadPayload, earlier?: OutboxEntry | readonly OutboxEntry[]): Promise<string> {
  const { idempotencyKey: _, earlierManifests: own, ...rest } = payload;
  const before = earlier === undefined ? [] : Array.isArray(earlier) ? earlier : [earlier as OutboxEntry];
  const seen = new Set<string>([payload.headersBlob]);
  const manifests: string[] = [];
  const older = before.flatMap((e) => {
    const q = uploadPayload(e);
    return q ? uploadManifestsOf(q) : [];
  });
  for (const m of [...older, ...(own ?? [])]) {
    if (m === '' || seen.has(m)) continue;
    seen.add(m);
    manifests.push(m);
  }
  const json: Record<string, unknown> = { ...rest };
  if (before.length > 0) json.idempotencyKey = uploadKey(before[0]!);
  if (manifests.length > 0) json.earlierManifests = manifests.slice(-EARLIER_MANIFESTS_KEPT);
  return outboxEnqueue(UPLOAD_KIND, JSON.stringify(json));
}

export function queueReplace(payload: ReplacePayload): Promise<string> {
  return outboxEnqueue(REPLACE_KIND, JSON.stringify(payload));
}

export function queueChange(kind: ChangeKind, payload: ChangePayload): Promise<string> {
  return outboxEnqueue(kind, JSON.stringify(payload));
}

export function unqueue(entry: Pick<OutboxEntry, 'id'>): Promise<null> {
  return outboxRemove(entry.id);
}

// ---- promotions ----

/// The service id a new file got from its upload, when this device recorded it. Reads the
/// records of earlier versions too (a list of pairs, the newest last).
export async function promotedId(localId: string): Promise<string | null> {
  if (!isLocalId(localId)) return null;
  try {
    const doc: unknown = JSON.parse((await storeKvGet(PROMOTED_KEY)) || '[]');
    if (!Array.isArray(doc)) return null;
    for (let i = doc.length - 1; i >= 0; i--) {
      const p: unknown = doc[i];
      if (Array.isArray(p) && p[0] === localId && typeof p[1] === 'string' && p[1] !== '') return p[1];
    }
    return null;
  } catch {
    // unreadable records: no promotion known
    return null;
  }
}

/// Where a file id points now: a new file the upload drain (of any window) has sent is the
/// service's file it became; anything else stays.
export async function currentFileId(id: string): Promise<string> {
  if (!isLocalId(id)) return id;
  return (await promotedId(id)) ?? id;
}

// ---- claims ----

interface HeldLock {
  name?: string;
}
/// The engine's lock manager as the drains use it.
export interface LockManagerLike {
  request<T>(name: string, options: { ifAvailable: boolean }, callback: (lock: unknown) => Promise<T> | T): Promise<T>;
  query?(): Promise<{ held?: HeldLock[] }>;
}

/// The entries a drain of this page is sending now (by row id).
const sending = new Set<number>();
/// The lock manager the windows share; none where the engine has none (then only the
/// drains of this page see one another's claims).
const locks: LockManagerLike | null = (globalThis.navigator as { locks?: LockManagerLike } | undefined)?.locks ?? null;

const lockName = (entry: Pick<OutboxEntry, 'opId'>): string => `quorvelle-outbox:${entry.opId}`;

/// Runs `send` for the entry unless a drain of any window is sending it or it has left the
/// queue; answers whether it ran.
export async function sendClaimed(entry: OutboxEntry, outbox: () => Promise<readonly OutboxEntry[]>, send: () => Promise<void>): Promise<boolean> {
  if (sending.has(entry.id)) return false;
  sending.add(entry.id);
  try {
    const run = async (): Promise<boolean> => {
      // Sent by a drain that held it before this one: out of the queue. A queue that can't
      // be read leaves the entry for the next drain.
      const now = await outbox().catch(() => []);
      if (!now.some((e) => e.id === entry.id && e.opId === entry.opId)) return false;
      await send();
      return true;
    };
    if (locks === null) return await run();
    let asked = false;
    try {
      return await locks.request(lockName(entry), { ifAvailable: true }, (lock) => {
        asked = true;
        return lock ? run() : false;
      });
    } catch (e) {
      if (asked) throw e;
      // the engine refused the lock itself: this page's claim is the one there is
      return await run();
    }
  } finally {
    sending.delete(entry.id);
  }
}

/// Whether a drain of any window is sending the entry now.
export async function isBeingSent(entry: OutboxEntry): Promise<boolean> {
  if (sending.has(entry.id)) return true;
  if (!locks?.query) return false;
  try {
    const state = await locks.query();
    return (state.held ?? []).some((l) => l.name === lockName(entry));
  } catch {
    // the engine couldn't say: taken as not sent, as without a shared lock manager
    return false;
  }
}
