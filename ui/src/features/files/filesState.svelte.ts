// The files window's state and everything it does: loading and reloading from the local
// store, the notices of the other windows, navigation, uploads and the upload queue, and
// the actions on the selection and the trash. The screen renders it; the window root
// supplies what other features own (the notes folder rules, the vault screen, the note
// editor, the share dialog and the gallery).
import { cryptoProvider } from '../../lib/crypto/provider';
import { encryptJsonTo } from '../../lib/crypto/blobs';
import { nowIso } from '../../lib/clock';
import { describeError } from '../../lib/errors/describe';
import { safeFileName } from '../../lib/fileName';
import {
  CrossDomainError,
  CrossShareMoveError,
  deleteLocalFile,
  moveFileAcrossShares,
  moveFolderWithCopy,
  moveLocalFile,
  renameLocalFile,
  restoreLocalFile,
  trashLocalFile,
  trashFolderWithNewFiles,
  uploadLocalPath,
} from '../../lib/files/actions';
import { drainUploads, type DrainContext, type UploadResult } from '../../lib/files/drains';
import { keyForFolder, loadFolderKeyContext, readSharesMap, sameShare, emptySharesMap, type SharesMap } from '../../lib/files/keys';
import { decryptLocalFile, listLocalFiles, listLocalFolders, type ListedFile, type ListedFolder } from '../../lib/files/local';
import { fetchFileContent, refreshFilesAndNotify } from '../../lib/files/walk';
import { handToChat, handToComposer } from '../../lib/handoff/handoff';
import { emit, listen, type Unlisten } from '../../lib/native/bridge';
import { nativeConfirm, type ConfirmKind } from '../../lib/native/app';
import { driveHomeFolder } from '../../lib/native/drive';
import { FILES_CHANGED, FILES_SYNCED, SYNC_DONE, SYNC_REQUEST, WINDOW_CLOSE_REQUESTED, type DragDrop, type SyncDone } from '../../lib/native/events';
import {
  storeEmptyLocalFileTrash,
  storeFileDecryptToPath,
  walkUploadPaths,
  type UploadPath,
} from '../../lib/native/files';
import { storeListOutbox, type OutboxEntry } from '../../lib/native/offline';
import { dialogOpen, dialogSave, onDragDrop, windowDestroy, windowHoldClose, windowIsFullscreen, windowSetFullscreen } from '../../lib/native/shell';
import { writeFile } from '../../lib/native/app';
import { bytesToBase64 } from '../../lib/base64';
import { cachedCsrfTokens } from '../../lib/service/csrf';
import {
  createFolder,
  deleteFolderPermanently,
  emptyFilesTrash,
  listFolderTrashPage,
  renameFolder,
  trashFolder,
} from '../../lib/service/files';
import { currentIdentity, hasPermission } from '../../lib/service/identity';
import { syncStatusText } from '../../lib/service/syncRuns';
import { loadMe } from '../../lib/service/settings';
import { removeShareMember } from '../../lib/service/shares';
import { T } from './texts';
import { queueRows, uploadPaths, type Quota, type QueueRow, type Rejected } from './uploads';
import {
  breadcrumbChain,
  canShareFile,
  canShareFolder,
  isPseudoFolder,
  isVaultName,
  isViewOnly,
  photosHere,
  PREVIEW_MAX_BYTES,
  readViewState,
  selectedFile,
  selectedFolder,
  SHARED_FILES,
  storeViewState,
  toolbar,
  type Listing,
  type Selection,
  type SortKey,
  type Toolbar,
  type ViewMode,
} from './view';
import { sizeText } from '../../lib/sizes';

export interface TrashedFolder {
  id: string;
  name: string;
}
export interface PickerRow {
  id: string | null;
  name: string;
  depth: number;
}
/// The notes folder's rules, owned by the documents feature.
export interface NotesRules {
  notesFolderIds(rows: readonly { id: string; parentId: string | null; name: string; kind?: string | null }[]): Set<string>;
  folderPickerRows(rows: readonly { id: string; parentId: string | null; name: string }[], from: string | null, moving: string | null, topLabel: string): PickerRow[];
  moveErrorMessage(e: unknown): string | null;
}

export interface ShareRequest {
  folderId?: string;
  fileId?: string;
  fileParentId?: string | null;
  folderName: string;
  share: { id: string; version: number; fingerprint: string } | null;
  /// The dialog reports whether it changed the share when it closes.
  done(changed: boolean): void;
}
export interface GalleryPhoto {
  id: string;
  filename: string;
  contentType: string;
  sizeBytes: number;
}
export interface GalleryRequest {
  photos: GalleryPhoto[];
  load(photo: GalleryPhoto): Promise<Uint8Array>;
  toggleFullscreen(): void;
  close(): void;
}
export interface EditorRequest {
  file: ListedFile;
  /// The editor reports whether it has text not saved yet; the window holds its close then.
  unsaved(unsaved: boolean): void;
  /// The editor reports whether it saved when it closes.
  done(saved: boolean): void;
}

export type NameTarget =
  | { kind: 'new-folder' }
  | { kind: 'rename-folder'; id: string }
  | { kind: 'rename-file'; id: string; headersBlob: string };

