// The documents window's state and actions, apart from its screens: the library of the
// notes tree, up to eight tabs with their saves, the split view, edits from other devices,
// the window's close, and the library operations and exports (see operations.ts). The
// state lives here rather than in the components, so a lock (which takes the window's
// content off the screen) loses nothing.
import { writable, type Readable } from 'svelte/store';
import { nowIso } from '../../../lib/clock';
import { canonicalBody, referencedMedia } from '../../../lib/documents/body';
import { copyFileName, checkOpenFile, deviceLabel } from '../../../lib/documents/edit-log';
import { QVDOC_MIME, documentForExport, documentForSave, newQvdoc, readQvdoc, writeQvdoc, type QvdocModel, type QvdocReadResult } from '../../../lib/documents/qvdoc';
import type { PrintPage } from '../../../lib/documents/render';
import { contentDigest, saveExistingFile, storeSaveSteps } from '../../../lib/documents/save';
import { describeError } from '../../../lib/errors/describe';
import type { PickedFile } from '../../../lib/crypto/blobs';
import { uploadPickedFile } from '../../../lib/files/actions';
import { drainUploads, type DrainContext } from '../../../lib/files/drains';
import { bytesFile, screenDrainContext } from '../../../lib/files/screen';
import { listLocalFiles, listLocalFolders, decryptLocalFile, type ListedFile } from '../../../lib/files/local';
import { updateQueuedUpload } from '../../../lib/files/queued';
import { currentFileId, isLocalId } from '../../../lib/files/queue';
import { refreshFilesAndNotify } from '../../../lib/files/walk';
import { emit } from '../../../lib/native/bridge';
import { FILES_CHANGED, NOTES_CHANGED, SYNC_REQUEST, type SyncDone } from '../../../lib/native/events';
import { csrfTokens } from '../../../lib/service/csrf';
import { currentIdentity } from '../../../lib/service/identity';
import { syncStatusText } from '../../../lib/service/syncRuns';
import { ensureNotesFolder } from '../notes/folder';
import { buildLibrary, type Library, type LibraryDoc } from './library';
import {
  TABS_KEY,
  activate as activateIn,
  afterClose,
  chooseForSide,
  clampRatio,
  focusSide as focusSideIn,
  displayName,
  moveTo,
  parseStoredTabs,
  realChanges,
  storedTabsText,
  toggleSplit as toggleSplitIn,
  visibleChanges,
  type DocTab,
  type Side,
  type SplitView,
} from './tabs';
import { DOCS_TEXTS, TAB_LIMIT } from './texts';
import { singleFileName } from '../../../lib/fileName';

export type DocsDialog =
  | { kind: 'unsaved-tab'; key: string }
  | { kind: 'unsaved-window' }
  | { kind: 'load-server'; key: string }
  | { kind: 'new-folder' }
  | { kind: 'rename-folder'; id: string; name: string }
  | { kind: 'move-folder'; id: string }
  | { kind: 'move-doc'; id: string };

export interface DocsState {
  tabs: DocTab[];
  active: string | null;
  split: SplitView | null;
  lib: Library;
  /// The left side's folder; null is the notes root ("All").
  current: string | null;
  status: string;
  syncPending: boolean;
  importing: boolean;
  duplicating: string | null;
  menu: 'import' | 'export' | null;
  dialog: DocsDialog | null;
  print: PrintPage | null;
}

export interface DocsDeps {
  storage: Pick<Storage, 'getItem' | 'setItem'>;
  now: () => string;
  drain: DrainContext;
  /// Destroys this window (the close was allowed).
  destroyWindow: () => Promise<unknown>;
  /// Tells the window shell whether a close request must wait for this page.
  holdClose: (hold: boolean) => Promise<unknown>;
}

export const utf8 = (s: string): Uint8Array => new TextEncoder().encode(s);

/// Bytes as a file to hand to the upload.
export const pickedFile = (name: string, bytes: Uint8Array, type = QVDOC_MIME): PickedFile => bytesFile(name, type, bytes);

