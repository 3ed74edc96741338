// The two drains of queued file content: "file_upload" entries (new files) and
// "file_blob_replace" entries (new content of service files). The native upload commands
// read the ciphertext from the store and send it (resumably when large); the drains read
// the answers: an uploaded local file is promoted to its service id, new versions are
// recorded, repeated failures back off, a full storage holds entries without counting an
// attempt, and a refusal (view-only folder, version conflict, deleted file) keeps the
// user's version as a new file, so that no edit is lost. An entry whose copy could not be
// made stays queued (attempts raised): removing it would let the next walk drop the only
// copy of the edit.
import { bytesToBase64 } from '../base64';
import { encryptJsonTo, type UploadDocument } from '../crypto/blobs';
import { cryptoProvider } from '../crypto/provider';
import {
  storeClearFileContent,
  storeCopyFileContent,
  storeDeleteFile,
  storeFileContentB64,
  storeFileHasContent,
  storeListFileFolders,
  storeListFiles,
  storeSetFileVersion,
  storeUpsertFile,
  type FileRow,
} from '../native/files';
import {
  httpBlobReplaceFromStore,
  httpUploadFileFromStore,
  outboxBump,
  type BlobReplaceRequest,
  type NativeHttpResponse,
  type UploadRequest,
} from '../native/net';
import { storeMarkDocEditsSynced, type OutboxEntry } from '../native/offline';
import { storeKvGet, storeKvSet } from '../native/store';
import { getServiceBase } from '../service/fetch';
import { getFile } from '../service/files';
import { allLocalFiles, insertLocalFile, ownKey, RESUMABLE_ABOVE } from './actions';
import {
  CHANGE_KINDS,
  changePayload,
  CONTENT_KINDS,
  DELETE_KIND,
  entriesFor,
  isQueued,
  MOVE_KIND,
  payloadSize,
  promotedId,
  queueChange,
  queueReplace,
  queueUpload,
  RENAME_KIND,
  REPLACE_KIND,
  replacePayload,
  RESTORE_KIND,
  TRASH_KIND,
  unqueue,
  UPLOAD_KIND,
  uploadKey,
  uploadPayload,
  isBeingSent,
  sendClaimed,
  type UploadPayload,
} from './queue';
import { keyForFolder } from './keys';
import { listLocalFiles, OCTET_STREAM } from './local';
import { now, nowIso, today } from '../clock';

export const PARALLEL_UPLOADS = 3;
export const LARGE_FILE_BYTES = 52_428_800;
export const ATTEMPTS_BEFORE_BACKOFF = 3;

/// What the drains get from their caller.
export interface DrainContext {
  filesMutateCsrf(): Promise<string>;
  getOutbox(): Promise<OutboxEntry[]>;
  /// The drive's home folder, null when there is none or it can't be read.
  homeFolder(): Promise<string | null>;
  onFileDone?: (id: string, sizeBytes: number) => void;
  deferConflicts?: boolean;
}

export interface DrainResult {
  /// Files sent (uploaded or replaced).
  count: number;
  failures: string[];
  failuresById: Record<string, string>;
  storageFull: boolean;
  spaceIds: string[];
  /// A refused replacement's file id → the copy its content was kept as (its local id and
  /// name), so a screen can go on with that copy.
  copiesById?: Record<string, KeptCopy>;
}
export interface KeptCopy {
  id: string;
  name: string;
}
export type UploadResult = DrainResult & { uploaded: number };
export type ReplaceResult = DrainResult & { replaced: number };

export const texts = {
  uploadViewOnly: (name: string) => `You can only view that folder now, so “${name}” went to your Files instead.`,
  uploadViewOnlyNoCopy: 'You can only view that folder now, and this file could not be moved to your Files. It is still on this device.',
  localRetry: 'Saved on this device, but this file hasn’t reached the server yet. Retrying its first upload now.',
  localLost: 'Saved on this device only. This file’s first upload failed and is no longer queued. Its content is kept locally.',
  conflict: (name: string) => `This file was changed somewhere else, so your save was refused. Your version was kept as “${name}”.`,
  conflictNoCopy: 'This file was changed somewhere else, so your save was refused, and the copy could not be kept either. Reopen it before editing again.',
  viewOnly: (name: string) => `You can only view this file now, so your save was refused. Your version was kept as “${name}” in your Files.`,
  viewOnlyNoCopy: 'You can only view this file now, so your save was refused, and the copy could not be kept either. Your version is still on this device.',
  deleted: (name: string) => `This file was deleted somewhere else. Your save was kept as a new file, “${name}”.`,
  deletedNoCopy: 'This file was deleted somewhere else, and your save could not be kept as a new file. Its content is still on this device.',
};

