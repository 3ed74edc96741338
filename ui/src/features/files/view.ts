// The files window's view rules that need no store: the stored view state, the sort
// orders, the folder tree's rows and breadcrumbs, which controls the toolbar enables, what
// can be shared, and the photos of a folder. Everything here is a function of the lists
// the window loaded.
import { fileKind, type FileKind } from '../../components/viewers/kinds';
import { folderChain, type ListedFile, type ListedFolder } from '../../lib/files/local';
import type { SharesMap } from '../../lib/files/keys';
import { chatAttachmentLimit, mailAttachmentLimit, outboundRefusal } from '../../lib/handoff/outbound';
import { T } from './texts';

export const VIEW_STATE_KEY = 'quorvelle.filesWindow.state';
export const SHARED_WITH_ME = 'shared-with-me';
export const SHARED_FILES = 'shared-files';
/// Previews above this are refused before decryption.
export const PREVIEW_MAX_BYTES = 104_857_600;

export type ViewMode = 'list' | 'icon';
export type SortKey = 'name' | 'size' | 'date' | 'type';
export type SortDir = 'asc' | 'desc';
export interface ViewState {
  view: ViewMode;
  sortKey: SortKey;
  sortDir: SortDir;
  folderId: string | null;
}
export const DEFAULT_VIEW_STATE: Readonly<ViewState> = { view: 'list', sortKey: 'name', sortDir: 'asc', folderId: null };

const oneOf = <T extends string>(v: unknown, allowed: readonly T[], fallback: T): T =>
  typeof v === 'string' && (allowed as readonly string[]).includes(v) ? (v as T) : fallback;

/// The stored view state, each field falling back to its default on its own.
export function parseViewState(text: string | null | undefined): ViewState {
  let doc: unknown = null;
  try {
    doc = text ? JSON.parse(text) : null;
  } catch {
    // a stored text that is no JSON gives the defaults
    doc = null;
  }
  if (doc === null || typeof doc !== 'object' || Array.isArray(doc)) return { ...DEFAULT_VIEW_STATE };
  const d = doc as Record<string, unknown>;
  return {
    view: oneOf(d.view, ['list', 'icon'] as const, 'list'),
    sortKey: oneOf(d.sortKey, ['name', 'size', 'date', 'type'] as const, 'name'),
    sortDir: oneOf(d.sortDir, ['asc', 'desc'] as const, 'asc'),
    folderId: typeof d.folderId === 'string' ? d.folderId : null,
  };
}

type Storage = Pick<globalThis.Storage, 'getItem' | 'setItem'>;
const storage = (): Storage | null => {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    // storage refused by the engine: the view state is not kept
    return null;
  }
};

export function readViewState(s: Storage | null = storage()): ViewState {
  try {
    return parseViewState(s?.getItem(VIEW_STATE_KEY));
  } catch {
    // an unreadable stored state gives the defaults
    return { ...DEFAULT_VIEW_STATE };
  }
}
/// Merges the change into the stored state and writes the whole object back.
export function storeViewState(change: Partial<ViewState>, s: Storage | null = storage()): ViewState {
  const next = { ...readViewState(s), ...change };
  try {
    s?.setItem(VIEW_STATE_KEY, JSON.stringify(next));
  } catch {
    // storage full or refused: the view still changes for this run
  }
  return next;
}

export const isPseudoFolder = (id: string | null): boolean => id === SHARED_WITH_ME || id === SHARED_FILES;
export const isVaultName = (name: string): boolean => name.toLowerCase().endsWith('.kdbx');
export const kindOf = (f: Pick<ListedFile, 'contentType' | 'filename'>): FileKind => fileKind(f.contentType, f.filename);

// ---- sorting ----

const byName = (a: ListedFile, b: ListedFile) => a.filename.localeCompare(b.filename);
const COMPARE: Record<SortKey, (a: ListedFile, b: ListedFile) => number> = {
  name: byName,
  size: (a, b) => a.sizeBytes - b.sizeBytes || byName(a, b),
  date: (a, b) => (a.createdAt < b.createdAt ? -1 : a.createdAt > b.createdAt ? 1 : 0) || byName(a, b),
  type: (a, b) => kindOf(a).localeCompare(kindOf(b)) || byName(a, b),
};
/// A sorted copy; descending reverses the tie-break by name too.
export function sortFiles(files: readonly ListedFile[], key: SortKey, dir: SortDir): ListedFile[] {
  const f = dir === 'desc' ? -1 : 1;
  const cmp = COMPARE[key];
  return [...files].sort((a, b) => f * cmp(a, b));
}

// ---- sizes, icons ----