export type Overlay =
  | { kind: 'name'; target: NameTarget; title: string; value: string }
  | { kind: 'move-folder'; id: string; name: string; from: string | null }
  | { kind: 'move-file'; id: string; name: string; from: string | null }
  | { kind: 'vault'; file: ListedFile }
  | { kind: 'editor'; request: EditorRequest }
  | { kind: 'preview'; file: ListedFile; filename: string; bytes: Uint8Array }
  | { kind: 'gallery'; request: GalleryRequest }
  | { kind: 'share'; request: ShareRequest };

export interface FilesDeps {
  notes: NotesRules;
  listFolders: () => Promise<ListedFolder[]>;
  listFiles: (trashed: boolean) => Promise<ListedFile[]>;
  readShares: () => Promise<SharesMap>;
  listOutbox: () => Promise<OutboxEntry[]>;
  refresh: () => Promise<void>;
  drain: (force: boolean) => Promise<UploadResult>;
  loadQuota: () => Promise<Quota | null>;
  confirm: (title: string, message: string, kind: ConfirmKind) => Promise<boolean>;
  openDialog: (opts: { title: string; multiple?: boolean; directory?: boolean }) => Promise<string | string[] | null>;
  saveDialog: (defaultPath: string) => Promise<string | null>;
  walk: (paths: string[]) => Promise<UploadPath[]>;
  emit: (event: string, payload?: unknown) => Promise<void>;
  listen: <P>(event: string, h: (p: P) => void) => Promise<Unlisten>;
  onDragDrop: (h: (e: DragDrop) => void) => Promise<Unlisten>;
  /// While held, closing the window only asks this page (shell://close-requested).
  holdClose: (hold: boolean) => Promise<unknown>;
  destroyWindow: () => Promise<unknown>;
}

const token = (name: 'filesMutate' | 'sharesMutate'): string => {
  const t = cachedCsrfTokens()?.[name];
  return typeof t === 'string' ? t : '';
};

export function drainContext(): DrainContext {
  return {
    filesMutateCsrf: async () => token('filesMutate'),
    getOutbox: () => storeListOutbox(),
    // without the drive's home folder a kept copy goes to the top level
    homeFolder: () => driveHomeFolder().catch(() => null),
  };
}

async function quotaOf(): Promise<Quota | null> {
  const me = await loadMe();
  const q = me.quota as Partial<Quota> | undefined;
  if (!q || typeof q.usedBytes !== 'number' || typeof q.limitBytes !== 'number') return null;
  const out: Quota = { usedBytes: q.usedBytes, limitBytes: q.limitBytes, isReadOnly: q.isReadOnly === true };
  if (typeof q.maxFileBytes === 'number') out.maxFileBytes = q.maxFileBytes;
  return out;
}

export function realDeps(notes: NotesRules): FilesDeps {
  return {
    notes,
    listFolders: () => listLocalFolders(),
    listFiles: (trashed) => listLocalFiles(trashed),
    readShares: () => readSharesMap(),
    listOutbox: () => storeListOutbox(),
    refresh: () => refreshFilesAndNotify(),
    drain: (force) => drainUploads(drainContext(), force),
    loadQuota: quotaOf,
    confirm: (title, message, kind) => nativeConfirm(title, message, kind),
    openDialog: (opts) => dialogOpen(opts),
    saveDialog: (defaultPath) => dialogSave({ defaultPath }),
    walk: (paths) => walkUploadPaths(paths),
    emit: (event, payload) => emit(event, payload),
    listen: (event, h) => listen(event, h),
    onDragDrop: (h) => onDragDrop(h),
    holdClose: (hold) => windowHoldClose(hold),
    destroyWindow: () => windowDestroy(),
  };
}

const emptyListing = (): Listing => ({ folders: [], files: [], trashed: [], shares: emptySharesMap() });

export class FilesModel {
  ready = $state(false);
  locked = $state(false);
  view = $state<'active' | 'trash'>('active');
  mode = $state<ViewMode>('list');
  sortKey = $state<SortKey>('name');
  sortDir = $state<'asc' | 'desc'>('asc');
  current = $state<string | null>(null);
  listing = $state<Listing>(emptyListing());
  trashedFolders = $state<TrashedFolder[]>([]);
  quota = $state<Quota | null>(null);
  selection = $state<Selection>(null);
  error = $state('');
  /// The drain failure `error` shows, if it shows one: it goes once the queue is empty.
  private drainFailure = '';
  status = $state('');
  syncNote = $state('');
  syncPending = $state(false);
  uploading = $state(false);
  uploadProgress = $state('');
  retrying = $state(false);
  emptying = $state(false);
  busyText = $state('');
  savingId = $state<string | null>(null);
  openingId = $state<string | null>(null);
  finishingShareOf = $state<string | null>(null);
  rejected = $state<Rejected[] | null>(null);
  dropOverlay = $state(false);
  queue = $state<QueueRow[]>([]);
  queueOpen = $state(false);
  overlay = $state<Overlay | null>(null);
  /// The open note editor has unsaved text.
  editorUnsaved = $state(false);
  /// The window's close waits for the user's answer about that text.
  closeAsked = $state(false);
  /// Holding the close for that text failed: the editor shows it.
  closeHoldError = $state('');