// ---- entries ----

const BACKOFF_SECONDS = (attempts: number): number => (attempts <= 3 ? 60 : attempts === 4 ? 300 : attempts === 5 ? 900 : 3600);

/// Whether the entry is tried in this drain.
export function isDue(e: OutboxEntry, force: boolean, nowMs = now()): boolean {
  if (force || e.attempts < ATTEMPTS_BEFORE_BACKOFF) return true;
  const last = Number(e.lastAttemptAt ?? NaN);
  if (e.lastAttemptAt === null || e.lastAttemptAt === undefined || e.lastAttemptAt === '' || !Number.isFinite(last)) return true;
  return nowMs / 1000 - last >= BACKOFF_SECONDS(e.attempts);
}

export function failureText(prefix: string, status: number, body: string): string {
  const trimmed = (body ?? '').trim();
  const head = `${prefix} (${status})`;
  if (trimmed === '' || trimmed.startsWith('<')) return head;
  return `${head}: ${trimmed.slice(0, 200)}`;
}

export const isReadOnly = (r: NativeHttpResponse): boolean => r.status === 403 && (r.body ?? '').includes('read_only');
export const isStorageFull = (r: NativeHttpResponse): boolean =>
  r.status === 507 || (r.status === 403 && (r.body ?? '').includes('over_quota'));
const ok = (r: NativeHttpResponse): boolean => r.status >= 200 && r.status < 300;

const two = (n: number): string => String(n).padStart(2, '0');

/// "report.pdf" at 14:05 on 3 March 2026 → "report_conflicted_1405_03032026.pdf".
export function conflictName(name: string, at: Date = today()): string {
  const dot = name.lastIndexOf('.');
  const [base, ext] = dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, ''];
  const stamp = `${two(at.getHours())}${two(at.getMinutes())}_${two(at.getDate())}${two(at.getMonth() + 1)}${at.getFullYear()}`;
  return `${base}_conflicted_${stamp}${ext}`;
}

function emptyResult(): DrainResult {
  return { count: 0, failures: [], failuresById: {}, storageFull: false, spaceIds: [] };
}
function record(r: DrainResult, id: string, message: string): void {
  r.failures.push(message);
  r.failuresById[id] = message;
}

// ---- copies ----

/// Saves a copy of the file's content as a new local file queued for upload; answers the
/// new name. The content is read from the store when none is given.
export async function keepAsNewFile(...args: Parameters<typeof keepAsCopy>): Promise<string> {
  return (await keepAsCopy(...args)).name;
}

/// `keepAsNewFile`, answering the copy's local id beside its name.
export async function keepAsCopy(
  ctx: Pick<DrainContext, 'homeFolder'> & Partial<DrainContext>,
  fileId: string,
  ciphertextB64: string | null,
  sizeBytes: number,
  keepName = false,
  toOwnRoot = false,
  drainAfter = true,
): Promise<KeptCopy> {
  const own = ownKey();
  const file = (await listLocalFiles(false)).find((f) => f.id === fileId) ?? (await listLocalFiles(true)).find((f) => f.id === fileId);
  const name = file?.filename ?? 'vault.kdbx';
  const newName = keepName ? name : conflictName(name);
  let content = ciphertextB64 ?? (await storeFileContentB64(fileId));
  let target: string | null = file?.parentId ?? null;
  if (toOwnRoot || target === 'shared-files') {
    target = null;
    const p = cryptoProvider();
    content = bytesToBase64(await p.encryptToKeysBinary(await p.decryptBinaryB64(content), [own]));
  } else if (keepName && target !== null && !(await storeListFileFolders()).some((f) => f.id === target)) {
    // without the drive's home folder the copy goes to the top level
    target = await ctx.homeFolder().catch(() => null);
  }
  const doc: UploadDocument = {
    filename: newName,
    contentType: file?.contentType ?? OCTET_STREAM,
    sizeBytes,
    uploadedAt: nowIso(),
  };
  const headersBlob = await encryptJsonTo(doc, target === null ? own : await keyForFolder(target, own));
  const id = await insertLocalFile(headersBlob, sizeBytes, content, target);
  if (drainAfter && ctx.filesMutateCsrf && ctx.getOutbox) await drainUploads(ctx as DrainContext);
  return { id, name: newName };
}

