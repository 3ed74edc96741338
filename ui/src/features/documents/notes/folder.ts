// The notes folder: finding (or making) the one folder that holds the notes, which folders
// lie below it, the folder list of the move picker and the messages of refused moves.
import { encryptJsonTo, decryptJson } from '../../../lib/crypto/blobs';
import { nowIso } from '../../../lib/clock';
import { translate } from '../../../lib/i18n/translate';
import { ServiceError } from '../../../lib/service/error';
import { createFolder, listFolders, type FolderRowDoc } from '../../../lib/service/files';

export interface NotesFolderRow {
  id: string;
  parentId: string | null;
  name: string;
  kind?: string | null;
}

export interface PickerRow {
  id: string | null;
  name: string;
  depth: number;
}

export interface NotesFolderDeps {
  listFolders: () => Promise<{ rows: FolderRowDoc[] }>;
  decryptJson: (armored: string) => Promise<unknown>;
  encryptJsonTo: (doc: unknown, publicKey: string) => Promise<string>;
  createFolder: (parentId: string | null, headersBlob: string, token: string) => Promise<{ id: string }>;
  now: () => string;
}

const realDeps = (): NotesFolderDeps => ({
  listFolders,
  decryptJson: (a) => decryptJson(a),
  encryptJsonTo: (doc, key) => encryptJsonTo(doc, key),
  createFolder,
  now: nowIso,
});

async function findOrCreate(publicKey: string, token: string, d: NotesFolderDeps): Promise<string> {
  const { rows } = await d.listFolders();
  const roots: Array<{ id: string; createdAt: string }> = [];
  // Only own folders: the notes folder is never shared, and a shared folder's headers may
  // need a key this device doesn't have.
  for (const row of rows) {
    if (row.shareId || row.sharedWithMe) continue;
    const headers = (await d.decryptJson(row.headersBlob)) as { kind?: unknown; createdAt?: unknown } | null;
    if (headers && headers.kind === 'notesRoot') {
      roots.push({ id: row.id, createdAt: typeof headers.createdAt === 'string' ? headers.createdAt : '' });
    }
  }
  roots.sort((a, b) => (a.createdAt < b.createdAt ? -1 : a.createdAt > b.createdAt ? 1 : a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  if (roots[0]) return roots[0].id;
  const blob = await d.encryptJsonTo({ name: 'Notes', createdAt: d.now(), kind: 'notesRoot' }, publicKey);
  return (await d.createFolder(null, blob, token)).id;
}

let running: Promise<string> | null = null;

/// The id of the notes folder, made when there is none. Calls made while one runs share it.
export function ensureNotesFolder(publicKey: string, token: string, deps: Partial<NotesFolderDeps> = {}): Promise<string> {
  if (running) return running;
  const run = findOrCreate(publicKey, token, { ...realDeps(), ...deps });
  running = run;
  const done = () => {
    if (running === run) running = null;
  };
  run.then(done, done);
  return run;
}

/// Every notes folder and every folder below one.
export function notesFolderIds(rows: readonly NotesFolderRow[]): Set<string> {
  const ids = new Set(rows.filter((r) => r.kind === 'notesRoot').map((r) => r.id));
  for (let grew = true; grew; ) {
    grew = false;
    for (const r of rows) {
      if (r.parentId !== null && ids.has(r.parentId) && !ids.has(r.id)) {
        ids.add(r.id);
        grew = true;
      }
    }
  }
  return ids;
}

/// The move picker's rows: the top entry, then depth-first the folders below `from`,
/// sorted by name, without the folder being moved and what lies below it.
export function folderPickerRows(rows: readonly NotesFolderRow[], from: string | null, moving: string | null, topLabel: string): PickerRow[] {
  const out: PickerRow[] = [{ id: null, name: topLabel, depth: 0 }];
  const visit = (parent: string | null, depth: number, seen: Set<string>) => {
    const children = rows.filter((r) => r.parentId === parent && r.id !== moving && !seen.has(r.id)).sort((a, b) => a.name.localeCompare(b.name));
    for (const c of children) {
      out.push({ id: c.id, name: c.name, depth });
      visit(c.id, depth + 1, new Set([...seen, c.id]));
    }
  };
  visit(from, 1, new Set(from === null ? [] : [from]));
  return out;
}

/// The text of a refused move, or null for any other failure.
export function moveErrorMessage(e: unknown): string | null {
  if (!(e instanceof ServiceError)) return null;
  if (e.code === 'depth_exceeded') return translate('notes.moveFolderTooDeep');
  if (e.code === 'cycle_detected') return translate('notes.moveFolderIntoItself');
  return null;
}
