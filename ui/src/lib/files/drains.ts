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
  storeSetFileVersion,
  storeUpsertFile,
  type FileRow,
} from '../native/files';
import {
  httpBlobReplaceFromStore,
  httpUploadFileFromStore,
  outboxBump,
  outboxEnqueue,
  outboxRemove,
  type BlobReplaceRequest,
  type NativeHttpResponse,
  type UploadRequest,
} from '../native/net';
import { storeMarkDocEditsSynced, type OutboxEntry } from '../native/offline';
import { storeKvGet, storeKvSet } from '../native/store';
import { getServiceBase } from '../service/fetch';
import {
  allLocalFiles,
  CHANGE_KINDS,
  insertLocalFile,
  ownKey,
  parsePayload,
  REPLACE_KIND,
  requeuedPayload,
  UPLOAD_KIND,
  uploadKey,
  type ReplacePayload,
  type UploadPayload,
} from './actions';
import { keyForFolder } from './keys';
import { listLocalFiles, OCTET_STREAM } from './local';
import { now, nowIso, today } from '../clock';

export const PARALLEL_UPLOADS = 3;
export const LARGE_FILE_BYTES = 52_428_800;
export const ATTEMPTS_BEFORE_BACKOFF = 3;
export const PROMOTED_KEY = 'files_promoted';
const PROMOTED_KEPT = 200;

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
export async function keepAsNewFile(
  ctx: Pick<DrainContext, 'homeFolder'> & Partial<DrainContext>,
  fileId: string,
  ciphertextB64: string | null,
  sizeBytes: number,
  keepName = false,
  toOwnRoot = false,
  drainAfter = true,
): Promise<string> {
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
    target = await ctx.homeFolder().catch(() => null);
  }
  const doc: UploadDocument = {
    filename: newName,
    contentType: file?.contentType ?? OCTET_STREAM,
    sizeBytes,
    uploadedAt: nowIso(),
  };
  const headersBlob = await encryptJsonTo(doc, target === null ? own : await keyForFolder(target, own));
  await insertLocalFile(headersBlob, sizeBytes, content, target);
  if (drainAfter && ctx.filesMutateCsrf && ctx.getOutbox) await drainUploads(ctx as DrainContext);
  return newName;
}

async function tryCopy(f: () => Promise<string>): Promise<string | null> {
  try {
    return await f();
  } catch {
    return null;
  }
}

// ---- promoted ids ----

/// Remembers that a local file is now the service's file `serviceId` (newest last).
async function rememberPromotion(localId: string, serviceId: string): Promise<void> {
  let pairs: Array<[string, string]> = [];
  try {
    const doc: unknown = JSON.parse((await storeKvGet(PROMOTED_KEY)) ?? '[]');
    if (Array.isArray(doc)) pairs = doc.filter((p): p is [string, string] => Array.isArray(p) && typeof p[0] === 'string' && typeof p[1] === 'string');
  } catch {
    pairs = [];
  }
  pairs = pairs.filter(([l]) => l !== localId);
  pairs.push([localId, serviceId]);
  await storeKvSet(PROMOTED_KEY, JSON.stringify(pairs.slice(-PROMOTED_KEPT)));
}

/// The service id a local file got from its upload, when this device remembers it.
export async function promotedId(localId: string): Promise<string | null> {
  try {
    const doc: unknown = JSON.parse((await storeKvGet(PROMOTED_KEY)) ?? '[]');
    if (!Array.isArray(doc)) return null;
    const hit = doc.find((p) => Array.isArray(p) && p[0] === localId);
    return hit && typeof hit[1] === 'string' ? hit[1] : null;
  } catch {
    return null;
  }
}

/// Whether ciphertext is stored: true, false, or null when the store couldn't say.
async function hasContent(id: string): Promise<boolean | null> {
  try {
    return (await storeFileHasContent(id)) === true;
  } catch {
    return null;
  }
}

export const payloadSize = (e: OutboxEntry): number => {
  const n = parsePayload<{ sizeBytes?: unknown }>(e)?.sizeBytes;
  return typeof n === 'number' && Number.isFinite(n) ? n : 0;
};