  private closeHeld = false;
  private closeAfterSave = false;
  private stops: Unlisten[] = [];
  private stopped = false;
  // Reloads read the store while changes made here go on. `changes` counts the changes
  // this window applied to its lists; a reload that read the store before one of them
  // reads it again. `reloads` numbers the reloads, and an answer older than one already
  // shown is dropped, so a slow answer never puts an older state back.
  private changes = 0;
  private reloads = 0;
  private shownReload = 0;
  readonly d: FilesDeps;

  constructor(deps: Partial<FilesDeps> & { notes: NotesRules }) {
    this.d = { ...realDeps(deps.notes), ...deps };
    const vs = readViewState();
    this.mode = vs.view;
    this.sortKey = vs.sortKey;
    this.sortDir = vs.sortDir;
    this.current = vs.folderId;
  }

  // ---- derived ----

  get viewOnly(): boolean {
    return isViewOnly(this.current, this.listing.shares);
  }
  get overStorage(): boolean {
    return this.quota?.isReadOnly === true;
  }
  get toolbar(): Toolbar {
    return toolbar({
      current: this.current,
      listing: this.listing,
      selection: this.selection,
      canSharePermission: hasPermission('shared_folder_owner'),
      finishingShareOf: this.finishingShareOf,
      uploading: this.uploading,
      uploadProgress: this.uploadProgress,
      overStorage: this.overStorage,
      savingId: this.savingId,
      queueLength: this.queue.length,
    });
  }
  get chain(): ListedFolder[] {
    return breadcrumbChain(this.current, this.listing.folders);
  }
  get dropTarget(): string {
    const c = this.chain;
    return c.length === 0 ? T.home : `“${c[c.length - 1]!.name}”`;
  }
  private get ownKey(): string | null {
    return currentIdentity()?.publicKeyArmored || null;
  }

  // ---- lifecycle ----

  /// Listens to the other windows and the drops; call once after mounting.
  async start(): Promise<void> {
    const add = async (p: Promise<Unlisten>) => {
      const u = await p;
      if (this.stopped) u();
      else this.stops.push(u);
    };
    const live = () => this.ready && !this.locked;
    await Promise.all([
      add(
        this.d.listen<{ source?: unknown } | null>(FILES_CHANGED, (p) => {
          if (live() && p?.source !== 'files') void this.reloadQuietly(true);
        }),
      ),
      add(
        this.d.listen(FILES_SYNCED, () => {
          if (!live()) return;
          void this.reloadQuietly(true);
          void this.fetchQuota();
        }),
      ),
      add(
        this.d.listen<SyncDone>(SYNC_DONE, (p) => {
          if (!this.syncPending) return;
          this.syncPending = false;
          this.syncNote = p ? syncStatusText(p) : '';
          void this.fetchQuota();
        }),
      ),
      add(this.d.onDragDrop((e) => this.dragEvent(e))),
      add(this.d.listen(WINDOW_CLOSE_REQUESTED, () => this.closeRequested())),
    ]);
  }

  stop(): void {
    this.stopped = true;
    for (const s of this.stops.splice(0)) s();
  }

  /// The first load, once the shared frame has the tokens and the identity.
  async load(): Promise<void> {
    this.current = readViewState().folderId;
    await this.reload();
    this.ready = true;
    void (async () => {
      await this.fetchQuota();
      try {
        await this.d.refresh();
      } catch {
        // the listing shows what the store has; the next sync walks again
        return;
      }
      await this.reloadQuietly(false);
    })();
  }

  /// The shared frame's lock state: while locked the lists stay, the preview and the
  /// gallery go with their decrypted bytes.
  setLocked(locked: boolean): void {
    this.locked = locked;
    if (!locked) return;
    this.dropOverlay = false;
    this.queueOpen = false;
    const k = this.overlay?.kind;
    if (k === 'preview' || k === 'gallery') this.overlay = null;
  }

  async fetchQuota(): Promise<void> {
    try {
      const q = await this.d.loadQuota();
      if (q) this.quota = q;
    } catch {
      // the previous quota stays
    }
  }

  /// The lists as changed here, at once, in step with the store change just made.
  private setLocal(listing: Listing): void {
    this.listing = listing;
    this.changes++;
  }

  async reload(withTrashedFolders = false): Promise<void> {
    const ticket = ++this.reloads;
    let read;
    for (;;) {
      const seen = this.changes;
      read = await Promise.all([this.d.listFolders(), this.d.listFiles(false), this.d.listFiles(true), this.d.readShares()]);
      if (this.changes === seen) break;
    }
    if (ticket > this.shownReload) {
      this.shownReload = ticket;
      await this.show(...read);
    }
    if (withTrashedFolders && this.view === 'trash') await this.loadTrashedFolders();
  }

