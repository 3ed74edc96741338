// Saving an existing note or document: the steps and their order, shared by the note editor
// and the documents window. The content is encrypted with the file's own key (the share
// key when the file or its folder is shared, else the account key) on every screen. A save
// is logged, replaced locally and queued, renamed when its name changed, and sent; its log
// rows are stamped only once the service has taken the replace.
import { cryptoProvider } from '../crypto/provider';
import { ownKey, renameLocalFile, replaceLocalContent } from '../files/actions';
import { isQueued, REPLACE_KIND } from '../files/queue';
import { drainReplaces, type DrainContext } from '../files/drains';
import { keyForFile } from '../files/keys';
import { decryptLocalFile, listLocalFiles } from '../files/local';
import { storeListOutbox } from '../native/offline';
import { logDocEdit, markDocEditsSynced } from './edit-log';

export interface SaveRequest {
  fileId: string;
  parentId: string | null;
  /// The version the editor loaded; the replace expects it.
  baseVersion: number;
  content: Uint8Array;
  /// The new file name when it changed, with the current encrypted headers and the type of
  /// the content as saved.
  rename?: { name: string; manifest: string; contentType: string } | null;
  /// The source name the screen tells the other windows ("notes", "docs").
  source: string;
  /// The digest (`contentDigest`) of the content the screen last read or saved. While a
  /// replace of the file waits in the outbox, a stored content with another digest was
  /// saved here by someone else (another window, the drive) after the screen read it, and
  /// this save would put it out of the queue unseen: the save is refused as stale. Left
  /// out, nothing is compared.
  seenDigest?: string;
  /// Called once the content has replaced the stored one here (before it is sent).
  onReplaced?: () => void;
}

export type SaveOutcome =
  | { ok: true; baseVersion: number }
  /// `here`: the stored content was changed on this computer since the screen read it.
  | { ok: false; reason: 'stale'; here?: boolean }
  | { ok: false; reason: 'failed'; message: string };

export interface SaveSteps {
  isStale(): boolean;
  keyForFile(fileId: string, parentId: string | null): Promise<string>;
  encrypt(content: Uint8Array, key: string): Promise<Uint8Array>;
  replace(fileId: string, ciphertext: Uint8Array, sizeBytes: number, baseVersion: number): Promise<void>;
  rename(fileId: string, name: string, manifest: string, contentType: string): Promise<unknown>;
  /// Sends the queued replaces; the failures reported by file id.
  drain(): Promise<{ failuresById: Record<string, string> }>;
  /// Whether a replace of the file is still waiting in the outbox.
  replaceQueued(fileId: string): Promise<boolean>;
  row(fileId: string): Promise<{ version: number | null } | null>;
  /// The digest of the content stored here, decrypted; without it nothing is compared.
  storedDigest?(fileId: string): Promise<string>;
  log?: typeof logDocEdit;
  mark?: typeof markDocEditsSynced;
  notify(source: string): Promise<void>;
}

export async function saveExistingFile(req: SaveRequest, s: SaveSteps): Promise<SaveOutcome> {
  if (s.isStale()) return { ok: false, reason: 'stale' };
  if (req.seenDigest !== undefined && s.storedDigest && (await s.replaceQueued(req.fileId))) {
    let stored: string | null;
    try {
      stored = await s.storedDigest(req.fileId);
    } catch {
      // a content that can't be read here is not compared; the replace takes its place
      stored = null;
    }
    if (stored !== null && stored !== req.seenDigest) return { ok: false, reason: 'stale', here: true };
  }
  const key = await s.keyForFile(req.fileId, req.parentId);
  const ciphertext = await s.encrypt(req.content, key);
  await (s.log ?? logDocEdit)(req.fileId, req.baseVersion);
  await s.replace(req.fileId, ciphertext, req.content.length, req.baseVersion);
  req.onReplaced?.();
  if (req.rename) await s.rename(req.fileId, req.rename.name, req.rename.manifest, req.rename.contentType);
  let baseVersion = req.baseVersion;
  try {
    const sent = await s.drain();
    const failure = sent.failuresById[req.fileId];
    if (failure !== undefined) return { ok: false, reason: 'failed', message: failure };
    const row = await s.row(req.fileId);
    if (row && row.version !== null && row.version > 0) {
      baseVersion = row.version;
      // Only a replace the service has taken carries the row's version; one still queued
      // (no answer) leaves the log unstamped for the drain that sends it later.
      if (!(await s.replaceQueued(req.fileId))) await (s.mark ?? markDocEditsSynced)(req.fileId, row.version);
    }
  } catch {
    // The save is done; sending and stamping catch up later.
  }
  // the save is done; the other windows reload at their next sync
  await s.notify(req.source).catch(() => {});
  return { ok: true, baseVersion };
}

/// The SHA-256 of a content, in hex: what a screen keeps of the content it read or saved.
export async function contentDigest(bytes: Uint8Array): Promise<string> {
  const d = new Uint8Array(await globalThis.crypto.subtle.digest('SHA-256', bytes as BufferSource));
  return Array.from(d, (b) => b.toString(16).padStart(2, '0')).join('');
}

/// Whether the outbox still holds a replace of `fileId`.
export function holdsReplace(outbox: ReadonlyArray<{ kind: string; payloadJson: string }>, fileId: string): boolean {
  return isQueued(outbox, [REPLACE_KIND], fileId);
}

/// The steps on the local store, the outbox and the service; the screen says whether the
/// file is stale and how the other windows are told.
export function storeSaveSteps(ctx: DrainContext, screen: Pick<SaveSteps, 'isStale' | 'notify'>): SaveSteps {
  return {
    ...screen,
    keyForFile: (id, parentId) => keyForFile(id, parentId, ownKey()),
    encrypt: (content, key) => cryptoProvider().encryptToKeysBinary(content, [key]),
    replace: replaceLocalContent,
    rename: renameLocalFile,
    drain: () => drainReplaces(ctx),
    replaceQueued: async (id) => holdsReplace(await storeListOutbox(), id),
    row: async (id) => (await listLocalFiles(false)).find((f) => f.id === id) ?? null,
    storedDigest: async (id) => contentDigest((await decryptLocalFile(id, { filename: '' })).bytes),
  };
}