/// One drain of a kind at a time in this page: a call made while one runs waits for it, then
/// makes its own pass, which sees what was queued meanwhile. Two passes at once would take
/// the same entries: one upload sent twice and promoted twice, one replacement sent twice
/// (the second refused as a conflict, its copy kept as a new file).
function oneAtATime<A extends unknown[], R>(drain: (...args: A) => Promise<R>): (...args: A) => Promise<R> {
  let last: Promise<unknown> = Promise.resolve();
  return (...args) => {
    const mine = last.then(() => drain(...args));
    last = mine.catch(() => {});
    return mine;
  };
}

const queuedFor = (outbox: OutboxEntry[], kind: string, id: string): boolean =>
  outbox.some((e) => e.kind === kind && parsePayload<{ id?: unknown }>(e)?.id === id);

// ---- the upload drain ----

async function uploadDrain(ctx: DrainContext, force = false, onFileDone = ctx.onFileDone): Promise<UploadResult> {
  const result = emptyResult();
  const csrf = await ctx.filesMutateCsrf();
  const entries = (await ctx.getOutbox()).filter((e) => e.kind === UPLOAD_KIND);
  const rows = new Map<string, FileRow>();
  if (entries.length > 0) for (const f of await allLocalFiles()) rows.set(f.id, f);
  const sorted = entries
    .map((e, i) => ({ e, i, size: payloadSize(e) }))
    .sort((a, b) => a.size - b.size || a.i - b.i)
    .map((x) => x.e);
  const small = sorted.filter((e) => payloadSize(e) <= LARGE_FILE_BYTES);
  const large = sorted.filter((e) => payloadSize(e) > LARGE_FILE_BYTES);
  let offline = false;

  const one = async (entry: OutboxEntry): Promise<void> => {
    const p = parsePayload<UploadPayload>(entry);
    if (!p || typeof p.id !== 'string') {
      await outboxRemove(entry.id).catch(() => {});
      return;
    }
    const content = await hasContent(p.id);
    if (content === null) return;
    if (!content) {
      // Gone from this device before it went up: the changes queued for its local id have
      // nothing to apply to, here or on the service.
      const changes = (await ctx.getOutbox().catch(() => [])).filter((e) => CHANGE_KINDS.includes(e.kind) && parsePayload<{ id?: unknown }>(e)?.id === p.id);
      for (const e of [entry, ...changes]) await outboxRemove(e.id).catch(() => {});
      return;
    }
    if (!isDue(entry, force)) return;
    const row = rows.get(p.id);
    const sizeBytes = row?.sizeBytes ?? p.sizeBytes;
    let res: NativeHttpResponse;
    try {
      const req: UploadRequest = { url: `${getServiceBase()}/api/files`, csrf, headersBlob: p.headersBlob, sizeBytes, opId: uploadKey(entry) };
      if (typeof p.parentId === 'string') req.parentId = p.parentId;
      res = await httpUploadFileFromStore(req, p.id);
    } catch {
      offline = true;
      return;
    }
    if (isReadOnly(res)) {
      if (ctx.deferConflicts) return;
      const name = await tryCopy(() => keepAsNewFile(ctx, p.id, null, sizeBytes, true, true, false));
      try {
        if (name === null) throw new Error('no copy');
        await outboxRemove(entry.id);
        await storeDeleteFile(p.id, 'user_action');
      } catch {
        await outboxBump(entry.id).catch(() => {});
      }
      record(result, p.id, name === null ? texts.uploadViewOnlyNoCopy : texts.uploadViewOnly(name));
      return;
    }
    if (!ok(res)) {
      if (isStorageFull(res)) result.spaceIds.push(p.id);
      else await outboxBump(entry.id).catch(() => {});
      record(result, p.id, failureText('Upload failed', res.status, res.body));
      return;
    }
    try {
      const outbox = await ctx.getOutbox();
      const now = outbox.find((e) => e.id === entry.id);
      // The file saved again while it was on its way: its upload queued anew in place of
      // this one (a screen's second save, the drive's, which queues it again under the same
      // operation id, a restarted first upload) or a replacement of its content queued. The
      // local row holds that content, the service this upload's: the new file takes it by a
      // replacement, which the entries queued for the local id (dropped once its row goes)
      // give way to. Each save makes such an entry, whatever its size.
      const later = outbox.filter(
        (e) => e.id !== entry.id && (e.kind === UPLOAD_KIND || e.kind === REPLACE_KIND) && parsePayload<{ id?: unknown }>(e)?.id === p.id,
      );
      // A drain of another window sent this entry too and has promoted the file already:
      // both uploads went with the same key, so the service holds the one file, and its row,
      // content and queued changes are in place.
      if (now === undefined && later.length === 0 && (await promotedId(p.id)) !== null) return;
      const newest = [now, ...later.filter((e) => e.kind === UPLOAD_KIND)].filter((e) => e !== undefined).at(-1);
      const current = newest ? parsePayload<UploadPayload>(newest)?.headersBlob : undefined;
      // What was done to the new file before it went up (offline, say), in its local row
      // and by the changes queued for the local id, which the service can't apply: renamed,
      // moved, trashed. The service file takes those changes as its own.
      let headersBlob = typeof current === 'string' && current !== '' ? current : p.headersBlob;
      if (headersBlob === p.headersBlob && row?.headersBlob) headersBlob = row.headersBlob;
      let parentId = row ? (row.parentId ?? null) : (p.parentId ?? null);
      let deletedAt = row?.deletedAt ?? null;
      const changes = outbox.filter((e) => CHANGE_KINDS.includes(e.kind) && parsePayload<{ id?: unknown }>(e)?.id === p.id);
      for (const e of changes) {
        const c = parsePayload<{ headersBlob?: unknown; parentId?: unknown }>(e);
        if (e.kind === 'file_rename' && typeof c?.headersBlob === 'string' && c.headersBlob !== '') headersBlob = c.headersBlob;
        if (e.kind === 'file_move' && (typeof c?.parentId === 'string' || c?.parentId === null)) parentId = c.parentId;
        if (e.kind === 'file_trash') deletedAt = deletedAt ?? nowIso();
        if (e.kind === 'file_restore') deletedAt = null;
      }
      const savedAgain = later.length > 0;
      const savedSize = later.map(payloadSize).at(-1);
      const doc = JSON.parse(res.body) as { id?: unknown; version?: unknown; headersBlob?: unknown };
      if (typeof doc?.id !== 'string' || doc.id === '') throw new Error('no id');
      const newId = doc.id;
      // The row holds the version just uploaded, so the next walk takes the content it
      // keeps as current instead of fetching the same file again.
      const version = typeof doc.version === 'number' && Number.isFinite(doc.version) && doc.version > 0 ? doc.version : null;
      // A new file queued again keeps its first try's key, so the service may answer with
      // the file an earlier try made (its own manifest then, never this one: each try
      // encrypts the manifest anew). That file then takes this try's manifest and content.
      const earlierTry = uploadKey(entry) !== entry.opId && doc.headersBlob !== p.headersBlob;
      const localSize = savedAgain && savedSize !== undefined ? savedSize : sizeBytes;
      // The row first: the store leaves alone a row with a change queued for it.
      await storeUpsertFile({ id: newId, parentId, headersBlob, sizeBytes: localSize, createdAt: nowIso(), deletedAt, version });
      if (headersBlob !== p.headersBlob || earlierTry) await outboxEnqueue('file_rename', JSON.stringify({ id: newId, headersBlob }));
      if (parentId !== (p.parentId ?? null)) await outboxEnqueue('file_move', JSON.stringify({ id: newId, parentId }));
      if (deletedAt !== null) await outboxEnqueue('file_trash', JSON.stringify({ id: newId }));
      await storeCopyFileContent(p.id, newId);
      // A replacement sends the content the store holds when it goes, so one queued for the
      // new file already (by a drain of another window, or by the drive, which saves to the
      // service id once the content has moved) takes this save too; a second would be
      // refused as a conflict.
      if ((earlierTry || savedAgain) && !queuedFor(await ctx.getOutbox(), REPLACE_KIND, newId)) {
        const replace: ReplacePayload = { id: newId, sizeBytes: localSize, expectedVersion: version };
        await outboxEnqueue(REPLACE_KIND, JSON.stringify(replace));
      }
      for (const e of [...later, ...changes]) await outboxRemove(e.id).catch(() => {});
      await rememberPromotion(p.id, newId).catch(() => {});
    } catch {
      // the next walk brings the service's row
    }
    await outboxRemove(entry.id).catch(() => {});
    await storeDeleteFile(p.id, 'replace').catch(() => {});
    result.count += 1;
    onFileDone?.(p.id, sizeBytes);
  };

  const run = async (e: OutboxEntry) => {
    if (!offline) await one(e);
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
export const drainUploads = oneAtATime(uploadDrain);

// ---- the replace drain ----

async function replaceDrain(ctx: DrainContext, force = false, onFileDone = ctx.onFileDone): Promise<ReplaceResult> {
  const result = emptyResult();
  const csrf = await ctx.filesMutateCsrf();
  const outbox = await ctx.getOutbox();
  for (const entry of outbox.filter((e) => e.kind === REPLACE_KIND)) {
    const p = parsePayload<ReplacePayload>(entry);
    if (!p || typeof p.id !== 'string') {
      await outboxRemove(entry.id).catch(() => {});
      continue;
    }
    if (p.id.startsWith('local:')) {
      await outboxRemove(entry.id).catch(() => {});
      const upload = outbox.find((e) => e.kind === UPLOAD_KIND && parsePayload<UploadPayload>(e)?.id === p.id);
      if (upload) {
        await outboxRemove(upload.id).catch(() => {});
        const again = parsePayload<UploadPayload>(upload);
        await outboxEnqueue(UPLOAD_KIND, again ? requeuedPayload(again, upload) : upload.payloadJson).catch(() => {});
        record(result, p.id, texts.localRetry);
      } else {
        record(result, p.id, texts.localLost);
      }
      continue;
    }
    const content = await hasContent(p.id);
    if (content === null) continue;
    if (!content) {
      await outboxRemove(entry.id).catch(() => {});
      continue;
    }
    if (!isDue(entry, force)) continue;
    let res: NativeHttpResponse;
    try {
      const req: BlobReplaceRequest = { url: `${getServiceBase()}/api/files/${encodeURIComponent(p.id)}/blob`, csrf, sizeBytes: p.sizeBytes };
      if (typeof p.expectedVersion === 'number') req.expectedVersion = p.expectedVersion;
      res = await httpBlobReplaceFromStore(req, p.id);
    } catch {
      break;
    }
    const refusal =
      res.status === 409 ? 'conflict' : isReadOnly(res) ? 'viewOnly' : res.status === 404 || (res.status === 400 && (res.body ?? '').includes('in_trash')) ? 'deleted' : null;
    if (refusal) {
      if (ctx.deferConflicts) continue;
      const keepName = refusal === 'deleted';
      const name = await tryCopy(() => keepAsNewFile(ctx, p.id, null, p.sizeBytes, keepName, refusal === 'viewOnly', true));
      if (name === null) {
        await outboxBump(entry.id).catch(() => {});
      } else {
        await outboxRemove(entry.id).catch(() => {});
        if (refusal !== 'deleted') await storeClearFileContent(p.id).catch(() => {});
      }
      const message =
        refusal === 'conflict'
          ? name === null ? texts.conflictNoCopy : texts.conflict(name)
          : refusal === 'viewOnly'
            ? name === null ? texts.viewOnlyNoCopy : texts.viewOnly(name)
            : name === null ? texts.deletedNoCopy : texts.deleted(name);
      record(result, p.id, message);
      continue;
    }
    if (!ok(res)) {
      if (isStorageFull(res)) result.spaceIds.push(p.id);
      else await outboxBump(entry.id).catch(() => {});
      record(result, p.id, failureText('Save failed', res.status, res.body));
      continue;
    }
    const header = (res.headers ?? []).find(([n]) => n.toLowerCase() === 'x-file-version')?.[1];
    const version = Number(header ?? NaN);
    if (header !== undefined && Number.isFinite(version) && version > 0) {
      await storeSetFileVersion(p.id, version).catch(() => {});
      // The saves of a note or document logged before are now on the service.
      await storeMarkDocEditsSynced(p.id, version).catch(() => {});
    }
    await outboxRemove(entry.id).catch(() => {});
    result.count += 1;
    onFileDone?.(p.id, p.sizeBytes);
  }
  result.storageFull = result.spaceIds.length > 0;
  return { ...result, replaced: result.count };
}
export const drainReplaces = oneAtATime(replaceDrain);