const emptyLibrary = (): Library => ({ rootId: null, folders: [], docs: [] });

export class DocsModel {
  private s: DocsState;
  private readonly w;
  readonly state: Readable<DocsState>;
  private counter = 0;
  private readonly opening = new Set<string>();
  /// The editor's first body per tab and epoch has been taken as its baseline.
  private readonly readied = new Map<string, number>();
  private checking = false;
  private loaded = false;
  private locked = false;
  private held = false;

  constructor(readonly deps: DocsDeps) {
    this.s = {
      tabs: [],
      active: null,
      split: null,
      lib: emptyLibrary(),
      current: null,
      status: '',
      syncPending: false,
      importing: false,
      duplicating: null,
      menu: null,
      dialog: null,
      print: null,
    };
    this.w = writable(this.s);
    this.state = { subscribe: this.w.subscribe };
  }

  get current(): DocsState {
    return this.s;
  }
  get ready(): boolean {
    return this.loaded && !this.locked;
  }

  set(patch: Partial<DocsState>): void {
    this.s = { ...this.s, ...patch };
    this.w.set(this.s);
    const hold = this.s.tabs.some(visibleChanges);
    if (hold !== this.held) {
      this.held = hold;
      void this.holdClose(hold);
    }
  }

  /// A hold that doesn't take lets the window close without asking about unsaved changes: it
  /// is tried once more, then the edited tab says so (its text stays as it is).
  private async holdClose(hold: boolean): Promise<void> {
    try {
      // the first failure is dropped for the second try, whose failure is shown below
      await this.deps.holdClose(hold).catch(() => this.deps.holdClose(hold));
    } catch (e) {
      // a release that fails only leaves the close asking this page, which then lets it go
      if (!hold || !this.held) return;
      const active = this.tab(this.s.active);
      const edited = active && visibleChanges(active) ? active : this.s.tabs.find(visibleChanges);
      if (edited) this.patchTab(edited.key, { error: DOCS_TEXTS.closeNotHeld(describeError(e)) });
    }
  }

  tab(key: string | null): DocTab | undefined {
    return key === null ? undefined : this.s.tabs.find((t) => t.key === key);
  }

  patchTab(key: string, patch: Partial<DocTab>): void {
    if (!this.tab(key)) return;
    this.set({ tabs: this.s.tabs.map((t) => (t.key === key ? { ...t, ...patch } : t)) });
  }

  status(text: string): void {
    this.set({ status: text });
  }

  /// The tab's real changes; a body equal to its baseline by the body rules becomes it.
  hasRealChanges(key: string): boolean {
    const t = this.tab(key);
    if (!t) return false;
    const { real, rebase } = realChanges(t);
    if (rebase) this.patchTab(key, { baselineHtml: t.html });
    return real;
  }

  anyRealChanges(): boolean {
    return this.s.tabs.map((t) => this.hasRealChanges(t.key)).some(Boolean);
  }

  // ---- start, events ----

  /// The first load: the library, then the stored tabs in their order.
  async start(): Promise<void> {
    await this.reloadLibrary();
    const stored = parseStoredTabs(this.deps.storage.getItem(TABS_KEY));
    let active: string | null = null;
    for (const id of stored.open) {
      const cur = await currentFileId(id);
      if (!this.s.lib.docs.some((d) => d.id === cur)) continue;
      await this.open(cur, false);
      if (id === stored.active) active = this.s.tabs.find((t) => t.fileId === cur)?.key ?? null;
    }
    const first = active ?? this.s.tabs[0]?.key ?? null;
    if (first !== null) this.activate(first);
    this.loaded = true;
    this.storeTabs();
  }

  setLocked(locked: boolean): void {
    this.locked = locked;
  }

  notesChanged(payload: unknown): void {
    const source = (payload as { source?: unknown } | null)?.source;
    if (this.ready && source !== 'docs') void this.reloadLibrary().catch((e) => this.status(describeError(e)));
  }