  private async show(folders: ListedFolder[], files: ListedFile[], trashed: ListedFile[], shares: SharesMap): Promise<void> {
    const hidden = this.d.notes.notesFolderIds(folders);
    const shown = folders.filter((f) => !hidden.has(f.id));
    const live = files.filter((f) => f.parentId === null || !hidden.has(f.parentId));
    this.listing = { folders: shown, files: live, trashed, shares };
    await this.rebuildQueue();
    if (this.current !== null && !isPseudoFolder(this.current) && !shown.some((f) => f.id === this.current)) {
      this.current = null;
      storeViewState({ folderId: null });
    }
    if (!this.resolves(this.selection)) this.selection = null;
    if (this.overlay?.kind === 'gallery' && photosHere(this.current, live).length === 0) this.overlay = null;
  }

  async reloadQuietly(withTrashedFolders: boolean): Promise<void> {
    try {
      await this.reload(withTrashedFolders);
    } catch (e) {
      this.error = describeError(e);
    }
  }

  private resolves(sel: Selection): boolean {
    if (!sel) return true;
    if (this.view === 'active') {
      return sel.kind === 'folder' ? this.listing.folders.some((f) => f.id === sel.id) : this.listing.files.some((f) => f.id === sel.id);
    }
    return sel.kind === 'folder' ? this.trashedFolders.some((f) => f.id === sel.id) : this.listing.trashed.some((f) => f.id === sel.id);
  }

  async loadTrashedFolders(): Promise<void> {
    try {
      const page = await listFolderTrashPage(1);
      const p = cryptoProvider();
      this.trashedFolders = await Promise.all(
        page.rows.map(async (r) => {
          try {
            const doc = JSON.parse(await p.decryptText(r.headersBlob)) as { name?: unknown };
            return { id: r.id, name: typeof doc?.name === 'string' ? doc.name : '…' };
          } catch {
            // an unreadable name shows as "…"; the folder is still listed
            return { id: r.id, name: '…' };
          }
        }),
      );
    } catch {
      // without the service's folder trash the Trash lists the files alone
      this.trashedFolders = [];
    }
  }

  async rebuildQueue(): Promise<void> {
    try {
      this.queue = queueRows(await this.d.listOutbox(), this.listing.files, this.uploading);
    } catch {
      // an unreadable queue keeps the rows shown last
      return;
    }
    if (this.queue.length > 0) return;
    this.queueOpen = false;
    // A later drain (the sync cycle's, another window's) sent what the failure was about.
    if (this.drainFailure !== '' && this.error === this.drainFailure) this.error = '';
    this.drainFailure = '';
  }

  private changed(): void {
    // the other windows catch up at the next sync
    this.d.emit(FILES_CHANGED, { source: 'files' }).catch(() => {});
  }
  private async refreshQuietly(): Promise<void> {
    // the listing keeps what the store has until the next sync
    await this.d.refresh().catch(() => {});
  }

  /// After a change the service took: the walk brings its tree back, the listing is read
  /// again and the other windows are told.
  private async afterChange(): Promise<void> {
    await this.refreshQuietly();
    await this.reload();
    this.changed();
  }

  // ---- navigation and view ----

  navigate(id: string | null): void {
    this.current = id;
    this.selection = null;
    this.error = '';
    storeViewState({ folderId: id });
  }
  select(sel: Selection): void {
    this.selection = sel;
  }
  async showTrash(on: boolean): Promise<void> {
    this.selection = null;
    this.view = on ? 'trash' : 'active';
    if (on) await this.loadTrashedFolders();
  }
  setMode(mode: ViewMode): void {
    this.mode = mode;
    storeViewState({ view: mode });
  }
  setSortKey(key: SortKey): void {
    this.sortKey = key;
    storeViewState({ sortKey: key });
  }
  toggleSortDir(): void {
    this.sortDir = this.sortDir === 'asc' ? 'desc' : 'asc';
    storeViewState({ sortDir: this.sortDir });
  }
  syncNow(): void {
    if (this.syncPending) return;
    this.syncPending = true;
    this.syncNote = T.syncing;
    // no sync asked: the note clears when the next sync ends
    this.d.emit(SYNC_REQUEST).catch(() => {});
  }

  // ---- uploads ----

  async pickAndUpload(directory: boolean): Promise<void> {
    const picked = await this.d
      .openDialog(directory ? { title: T.uploadFolderDialog, directory: true } : { title: T.uploadFilesTitle, multiple: true })
      .catch((e: unknown) => {
        this.error = describeError(e);
        return null;
      });
    if (picked === null || (Array.isArray(picked) && picked.length === 0)) return;
    await this.upload(Array.isArray(picked) ? picked : [picked]);
  }

  dragEvent(e: DragDrop): void {
    if (!this.ready || this.locked || this.view !== 'active' || !e) return;
    if (e.type === 'enter' || e.type === 'over') this.dropOverlay = true;
    else if (e.type === 'leave') this.dropOverlay = false;
    else if (e.type === 'drop') {
      this.dropOverlay = false;
      const paths = Array.isArray(e.paths) ? e.paths.filter((p) => typeof p === 'string') : [];
      if (paths.length > 0) void this.upload(paths);
    }
  }

