// The user's changes to files: each one is made in the local mirror at once and queued in
// the outbox for the service, so it works offline and shows immediately. The native push
// replays the metadata changes (trash, restore, delete, move, rename); new files and new
// content are sent by the page's upload drain. Moves across a share boundary can't be
// queued (the content has to be encrypted to another key): they run online, copying each
// file re-encrypted into the target and deleting the source only after every copy.
import { bytesToBase64 } from '../base64';
import { encryptJsonTo, type PickedFile, type UploadDocument } from '../crypto/blobs';
import { cryptoProvider } from '../crypto/provider';
import { translate } from '../i18n/translate';
import {
  storeClonePurgedFileForReupload,
  storeDeleteFile,
  storeEncryptInsertUpload,
  storeFileFolderSetDeleted,
  storeFileSetDeleted,
  storeFileSetHeaders,
  storeFileSetParent,
  storeInsertLocalFile,
  storeListFileFolders,
  storeListFiles,
  storeReplaceFileContent,
} from '../native/files';
import { syncPush } from '../native/net';
import { storeListOutbox } from '../native/offline';
import {
  createFolder,
  deleteFilePermanently,
  deleteFolderPermanently,
  getFile,
  isVirtualRoot,
  listFilesPage,
  moveFile,
  moveFolder,
  trashFile,
  trashFolder,
  uploadFile,
  uploadFileResumable,
  type FileRowDoc,
  type FolderRowDoc,
} from '../service/files';
import { isServiceError } from '../service/error';
import { currentIdentity } from '../service/identity';
import { folderShareId, keyForFile, keyForFolder, loadFolderKeyContext, readSharesMap, sameShare, sameShareByMap, shareEncryptionKey, type FolderKeyContext } from './keys';
import { OCTET_STREAM } from './local';
import {
  currentFileId,
  entriesFor,
  isLocalId,
  pendingContentIds,
  queueChange,
  queueReplace,
  queueUpload,
  REPLACE_KIND,
  replacePayload,
  TRASH_KIND,
  unqueue,
  type ChangeKind,
  type ChangePayload,
  type UploadPayload,
} from './queue';
import { nowIso } from '../clock';

export const KEY_NOT_LOADED = 'Your key isn’t loaded. Unlock first.';
export const SHARED_FILE_INTO_SHARE = 'This file is shared. Stop sharing it (remove its members) before moving it into a shared folder.';
/// Above this a re-encrypted copy goes up in a resumable session.
export const RESUMABLE_ABOVE = 8 * 1024 * 1024;

export class CrossShareMoveError extends Error {
  override name = 'CrossShareMoveError';
  constructor() {
    super('Moving into or out of a shared folder re-encrypts the file.');
  }
}

export type CrossDomainCode = 'share_root' | 'notes_not_shared' | 'contains_share';
export class CrossDomainError extends Error {
  override name = 'CrossDomainError';
  constructor(readonly code: CrossDomainCode) {
    super(code);
  }
}

/// A move across shares of a file whose upload or replacement is still queued.
export class UnsentChangesError extends Error {
  override name = 'UnsentChangesError';
  constructor() {
    super(translate('files.crossShareUnsent'));
  }
}

export type MoveOutcome = 'moved' | 'copied';
export interface MoveProgress {
  done: number;
  total: number;
}

