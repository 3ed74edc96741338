// The work behind the share dialog of a folder or a single file: a new share with a key
// wrapped for every member, then every manifest and file content of the item encrypted
// again to the share's key alone; stopping puts everything back on the owner's key before
// the share is deleted; finishing completes a re-encryption that was interrupted. Every
// re-encryption is idempotent, so an interrupted flow is finished by running it again.
import { cryptoProvider } from '../../lib/crypto/provider';
import { certificateKeyIds, messageRecipientKeyIds } from './keyIds';
import { folderSubtree, listFolderFilesAll, reencryptFileForKey } from '../../lib/files/actions';
import { CONTENT_KINDS, pendingContentIds, payloadFileId, uploadPayload, UPLOAD_KIND } from '../../lib/files/queue';
import { checkShareKeys } from '../../lib/files/keys';
import { storeListFileFolders, storeListFiles } from '../../lib/native/files';
import { storeListOutbox } from '../../lib/native/offline';
import { isOnline } from '../../lib/service/connectivity';
import { isServiceError } from '../../lib/service/error';
import {
  FileVersionConflictError,
  listFolders,
  renameFolder,
  replaceFileContent,
  shareFile,
  shareFolder,
  unshareFile,
  unshareFolder,
  type FolderRowDoc,
  type ShareEntry,
} from '../../lib/service/files';
import type { ShareDoc } from '../../lib/service/shares';
import { newShare, type ShareMe } from '../../lib/shareKeys';
import { ownEntry } from '../../lib/ownEntry';

export type Role = 'editor' | 'reader';
export interface DraftMember {
  username: string;
  role: Role;
}
export interface Progress {
  done: number;
  total: number;
}
/// The share as the dialog knows it.
export interface ShareRef {
  id: string;
  version: number;
  fingerprint?: string | null;
}
/// What is shared: a folder (`fileId` absent) or one file in `fileParentId`.
export interface ShareItem {
  folderId: string;
  fileId?: string | undefined;
  fileParentId?: string | null | undefined;
}

export const ROLE_LABELS: Record<Role, string> = { editor: 'Can edit', reader: 'Can view' };

export const TEXTS = {
  title: (name: string) => `Share “${name}”`,
  explainFolder: 'Members see this folder and everything in it with their own account. Its contents are encrypted again to the folder’s own key, which only members hold.',
  explainFile: 'Members see this file with their own account. It stays where it is, and it’s encrypted again to its own key, which only members hold.',
  needsFinish: (folder: boolean) =>
    `If sharing was interrupted, ${folder ? 'some files are' : 'the file may be'} still readable only by you. “Finish re-encrypting” completes it.`,
  progress: (p: Progress) => `Re-encrypting ${p.done} of ${p.total} files…`,
  noMembers: 'Add at least one person.',
  unsent: 'Some files here haven’t reached the server yet. Try again once they are uploaded.',
  shared: (folder: boolean) => (folder ? 'Shared. Everything in the folder is now encrypted to its key.' : 'Shared. The file is now encrypted to its key.'),
  stopped: (folder: boolean) =>
    folder ? 'Sharing stopped. Everything in the folder is back on your own key.' : 'Sharing stopped. The file is back on your own key.',
  stopOffline: 'Stopping a share needs a connection.',
  stopFailed: 'That could not be finished. Please try again.',
  folderNotShared: 'This folder is not shared.',
  fileNotShared: 'This file is not shared.',
  offline: 'Sharing needs a connection.',
  failed: 'That could not be shared. Please try again.',
} as const;

const CODE_TEXTS: Record<string, (folder: boolean) => string> = {
  already_shared: (folder) => (folder ? 'This folder is inside a shared folder already.' : 'This file is inside a shared folder already.'),
  holds_shared_file: () => 'This folder holds a file that’s shared on its own. Stop sharing that file (remove its members), or move it out, first.',
  holds_shared_folder: () => 'This folder holds shared folders. Stop sharing those first (remove their members), or move them out.',
  not_allowed: () => 'Sharing needs a verified account. Verify yours first.',
  member_unavailable: () => 'One of these people can’t join: the account may not exist or may not allow it.',
  wraps_incomplete: () => 'One of these people can’t join: the account may not exist or may not allow it.',
  fingerprint_mismatch: () => 'A key for this share didn’t match the one on the server. Sign out and back in, then try again.',
  key_incompatible: () => 'A key for this share didn’t match the one on the server. Sign out and back in, then try again.',
};

/// A refusal of the page's own with its words for the user.
export class ShareFlowError extends Error {
  override name = 'ShareFlowError';
}

/// Whether the failure means the service could not be reached: no answer came, or a
/// request that never completed left this window offline.
function unreachable(e: unknown): boolean {
  if (isServiceError(e)) return e.status === 0;
  return !(e instanceof ShareFlowError) && !isOnline();
}