  async filesSynced(): Promise<void> {
    if (!this.ready) return;
    try {
      await this.reloadLibrary();
    } catch (e) {
      this.status(describeError(e));
    }
    await this.checkTabs();
  }

  syncDone(p: SyncDone): void {
    if (!this.s.syncPending) return;
    this.set({ syncPending: false, status: syncStatusText(p) });
  }

  syncNow(): void {
    if (this.s.syncPending) return;
    this.set({ syncPending: true, status: DOCS_TEXTS.syncing });
    // the main window syncs on its own timer anyway
    emit(SYNC_REQUEST).catch(() => {});
  }

  storeTabs(): void {
    try {
      this.deps.storage.setItem(TABS_KEY, storedTabsText(this.s.tabs, this.s.active));
    } catch {
      // view state only
    }
  }

  // ---- the library ----

  async reloadLibrary(): Promise<void> {
    const [folders, files] = await Promise.all([listLocalFolders(), listLocalFiles(false)]);
    const lib = buildLibrary(folders, files);
    const current = this.s.current !== null && lib.folders.some((f) => f.id === this.s.current) ? this.s.current : null;
    this.set({ lib, current });
    await this.followPromotions();
  }

  /// Tabs bound to a local file follow it to the id its upload got, whichever window's
  /// drain sent it.
  private async followPromotions(): Promise<void> {
    for (const t of this.s.tabs) {
      if (t.fileId === null || !isLocalId(t.fileId)) continue;
      const cur = await currentFileId(t.fileId);
      if (cur !== t.fileId) {
        this.patchTab(t.key, { fileId: cur });
        this.storeTabs();
      }
    }
  }

  setFolder(id: string | null): void {
    this.set({ current: id });
  }

  doc(id: string | null): LibraryDoc | undefined {
    return id === null ? undefined : this.s.lib.docs.find((d) => d.id === id);
  }

  // ---- tabs ----

  private async readDoc(d: { id: string; filename: string; contentType: string }): Promise<QvdocReadResult & { digest: string }> {
    const f = await decryptLocalFile(d.id, { filename: d.filename, contentType: d.contentType });
    return { ...readQvdoc(new TextDecoder('utf-8').decode(f.bytes)), digest: await contentDigest(f.bytes) };
  }

  /// Opens a document of the library in a tab (or activates its tab); false when it can't.
  async open(id: string, activateIt = true): Promise<boolean> {
    const open = this.s.tabs.find((t) => t.fileId === id);
    if (open) {
      this.activate(open.key);
      return true;
    }
    if (this.s.tabs.length >= TAB_LIMIT) {
      this.status(DOCS_TEXTS.limit(TAB_LIMIT));
      return false;
    }
    const d = this.doc(id);
    if (!d || !d.hasContent) {
      this.status(DOCS_TEXTS.notSynced);
      return false;
    }
    if (this.opening.has(id)) return false;
    this.opening.add(id);
    try {
      const read = await this.readDoc(d);
      if (read.readOnly) {
        this.status(DOCS_TEXTS.newerOpen);
        return false;
      }
      if (this.s.tabs.some((t) => t.fileId === id)) return true;
      if (this.s.tabs.length >= TAB_LIMIT) {
        this.status(DOCS_TEXTS.limit(TAB_LIMIT));
        return false;
      }
      const key = `t${++this.counter}`;
      const tab: DocTab = {
        key,
        fileId: id,
        name: d.name,
        baselineName: d.name,
        html: read.doc.bodyHtml,
        baselineHtml: read.doc.bodyHtml,
        source: read.doc,
        media: read.doc.media,
        saving: false,
        error: '',
        version: d.version,
        epoch: 0,
        stale: null,
        folderId: null,
        digest: read.digest,
      };
      this.set({ tabs: [...this.s.tabs, tab] });
      if (activateIt) this.activate(key);
      this.storeTabs();
      return true;
    } catch (e) {
      this.status(describeError(e));
      return false;
    } finally {
      this.opening.delete(id);
    }
  }