  async upload(paths: string[]): Promise<void> {
    if (this.uploading) {
      this.error = T.alreadyUploading;
      return;
    }
    if (this.overStorage) {
      this.error = T.overStorageRefusal;
      return;
    }
    const own = this.ownKey;
    if (!own) {
      this.error = T.keyNotLoaded;
      return;
    }
    if (this.viewOnly) {
      this.error = T.viewOnly;
      return;
    }
    this.uploading = true;
    this.error = '';
    this.rejected = null;
    try {
      const outcome = await uploadPaths(
        { paths, target: this.current, folders: this.listing.folders, quota: this.quota, ownKey: own },
        {
          walk: this.d.walk,
          keyForFolder: (id, k) => keyForFolder(id, k),
          createFolder: async (parentId, name, key) => {
            const blob = await encryptJsonTo({ name, createdAt: nowIso() }, key);
            return (await createFolder(parentId, blob, token('filesMutate'))).id;
          },
          uploadLocalPath: (path, name, size, parentId, key) => uploadLocalPath(path, name, size, parentId, key),
          confirm: (title, message) => this.d.confirm(title, message, 'info'),
          progress: (text) => (this.uploadProgress = text),
        },
        (r) => (this.rejected = r),
      );
      if (outcome.stored) await this.afterUpload();
    } catch (e) {
      this.error = describeError(e);
    } finally {
      this.uploading = false;
      this.uploadProgress = '';
      // The queue was last built while this upload ran, with its first row shown as uploading.
      await this.rebuildQueue();
    }
  }

  private async afterUpload(): Promise<void> {
    await this.reloadQuietly(false);
    try {
      const result = await this.d.drain(false);
      await this.refreshQuietly();
      if (result.failures[0]) this.error = this.drainFailure = result.failures[0];
    } catch {
      // the next drain sends them
    }
    await this.reloadQuietly(false);
    this.changed();
  }

  async retryQueue(): Promise<void> {
    if (this.retrying || this.uploading) return;
    this.retrying = true;
    this.error = '';
    try {
      const result = await this.d.drain(true);
      await this.refreshQuietly();
      if (result.failures[0]) this.error = this.drainFailure = result.failures[0];
      await this.reloadQuietly(false);
      this.changed();
    } catch (e) {
      this.error = describeError(e);
    } finally {
      this.retrying = false;
      await this.rebuildQueue();
    }
  }

  // ---- content and opening ----

  private markContent(id: string): void {
    const mark = (l: ListedFile[]) => l.map((f) => (f.id === id ? { ...f, hasContent: true } : f));
    this.setLocal({ ...this.listing, files: mark(this.listing.files), trashed: mark(this.listing.trashed) });
  }

  /// Makes sure the file's content is on the device; false (with the error line) when not.
  async ensureContent(file: ListedFile): Promise<boolean> {
    if (file.hasContent) return true;
    this.error = '';
    try {
      await fetchFileContent(file.id);
    } catch (e) {
      this.error = T.fetchFailed(describeError(e));
      return false;
    }
    this.markContent(file.id);
    return true;
  }

  async openSelected(): Promise<void> {
    const sel = this.selection;
    if (!sel) return;
    if (sel.kind === 'folder') this.navigate(sel.id);
    else {
      const f = selectedFile(sel, this.listing.files);
      if (f) await this.openFile(f);
    }
  }

  async openFile(file: ListedFile): Promise<void> {
    if (this.openingId === file.id) return;
    this.openingId = file.id;
    this.error = '';
    try {
      if (file.sizeBytes > PREVIEW_MAX_BYTES) {
        this.error = T.tooLarge(file.filename, sizeText(file.sizeBytes));
        return;
      }
      if (!(await this.ensureContent(file))) return;
      if (isVaultName(file.filename)) {
        this.overlay = { kind: 'vault', file };
        return;
      }
      const read = await decryptLocalFile(file.id, file);
      if (this.locked) return;
      this.overlay = { kind: 'preview', file, filename: file.filename, bytes: read.bytes };
    } catch (e) {
      this.error = describeError(e);
    } finally {
      this.openingId = null;
    }
  }

  closeOverlay(): void {
    const was = this.overlay;
    this.overlay = null;
    if (was?.kind === 'vault') void this.reloadQuietly(true);
  }

  async saveCopy(file: ListedFile | null = selectedFile(this.selection, this.listing.files)): Promise<void> {
    if (!file || this.savingId !== null) return;
    this.savingId = file.id;
    this.error = '';
    try {
      if (!(await this.ensureContent(file))) return;
      const path = await this.d.saveDialog(safeFileName(file.filename, 'file'));
      if (!path) return;
      await storeFileDecryptToPath(file.id, path);
    } catch (e) {
      this.error = describeError(e);
    } finally {
      this.savingId = null;
    }
  }

  async extractEntry(name: string, bytes: Uint8Array): Promise<void> {
    try {
      const path = await this.d.saveDialog(safeFileName(name, 'file'));
      if (!path) return;
      await writeFile(path, bytesToBase64(bytes));
    } catch (e) {
      this.error = describeError(e);
    }
  }

  async edit(): Promise<void> {
    const file = selectedFile(this.selection, this.listing.files);
    if (!file) return;
    this.error = '';
    if (!(await this.ensureContent(file))) return;
    this.overlay = {
      kind: 'editor',
      request: {
        file,
        unsaved: (unsaved) => this.setEditorUnsaved(unsaved),
        done: (saved) => {
          if (this.overlay?.kind === 'editor') this.overlay = null;
          this.setEditorUnsaved(false);
          if (saved && this.closeAfterSave) void this.d.destroyWindow();
          if (saved) {
            void this.reloadQuietly(false);
            this.changed();
          }
        },
      },
    };
  }