/// The words for a failed share or finish.
export function shareFailureText(e: unknown, folder: boolean): string {
  if (e instanceof ShareFlowError) return e.message;
  const byCode = isServiceError(e) && e.status !== 0 ? ownEntry(CODE_TEXTS, e.code) : undefined;
  if (byCode) return byCode(folder);
  if (unreachable(e)) return TEXTS.offline;
  return TEXTS.failed;
}

export function stopFailureText(e: unknown): string {
  if (e instanceof ShareFlowError) return e.message;
  return unreachable(e) ? TEXTS.stopOffline : TEXTS.stopFailed;
}

// ---- member drafts ----

/// The list with the typed name added (trimmed, lower case); blank or known names leave it.
export function addDraftMember(list: readonly DraftMember[], text: string, role: Role): DraftMember[] {
  const username = text.trim().toLowerCase();
  if (username === '' || list.some((m) => m.username === username)) return [...list];
  return [...list, { username, role }];
}

export const removeDraftMember = (list: readonly DraftMember[], username: string): DraftMember[] => list.filter((m) => m.username !== username);

/// A share is stopped on opening only when the service lists members, all of them owners,
/// and the user may manage it; an empty or missing member list never stops one.
export const onlyOwnersLeft = (doc: ShareDoc): boolean =>
  doc.canManage === true && doc.members.length > 0 && doc.members.every((m) => m.role === 'owner');

// ---- re-encryption ----

/// Encrypts one file again to `key` alone and replaces it on the service; one version
/// conflict is retried with the fresh version.
export async function reencryptFileTo(id: string, key: string, token: string): Promise<void> {
  for (let attempt = 1; ; attempt++) {
    const f = await reencryptFileForKey(id, key);
    try {
      await replaceFileContent(id, f.ciphertext, f.sizeBytes, token, f.headersBlob, f.version ?? null);
      return;
    } catch (e) {
      if (!(e instanceof FileVersionConflictError) || attempt >= 2) throw e;
    }
  }
}

/// Every manifest of the folder and its subfolders, then every file in them, encrypted
/// again to `key`, with progress after the count and after each file.
export async function reencryptTreeTo(
  rows: FolderRowDoc[],
  folderId: string,
  key: string,
  token: string,
  onProgress: (p: Progress) => void = () => {},
): Promise<void> {
  const p = cryptoProvider();
  const tree = folderSubtree(rows, folderId);
  for (const f of tree) {
    const text = await p.decryptText(f.headersBlob);
    await renameFolder(f.id, await p.encryptToKeys(text, [key]), token);
  }
  const ids: string[] = [];
  for (const f of tree) for (const file of await listFolderFilesAll(f.id)) ids.push(file.id);
  let done = 0;
  onProgress({ done, total: ids.length });
  for (const id of ids) {
    await reencryptFileTo(id, key, token);
    done += 1;
    onProgress({ done, total: ids.length });
  }
}

/// The folder rows and the shares whose keys check on this device.
async function checkedFolders(): Promise<{ rows: FolderRowDoc[]; shares: Record<string, ShareEntry> }> {
  const answer = await listFolders();
  const shares = { ...(answer.shares ?? {}) };
  await checkShareKeys(shares);
  return { rows: answer.rows, shares };
}

// the share keys held so far stay in use; a later refresh loads the rest
const refreshKeys = () => cryptoProvider().refreshShareKeys().catch(() => {});

// ---- queued uploads ----

/// Whether an upload or a content replacement inside the item is still queued: they are
/// encrypted to the owner's key and not in the listing the re-encryption walks.
export async function queuedInside(item: ShareItem): Promise<boolean> {
  const outbox = await storeListOutbox();
  const content = outbox.filter((e) => CONTENT_KINDS.includes(e.kind));
  if (content.length === 0) return false;
  if (item.fileId !== undefined) return pendingContentIds(content).has(item.fileId);
  const folders = await storeListFileFolders();
  const inside = new Set(folderSubtree(folders.map((f) => ({ ...f })) as FolderRowDoc[], item.folderId).map((f) => f.id));
  inside.add(item.folderId);
  const parents = new Map((await storeListFiles(false)).map((f) => [f.id, f.parentId ?? null]));
  return content.some((e) => {
    const id = payloadFileId(e);
    if (id === null) return false;
    const parent = e.kind === UPLOAD_KIND ? uploadPayload(e)?.parentId : parents.get(id);
    return typeof parent === 'string' && inside.has(parent);
  });
}

/// Runs the upload drain when something inside is queued, then refuses while it still is.
export async function sendQueuedFirst(item: ShareItem, drain?: () => Promise<unknown>): Promise<void> {
  if (!(await queuedInside(item))) return;
  // the check below refuses while anything is still queued
  if (drain) await drain().catch(() => {});
  if (await queuedInside(item)) throw new ShareFlowError(TEXTS.unsent);
}

// ---- the flows ----