export function newLocalId(): string {
  const c = globalThis.crypto;
  if (typeof c?.randomUUID === 'function') return `local:${c.randomUUID()}`;
  const b = c.getRandomValues(new Uint8Array(16));
  b[6] = (b[6]! & 0x0f) | 0x40;
  b[8] = (b[8]! & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `local:${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

export function ownKey(): string {
  const key = currentIdentity()?.publicKeyArmored;
  if (!key) throw new Error(KEY_NOT_LOADED);
  return key;
}


/// Starts the native replay without waiting for it.
function push(): void {
  // the replay runs again at the next sync; app.log has a native failure
  syncPush().catch(() => {});
}

// ---- new files and content ----

/// Inserts a file that isn't on the service yet and queues its upload; no push, the
/// page's drain sends it.
export async function insertLocalFile(headersBlob: string, sizeBytes: number, contentB64: string, parentId: string | null): Promise<string> {
  const id = newLocalId();
  await storeInsertLocalFile({ id, parentId, headersBlob, sizeBytes, createdAt: nowIso(), contentB64 });
  await queueUpload({ id, parentId, headersBlob, sizeBytes });
  return id;
}

export async function uploadPickedFile(file: PickedFile, parentId: string | null): Promise<string> {
  const key = await keyForFolder(parentId, ownKey());
  const bytes = new Uint8Array(await file.arrayBuffer());
  const doc: UploadDocument = {
    filename: file.name,
    contentType: file.type || OCTET_STREAM,
    sizeBytes: bytes.length,
    uploadedAt: nowIso(),
  };
  const p = cryptoProvider();
  const [headersBlob, ciphertext] = await Promise.all([encryptJsonTo(doc, key), p.encryptToKeysBinary(bytes, [key])]);
  return insertLocalFile(headersBlob, bytes.length, bytesToBase64(ciphertext), parentId);
}

/// The native side reads and encrypts the file at the path.
export async function uploadLocalPath(path: string, filename: string, sizeBytes: number, parentId: string | null, key?: string): Promise<string> {
  const k = key ?? (await keyForFolder(parentId, ownKey()));
  const now = nowIso();
  const doc: UploadDocument = { filename, contentType: OCTET_STREAM, sizeBytes, uploadedAt: now };
  const headersBlob = await encryptJsonTo(doc, k);
  const id = newLocalId();
  const answered = await storeEncryptInsertUpload({ id, parentId, headersBlob, createdAt: now, path, recipients: [k] });
  const size = typeof answered === 'number' ? answered : sizeBytes;
  let manifest = headersBlob;
  if (size !== sizeBytes) {
    // The file changed between the walk and its reading (a download still coming in): the
    // manifest says the size it was stored with.
    manifest = await encryptJsonTo({ ...doc, sizeBytes: size }, k);
    await storeFileSetHeaders(id, manifest);
  }
  await queueUpload({ id, parentId, headersBlob: manifest, sizeBytes: size });
  return id;
}

/// Stores the new content and leaves one replacement queued: the newest content, checked
/// against the version the first unsent edit was based on.
export async function replaceLocalContent(id: string, ciphertext: Uint8Array, sizeBytes: number, baseVersion = 0): Promise<void> {
  await storeReplaceFileContent(id, bytesToBase64(ciphertext), sizeBytes);
  const older = entriesFor(await storeListOutbox(), [REPLACE_KIND], id);
  const first = older[0] ? replacePayload(older[0]) : null;
  const expectedVersion = first?.expectedVersion ?? baseVersion;
  await queueReplace({ id, sizeBytes, expectedVersion });
  for (const e of older) await unqueue(e);
}

// ---- queued metadata changes ----

/// Queues a change to a file, then makes it here, then starts the push. In that order a
/// walk writing the service's older row meanwhile never writes it over the change: the
/// store leaves a row alone while a change to it waits in the outbox. When the change
/// can't be made here, its entry is taken back out.
async function queueThenApply(kind: ChangeKind, payload: ChangePayload, apply: () => Promise<unknown>): Promise<void> {
  const opId = await queueChange(kind, payload);
  try {
    await apply();
  } catch (e) {
    // the failure goes up either way; an unreadable queue keeps the entry for the next drain
    const entry = (await storeListOutbox().catch(() => [])).find((o) => o.opId === opId);
    if (entry) await unqueue(entry).catch(() => {}); // left queued: the next drain meets it
    throw e;
  }
  push();
}

export async function trashLocalFile(id: string): Promise<void> {
  await queueThenApply('file_trash', { id }, () => storeFileSetDeleted(id, nowIso()));
}

/// The new files in a folder (or in a folder inside it) that have not gone up yet go to the
/// trash with it, as the files the service holds do; answers their ids. Their uploads still
/// go, and each file the service makes is trashed there in turn; restored, it is the user's
/// again. Left live, a walk would take them for files of a folder trashed elsewhere and
/// bring them back to the top of the files.
export async function trashNewFilesIn(folderId: string): Promise<string[]> {
  const parentOf = new Map((await storeListFileFolders()).map((f) => [f.id, f.parentId]));
  const within = (id: string | null): boolean => {
    const met = new Set<string>();
    for (let p = id; p !== null && !met.has(p); p = parentOf.get(p) ?? null) {
      if (p === folderId) return true;
      met.add(p);
    }
    return false;
  };
  const trashed: string[] = [];
  for (const f of await storeListFiles(false)) {
    if (!isLocalId(f.id) || !within(f.parentId)) continue;
    await trashLocalFile(f.id);
    trashed.push(f.id);
  }
  return trashed;
}

/// Trashes a folder on the service by `trashOnService`, its new files waiting to go up
/// trashed here first: a walk that runs while the service call is on its way (in any
/// window) and meets the folder in the service's trash finds them in the trash already,
/// and leaves them there. When the call fails they come back.
export async function trashFolderWithNewFiles(folderId: string, trashOnService: () => Promise<unknown>): Promise<void> {
  const marked = await trashNewFilesIn(folderId);
  try {
    await trashOnService();
  } catch (e) {
    // The folder stays: so do its new files. One whose trash is still queued under its new
    // id is taken back out of the queue; one that went up meanwhile is restored.
    const outbox = await storeListOutbox().catch(() => null);
    for (const id of marked) {
      const now = await currentFileId(id);
      const entries = outbox !== null && now === id ? entriesFor(outbox, [TRASH_KIND], id) : [];
      try {
        if (entries.length === 0) await restoreLocalFile(now);
        else {
          await storeFileSetDeleted(id, null);
          for (const entry of entries) await unqueue(entry);
        }
      } catch {
        // left in the trash, where the user can restore it; the folder's failure is the one told
      }
    }
    throw e;
  }
}

/// Restores a trashed file; one the service purged goes up again as a new file. The service
/// brings back the trashed folders a restored file lies in: so does this device, at once.
export async function restoreLocalFile(id: string, reupload = false): Promise<string> {
  if (reupload) {
    const clone = await storeClonePurgedFileForReupload(id, newLocalId());
    const payload: UploadPayload = {
      id: clone.id,
      parentId: clone.parentId ?? null,
      headersBlob: clone.headersBlob,
      sizeBytes: clone.sizeBytes,
    };
    await queueUpload(payload);
    push();
    return clone.id;
  }
  const parentId = (await storeListFiles(true)).find((f) => f.id === id)?.parentId ?? null;
  await queueThenApply('file_restore', { id }, () => storeFileSetDeleted(id, null));
  await reviveFolders(parentId).catch(() => {}); // the next walk brings them back
  return id;
}

/// Brings back the folders of this chain that are in the trash here: the listing holds only
/// live folders, so each one found missing is brought back and the listing read again.
async function reviveFolders(parentId: string | null): Promise<void> {
  const met = new Set<string>();
  for (let p = parentId; p !== null && !isVirtualRoot(p) && !met.has(p); ) {
    met.add(p);
    let folder = (await storeListFileFolders()).find((f) => f.id === p);
    if (!folder) {
      await storeFileFolderSetDeleted(p, null);
      folder = (await storeListFileFolders()).find((f) => f.id === p);
      if (!folder) return; // a folder this device doesn't have
    }
    p = folder.parentId;
  }
}

export async function deleteLocalFile(id: string): Promise<void> {
  await queueThenApply('file_delete', { id }, () => storeDeleteFile(id, 'user_action'));
}

export async function moveLocalFile(id: string, parentId: string | null, oldParentId?: string | null): Promise<void> {
  const map = await readSharesMap();
  if (map.files[id] && parentId !== null && map.folders[parentId]) throw new Error(SHARED_FILE_INTO_SHARE);
  if (oldParentId !== undefined && !sameShareByMap(map, oldParentId, parentId)) throw new CrossShareMoveError();
  await queueThenApply('file_move', { id, parentId }, () => storeFileSetParent(id, parentId));
}

/// A rename alone keeps the content type: the content is what it was. A save that writes the
/// content in the kind of its new name passes that kind's type. Answers the new manifest.
export async function renameLocalFile(id: string, newName: string, currentManifest: string, contentType?: string): Promise<string> {
  const own = ownKey();
  const doc = JSON.parse(await cryptoProvider().decryptText(currentManifest)) as Record<string, unknown>;
  doc.filename = newName;
  if (contentType !== undefined) doc.contentType = contentType;
  const key = await keyForFile(id, undefined, own);
  const headersBlob = await encryptJsonTo(doc, key);
  await queueThenApply('file_rename', { id, headersBlob }, () => storeFileSetHeaders(id, headersBlob));
  return headersBlob;
}

// ---- online moves across shares ----

export interface ReencryptedFile {
  headersBlob: string;
  ciphertext: Uint8Array;
  sizeBytes: number;
  version?: number;
}

export async function reencryptFileForKey(id: string, key: string): Promise<ReencryptedFile> {
  const p = cryptoProvider();
  const file = await getFile(id);
  const [text, bytes] = await Promise.all([p.decryptText(file.headersBlob), p.decryptBinaryB64(file.ciphertextBlob)]);
  const [headersBlob, ciphertext] = await Promise.all([
    p.encryptToKeys(text, [key]),
    p.encryptToKeysBinary(bytes, [key]),
  ]);
  const out: ReencryptedFile = { headersBlob, ciphertext, sizeBytes: bytes.length };
  if (typeof file.version === 'number') out.version = file.version;
  return out;
}

async function copyReencrypted(id: string, key: string, folderId: string | null, token: string): Promise<string> {
  const f = await reencryptFileForKey(id, key);
  const up = f.ciphertext.length > RESUMABLE_ABOVE ? uploadFileResumable : uploadFile;
  return (await up(f.headersBlob, f.ciphertext, f.sizeBytes, token, folderId)).id;
}

/// Every active file of one folder: one request for all, then page by page when that
/// answered fewer rows than the total.
export async function listFolderFilesAll(folderId: string | null): Promise<FileRowDoc[]> {
  const first = await listFilesPage('active', 1, folderId, true);
  if (first.rows.length >= first.total) return first.rows;
  const rows: FileRowDoc[] = [];
  for (let page = 1; rows.length < first.total; page++) {
    const p = await listFilesPage('active', page, folderId);
    if (p.rows.length === 0) break;
    rows.push(...p.rows);
  }
  return rows;
}

/// The folder and every folder below it, breadth first.
export function folderSubtree(rows: FolderRowDoc[], folderId: string): FolderRowDoc[] {
  const root = rows.find((r) => r.id === folderId);
  if (!root) return [];
  const out = [root];
  const seen = new Set([folderId]);
  for (let i = 0; i < out.length; i++) {
    for (const r of rows) {
      if (r.parentId === out[i]!.id && !seen.has(r.id)) {
        seen.add(r.id);
        out.push(r);
      }
    }
  }
  return out;
}

/// Sends what is queued first, then refuses while an upload or replacement of one of the
/// ids is still queued: the copy is made from the service's content, so an unsent edit
/// would go with the source.
async function sendUnsentFirst(ids: (id: string) => boolean, drain?: () => Promise<unknown>): Promise<void> {
  const queued = async () => [...pendingContentIds(await storeListOutbox())].some(ids);
  if (!(await queued())) return;
  // the check below refuses while the edit is still queued
  if (drain) await drain().catch(() => {});
  if (await queued()) throw new UnsentChangesError();
}

const isKeyBoundary = (e: unknown): boolean => isServiceError(e, 409) && e.code === 'key_boundary';

export async function moveFileAcrossShares(
  id: string,
  fromFolder: string | null,
  toFolder: string | null,
  token: string,
  drain?: () => Promise<unknown>,
): Promise<MoveOutcome> {
  const ctx = await loadFolderKeyContext(ownKey());
  let outcome: MoveOutcome | null = null;
  if (sameShare(ctx, fromFolder, toFolder)) {
    try {
      await moveFile(id, toFolder, token);
      outcome = 'moved';
    } catch (e) {
      if (!isKeyBoundary(e)) throw e;
    }
  }
  if (outcome === null) {
    await sendUnsentFirst((x) => x === id, drain);
    const key = shareEncryptionKey(ctx, folderShareId(ctx, toFolder));
    await copyReencrypted(id, key, toFolder, token);
    await trashFile(id, token);
    await deleteFilePermanently(id, token);
    outcome = 'copied';
  }
  await storeDeleteFile(id, 'user_action');
  return outcome;
}

function manifestKind(text: string): string | null {
  try {
    const doc: unknown = JSON.parse(text);
    const kind = doc !== null && typeof doc === 'object' ? (doc as { kind?: unknown }).kind : undefined;
    return typeof kind === 'string' ? kind : null;
  } catch {
    // a manifest that is no JSON has no kind
    return null;
  }
}

export async function moveFolderWithCopy(
  ctx: FolderKeyContext,
  folderId: string,
  newParent: string | null,
  token: string,
  onProgress?: (p: MoveProgress) => void,
  drain?: () => Promise<unknown>,
): Promise<MoveOutcome> {
  const row = ctx.rows.find((r) => r.id === folderId);
  if (row?.sharedWithMe && row.sharedRoot) throw new CrossDomainError('share_root');
  const oldParent = row?.parentId ?? null;
  if (sameShare(ctx, oldParent, newParent)) {
    try {
      await moveFolder(folderId, newParent, token);
      return 'moved';
    } catch (e) {
      if (!isKeyBoundary(e)) throw e;
    }
  }
  const subtree = folderSubtree(ctx.rows, folderId);
  const p = cryptoProvider();
  const manifests = new Map<string, string>();
  for (const f of subtree) {
    const text = await p.decryptText(f.headersBlob);
    manifests.set(f.id, text);
    if (manifestKind(text) === 'notesRoot') throw new CrossDomainError('notes_not_shared');
  }
  const byId = new Map(ctx.rows.map((r) => [r.id, r]));
  for (const f of subtree) {
    const parentShare = f.parentId ? (byId.get(f.parentId)?.shareId ?? null) : null;
    if (f.shareId && f.shareId !== parentShare) throw new CrossDomainError('contains_share');
  }
  const files = new Map<string, FileRowDoc[]>();
  let total = 0;
  for (const f of subtree) {
    const list = await listFolderFilesAll(f.id);
    for (const file of list) {
      if (file.shareId && file.shareId !== (f.shareId ?? null)) throw new CrossDomainError('contains_share');
    }
    files.set(f.id, list);
    total += list.length;
  }
  const fileIds = new Set([...files.values()].flat().map((f) => f.id));
  await sendUnsentFirst((x) => fileIds.has(x), drain);
  let done = 0;
  onProgress?.({ done, total });
  const key = shareEncryptionKey(ctx, folderShareId(ctx, newParent));
  const copies = new Map<string, string>();
  for (const f of subtree) {
    const parent = f.id === folderId ? newParent : (copies.get(f.parentId ?? '') ?? newParent);
    const headersBlob = await p.encryptToKeys(manifests.get(f.id)!, [key]);
    const made = await createFolder(parent, headersBlob, token);
    copies.set(f.id, made.id);
    for (const file of files.get(f.id) ?? []) {
      await copyReencrypted(file.id, key, made.id, token);
      done += 1;
      onProgress?.({ done, total });
    }
  }
  await trashFolder(folderId, token);
  await deleteFolderPermanently(folderId, token);
  return 'copied';
}

// ---- helpers for the drains ----

/// The local file rows, live first, then trashed.
export async function allLocalFiles() {
  return [...(await storeListFiles(false)), ...(await storeListFiles(true))];
}