  /// A new, empty tab in the current folder; answers its key.
  newTab(): string | null {
    if (this.s.tabs.length >= TAB_LIMIT) {
      this.status(DOCS_TEXTS.limit(TAB_LIMIT));
      return null;
    }
    const key = `t${++this.counter}`;
    const tab: DocTab = {
      key,
      fileId: null,
      name: '',
      baselineName: '',
      html: '',
      baselineHtml: '',
      source: null,
      media: [],
      saving: false,
      error: '',
      version: 0,
      epoch: 0,
      stale: null,
      folderId: this.s.current,
    };
    this.set({ tabs: [...this.s.tabs, tab], status: '' });
    this.activate(key);
    return key;
  }

  activate(key: string): void {
    if (!this.tab(key)) return;
    this.set(activateIn(this.s, key));
    this.storeTabs();
  }

  toggleSplit(): void {
    this.set(toggleSplitIn(this.s, this.s.tabs.map((t) => t.key)));
    this.storeTabs();
  }

  focusSide(side: Side): void {
    if (!this.s.split || (this.s.split.side === side && this.s.active === this.s.split[side])) return;
    this.set(focusSideIn(this.s, side));
  }

  chooseForSide(side: Side, key: string): void {
    if (!this.tab(key)) return;
    this.set(chooseForSide(this.s, side, key));
    this.storeTabs();
  }

  setRatio(r: number): void {
    if (this.s.split) this.set({ split: { ...this.s.split, ratio: clampRatio(r) } });
  }

  /// Moves a tab to a new index (a drag); the order is stored when the drag ends.
  moveTab(key: string, to: number): void {
    const from = this.s.tabs.findIndex((t) => t.key === key);
    if (from < 0 || from === to) return;
    this.set({ tabs: moveTo(this.s.tabs, from, Math.max(0, Math.min(to, this.s.tabs.length - 1))) });
  }

  setName(key: string, name: string): void {
    this.patchTab(key, { name });
  }
  setHtml(key: string, html: string): void {
    const t = this.tab(key);
    if (t && t.html !== html) this.patchTab(key, { html });
  }
  setMedia(key: string, media: DocTab['media']): void {
    this.patchTab(key, { media });
  }

  /// The editor's first normalised body of an epoch is the tab's baseline as well.
  editorReady(key: string, epoch: number, html: string): void {
    const t = this.tab(key);
    if (!t || t.epoch !== epoch || this.readied.get(key) === epoch) return;
    this.readied.set(key, epoch);
    this.patchTab(key, { html, baselineHtml: html });
  }

  /// The close button: at once without real changes, else the unsaved-changes dialog.
  requestClose(key: string): void {
    if (!this.tab(key)) return;
    if (this.hasRealChanges(key)) this.set({ dialog: { kind: 'unsaved-tab', key } });
    else this.removeTab(key);
  }

  removeTab(key: string): void {
    if (!this.tab(key)) return;
    const shown = afterClose(this.s, this.s.tabs.map((t) => t.key), key);
    this.readied.delete(key);
    this.set({ ...shown, tabs: this.s.tabs.filter((t) => t.key !== key) });
    this.storeTabs();
  }

  async saveAndClose(key: string): Promise<void> {
    this.set({ dialog: null });
    if (await this.save(key)) this.removeTab(key);
  }

  // ---- saving ----

  /// The document a save or (with `forExport`) an export writes from the tab as it is now;
  /// an export leaves the modification time as the document was last saved.
  buildDoc(t: DocTab, title: string, forExport = false): QvdocModel {
    const now = this.deps.now();
    const base = (forExport ? documentForExport : documentForSave)(t.source ?? newQvdoc(title, now), title, now);
    const bodyHtml = canonicalBody(t.html);
    return { ...base, bodyHtml, media: referencedMedia(t.media, bodyHtml) };
  }