  // ---- closing the window ----

  private setEditorUnsaved(unsaved: boolean): void {
    this.editorUnsaved = unsaved;
    if (unsaved === this.closeHeld) return;
    this.closeHeld = unsaved;
    if (!unsaved) this.closeHoldError = '';
    void this.holdClose(unsaved);
  }

  /// A hold that doesn't take lets the window close without asking about the editor's text:
  /// it is tried once more, then the editor says so (its text stays as it is).
  private async holdClose(hold: boolean): Promise<void> {
    try {
      // the first failure is dropped for the second try, whose failure is shown below
      await this.d.holdClose(hold).catch(() => this.d.holdClose(hold));
    } catch (e) {
      // a release that fails only leaves the close asking this page, which then lets it go
      if (hold && this.closeHeld) this.closeHoldError = T.closeNotHeld(describeError(e));
    }
  }

  /// The window's close request (it comes only while held, or with the main window's
  /// quit): an editor with unsaved text asks first; anything else closes at once.
  closeRequested(): void {
    if (this.overlay?.kind === 'editor' && this.editorUnsaved) this.closeAsked = true;
    else void this.d.destroyWindow();
  }

  keepEditing(): void {
    this.closeAsked = false;
  }

  discardAndClose(): void {
    this.closeAsked = false;
    this.setEditorUnsaved(false);
    void this.d.destroyWindow();
  }

  /// Saves through the editor; the window closes once the editor reports the save done,
  /// and stays (with the editor's error) when it fails.
  async saveAndClose(save: () => Promise<void>): Promise<void> {
    this.closeAsked = false;
    this.closeAfterSave = true;
    try {
      await save();
    } finally {
      this.closeAfterSave = false;
    }
  }

  async send(where: 'mail' | 'chat'): Promise<void> {
    const file = selectedFile(this.selection, this.listing.files);
    if (!file) return;
    this.error = '';
    try {
      if (!(await this.ensureContent(file))) return;
      const ref = { id: file.id, headersBlob: file.headersBlob };
      if (where === 'mail') await handToComposer({ files: [ref] });
      else await handToChat([ref]);
    } catch (e) {
      this.error = describeError(e);
    }
  }

  // ---- gallery and sharing ----

  openGallery(): void {
    const photos = photosHere(this.current, this.listing.files).map((f) => ({
      id: f.id,
      filename: f.filename,
      contentType: f.contentType,
      sizeBytes: f.sizeBytes,
    }));
    if (photos.length < 2) return;
    this.overlay = {
      kind: 'gallery',
      request: {
        photos,
        load: async (photo) => {
          const file = this.listing.files.find((f) => f.id === photo.id);
          if (!file) throw new Error(T.notInFolder);
          if (!(await this.ensureContent(file))) throw new Error(T.notSynced);
          return (await decryptLocalFile(file.id, file)).bytes;
        },
        toggleFullscreen: () => {
          windowIsFullscreen()
            .then((on) => windowSetFullscreen(!on))
            // the window stays as it is
            .catch(() => {});
        },
        close: () => {
          if (this.overlay?.kind === 'gallery') this.overlay = null;
        },
      },
    };
  }

  /// The share dialog's request for the selection, or null when it can't be shared.
  shareRequest(): ShareRequest | null {
    const { shares } = this.listing;
    const file = selectedFile(this.selection, this.listing.files);
    const folder = selectedFolder(this.selection, this.listing.folders);
    const existing = (shareId: string | undefined) => {
      const k = shareId ? shares.keys[shareId] : undefined;
      return shareId && k ? { id: shareId, version: k.version, fingerprint: (k as { fingerprint?: string }).fingerprint ?? '' } : null;
    };
    const itemId = folder?.id ?? file?.id;
    if (!itemId) return null;
    const done = (changed: boolean) => {
      if (this.overlay?.kind === 'share') this.overlay = null;
      if (changed) void this.shareChanged(itemId);
    };
    if (folder && canShareFolder(folder, shares)) {
      return { folderId: folder.id, folderName: folder.name, share: existing(shares.folders[folder.id]?.shareId), done };
    }
    if (file && canShareFile(file, shares)) {
      return { fileId: file.id, fileParentId: file.parentId, folderName: file.filename, share: existing(shares.files[file.id]?.shareId), done };
    }
    return null;
  }

  openShare(): void {
    if (this.toolbar.share.disabled) return;
    const request = this.shareRequest();
    if (request) this.overlay = { kind: 'share', request };
  }

  async shareChanged(itemId: string): Promise<void> {
    this.finishingShareOf = itemId;
    try {
      await this.refreshQuietly();
      await this.reloadQuietly(false);
      this.changed();
    } finally {
      if (this.finishingShareOf === itemId) this.finishingShareOf = null;
    }
  }