async function tryCopy<T>(f: () => Promise<T>): Promise<T | null> {
  try {
    return await f();
  } catch {
    // no copy made: the caller records its no-copy text
    return null;
  }
}

/// Whether ciphertext is stored: true, false, or null when the store couldn't say.
async function hasContent(id: string): Promise<boolean | null> {
  try {
    return (await storeFileHasContent(id)) === true;
  } catch {
    // the store couldn't say: the caller leaves the entry for the next drain
    return null;
  }
}

// ---- the upload drain ----

/// A new file is stored, then its upload queued, in two steps of the page that stored it;
/// a window closed (or a page crashed) between them leaves the file on this device alone,
/// listed as any other, with nothing to send it. Older than any window's step between the
/// two, such a file has its upload queued here.
export const UNQUEUED_AFTER_MS = 10 * 60 * 1000;

async function queueUnqueued(outbox: readonly OutboxEntry[], rows: Iterable<FileRow>): Promise<void> {
  const queued = new Set(outbox.flatMap((e) => (CONTENT_KINDS.includes(e.kind) ? [uploadPayload(e)?.id ?? replacePayload(e)?.id] : [])));
  for (const f of rows) {
    if (!f.id.startsWith('local:') || !f.hasContent || queued.has(f.id)) continue;
    const made = Date.parse(f.createdAt);
    if (!Number.isFinite(made) || now() - made < UNQUEUED_AFTER_MS) continue;
    // not queued now: the next drain tries again
    await queueUpload({ id: f.id, parentId: f.parentId ?? null, headersBlob: f.headersBlob, sizeBytes: f.sizeBytes }).catch(() => {});
  }
}