  async save(key: string): Promise<boolean> {
    const t = this.tab(key);
    if (!t || t.saving) return false;
    const name = t.name.trim();
    if (name === '') {
      this.patchTab(key, { error: DOCS_TEXTS.needName });
      return false;
    }
    if (!currentIdentity()?.publicKeyArmored) {
      this.patchTab(key, { error: DOCS_TEXTS.sessionNotReady });
      return false;
    }
    this.patchTab(key, { saving: true, error: '' });
    try {
      const model = this.buildDoc(t, name);
      const content = utf8(writeQvdoc(model));
      const filename = singleFileName(`${name}.qvdoc`, `${DOCS_TEXTS.untitled}.qvdoc`);
      let id = t.fileId === null ? null : await currentFileId(t.fileId);
      if (id !== t.fileId) this.patchTab(key, { fileId: id });
      const ok = id === null || isLocalId(id) ? await this.saveNew(key, id, pickedFile(filename, content)) : await this.saveExisting(key, id, content, filename);
      if (!ok) return false;
      this.patchTab(key, { source: model, baselineName: t.name, baselineHtml: t.html, digest: await contentDigest(content) });
      this.storeTabs();
      // the other windows reload at their next sync
      emit(NOTES_CHANGED, { source: 'docs' }).catch(() => {});
      return true;
    } catch (e) {
      this.patchTab(key, { error: describeError(e) });
      return false;
    } finally {
      this.patchTab(key, { saving: false });
    }
  }

  private async folderForNew(folderId: string | null): Promise<string> {
    if (folderId !== null && (folderId === this.s.lib.rootId || this.s.lib.folders.some((f) => f.id === folderId))) return folderId;
    if (this.s.lib.rootId !== null) return this.s.lib.rootId;
    const key = currentIdentity()?.publicKeyArmored;
    const token = (await csrfTokens())?.filesMutate;
    if (!key || typeof token !== 'string') throw new Error(DOCS_TEXTS.sessionNotReady);
    return ensureNotesFolder(key, token);
  }

  /// A new document goes up as a new file, and the tab is bound to the id that upload
  /// answered. Saved again before its upload went through, the queued upload takes the new
  /// content instead of a second file.
  private async saveNew(key: string, localId: string | null, file: PickedFile): Promise<boolean> {
    let id = localId;
    if (id === null || !(await updateQueuedUpload(id, file))) {
      const t = this.tab(key)!;
      const folder = await this.folderForNew(t.folderId);
      id = await uploadPickedFile(file, folder);
      this.patchTab(key, { fileId: id });
    }
    const sent = await drainUploads(this.deps.drain);
    const failure = sent.failuresById[id];
    if (failure !== undefined) {
      this.patchTab(key, { error: failure });
      return false;
    }
    // the library below reads what this device has
    await refreshFilesAndNotify().catch(() => {});
    await this.reloadLibrary();
    const cur = await currentFileId(id);
    const row = this.doc(cur);
    this.patchTab(key, { fileId: cur, ...(row && row.version > 0 ? { version: row.version } : {}) });
    return true;
  }