  async leaveShare(): Promise<void> {
    const file = selectedFile(this.selection, this.listing.files);
    if (!file || this.current !== SHARED_FILES) return;
    if (!(await this.d.confirm(T.leaveTitle, T.leaveConfirm(file.filename), 'info'))) return;
    this.error = '';
    try {
      const shareId = this.listing.shares.files[file.id]?.shareId;
      const me = currentIdentity()?.username;
      if (!shareId || !me) throw new Error(T.sessionNotReady);
      await removeShareMember(shareId, me, token('sharesMutate'));
      this.selection = null;
      await this.afterChange();
    } catch (e) {
      this.error = describeError(e);
    }
  }

  // ---- naming ----

  newFolder(): void {
    if (this.toolbar.newFolder.disabled) return;
    this.overlay = { kind: 'name', target: { kind: 'new-folder' }, title: T.newFolder, value: '' };
  }

  rename(): void {
    if (this.view !== 'active' || this.toolbar.rename.disabled) return;
    const file = selectedFile(this.selection, this.listing.files);
    const folder = selectedFolder(this.selection, this.listing.folders);
    if (folder) this.overlay = { kind: 'name', target: { kind: 'rename-folder', id: folder.id }, title: T.renameFolder, value: folder.name };
    else if (file) {
      this.overlay = {
        kind: 'name',
        target: { kind: 'rename-file', id: file.id, headersBlob: file.headersBlob },
        title: T.renameFile,
        value: file.filename,
      };
    }
  }

  async saveName(target: NameTarget, value: string): Promise<void> {
    const name = value.trim();
    if (name === '') return;
    const own = this.ownKey;
    if (!own) {
      this.error = T.keyNotLoaded;
      return;
    }
    this.overlay = null;
    this.error = '';
    try {
      if (target.kind === 'rename-file') {
        const headersBlob = await renameLocalFile(target.id, name, target.headersBlob);
        // The walk that follows can take a while; the row has its new name meanwhile.
        const renamed = (f: ListedFile) => (f.id === target.id ? { ...f, filename: name, headersBlob } : f);
        this.setLocal({ ...this.listing, files: this.listing.files.map(renamed) });
      } else if (target.kind === 'new-folder') {
        const key = await keyForFolder(this.current, own);
        await createFolder(this.current, await encryptJsonTo({ name, createdAt: nowIso() }, key), token('filesMutate'));
      } else {
        const key = await keyForFolder(target.id, own);
        await renameFolder(target.id, await encryptJsonTo({ name, createdAt: nowIso() }, key), token('filesMutate'));
      }
      await this.afterChange();
    } catch (e) {
      this.error = describeError(e);
    }
  }

  // ---- moving ----

  openMove(): void {
    if (this.toolbar.move.disabled) return;
    const file = selectedFile(this.selection, this.listing.files);
    const folder = selectedFolder(this.selection, this.listing.folders);
    if (file) this.overlay = { kind: 'move-file', id: file.id, name: file.filename, from: file.parentId };
    else if (folder) this.overlay = { kind: 'move-folder', id: folder.id, name: folder.name, from: folder.parentId };
  }

  /// The move picker's targets: Home, then the folders that aren't view only.
  pickerRows(moving: string | null): Array<PickerRow & { shareRoot: boolean }> {
    const { shares } = this.listing;
    const usable = this.listing.folders.filter((f) => shares.folders[f.id]?.writable !== false);
    const byId = new Map(this.listing.folders.map((f) => [f.id, f]));
    return this.d.notes.folderPickerRows(usable, null, moving, T.home).map((r) => {
      const e = r.id ? shares.folders[r.id] : undefined;
      const parent = r.id ? byId.get(r.id)?.parentId : null;
      const parentShare = parent ? (shares.folders[parent]?.shareId ?? null) : null;
      return { ...r, shareRoot: e !== undefined && e.shareId !== parentShare };
    });
  }

  async moveFile(id: string, target: string | null): Promise<void> {
    this.overlay = null;
    this.error = '';
    const file = this.listing.files.find((f) => f.id === id);
    if (!file) return;
    const from = file.parentId;
    try {
      await moveLocalFile(id, target, from);
      this.setLocal({ ...this.listing, files: this.listing.files.map((f) => (f.id === id ? { ...f, parentId: target } : f)) });
      this.changed();
    } catch (e) {
      if (!(e instanceof CrossShareMoveError)) {
        this.error = describeError(e);
        return;
      }
      if (!(await this.d.confirm(T.move, T.crossShareFile, 'info'))) return;
      this.status = T.reencrypting(file.filename);
      try {
        await moveFileAcrossShares(id, from, target, token('filesMutate'), () => this.d.drain(false));
        await this.afterChange();
      } catch (err) {
        this.error = describeError(err);
      } finally {
        this.status = '';
      }
    }
  }