/// The upload drain. Runs beside other drains of this page and of other windows: an entry
/// another drain is sending is left to it (were it sent twice at once, it would go with the
/// same key both times and make the one file, but be promoted twice).
export async function drainUploads(ctx: DrainContext, force = false, onFileDone = ctx.onFileDone): Promise<UploadResult> {
  const result = emptyResult();
  const csrf = await ctx.filesMutateCsrf();
  const rows = new Map<string, FileRow>();
  for (const f of await allLocalFiles()) rows.set(f.id, f);
  await queueUnqueued(await ctx.getOutbox(), rows.values());
  const entries = (await ctx.getOutbox()).filter((e) => e.kind === UPLOAD_KIND);
  const sorted = entries
    .map((e, i) => ({ e, i, size: payloadSize(e) }))
    .sort((a, b) => a.size - b.size || a.i - b.i)
    .map((x) => x.e);
  const small = sorted.filter((e) => payloadSize(e) <= LARGE_FILE_BYTES);
  const large = sorted.filter((e) => payloadSize(e) > LARGE_FILE_BYTES);
  let offline = false;

  const one = async (entry: OutboxEntry): Promise<void> => {
    const p = uploadPayload(entry);
    if (!p) {
      // an entry that can't be taken out stays queued; the next drain meets it again
      await unqueue(entry).catch(() => {});
      return;
    }
    const content = await hasContent(p.id);
    if (content === null) return;
    if (!content) {
      // Gone from this device before it went up (deleted here): the changes queued for its
      // local id have nothing to apply to, here or on the service, which never had that
      // id. Left queued, the push would send each one and report it as discarded.
      const changes = entriesFor(await ctx.getOutbox().catch(() => []), CHANGE_KINDS, p.id);
      for (const e of [entry, ...changes]) await unqueue(e).catch(() => {}); // left queued: the next drain meets it again
      return;
    }
    if (!isDue(entry, force)) return;
    const row = rows.get(p.id);
    const sizeBytes = row?.sizeBytes ?? p.sizeBytes;
    let res: NativeHttpResponse;
    try {
      // A new file queued again (a restarted first upload, a save in place) keeps its first
      // try's key: that try may have made the file on the service without its answer
      // arriving, and the entry's own operation id would make a second one.
      const req: UploadRequest = { url: `${getServiceBase()}/api/files`, csrf, headersBlob: p.headersBlob, sizeBytes, opId: uploadKey(entry) };
      if (p.parentId !== null) req.parentId = p.parentId;
      res = await httpUploadFileFromStore(req, p.id);
    } catch {
      // no answer: the service is out of reach, so this drain stops and the entry waits
      offline = true;
      return;
    }
    if (isReadOnly(res)) {
      if (ctx.deferConflicts) return;
      const name = await tryCopy(() => keepAsNewFile(ctx, p.id, null, sizeBytes, true, true, false));
      try {
        if (name === null) throw new Error('no copy');
        await unqueue(entry);
        await storeDeleteFile(p.id, 'user_action');
      } catch {
        // the attempt goes uncounted; the entry stays queued for the next drain
        await outboxBump(entry.id).catch(() => {});
      }
      record(result, p.id, name === null ? texts.uploadViewOnlyNoCopy : texts.uploadViewOnly(name));
      return;
    }
    if (!ok(res)) {
      if (isStorageFull(res)) result.spaceIds.push(p.id);
      else await outboxBump(entry.id).catch(() => {}); // uncounted: the entry waits for the next drain
      record(result, p.id, failureText('Upload failed', res.status, res.body));
      return;
    }
    let elsewhere = false;
    try {
      elsewhere = await promote(ctx, entry, p, row, sizeBytes, res);
    } catch {
      // the next walk brings the service's row
    }
    if (!elsewhere) {
      // an entry that can't be taken out stays queued; the next drain meets it again
      await unqueue(entry).catch(() => {});
      await storeDeleteFile(p.id, 'replace').catch(() => {}); // the upload is in either way; a row left here keeps its copy
    }
    result.count += 1;
    onFileDone?.(p.id, sizeBytes);
  };

  const run = async (e: OutboxEntry) => {
    if (!offline) await sendClaimed(e, ctx.getOutbox, () => one(e));
  };
  if (small.length > 0) await run(small[0]!);
  let next = 1;
  const worker = async () => {
    while (next < small.length && !offline) await run(small[next++]!);
  };
  await Promise.all(Array.from({ length: PARALLEL_UPLOADS }, worker));
  for (const e of large) {
    if (offline) break;
    await run(e);
  }
  result.storageFull = result.spaceIds.length > 0;
  return { ...result, uploaded: result.count };
}