export interface ShareFlowHooks {
  onProgress?: (p: Progress) => void;
  /// Called once the share exists on the service, before anything is re-encrypted.
  onCreated?: (share: ShareRef) => void;
  drain?: () => Promise<unknown>;
}

function shareRefOf(answer: unknown, id: string, fingerprint: string | null): ShareRef {
  const o = answer !== null && typeof answer === 'object' ? (answer as Record<string, unknown>) : {};
  return {
    id: typeof o.id === 'string' && o.id ? o.id : id,
    version: typeof o.version === 'number' ? o.version : 1,
    fingerprint: typeof o.fingerprint === 'string' ? o.fingerprint : fingerprint,
  };
}

/// A new share of the folder or file with the members, then the item re-encrypted to it.
export async function shareItem(item: ShareItem, members: readonly DraftMember[], me: ShareMe, token: string, hooks: ShareFlowHooks = {}): Promise<ShareRef> {
  await sendQueuedFirst(item, hooks.drain);
  const file = item.fileId !== undefined;
  const made = await newShare(file ? 'file' : 'folder', members.map((m) => m.username), me);
  const body = { id: made.id, publicKey: made.publicKey, wraps: made.wraps, members: members.map((m) => ({ username: m.username, role: m.role })) };
  const answer = file ? await shareFile(item.fileId!, body, token) : await shareFolder(item.folderId, body, token);
  const fingerprint = await cryptoProvider()
    .parsePublicKey(made.publicKey)
    .then((k) => k.fingerprint)
    // a key whose fingerprint can't be read is recorded without one
    .catch(() => null);
  const share = shareRefOf(answer, made.id, fingerprint);
  hooks.onCreated?.(share);
  await refreshKeys();
  if (file) await reencryptFileTo(item.fileId!, made.publicKey, token);
  else await reencryptTreeTo((await listFolders()).rows, item.folderId, made.publicKey, token, hooks.onProgress);
  return share;
}

/// Everything back on the owner's key, then the share deleted. Uploads still queued inside
/// are encrypted to the share's key, which goes with the share: they are sent first.
export async function stopSharing(
  item: ShareItem,
  ownKey: string,
  token: string,
  onProgress?: (p: Progress) => void,
  drain?: () => Promise<unknown>,
): Promise<void> {
  await sendQueuedFirst(item, drain);
  const { rows } = await checkedFolders();
  if (item.fileId !== undefined) {
    await reencryptFileTo(item.fileId, ownKey, token);
    await unshareFile(item.fileId, token);
  } else {
    await reencryptTreeTo(rows, item.folderId, ownKey, token, onProgress);
    await unshareFolder(item.folderId, token);
  }
  await refreshKeys();
}

/// The rest of an interrupted share: the item encrypted again to the share's checked key.
export async function finishSharing(item: ShareItem, shareId: string, token: string, onProgress?: (p: Progress) => void): Promise<void> {
  const { rows, shares } = await checkedFolders();
  if (item.fileId !== undefined) {
    const key = shares[shareId]?.publicKeyArmored;
    if (!key) throw new ShareFlowError(TEXTS.fileNotShared);
    await reencryptFileTo(item.fileId, key, token);
    return;
  }
  const own = rows.find((r) => r.id === item.folderId)?.shareId;
  const key = own ? shares[own]?.publicKeyArmored : undefined;
  if (!key) throw new ShareFlowError(TEXTS.folderNotShared);
  await reencryptTreeTo(rows, item.folderId, key, token, onProgress);
}

// ---- needs-finish check ----

export interface KeyIdReaders {
  keyIdsOf: (publicKeyArmored: string) => Promise<string[]>;
  recipientsOf: (armored: string) => Promise<string[]> | string[];
}

export const OPENPGP_KEY_IDS: KeyIdReaders = { keyIdsOf: certificateKeyIds, recipientsOf: messageRecipientKeyIds };

/// Whether any manifest of the item still names one of the owner's key ids; false on any
/// error.
export async function needsFinish(item: ShareItem, ownKey: string, readers: KeyIdReaders = OPENPGP_KEY_IDS): Promise<boolean> {
  try {
    const own = new Set((await readers.keyIdsOf(ownKey)).map((k) => k.toLowerCase()));
    const onOwn = async (armored: string) => (await readers.recipientsOf(armored)).some((k) => own.has(k.toLowerCase()));
    if (item.fileId !== undefined) {
      const list = await listFolderFilesAll(item.fileParentId ?? 'root');
      const f = list.find((x) => x.id === item.fileId);
      return f ? await onOwn(f.headersBlob) : false;
    }
    const tree = folderSubtree((await listFolders()).rows, item.folderId);
    for (const f of tree) if (await onOwn(f.headersBlob)) return true;
    for (const f of tree) for (const file of await listFolderFilesAll(f.id)) if (await onOwn(file.headersBlob)) return true;
    return false;
  } catch {
    // an item that can't be checked is taken as finished
    return false;
  }
}