  async moveFolder(id: string, target: string | null): Promise<void> {
    this.overlay = null;
    const folder = this.listing.folders.find((f) => f.id === id);
    if (!folder || folder.parentId === target) return;
    const own = this.ownKey;
    const tok = token('filesMutate');
    if (!own || !tok) {
      this.error = T.sessionNotReady;
      return;
    }
    this.error = '';
    let ctx;
    try {
      ctx = await loadFolderKeyContext(own);
      if (!sameShare(ctx, folder.parentId, target) && !(await this.d.confirm(T.moveFolderTitle, T.crossShareFolder, 'info'))) return;
    } catch (e) {
      this.error = describeError(e);
      return;
    }
    const inside = this.chain.some((f) => f.id === id);
    try {
      const outcome = await moveFolderWithCopy(ctx, id, target, tok, (p) => (this.status = T.reencryptingCount(p.done, p.total)), () =>
        this.d.drain(false),
      );
      if (outcome === 'copied' && inside) this.navigate(null);
      this.selection = null;
    } catch (e) {
      this.selection = null;
      if (e instanceof CrossDomainError && e.code === 'contains_share') this.error = T.containsShare;
      else this.error = this.d.notes.moveErrorMessage(e) ?? describeError(e);
    }
    this.status = '';
    await this.refreshQuietly();
    await this.reloadQuietly(false);
    this.changed();
  }

  // ---- trash ----

  async trash(): Promise<void> {
    if (this.view !== 'active' || this.toolbar.trash.disabled) return;
    const file = selectedFile(this.selection, this.listing.files);
    const folder = selectedFolder(this.selection, this.listing.folders);
    this.error = '';
    try {
      if (folder) {
        if (!(await this.d.confirm(T.trashFolderTitle, T.trashFolder(folder.name), 'warning'))) return;
        const inside = this.chain.some((f) => f.id === folder.id);
        await trashFolderWithNewFiles(folder.id, () => trashFolder(folder.id, token('filesMutate')));
        if (inside) this.navigate(null);
        this.selection = null;
        await this.afterChange();
        void this.fetchQuota();
      } else if (file) {
        await trashLocalFile(file.id);
        const moved = { ...file };
        this.setLocal({
          ...this.listing,
          files: this.listing.files.filter((f) => f.id !== file.id),
          trashed: [moved, ...this.listing.trashed],
        });
        this.selection = null;
        this.changed();
      }
    } catch (e) {
      this.error = describeError(e);
    }
  }

  async restore(): Promise<void> {
    const sel = this.selection;
    if (this.view !== 'trash' || sel?.kind !== 'file') return;
    const file = this.listing.trashed.find((f) => f.id === sel.id);
    if (!file) return;
    this.error = '';
    try {
      const id = await restoreLocalFile(file.id, file.serverPurgedAt !== null);
      this.setLocal({
        ...this.listing,
        trashed: this.listing.trashed.filter((f) => f.id !== file.id),
        files: [{ ...file, id, serverPurgedAt: null }, ...this.listing.files],
      });
      this.selection = null;
      await this.reload(true);
      this.changed();
    } catch (e) {
      this.error = describeError(e);
    }
  }

  async deleteForever(): Promise<void> {
    const sel = this.selection;
    if (this.view !== 'trash' || !sel) return;
    this.error = '';
    try {
      if (sel.kind === 'folder') {
        const folder = this.trashedFolders.find((f) => f.id === sel.id);
        if (!folder) return;
        if (!(await this.d.confirm(T.deleteFolderTitle, T.deleteFolder(folder.name), 'warning'))) return;
        await deleteFolderPermanently(folder.id, token('filesMutate'));
        this.trashedFolders = this.trashedFolders.filter((f) => f.id !== folder.id);
        this.selection = null;
        await this.afterChange();
        void this.fetchQuota();
      } else {
        const file = this.listing.trashed.find((f) => f.id === sel.id);
        if (!file) return;
        if (!(await this.d.confirm(T.deleteFileTitle, T.deleteFile(file.filename), 'warning'))) return;
        await deleteLocalFile(file.id);
        this.setLocal({ ...this.listing, trashed: this.listing.trashed.filter((f) => f.id !== file.id) });
        this.selection = null;
        this.changed();
      }
    } catch (e) {
      this.error = describeError(e);
    }
  }

  get trashEmpty(): boolean {
    return this.listing.trashed.length === 0 && this.trashedFolders.length === 0;
  }

  async emptyTrash(): Promise<void> {
    if (this.emptying || this.trashEmpty) return;
    if (!(await this.d.confirm(T.emptyTrashTitle, T.emptyTrashConfirm, 'warning'))) return;
    this.emptying = true;
    this.busyText = T.deletingServer;
    this.error = '';
    try {
      await emptyFilesTrash(token('filesMutate'));
      await this.refreshQuietly();
      await this.reload();
      await this.loadTrashedFolders();
      this.selection = null;
      this.changed();
      void this.fetchQuota();
    } catch (e) {
      this.error = describeError(e);
    } finally {
      this.emptying = false;
      this.busyText = '';
    }
  }

  async emptyLocalTrash(): Promise<void> {
    if (this.emptying || this.trashEmpty) return;
    if (!(await this.d.confirm(T.emptyLocalTitle, T.emptyLocalConfirm, 'warning'))) return;
    this.emptying = true;
    this.busyText = T.deletingLocal;
    this.error = '';
    try {
      await storeEmptyLocalFileTrash();
      await this.reload();
      this.selection = null;
    } catch (e) {
      this.error = describeError(e);
    } finally {
      this.emptying = false;
      this.busyText = '';
    }
  }
}