/// The success step of one upload: the service's file takes the local row's place. Answers
/// true when a drain of another window had promoted the file already (both uploads went
/// with the same key: the service holds the one file, and its row, content and queued
/// changes are in place).
///
/// Beyond the bare row, the new file takes what was done to the local one before it went up
/// (offline, say), which the changes queued for the local id can't bring to the service:
/// its rename, move and trash, queued again for the service id, and a save made while it
/// was on its way, queued as a replacement. The row also takes the version the service
/// answered, so the next walk keeps the content just uploaded instead of fetching it again.
async function promote(ctx: DrainContext, entry: OutboxEntry, p: UploadPayload, row: FileRow | undefined, sizeBytes: number, res: NativeHttpResponse): Promise<boolean> {
  const outbox = await ctx.getOutbox();
  const now = outbox.find((e) => e.id === entry.id);
  // The file saved again while it was on its way: its upload queued anew in place of this
  // one (a screen's second save, the drive's, which queues it again under the same
  // operation id, a restarted first upload) or a replacement of its content queued. The
  // local row holds that content, the service this upload's: the new file takes it by a
  // replacement, which the entries queued for the local id (dropped once its row goes)
  // give way to. Each save makes such an entry, whatever its size.
  const later = entriesFor(outbox, [UPLOAD_KIND, REPLACE_KIND], p.id).filter((e) => e.id !== entry.id);
  if (now === undefined && later.length === 0 && (await promotedId(p.id)) !== null) return true;
  const newest = [now, ...later.filter((e) => e.kind === UPLOAD_KIND)].filter((e) => e !== undefined).at(-1);
  const current = newest ? uploadPayload(newest)?.headersBlob : undefined;
  let headersBlob = current !== undefined && current !== '' ? current : p.headersBlob;
  if (headersBlob === p.headersBlob && row?.headersBlob) headersBlob = row.headersBlob;
  let parentId = row ? (row.parentId ?? null) : p.parentId;
  let deletedAt = row?.deletedAt ?? null;
  const changes = entriesFor(outbox, CHANGE_KINDS, p.id);
  for (const e of changes) {
    const c = changePayload(e);
    if (e.kind === RENAME_KIND && c?.headersBlob) headersBlob = c.headersBlob;
    if (e.kind === MOVE_KIND && c?.parentId !== undefined) parentId = c.parentId;
    if (e.kind === TRASH_KIND) deletedAt = deletedAt ?? nowIso();
    if (e.kind === RESTORE_KIND) deletedAt = null;
  }
  const savedAgain = later.length > 0;
  const savedSize = later.map(payloadSize).at(-1);
  const doc = JSON.parse(res.body) as { id?: unknown; version?: unknown; headersBlob?: unknown; sizeBytes?: unknown };
  if (typeof doc?.id !== 'string' || doc.id === '') throw new Error('no id');
  const newId = doc.id;
  // Deleted here while it was on its way (a large upload the user called off, say): the
  // file the upload made goes too (to the trash, then for good, as a deletion here goes),
  // instead of coming back as the user's file.
  if (changes.some((e) => e.kind === DELETE_KIND) || !(await allLocalFiles()).some((f) => f.id === p.id)) {
    await queueChange(TRASH_KIND, { id: newId });
    await queueChange(DELETE_KIND, { id: newId });
    // an entry that can't be taken out stays queued; the next drain meets it again
    for (const e of [...later, ...changes]) await unqueue(e).catch(() => {});
    return false;
  }
  const version = typeof doc.version === 'number' && Number.isFinite(doc.version) && doc.version > 0 ? doc.version : null;
  // A new file queued again keeps its first try's key, so the service may answer with the
  // file an earlier try made (its own manifest then, never this one: each try encrypts the
  // manifest anew). That file then takes this try's manifest and content.
  // The drive queues a saved file again under its operation id and manifest: there a row
  // with this very manifest but another size than this try's is an earlier try's file.
  const answeredSize = typeof doc.sizeBytes === 'number' && Number.isFinite(doc.sizeBytes) ? doc.sizeBytes : null;
  // A manifest the upload went with before (the file saved again by a screen, renamed in
  // the drive) is an earlier try's too.
  const earlierTry =
    (uploadKey(entry) !== entry.opId && doc.headersBlob !== p.headersBlob) ||
    (typeof doc.headersBlob === 'string' && (p.earlierManifests ?? []).includes(doc.headersBlob)) ||
    (doc.headersBlob === p.headersBlob && answeredSize !== null && answeredSize !== sizeBytes);
  // The drive saved it again in place under the same key and manifest: the file answered
  // may be an earlier try's, whose content the size can't tell from this one's (an editor
  // rewriting a few bytes), so the content stored here follows by a replacement.
  const resaved = p.savedAgain === true;
  const localSize = savedAgain && savedSize !== undefined ? savedSize : sizeBytes;
  // The row first: the store leaves alone a row with a change queued for it.
  await storeUpsertFile({ id: newId, parentId, headersBlob, sizeBytes: localSize, createdAt: nowIso(), deletedAt, version });
  if (headersBlob !== p.headersBlob || earlierTry) await queueChange(RENAME_KIND, { id: newId, headersBlob });
  if (parentId !== p.parentId) await queueChange(MOVE_KIND, { id: newId, parentId });
  if (deletedAt !== null) await queueChange(TRASH_KIND, { id: newId });
  // The store records the promotion with the content's move, in the same step.
  await storeCopyFileContent(p.id, newId);
  // A replacement sends the content the store holds when it goes, so one queued for the
  // new file already (by a drain of another window, or by the drive, which saves to the
  // service id once the content has moved) takes this save too; a second would be refused
  // as a conflict.
  if ((earlierTry || savedAgain || resaved) && !isQueued(await ctx.getOutbox(), [REPLACE_KIND], newId)) {
    await queueReplace({ id: newId, sizeBytes: localSize, expectedVersion: version });
  }
  // an entry that can't be taken out stays queued; the next drain meets it again
  for (const e of [...later, ...changes]) await unqueue(e).catch(() => {});
  return false;
}

