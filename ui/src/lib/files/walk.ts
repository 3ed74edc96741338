// The local mirror of the service's files and folders. The change feed doesn't carry the
// file tree, so the page walks it: every folder, the files of every folder (a trashed
// one's too), the files shared with the user and both trashes go into the store's file
// tables; "files_shares" records which folders and files belong to a share; what the
// service no longer has is removed or marked purged. A full walk runs only when the files
// revision moved or the last one is an hour old. A file whose rename, move, trash, restore
// or deletion made on this device is still queued keeps its local row: the service hasn't
// got that change yet.
//
// After the walk the content of every live file that has none is fetched in the
// background, one fetch run at a time; "quorvelle://files-synced" goes out after each
// walk and again after a fetch run that stored content.
import { emit } from '../native/bridge';
import { FILES_SYNCED } from '../native/events';
import {
  storeClearFileContent,
  storeDeleteFile,
  storeDeleteFileFolder,
  storeFileSetParent,
  storeFetchFileContent,
  storeFilesNeedingContent,
  storeListFileFolders,
  storeListFiles,
  storeMarkFileServerPurged,
  storeUpsertFile,
  storeUpsertFileFolder,
  type FileRow,
} from '../native/files';
import { storeListOutbox, type OutboxEntry } from '../native/offline';
import { storeKvGet, storeKvSet } from '../native/store';
import {
  getFilesRevision,
  isVirtualRoot,
  listFilesPage,
  listFolders,
  listFolderTrashPage,
  type FileRowDoc,
  type Page,
} from '../service/files';
import { keepAsNewFile } from './drains';
import {
  CHANGE_KINDS,
  CONTENT_KINDS,
  entriesFor,
  isBeingSent,
  isLocalId,
  MOVE_KIND,
  pendingChangeIds,
  pendingContentIds,
  queueUpload,
  unqueue,
  UPLOAD_KIND,
  uploadManifestsOf,
  uploadPayload,
} from './queue';
import { buildSharesMap, checkShareKeys, readSharesMap, writeSharesMap, type SharedFileEntry, type SharesMap } from './keys';
import { now } from '../clock';

export const WALK_KEY = 'files_walk';
export const WALK_MAX_AGE_MS = 3_600_000;
const CONTENT_BATCH = 10;

interface WalkStamp {
  rev: number;
  at: number;
}

function readStamp(text: string | null): WalkStamp | null {
  if (!text) return null;
  try {
    const doc = JSON.parse(text) as Partial<WalkStamp> | null;
    if (typeof doc?.rev !== 'number' || typeof doc.at !== 'number') return null;
    return { rev: doc.rev, at: doc.at };
  } catch {
    // an unreadable stamp: the walk runs in full
    return null;
  }
}

/// Pages of a listing until an empty page or until page times pageSize reaches total.
async function eachPage<T>(fetch: (page: number) => Promise<Page<T>>, use: (row: T) => Promise<void>): Promise<void> {
  for (let page = 1; ; page++) {
    const p = await fetch(page);
    if (p.rows.length === 0) return;
    for (const row of p.rows) await use(row);
    if (page * p.pageSize >= p.total) return;
  }
}

/// A file shared with the user whose share went away, while an edit of it is still
/// queued: the user's version becomes an own file first. Answers whether the shared copy
/// may go now.
async function keepUnsentCopy(row: FileRow | undefined, pending: Set<string>): Promise<boolean> {
  if (!row || !pending.has(row.id)) return true;
  try {
    await keepAsNewFile({ homeFolder: async () => null }, row.id, null, row.sizeBytes, true, true, false);
  } catch {
    // no copy made: the shared row stays, with its edit still queued
    return false;
  }
  // The queued upload or replacement belonged to the share; the copy has its own. An entry
  // that can't be read or taken out stays queued: the copy is made either way.
  for (const e of entriesFor(await storeListOutbox().catch(() => []), CONTENT_KINDS, row.id)) await unqueue(e).catch(() => {});
  return true;
}