  /// An existing document: the shared save (stale check, the file's own key, the edit log,
  /// the replace with the expected version, the rename, the drain).
  private async saveExisting(key: string, id: string, content: Uint8Array, filename: string): Promise<boolean> {
    const t = this.tab(key)!;
    if (t.stale !== null) {
      this.patchTab(key, { error: DOCS_TEXTS.stale });
      return false;
    }
    let row = this.doc(id);
    // Without a version of its own the tab takes the row's, so the row must be current.
    if (!row || t.version === 0) {
      await this.reloadLibrary();
      row = this.doc(id);
    }
    if (!row) {
      this.patchTab(key, { error: DOCS_TEXTS.noLongerStored });
      return false;
    }
    // A document this window made has no version until the walk brings the one its upload
    // got: that version is the one its content is based on.
    const base = t.version === 0 && row.version > 0 ? row.version : t.version;
    const digest = await contentDigest(content);
    const outcome = await saveExistingFile(
      {
        fileId: id,
        parentId: row.parentId,
        baseVersion: base,
        content,
        rename: row.filename !== filename ? { name: filename, manifest: row.headersBlob, contentType: QVDOC_MIME } : null,
        source: 'docs',
        ...(t.digest ? { seenDigest: t.digest } : {}),
        onReplaced: () => this.patchTab(key, { digest }),
      },
      storeSaveSteps(this.deps.drain, {
        isStale: () => (this.tab(key)?.stale ?? null) !== null,
        notify: async (source) => {
          await emit(FILES_CHANGED, { source });
        },
      }),
    );
    if (!outcome.ok) {
      // Saved here meanwhile by another window or the drive: the tab is stale, as with a
      // newer version from elsewhere, and the bar keeps both.
      if (outcome.reason === 'stale' && outcome.here) this.patchTab(key, { stale: Math.max(row.version, 1) });
      this.patchTab(key, { error: outcome.reason === 'stale' ? DOCS_TEXTS.stale : outcome.message });
      return false;
    }
    this.patchTab(key, { version: outcome.baseVersion });
    // the save is done; the library catches up at its next reload
    await this.reloadLibrary().catch(() => {});
    return true;
  }

  // ---- edits from other devices ----

  async checkTabs(): Promise<void> {
    if (this.checking || !this.ready) return;
    this.checking = true;
    try {
      const files = await listLocalFiles(false);
      for (const t0 of this.s.tabs) {
        if (t0.fileId === null || t0.saving) continue;
        const fid = await currentFileId(t0.fileId);
        if (fid !== t0.fileId) this.patchTab(t0.key, { fileId: fid });
        const f = files.find((x) => x.id === fid);
        const t = this.tab(t0.key);
        if (!f || !t || t.saving) continue;
        const out = checkOpenFile(t.version, { version: f.version ?? 0, hasContent: f.hasContent }, this.hasRealChanges(t.key));
        if (out.kind === 'adopt') this.patchTab(t.key, { version: out.version });
        else if (out.kind === 'stale') this.patchTab(t.key, { stale: out.version });
        else if (out.kind === 'reload') {
          try {
            if (await this.reloadTab(t.key, f, () => this.hasRealChanges(t.key))) this.status(DOCS_TEXTS.updated(this.tab(t.key)!.name));
          } catch (e) {
            this.patchTab(t.key, { error: describeError(e) });
          }
        }
      }
    } catch {
      // the next files-synced checks again
    } finally {
      this.checking = false;
    }
  }

  /// The tab shows the file as stored; false when it was made by a newer format version.
  /// When `keep` says the tab holds edits that must stay (made while the stored version was
  /// read, or while a copy went up), the tab is marked stale instead.
  private async reloadTab(key: string, f: ListedFile, keep?: (t: DocTab) => boolean): Promise<boolean> {
    const read = await this.readDoc(f);
    const t = this.tab(key);
    if (!t) return false;
    if (keep?.(t)) {
      this.patchTab(key, { stale: f.version ?? 0 });
      return false;
    }
    if (read.readOnly) {
      this.patchTab(key, { error: DOCS_TEXTS.newerReload });
      return false;
    }
    const name = displayName(f.filename);
    this.patchTab(key, {
      name,
      baselineName: name,
      html: read.doc.bodyHtml,
      baselineHtml: read.doc.bodyHtml,
      source: read.doc,
      media: read.doc.media,
      version: f.version ?? 0,
      stale: null,
      error: '',
      epoch: t.epoch + 1,
      digest: read.digest,
    });
    return true;
  }