// ---- replacements whose answer was lost ----

/// The replacements this device sent without an answer coming back, which the service may
/// have taken: {file id: {`expectedVersion`, `sent`: [SHA-256 of the ciphertext's base64
/// text, hex, …]}}, the newest last. A conflict one version on whose content is one of these
/// is this device's own earlier save, which a later save of the file may follow, not
/// another device's.
export const LOST_TRIES_KEY = 'files_replace_tries';
const TRIES_KEPT = 4;
const FILES_KEPT = 200;

interface LostTries {
  expectedVersion: number;
  sent: string[];
}

async function readLostTries(): Promise<Record<string, LostTries>> {
  let doc: unknown;
  try {
    doc = JSON.parse((await storeKvGet(LOST_TRIES_KEY)) || '{}');
  } catch {
    // unreadable records: no try known, so a refusal is kept as a conflict
    return {};
  }
  const out: Record<string, LostTries> = {};
  if (doc === null || typeof doc !== 'object' || Array.isArray(doc)) return out;
  for (const [id, t] of Object.entries(doc as Record<string, { expectedVersion?: unknown; sent?: unknown }>)) {
    if (typeof t?.expectedVersion !== 'number' || !Array.isArray(t.sent)) continue;
    out[id] = { expectedVersion: t.expectedVersion, sent: t.sent.filter((h): h is string => typeof h === 'string') };
  }
  return out;
}

async function contentDigest(b64: string): Promise<string> {
  const bytes = new TextEncoder().encode(b64.replace(/\s/g, ''));
  const digest = new Uint8Array(await globalThis.crypto.subtle.digest('SHA-256', bytes));
  return [...digest].map((b) => b.toString(16).padStart(2, '0')).join('');
}

/// Records the content a replacement went with when no answer came. Read after the fact: a
/// save made here while the try was on its way is recorded in its place, and a refusal of
/// that try is then kept as a conflict, as without a record. Only content sent in one
/// request is read (a larger save resumes its session instead), so that a drain run while
/// the service is out of reach stays cheap.
async function recordLostTry(id: string, expectedVersion: number | null): Promise<void> {
  if (expectedVersion === null) return;
  const row = (await storeListFiles(false)).find((f) => f.id === id);
  if (!row || row.sizeBytes > RESUMABLE_ABOVE) return;
  const sent = await contentDigest(await storeFileContentB64(id));
  const all = await readLostTries();
  const earlier = all[id]?.expectedVersion === expectedVersion ? all[id]!.sent.filter((h) => h !== sent) : [];
  delete all[id];
  all[id] = { expectedVersion, sent: [...earlier, sent].slice(-TRIES_KEPT) };
  const ids = Object.keys(all);
  for (const old of ids.slice(0, Math.max(0, ids.length - FILES_KEPT))) delete all[old];
  await storeKvSet(LOST_TRIES_KEY, JSON.stringify(all));
}

/// The file's content is on the service as this device meant it, or kept as a copy: its
/// lost tries no longer count.
async function forgetLostTries(id: string): Promise<void> {
  const all = await readLostTries();
  if (!(id in all)) return;
  delete all[id];
  await storeKvSet(LOST_TRIES_KEY, JSON.stringify(all));
}

// ---- the replace drain ----