/// A folder the service no longer has (deleted on another device, say): the new files in
/// it that have not gone up yet are only on this device, and their uploads would go to a
/// folder that is no more, where no one sees them. Each goes to the top of the user's files
/// instead, queued to go up there: moved, when the folder was the user's own (its content
/// is encrypted to the user's key already), else kept as a copy re-encrypted to that key.
/// Answers whether the folder may go now: not while one of its files is being sent or
/// could not be moved (the next walk tries again). With `liveOnly` the files trashed here
/// stay where they are.
async function keepNewFilesOf(folderId: string, shares: SharesMap, liveOnly = false): Promise<boolean> {
  const rows = liveOnly ? await storeListFiles(false) : [...(await storeListFiles(false)), ...(await storeListFiles(true))];
  const inside = rows.filter((f) => f.parentId === folderId && isLocalId(f.id));
  let gone = true;
  for (const f of inside) {
    // an unreadable queue: the file and its folder stay until the next walk
    const outbox = await storeListOutbox().catch(() => null);
    const uploads = outbox === null ? [] : entriesFor(outbox, [UPLOAD_KIND], f.id);
    if (outbox === null || (await Promise.all(uploads.map(isBeingSent))).some((b) => b)) {
      gone = false;
      continue;
    }
    try {
      if (shares.folders[folderId]) {
        await keepAsNewFile({ homeFolder: async () => null }, f.id, null, f.sizeBytes, true, true, false);
        // An entry that can't be taken out stays queued: the upload drain drops it once
        // its file has gone.
        for (const e of entriesFor(outbox, [...CONTENT_KINDS, ...CHANGE_KINDS], f.id)) await unqueue(e).catch(() => {});
        await storeDeleteFile(f.id, 'user_action').catch(() => {}); // left: a copy without an upload of its own
        continue;
      }
      await storeFileSetParent(f.id, null);
      // Queued anew, under a key of its own: a try that reached the folder that went would
      // be answered with that file, where no one sees it.
      const p = uploads.map(uploadPayload).find((x) => x !== null);
      await queueUpload({ id: f.id, parentId: null, headersBlob: p?.headersBlob || f.headersBlob, sizeBytes: f.sizeBytes });
      for (const e of [...uploads, ...entriesFor(outbox, [MOVE_KIND], f.id)]) await unqueue(e);
    } catch {
      // not moved yet: the file and its folder stay until the next walk
      gone = false;
    }
  }
  return gone;
}

/// The folders trashed on the service (`trashed`, those also listed as live left out) and
/// every live folder lying somewhere inside one of them.
function trashedSubtree(trashed: string[], live: { id: string; parentId?: string | null }[], liveIds: Set<string>): Set<string> {
  const binned = new Set(trashed.filter((id) => !liveIds.has(id)));
  const parentOf = new Map(live.map((r) => [r.id, r.parentId ?? null]));
  const out = new Set(binned);
  for (const r of live) {
    // a chain that loops (a bad listing) ends at the first folder met again
    const met = new Set<string>();
    for (let p = parentOf.get(r.id) ?? null; p !== null && !met.has(p); p = parentOf.get(p) ?? null) {
      if (binned.has(p)) {
        out.add(r.id);
        break;
      }
      met.add(p);
    }
  }
  return out;
}

/// The manifests the queued uploads carry, with those they went with before (the file
/// saved again by a screen, renamed in the drive).
function uploadManifests(outbox: readonly OutboxEntry[]): string[] {
  return outbox.flatMap((e) => {
    const p = e.kind === UPLOAD_KIND ? uploadPayload(e) : null;
    return p ? uploadManifestsOf(p) : [];
  });
}

/// Whether a listed file is what a try of a queued upload made on the service, its answer
/// lost: it carries that upload's very manifest, or one it went with before a screen saved
/// the file again or the drive renamed it (each manifest is encrypted anew, so only the
/// upload that sent it can have made it; the drive sends a file saved again under its first
/// manifest and key). Such a file stays out of the mirror while the upload is queued.
/// Taken in, it would stand beside the new file as a second one with the content of that
/// try, older than what this device has saved since, and the drive would show it under the
/// file's name. The upload, sent again under the same key, is answered with that file, and
/// the drain then makes it this device's file, what was saved here since following by a
/// replacement.
/// Asked of the queue as it is now: an upload answered meanwhile has written the file's
/// row itself, which the listing's then brings up to date.
async function unansweredTry(row: FileRowDoc): Promise<boolean> {
  let outbox: OutboxEntry[];
  try {
    outbox = await storeListOutbox();
  } catch {
    // an unreadable queue: the listing's row is taken in, as for any file
    return false;
  }
  return uploadManifests(outbox).includes(row.headersBlob);
}

/// The files the last walk did not see while the service changed under it (see step 14).
let unseenBefore = new Set<string>();