export function kindIcon(kind: FileKind): string {
  switch (kind) {
    case 'image':
      return 'image';
    case 'pdf':
      return 'file-pdf';
    case 'video':
      return 'file-video';
    case 'audio':
      return 'file-audio';
    case 'sheet':
      return 'file-sheet';
    case 'docx':
    case 'odt':
      return 'file-doc';
    case 'text':
    case 'markdown':
      return 'file-text';
    default:
      return 'file';
  }
}

// ---- the tree ----

export interface Listing {
  folders: ListedFolder[];
  files: ListedFile[];
  trashed: ListedFile[];
  shares: SharesMap;
}

/// From the current folder up to the top, stopping at an id that is not a loaded folder.
export const breadcrumbChain = (current: string | null, folders: readonly ListedFolder[]): ListedFolder[] => folderChain(folders, current);

export const isViewOnly = (current: string | null, shares: SharesMap): boolean =>
  isPseudoFolder(current) || (current !== null && shares.folders[current]?.writable === false);

export function inSharedArea(current: string | null, folders: readonly ListedFolder[], shares: SharesMap): boolean {
  if (isPseudoFolder(current)) return true;
  const top = breadcrumbChain(current, folders)[0];
  return top !== undefined && shares.folders[top.id]?.sharedWithMe === true;
}

export interface FolderRow {
  folder: ListedFolder;
  shared: boolean;
  /// "{owner}" and " · view only" for a top-level folder shared with the user.
  owner: string | null;
}
export interface TreeRows {
  rows: FolderRow[];
  sharedWithMeEntry: boolean;
  sharedFilesEntry: boolean;
}

export function folderRows(current: string | null, folders: readonly ListedFolder[], shares: SharesMap): TreeRows {
  const sharedTop = (f: ListedFolder) => f.parentId === null && shares.folders[f.id]?.sharedWithMe === true;
  const picked =
    current === SHARED_WITH_ME
      ? folders.filter(sharedTop)
      : current === SHARED_FILES
        ? []
        : folders.filter((f) => f.parentId === current && !(current === null && sharedTop(f)));
  const rows = [...picked]
    .sort((a, b) => a.name.localeCompare(b.name))
    .map((folder) => {
      const entry = shares.folders[folder.id];
      const owner = sharedTop(folder) ? `${entry?.owner ?? ''}${entry?.writable === false ? T.viewOnlySuffix : ''}` : null;
      return { folder, shared: entry !== undefined, owner };
    });
  const anySharedFile = Object.values(shares.files).some((f) => f.sharedWithMe);
  return {
    rows,
    sharedWithMeEntry: current === null && (folders.some(sharedTop) || anySharedFile),
    sharedFilesEntry: current === SHARED_WITH_ME && anySharedFile,
  };
}

export const filesHere = (current: string | null, files: readonly ListedFile[]): ListedFile[] =>
  files.filter((f) => f.parentId === current);

/// The files here that the gallery shows: images that are not vaults, any size.
export const photosHere = (current: string | null, files: readonly ListedFile[]): ListedFile[] =>
  filesHere(current, files).filter((f) => !isVaultName(f.filename) && kindOf(f) === 'image');

// ---- selection and the toolbar ----

export type Selection = { kind: 'folder' | 'file'; id: string } | null;

/// Whether the note editor opens the file.
export const isEditableNote = (f: Pick<ListedFile, 'filename' | 'contentType'>): boolean =>
  /\.(md|txt|rtf)$/i.test(f.filename) || ['text/markdown', 'text/plain', 'application/rtf'].includes(f.contentType.toLowerCase().split(';')[0]!.trim());

export function isWritableSharedFile(file: ListedFile | null, shares: SharesMap): boolean {
  const e = file ? shares.files[file.id] : undefined;
  return e?.sharedWithMe === true && e.writable === true;
}

export function canShareFile(file: ListedFile | null, shares: SharesMap): boolean {
  if (!file || file.id.startsWith('local:')) return false;
  if (shares.files[file.id]?.sharedWithMe) return false;
  return !(file.parentId !== null && shares.folders[file.parentId] !== undefined);
}

export function canShareFolder(folder: ListedFolder | null, shares: SharesMap): boolean {
  if (!folder) return false;
  const entry = shares.folders[folder.id];
  if (!entry) return true;
  if (entry.sharedWithMe) return false;
  const parentShare = folder.parentId !== null ? (shares.folders[folder.parentId]?.shareId ?? null) : null;
  return entry.shareId !== parentShare;
}