/// A replacement refused as a conflict whose version the service holds came from this
/// device: `same` when the service has this very content, sent before by a window that went
/// away before the answer came (closed, crashed), sent again here; else the service has the
/// content of a try of this file whose answer was lost, and the content stored here is a
/// later save. Only the very ciphertext stored or sent here counts (each save encrypts
/// anew, so another device's or another save's never matches), and only one version on
/// from the expected one. Null for a conflict, or when it can't be told (a file too large
/// to fetch for the comparison, no answer).
async function alreadyStored(id: string, expectedVersion: number | null, res: NativeHttpResponse): Promise<{ version: number; same: boolean } | null> {
  if (expectedVersion === null) return null;
  let current: unknown;
  try {
    current = (JSON.parse(res.body) as { currentVersion?: unknown })?.currentVersion;
  } catch {
    // a refusal without its body: a conflict as any other
    return null;
  }
  if (current !== expectedVersion + 1) return null;
  try {
    const rows = await listLocalFiles(false);
    const row = rows.find((f) => f.id === id);
    if (!row || row.sizeBytes > LARGE_FILE_BYTES) return null;
    const [svc, mine] = await Promise.all([getFile(id), storeFileContentB64(id)]);
    if (typeof svc?.ciphertextBlob !== 'string') return null;
    const theirs = svc.ciphertextBlob.replace(/\s/g, '');
    const version = typeof svc.version === 'number' && Number.isFinite(svc.version) && svc.version > 0 ? svc.version : current;
    if (theirs === mine.replace(/\s/g, '')) return { version, same: true };
    const tries = (await readLostTries())[id];
    if (version !== current || tries?.expectedVersion !== expectedVersion || !tries.sent.includes(await contentDigest(theirs))) return null;
    return { version, same: false };
  } catch {
    // not told: kept as a conflict, so that nothing is lost
    return null;
  }
}