/// One full walk, steps 1 to 14, over the revision `rev` read before it (null when unknown).
async function fullWalk(rev: number | null): Promise<void> {
  // 1. What we have, and what is still to be sent.
  const snapshot = new Map<string, { version: number | null; hasContent: boolean }>();
  const local = [...(await storeListFiles(false)), ...(await storeListFiles(true))];
  for (const f of local) snapshot.set(f.id, { version: f.version ?? null, hasContent: f.hasContent });
  let pending = new Set<string>();
  let outboxReadable = true;
  // The files with a rename, move, trash, restore or deletion made on this device still
  // queued, when the walk starts or since: the service's row of such a file is older than
  // the local one, so the walk leaves the local row as it is (its version and content too;
  // the walk after the change has gone up brings them).
  const changed = new Set<string>();
  // The manifests of the new files whose upload is queued, when the walk starts or since.
  const queuedManifests = new Set<string>();
  const noteChanges = (outbox: OutboxEntry[]) => {
    for (const id of pendingChangeIds(outbox)) changed.add(id);
    for (const m of uploadManifests(outbox)) queuedManifests.add(m);
  };
  try {
    const outbox = await storeListOutbox();
    pending = pendingContentIds(outbox);
    noteChanges(outbox);
  } catch {
    // an unreadable queue: the walk keeps every stored content
    outboxReadable = false;
  }
  // A change made while a listing was read is queued by the time its answer is here.
  const changesSince = async () => noteChanges(await storeListOutbox().catch(() => []));
  const listed =
    <T>(fetch: (page: number) => Promise<Page<T>>) =>
    async (page: number): Promise<Page<T>> => {
      const p = await fetch(page);
      await changesSince();
      return p;
    };

  // 2-5. The tree, the checked shares and the shares map.
  const answer = await listFolders();
  const rows = answer.rows;
  const old = await readSharesMap();
  const sharesKnown = answer.shares !== undefined;
  const sharedFilesKnown = answer.sharedFiles !== undefined;
  const shares = sharesKnown ? { ...answer.shares! } : { ...old.keys };
  if (sharesKnown) await checkShareKeys(shares);
  const ownShared: Record<string, SharedFileEntry> = {};
  const oldSharedWithMe: Record<string, SharedFileEntry> = {};
  for (const [id, e] of Object.entries(old.files)) {
    if (e?.sharedWithMe) oldSharedWithMe[id] = e;
    else ownShared[id] = e;
  }
  // Without the shared files the service told us nothing about them: keep what we knew.
  const sharedFiles = answer.sharedFiles ?? [];
  const build = (own: Record<string, SharedFileEntry>) => {
    const map = buildSharesMap(rows, shares, sharedFiles, own);
    if (!sharedFilesKnown) map.files = { ...map.files, ...oldSharedWithMe };
    return map;
  };
  let map = build(ownShared);
  await writeSharesMap(map);

  // 6. Share-left clean-up.
  const byId = new Map(local.map((f) => [f.id, f]));
  if (sharesKnown && sharedFilesKnown) {
    const current = new Set(sharedFiles.map((f) => f.id));
    for (const id of Object.keys(oldSharedWithMe)) {
      if (current.has(id) || !byId.has(id)) continue;
      if (await keepUnsentCopy(byId.get(id), pending)) await storeDeleteFile(id, 'share_left');
    }
  }
  const folderIds = new Set(rows.map((r) => r.id));
  const leftFolders = Object.entries(old.folders)
    .filter(([id, e]) => e?.sharedWithMe && !folderIds.has(id))
    .map(([id]) => id);
  if (leftFolders.length > 0) {
    const left = new Set(leftFolders);
    const blocked = new Set<string>();
    for (const f of local) {
      if (f.parentId === null || !left.has(f.parentId)) continue;
      if (await keepUnsentCopy(f, pending)) await storeDeleteFile(f.id, 'share_left');
      else blocked.add(f.parentId);
    }
    for (const id of leftFolders) if (!blocked.has(id)) await storeDeleteFileFolder(id);
  }

  // 7-9. Folders, the folder trash, and the folders the service no longer has.
  const metFolders = new Set<string>();
  for (const r of rows) {
    metFolders.add(r.id);
    await storeUpsertFileFolder({ id: r.id, parentId: r.parentId ?? null, headersBlob: r.headersBlob, createdAt: r.createdAt, deletedAt: null });
  }
  const trashedFolders: string[] = [];
  await eachPage(listFolderTrashPage, async (r) => {
    metFolders.add(r.id);
    trashedFolders.push(r.id);
    await storeUpsertFileFolder({ id: r.id, parentId: r.parentId ?? null, headersBlob: r.headersBlob, createdAt: r.createdAt, deletedAt: r.createdAt });
  });
  // A folder trashed elsewhere while new files in it waited to go up: sent there, they would
  // sit in the trash unseen (and go with it when it is emptied), so they go to the top of the
  // user's files as for a folder that is no more. The folder itself stays in the trash. Its
  // subfolders go with it, though the service may still list them as live: a folder whose
  // chain of parents meets a trashed one counts as trashed here too.
  const binned = trashedSubtree(trashedFolders, rows, folderIds);
  if (binned.size > 0) {
    const holding = new Set((await storeListFiles(false)).filter((f) => isLocalId(f.id) && f.parentId !== null).map((f) => f.parentId));
    for (const id of binned) if (holding.has(id)) await keepNewFilesOf(id, old, true);
  }
  for (const f of await storeListFileFolders()) {
    if (f.id.startsWith('local:') || isVirtualRoot(f.id) || metFolders.has(f.id)) continue;
    if (await keepNewFilesOf(f.id, old)) await storeDeleteFileFolder(f.id);
  }

  // 10-11. Active and shared files.
  //
  // A trashed folder's files are not in the file trash: the service keeps them as they were,
  // listed under their folder (and a live subfolder's under that one), and a restore of one
  // brings its folders back. Here they are in the trash with their folder, each as the
  // service's file, so that a restore is the service's restore: unseen, they would be taken
  // for files the service purged, and restoring one would upload it again beside the
  // service's own.
  const seen = new Set<string>();
  if (!sharedFilesKnown) for (const id of Object.keys(oldSharedWithMe)) seen.add(id);
  const upsert = async (row: FileRowDoc, parentId: string | null) => {
    seen.add(row.id);
    if (changed.has(row.id)) return;
    if (queuedManifests.has(row.headersBlob) && (await unansweredTry(row))) return;
    const inBin = parentId !== null && binned.has(parentId);
    await storeUpsertFile({
      id: row.id,
      parentId,
      headersBlob: row.headersBlob,
      sizeBytes: row.sizeBytes,
      createdAt: row.createdAt,
      // the listing carries no trash time: the one this device gave it stays
      deletedAt: inBin ? (byId.get(row.id)?.deletedAt ?? row.createdAt) : null,
      version: typeof row.version === 'number' ? row.version : null,
    });
    const before = snapshot.get(row.id);
    const version = typeof row.version === 'number' ? row.version : 0;
    if (outboxReadable && before?.hasContent && version > 0 && version !== before.version && !pending.has(row.id)) {
      await storeClearFileContent(row.id);
    }
  };
  const ownSharedNow: Record<string, SharedFileEntry> = {};
  const binnedOnly = trashedFolders.filter((id) => !folderIds.has(id));
  for (const folder of [null, ...rows.map((r) => r.id), ...binnedOnly]) {
    await eachPage(
      listed((page) => listFilesPage('active', page, folder)),
      async (row) => {
        await upsert(row, row.parentId ?? null);
        // (a trashed folder is not in the map: its share is not told from the file's own)
        if (folder !== null && !folderIds.has(folder)) return;
        const parentShare = row.parentId ? map.folders[row.parentId]?.shareId : undefined;
        if (row.shareId && row.shareId !== parentShare) {
          ownSharedNow[row.id] = { shareId: row.shareId, sharedWithMe: false, owner: null, writable: true };
        }
      },
    );
  }
  await changesSince();
  for (const row of sharedFiles) await upsert(row, 'shared-files');

  // 12. The map again, with this walk's own shared files.
  map = build(ownSharedNow);
  await writeSharesMap(map);

  // 13. The file trash.
  await eachPage(
    listed((page) => listFilesPage('trash', page)),
    async (row) => {
      seen.add(row.id);
      if (changed.has(row.id)) return;
      await storeUpsertFile({
        id: row.id,
        parentId: row.parentId ?? null,
        headersBlob: row.headersBlob,
        sizeBytes: row.sizeBytes,
        createdAt: row.createdAt,
        deletedAt: row.createdAt,
        version: typeof row.version === 'number' ? row.version : null,
      });
    },
  );

  // 14. What the service doesn't list anywhere is marked purged, once: a file marked
  // before keeps its mark and time. Not a row that came after the walk started (an upload
  // promoted meanwhile): the listings were read before it existed.
  //
  // When the service changed while the walk ran, a file it moved from a folder not listed
  // yet into one listed already (or restored between the listings) is in none of them;
  // marked, it would stay marked, as the walk's writes leave the mark alone. Such a file
  // is marked only when the walk before did not see it either; the others wait for the
  // next walk, which the moved revision brings.
  const after = rev === null ? null : await filesRevision();
  const settled = rev === null || after === rev;
  const unseen = new Set<string>();
  for (const f of [...(await storeListFiles(false)), ...(await storeListFiles(true))]) {
    if (f.id.startsWith('local:') || seen.has(f.id) || f.serverPurgedAt || !snapshot.has(f.id)) continue;
    unseen.add(f.id);
    if (settled || unseenBefore.has(f.id)) await storeMarkFileServerPurged(f.id);
  }
  unseenBefore = settled ? new Set() : unseen;
}

