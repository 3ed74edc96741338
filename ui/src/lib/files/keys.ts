// Which key encrypts content in a folder or for a file: the user's own key outside shares,
// the share's key inside one, and never silently the own key when a share's key is not on
// this device or doesn't match the one the service lists. The record of which folders and
// files belong to which share is the kv entry "files_shares", which the drive reads too.
import { cryptoProvider, type CryptoProvider } from '../crypto/provider';
import { shownName } from '../fileName';
import { storeListFiles } from '../native/files';
import { storeKvGet, storeKvSet } from '../native/store';
import { listFolders, type FileRowDoc, type FolderRowDoc, type ShareEntry, isVirtualRoot } from '../service/files';

export const SHARES_KEY = 'files_shares';

export class FolderKeyError extends Error {
  override name = 'FolderKeyError';
  constructor(readonly code: 'not_a_folder' | 'share_key_unknown') {
    super(code);
  }
}

export const FOLDER_KEY_MISSING = 'This shared folder’s key isn’t on this device yet.';
export const FILE_KEY_MISSING = 'This shared file’s key isn’t on this device yet.';
export const KEY_MISMATCH = 'A key for this share didn’t match the one on the server. Sign out and back in, then try again.';

export interface SharedFolderEntry {
  shareId: string;
  sharedWithMe: boolean;
  sharedRoot: boolean;
  owner: string | null;
  writable: boolean;
}
export interface SharedFileEntry {
  shareId: string;
  sharedWithMe: boolean;
  owner: string | null;
  writable: boolean;
}
export interface SharesMap {
  folders: Record<string, SharedFolderEntry>;
  keys: Record<string, ShareEntry>;
  files: Record<string, SharedFileEntry>;
}

export type KeyCheck = 'ok' | 'missing' | 'mismatch';

export interface FolderKeyContext {
  rows: FolderRowDoc[];
  shares: Record<string, ShareEntry>;
  ownKey: string;
}

type Keys = Pick<CryptoProvider, 'shareFingerprints' | 'parsePublicKey' | 'refreshShareKeysIfUnknown'>;

const isObj = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);
const mapOf = <T>(v: unknown): Record<string, T> => (isObj(v) ? (v as Record<string, T>) : {});

export const emptySharesMap = (): SharesMap => ({ folders: {}, keys: {}, files: {} });

export function parseSharesMap(text: string | null | undefined): SharesMap {
  if (!text) return emptySharesMap();
  try {
    const doc: unknown = JSON.parse(text);
    if (!isObj(doc)) return emptySharesMap();
    return { folders: mapOf(doc.folders), keys: mapOf(doc.keys), files: mapOf(doc.files) };
  } catch {
    // a stored map that is no JSON reads as empty
    return emptySharesMap();
  }
}

export async function readSharesMap(): Promise<SharesMap> {
  return parseSharesMap(await storeKvGet(SHARES_KEY));
}
export async function writeSharesMap(map: SharesMap): Promise<void> {
  await storeKvSet(SHARES_KEY, JSON.stringify(map));
}

/// A sharer's name as the service gives it, only ever shown: without the characters that
/// turn the text after it around (" · view only" read backwards); null unless a text.
const ownerName = (owner: unknown): string | null => (typeof owner === 'string' ? shownName(owner) : null);

/// The map from the folder rows, the checked shares and the shared files; an entry of a
/// file shared with the user wins over an own entry of the same id.
export function buildSharesMap(
  rows: FolderRowDoc[],
  shares: Record<string, ShareEntry>,
  sharedFiles: FileRowDoc[],
  ownShared: Record<string, SharedFileEntry>,
): SharesMap {
  const folders: Record<string, SharedFolderEntry> = {};
  for (const r of rows) {
    if (!r.shareId) continue;
    folders[r.id] = {
      shareId: r.shareId,
      sharedWithMe: r.sharedWithMe === true,
      sharedRoot: r.sharedRoot === true,
      owner: ownerName(r.owner),
      writable: r.writable !== false,
    };
  }
  const files: Record<string, SharedFileEntry> = { ...ownShared };
  for (const f of sharedFiles) {
    if (!f.shareId) continue;
    files[f.id] = { shareId: f.shareId, sharedWithMe: true, owner: ownerName(f.owner), writable: f.writable !== false };
  }
  return { folders, keys: { ...shares }, files };
}