  /// The stale bar's "Save my version as a copy".
  async saveCopy(key: string): Promise<void> {
    const t = this.tab(key);
    if (!t || t.saving) return;
    if (!currentIdentity()?.publicKeyArmored) {
      this.patchTab(key, { error: DOCS_TEXTS.sessionNotReady });
      return;
    }
    this.patchTab(key, { saving: true, error: '' });
    try {
      const row = this.doc(t.fileId);
      if (!row) {
        this.patchTab(key, { error: DOCS_TEXTS.noLongerStored });
        return;
      }
      const xml = writeQvdoc(this.buildDoc(t, t.name.trim()));
      const copy = singleFileName(copyFileName(t.name, 'qvdoc', deviceLabel()), `${DOCS_TEXTS.untitled}.qvdoc`);
      const folder = row.parentId ?? this.s.lib.rootId;
      if (folder === null) {
        this.patchTab(key, { error: DOCS_TEXTS.noFolderForCopy });
        return;
      }
      const id = await uploadPickedFile(pickedFile(copy, utf8(xml)), folder);
      const sent = await drainUploads(this.deps.drain);
      const failure = sent.failuresById[id];
      if (failure !== undefined) {
        this.patchTab(key, { error: failure });
        return;
      }
      // the library below reads what this device has
      await refreshFilesAndNotify().catch(() => {});
      await this.reloadLibrary();
      // the other windows reload at their next sync
      emit(NOTES_CHANGED, { source: 'docs' }).catch(() => {});
      const f = (await listLocalFiles(false)).find((x) => x.id === t.fileId);
      if (!f || !f.hasContent) {
        this.patchTab(key, { error: DOCS_TEXTS.copyNotDownloaded });
        return;
      }
      // The copy holds the tab as it was when it began; anything typed since stays in the tab.
      const edited = (now: DocTab) => now.html !== t.html || now.name !== t.name;
      if (await this.reloadTab(key, f, edited)) this.status(DOCS_TEXTS.copyKept(copy));
    } catch (e) {
      this.patchTab(key, { error: describeError(e) });
    } finally {
      this.patchTab(key, { saving: false });
    }
  }

  /// The stale bar's "Load the server version", once confirmed.
  async loadServerVersion(key: string): Promise<void> {
    this.set({ dialog: null });
    const t = this.tab(key);
    if (!t) return;
    try {
      const f = (await listLocalFiles(false)).find((x) => x.id === t.fileId);
      if (!f || !f.hasContent) {
        this.patchTab(key, { error: DOCS_TEXTS.serverNotDownloaded });
        return;
      }
      if (await this.reloadTab(key, f)) this.status(DOCS_TEXTS.nowServer(this.tab(key)!.name));
    } catch (e) {
      this.patchTab(key, { error: describeError(e) });
    }
  }

  // ---- closing the window ----

  /// The window's close request: held while any tab has real changes.
  closeRequested(): void {
    if (this.anyRealChanges()) this.set({ dialog: { kind: 'unsaved-window' } });
    else void this.deps.destroyWindow();
  }

  discardAll(): void {
    this.set({ dialog: null });
    void this.deps.destroyWindow();
  }

  /// Saves every tab with real changes in tab order; the first that fails is shown and the
  /// window stays.
  async saveAll(): Promise<boolean> {
    this.set({ dialog: null });
    for (const t of [...this.s.tabs]) {
      if (!this.hasRealChanges(t.key)) continue;
      if (!(await this.save(t.key))) {
        this.activate(t.key);
        return false;
      }
    }
    // The editors stay open while the saves run: text typed into a tab already saved, or into
    // the one being saved after its content was taken, is in none of them. The window asks
    // again instead of closing over it.
    if (this.anyRealChanges()) {
      this.set({ dialog: { kind: 'unsaved-window' } });
      return false;
    }
    await this.deps.destroyWindow();
    return true;
  }
}

export function defaultDocsDeps(over: Partial<DocsDeps> = {}): DocsDeps {
  return {
    storage: typeof localStorage === 'undefined' ? { getItem: () => null, setItem: () => {} } : localStorage,
    now: nowIso,
    drain: screenDrainContext(),
    destroyWindow: async () => {},
    holdClose: async () => {},
    ...over,
  };
}