async function filesRevision(): Promise<number | null> {
  try {
    return await getFilesRevision();
  } catch {
    // unknown revision: the walk runs in full
    return null;
  }
}

/// One gated walk: the full walk only when the revision moved or the last walk is old,
/// then the stamp with the revision read before it. A change the service took while the
/// walk ran moved the revision past the stamp, so the next call walks again.
async function gatedWalk(): Promise<void> {
  const rev = await filesRevision();
  if (rev !== null) {
    // an unreadable stamp: the walk runs in full
    const stamp = readStamp(await storeKvGet(WALK_KEY).catch(() => null));
    if (stamp && stamp.rev === rev && now() - stamp.at < WALK_MAX_AGE_MS) return;
  }
  await fullWalk(rev);
  // an unstored stamp only makes the next walk run in full
  if (rev !== null) await storeKvSet(WALK_KEY, JSON.stringify({ rev, at: now() })).catch(() => {});
}

let running: Promise<void> | null = null;
let followUp: Promise<void> | null = null;

/// One gated walk, then the content fetch in the background. A call while a walk runs gets
/// the one follow-up walk that starts when that walk ends: every such caller returns (or
/// fails) with it, so what a caller changed before its call is in the store when it returns
/// (a folder just made, which the running walk had listed before it existed).
export function walkFilesStructure(): Promise<void> {
  // A follow-up that has not started yet starts after this call too.
  if (followUp) return followUp;
  if (running) {
    followUp = running
      // the running walk's failure is its caller's; these walk again
      .catch(() => {})
      .then(() => {
        followUp = null;
        return walkFilesStructure();
      });
    return followUp;
  }
  running = gatedWalk().finally(() => {
    running = null;
  });
  return running.then(startContentFetch);
}