/// A folder that may move: not view only and not the root of a share shared with the user.
export function isMovableFolder(folder: ListedFolder | null, shares: SharesMap): boolean {
  if (!folder) return false;
  const e = shares.folders[folder.id];
  if (!e) return true;
  return e.writable !== false && !(e.sharedWithMe && e.sharedRoot);
}

export interface Control {
  shown: boolean;
  disabled: boolean;
  title: string;
  label?: string;
}
export interface ToolbarInput {
  current: string | null;
  listing: Listing;
  selection: Selection;
  canSharePermission: boolean;
  finishingShareOf: string | null;
  uploading: boolean;
  uploadProgress: string;
  overStorage: boolean;
  savingId: string | null;
  queueLength: number;
}
export interface Toolbar {
  newFolder: Control;
  upload: Control;
  uploadFolder: Control;
  queue: Control;
  gallery: Control;
  open: Control;
  edit: Control;
  saveCopy: Control;
  sendMail: Control;
  sendChat: Control;
  share: Control;
  leave: Control;
  rename: Control;
  move: Control;
  trash: Control;
}

export function selectedFile(sel: Selection, files: readonly ListedFile[]): ListedFile | null {
  return sel?.kind === 'file' ? (files.find((f) => f.id === sel.id) ?? null) : null;
}
export function selectedFolder(sel: Selection, folders: readonly ListedFolder[]): ListedFolder | null {
  return sel?.kind === 'folder' ? (folders.find((f) => f.id === sel.id) ?? null) : null;
}

export function shareTitle(i: ToolbarInput, file: ListedFile | null, folder: ListedFolder | null): string {
  const id = file?.id ?? folder?.id ?? null;
  if (id !== null && i.finishingShareOf === id) return T.shareFinishing;
  if (!i.canSharePermission) return T.shareNeedsVerified;
  if (folder && canShareFolder(folder, i.listing.shares)) return T.shareFolder;
  if (file && canShareFile(file, i.listing.shares)) return T.shareFile;
  return T.shareSelect;
}

/// The active view's toolbar.
export function toolbar(i: ToolbarInput): Toolbar {
  const { shares } = i.listing;
  const pseudo = isPseudoFolder(i.current);
  const viewOnly = isViewOnly(i.current, shares);
  const file = selectedFile(i.selection, i.listing.files);
  const folder = selectedFolder(i.selection, i.listing.folders);
  const writableShared = isWritableSharedFile(file, shares);
  const on = (shown: boolean, disabled: boolean, title = '', label?: string): Control =>
    label === undefined ? { shown, disabled: !shown || disabled, title } : { shown, disabled: !shown || disabled, title, label };
  const uploadDisabled = i.uploading || i.overStorage || viewOnly;
  const uploadLabel = i.uploading ? i.uploadProgress || T.uploading : T.upload;
  const uploadTitle = i.overStorage ? T.overStorageUploads : viewOnly ? T.viewOnly : '';
  const mailRefusal = file ? outboundRefusal(file.filename, file.sizeBytes, mailAttachmentLimit) : null;
  const chatRefusal = file ? outboundRefusal(file.filename, file.sizeBytes, chatAttachmentLimit) : null;
  const shareable = i.canSharePermission && (folder ? canShareFolder(folder, shares) : canShareFile(file, shares));
  const finishing = i.finishingShareOf !== null && i.finishingShareOf === (file?.id ?? folder?.id);
  return {
    newFolder: on(!pseudo, viewOnly, viewOnly ? T.viewOnly : ''),
    upload: on(!pseudo, uploadDisabled, uploadTitle, uploadLabel),
    uploadFolder: on(!pseudo, uploadDisabled, i.overStorage ? T.overStorageUploads : T.uploadFolderTitle),
    queue: on(i.queueLength > 0, false, T.queueTitle),
    gallery: on(photosHere(i.current, i.listing.files).length >= 2, false, T.galleryTitle),
    open: on(true, i.selection === null),
    edit: on(file !== null && isEditableNote(file) && (!viewOnly || writableShared), false),
    saveCopy: on(true, file === null || i.savingId !== null),
    sendMail: on(true, file === null || mailRefusal !== null, mailRefusal ?? T.sendMailTitle),
    sendChat: on(true, file === null || chatRefusal !== null, chatRefusal ?? T.sendChatTitle),
    share: on(true, !shareable || finishing, shareTitle(i, file, folder)),
    leave: on(i.current === SHARED_FILES && file !== null, false),
    rename: on(true, i.selection === null || (viewOnly && !writableShared)),
    move: on(true, viewOnly || (file === null && !isMovableFolder(folder, shares))),
    trash: on(true, i.selection === null || viewOnly),
  };
}