/// Whether the armoured key is one of the loaded versions of the share.
export async function checkShareKey(shareId: string, armored: string, p: Keys = cryptoProvider()): Promise<KeyCheck> {
  const loaded = (await p.shareFingerprints())
    .filter((f) => f.shareId === shareId)
    .map((f) => f.fingerprint.toLowerCase());
  if (loaded.length === 0) return 'missing';
  try {
    const { fingerprint } = await p.parsePublicKey(armored);
    return loaded.includes(fingerprint.toLowerCase()) ? 'ok' : 'mismatch';
  } catch {
    // a key that can't be parsed matches no loaded key
    return 'mismatch';
  }
}

/// Loads the listed share keys we don't hold, then drops, in place, every share whose key
/// doesn't check "ok".
export async function checkShareKeys(shares: Record<string, ShareEntry>, p: Keys = cryptoProvider()): Promise<void> {
  const listed = Object.entries(shares).map(([id, s]) => ({ id, version: typeof s?.version === 'number' ? s.version : 0 }));
  await p.refreshShareKeysIfUnknown(listed);
  for (const [id, s] of Object.entries(shares)) {
    const ok = typeof s?.publicKeyArmored === 'string' && (await checkShareKey(id, s.publicKeyArmored, p)) === 'ok';
    if (!ok) delete shares[id];
  }
}

export async function loadFolderKeyContext(ownKey: string, p: Keys = cryptoProvider()): Promise<FolderKeyContext> {
  const answer = await listFolders();
  const shares = { ...(answer.shares ?? {}) };
  await checkShareKeys(shares, p);
  return { rows: answer.rows, shares, ownKey };
}

export function folderShareId(ctx: FolderKeyContext, folderId: string | null): string | null {
  if (folderId === null) return null;
  if (isVirtualRoot(folderId)) throw new FolderKeyError('not_a_folder');
  return ctx.rows.find((r) => r.id === folderId)?.shareId ?? null;
}

export function shareEncryptionKey(ctx: FolderKeyContext, shareId: string | null): string {
  if (shareId === null) return ctx.ownKey;
  const s = ctx.shares[shareId];
  if (!s) throw new FolderKeyError('share_key_unknown');
  return s.publicKeyArmored;
}

export const sameShare = (ctx: FolderKeyContext, a: string | null, b: string | null): boolean =>
  folderShareId(ctx, a) === folderShareId(ctx, b);

export function sameShareByMap(map: SharesMap, a: string | null, b: string | null): boolean {
  const of = (id: string | null) => (id === null ? null : (map.folders[id]?.shareId ?? null));
  return of(a) === of(b);
}

async function keyOfShare(map: SharesMap, shareId: string, missing: string, p: Keys): Promise<string> {
  const entry = map.keys[shareId];
  if (!entry || typeof entry.publicKeyArmored !== 'string') throw new Error(missing);
  const verdict = await checkShareKey(shareId, entry.publicKeyArmored, p);
  if (verdict === 'missing') throw new Error(missing);
  if (verdict === 'mismatch') throw new Error(KEY_MISMATCH);
  return entry.publicKeyArmored;
}

/// The key for new content in the folder.
export async function keyForFolder(folderId: string | null, ownKey: string, p: Keys = cryptoProvider()): Promise<string> {
  if (folderId === null) return ownKey;
  const map = await readSharesMap();
  const entry = map.folders[folderId];
  if (!entry) return ownKey;
  return keyOfShare(map, entry.shareId, FOLDER_KEY_MISSING, p);
}

/// The key for a file's new manifest or content: its own share, else its folder's.
export async function keyForFile(
  fileId: string,
  parentId: string | null | undefined,
  ownKey: string,
  p: Keys = cryptoProvider(),
): Promise<string> {
  let parent = parentId;
  if (parent === undefined) {
    const row = (await storeListFiles(false)).find((f) => f.id === fileId);
    parent = row?.parentId ?? null;
  }
  const map = await readSharesMap();
  const shareId = map.files[fileId]?.shareId ?? (parent !== null ? map.folders[parent]?.shareId : undefined);
  if (!shareId) return ownKey;
  return keyOfShare(map, shareId, FILE_KEY_MISSING, p);
}