export function fetchFileContent(id: string): Promise<null> {
  return storeFetchFileContent(id);
}

/// The walk, then "quorvelle://files-synced"; a failed walk sends nothing.
export async function refreshFilesAndNotify(): Promise<void> {
  await walkFilesStructure();
  // a window that misses it catches up at the next walk's
  emit(FILES_SYNCED).catch(() => {});
}

// ---- content fetch ----

let fetching: Promise<void> | null = null;
let fetchAgain = false;

/// Fetches the content of every live file that has none; answers whether any was stored.
async function fetchMissingContent(): Promise<boolean> {
  const tried = new Set<string>();
  let stored = false;
  for (;;) {
    let ids: string[];
    try {
      ids = (await storeFilesNeedingContent(CONTENT_BATCH, false)).filter((id) => !tried.has(id));
    } catch {
      // an unreadable list: what was stored so far counts, and the next walk tries again
      return stored;
    }
    if (ids.length === 0) return stored;
    for (const id of ids) {
      tried.add(id);
      try {
        await fetchFileContent(id);
        stored = true;
      } catch {
        // tried again at the next walk
      }
    }
  }
}

function startContentFetch(): void {
  if (fetching) {
    fetchAgain = true;
    return;
  }
  fetching = (async () => {
    do {
      fetchAgain = false;
      if (await fetchMissingContent()) await emit(FILES_SYNCED).catch(() => {}); // a window that misses it catches up at the next walk's
    } while (fetchAgain);
  })().finally(() => {
    fetching = null;
  });
}

/// Settles when no content fetch runs (tests, and callers that need the content).
export async function contentFetchSettled(): Promise<void> {
  while (fetching) await fetching;
}