/// The replace drain, in queue order; it runs beside other drains as the upload drain does.
/// A replacement another drain is sending is left to it: sent twice, the second would be
/// refused as a conflict and kept as a "_conflicted" copy.
export async function drainReplaces(ctx: DrainContext, force = false, onFileDone = ctx.onFileDone): Promise<ReplaceResult> {
  const result = emptyResult();
  const csrf = await ctx.filesMutateCsrf();
  const outbox = await ctx.getOutbox();
  let offline = false;

  const one = async (entry: OutboxEntry): Promise<void> => {
    const p = replacePayload(entry);
    if (!p) {
      // an entry that can't be taken out stays queued; the next drain meets it again
      await unqueue(entry).catch(() => {});
      return;
    }
    if (p.id.startsWith('local:')) {
      const upload = outbox.find((e) => e.kind === UPLOAD_KIND && uploadPayload(e)?.id === p.id);
      // Its first upload is on its way in a drain (of any window), whose success step
      // queues this save for the service file.
      if (upload && (await isBeingSent(upload))) return;
      // an entry that can't be taken out stays queued; the next drain meets it again
      await unqueue(entry).catch(() => {});
      if (upload) {
        // The first upload goes again, as the old entry that can't be taken out or as the
        // new one; when neither is queued the text says so.
        const kept = await unqueue(upload).then(
          () => false,
          () => true,
        );
        const requeued = await queueUpload(uploadPayload(upload)!, upload).then(
          () => true,
          () => false,
        );
        record(result, p.id, kept || requeued ? texts.localRetry : texts.localLost);
      } else {
        record(result, p.id, texts.localLost);
      }
      return;
    }
    const content = await hasContent(p.id);
    if (content === null) return;
    if (!content) {
      // an entry that can't be taken out stays queued; the next drain meets it again
      await unqueue(entry).catch(() => {});
      return;
    }
    if (!isDue(entry, force)) return;
    let res: NativeHttpResponse;
    try {
      const req: BlobReplaceRequest = { url: `${getServiceBase()}/api/files/${encodeURIComponent(p.id)}/blob`, csrf, sizeBytes: p.sizeBytes };
      if (p.expectedVersion !== null) req.expectedVersion = p.expectedVersion;
      res = await httpBlobReplaceFromStore(req, p.id);
    } catch {
      // No answer: the service is out of reach, so this drain stops and the entry waits.
      // The try may have reached it all the same.
      offline = true;
      await recordLostTry(p.id, p.expectedVersion).catch(() => {}); // unrecorded: a refusal of it is kept as a conflict
      return;
    }
    if (res.status === 409) {
      const stored = await alreadyStored(p.id, p.expectedVersion, res);
      if (stored?.same) {
        await sent(entry, p.id, p.sizeBytes, stored.version);
        return;
      }
      if (stored) {
        // The service's version is this device's earlier save: this one follows it there,
        // queued anew on that version (first, so that a failure between the two leaves the
        // old entry, which meets the same refusal again) and sent now.
        try {
          await queueReplace({ id: p.id, sizeBytes: p.sizeBytes, expectedVersion: stored.version });
          await unqueue(entry);
        } catch {
          // The old entry stays (beside the new one when only its removal failed): the next
          // drain meets this refusal again, or sends the new one.
          return;
        }
        const next = entriesFor(await ctx.getOutbox(), [REPLACE_KIND], p.id).at(-1);
        if (next) await sendClaimed(next, ctx.getOutbox, () => one(next));
        return;
      }
    }
    const refusal =
      res.status === 409 ? 'conflict' : isReadOnly(res) ? 'viewOnly' : res.status === 404 || (res.status === 400 && (res.body ?? '').includes('in_trash')) ? 'deleted' : null;
    if (refusal) {
      if (ctx.deferConflicts) return;
      await forgetLostTries(p.id).catch(() => {}); // left over, a record counts for no later save: those expect a later version
      const keepName = refusal === 'deleted';
      const copy = await tryCopy(() => keepAsCopy(ctx, p.id, null, p.sizeBytes, keepName, refusal === 'viewOnly', true));
      const name = copy?.name ?? null;
      if (copy) (result.copiesById ??= {})[p.id] = copy;
      if (name === null) {
        // the attempt goes uncounted; the entry stays queued for the next drain
        await outboxBump(entry.id).catch(() => {});
      } else {
        // an entry that can't be taken out stays queued; the next drain meets it again
        await unqueue(entry).catch(() => {});
        // the user's text is safe in the copy; content left here only shows it in this file too
        if (refusal !== 'deleted') await storeClearFileContent(p.id).catch(() => {});
      }
      const message =
        refusal === 'conflict'
          ? name === null ? texts.conflictNoCopy : texts.conflict(name)
          : refusal === 'viewOnly'
            ? name === null ? texts.viewOnlyNoCopy : texts.viewOnly(name)
            : name === null ? texts.deletedNoCopy : texts.deleted(name);
      record(result, p.id, message);
      return;
    }
    if (!ok(res)) {
      if (isStorageFull(res)) result.spaceIds.push(p.id);
      else await outboxBump(entry.id).catch(() => {}); // uncounted: the entry waits for the next drain
      record(result, p.id, failureText('Save failed', res.status, res.body));
      return;
    }
    const header = (res.headers ?? []).find(([n]) => n.toLowerCase() === 'x-file-version')?.[1];
    const version = Number(header ?? NaN);
    await sent(entry, p.id, p.sizeBytes, header !== undefined && Number.isFinite(version) && version > 0 ? version : null);
  };
  const sent = async (entry: OutboxEntry, id: string, sizeBytes: number, version: number | null): Promise<void> => {
    if (version !== null) {
      // the row keeps its old version until the next walk brings the service's
      await storeSetFileVersion(id, version).catch(() => {});
      // The saves of a note or document logged before are now on the service.
      await storeMarkDocEditsSynced(id, version).catch(() => {}); // the content is in; the log keeps those saves open
    }
    // an entry that can't be taken out stays queued; the next drain meets it again
    await unqueue(entry).catch(() => {});
    await forgetLostTries(id).catch(() => {}); // left over, a record counts for no later save: those expect a later version
    result.count += 1;
    onFileDone?.(id, sizeBytes);
  };

  for (const entry of outbox.filter((e) => e.kind === REPLACE_KIND)) {
    if (offline) break;
    await sendClaimed(entry, ctx.getOutbox, () => one(entry));
  }
  result.storageFull = result.spaceIds.length > 0;
  return { ...result, replaced: result.count };
}
