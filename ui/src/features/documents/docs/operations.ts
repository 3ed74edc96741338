// The documents window's library operations and exports: importing from disk or from Files,
// duplicating, the notes folders (new, rename, move), moving a document, sending one in a
// mail or a chat, and the "Export" menu of the active tab.
import { bytesToBase64 } from '../../../lib/base64';
import { nowIso } from '../../../lib/clock';
import { decryptJson, encryptJsonTo } from '../../../lib/crypto/blobs';
import { exportDocx } from '../../../lib/documents/export/docx';
import { exportEpub } from '../../../lib/documents/export/epub';
import { QvdocSizeError, withUsableTimes, writeQvdoc, type QvdocModel } from '../../../lib/documents/qvdoc';
import { printQvdoc } from '../../../lib/documents/render';
import { moveLocalFile, uploadPickedFile } from '../../../lib/files/actions';
import { describeError } from '../../../lib/errors/describe';
import { drainUploads } from '../../../lib/files/drains';
import { decryptLocalFile } from '../../../lib/files/local';
import { currentFileId } from '../../../lib/files/queue';
import { refreshFilesAndNotify } from '../../../lib/files/walk';
import { handToChat, handToComposer } from '../../../lib/handoff/handoff';
import { documentMailPrefill, safeDocxName } from '../../../lib/handoff/outbound';
import { safeFileName } from '../../../lib/fileName';
import { readTextFile, writeFile } from '../../../lib/native/app';
import { emit, isNativeError } from '../../../lib/native/bridge';
import { NOTES_CHANGED } from '../../../lib/native/events';
import { storeListFileFolders } from '../../../lib/native/files';
import { dialogOpen, dialogSave, type FileFilter } from '../../../lib/native/shell';
import { csrfTokens } from '../../../lib/service/csrf';
import { createFolder, moveFolder, renameFolder } from '../../../lib/service/files';
import { currentIdentity } from '../../../lib/service/identity';
import { ensureNotesFolder, folderPickerRows, moveErrorMessage, type PickerRow } from '../notes/folder';
import { IMPORT_EXTENSIONS, IMPORT_MAX_BYTES, convertImport, namesIn, pathName } from './library';
import { pickedFile, utf8, type DocsModel } from './docsState';
import { freeName } from './tabs';
import { DOCS_TEXTS } from './texts';

export const IMPORT_FILTERS: FileFilter[] = [{ name: 'Documents', extensions: IMPORT_EXTENSIONS }];

export interface OpsDeps {
  openDialog: typeof dialogOpen;
  saveDialog: typeof dialogSave;
  readTextFile: typeof readTextFile;
  writeFile: typeof writeFile;
  /// The Files picker for an import: the picked file, or null when closed without one.
  pickFromFiles: () => Promise<{ name: string; bytes: Uint8Array } | null>;
  handToComposer: typeof handToComposer;
  handToChat: typeof handToChat;
}

export const realOpsDeps = (pickFromFiles: OpsDeps['pickFromFiles']): OpsDeps => ({
  openDialog: dialogOpen,
  saveDialog: dialogSave,
  readTextFile,
  writeFile,
  pickFromFiles,
  handToComposer,
  handToChat,
});

/// The native refusal of a file above the asked bound.
const isTooLarge = (e: unknown): boolean => isNativeError(e) && e.message.startsWith('file is larger than');

export type ExportKind = 'pdf' | 'docx' | 'epub' | 'qvdoc' | 'mail';

export class DocsOps {
  constructor(
    private readonly m: DocsModel,
    private readonly d: OpsDeps,
  ) {}

  private get s() {
    return this.m.current;
  }

  private async token(): Promise<string | null> {
    const t = (await csrfTokens())?.filesMutate;
    return typeof t === 'string' && t !== '' ? t : null;
  }

  private async after(): Promise<void> {
    // the library below reads what this device has
    await refreshFilesAndNotify().catch(() => {});
    await this.m.reloadLibrary();
    // the other windows reload at their next sync
    emit(NOTES_CHANGED, { source: 'docs' }).catch(() => {});
  }

  // ---- import ----

  async importFromDisk(): Promise<void> {
    await this.importing(async () => {
      const chosen = await this.d.openDialog({ multiple: false, filters: IMPORT_FILTERS });
      const path = Array.isArray(chosen) ? chosen[0] : chosen;
      if (!path) return null;
      let text: string;
      try {
        // The bound is checked before the file is read into the page.
        text = await this.d.readTextFile(path, IMPORT_MAX_BYTES);
      } catch (e) {
        if (isTooLarge(e)) throw new QvdocSizeError(DOCS_TEXTS.tooLarge);
        throw e;
      }
      return { name: pathName(path), bytes: utf8(text) };
    });
  }

  async importFromFiles(): Promise<void> {
    await this.importing(() => this.d.pickFromFiles());
  }

  private async importing(pick: () => Promise<{ name: string; bytes: Uint8Array } | null>): Promise<void> {
    if (this.s.importing) return;
    this.m.set({ importing: true, menu: null, status: '' });
    try {
      const target = this.s.current ?? this.s.lib.rootId;
      if (target === null) return;
      const file = await pick();
      if (!file) return;
      const conv = await convertImport(file.name, file.bytes, nowIso());
      const name = freeName(conv.filename, namesIn(this.s.lib, target));
      await this.upload(name, utf8(conv.xml), target, DOCS_TEXTS.couldNotImport);
    } catch (e) {
      this.m.status(describeError(e));
    } finally {
      this.m.set({ importing: false });
    }
  }

  /// Uploads a new document into a folder and opens the file that upload made, by its id.
  private async upload(name: string, bytes: Uint8Array, folder: string, empty: string): Promise<boolean> {
    const id = await uploadPickedFile(pickedFile(name, bytes), folder);
    const sent = await drainUploads(this.m.deps.drain);
    const failure = sent.failuresById[id];
    if (failure !== undefined) {
      this.m.status(failure || empty);
      return false;
    }
    // Opened before the walk: the drain left the content under the file's new id, and a
    // walk that brings the file's first version lets it go until the next download.
    await this.m.reloadLibrary();
    const opened = await this.m.open(await currentFileId(id));
    await this.after();
    return opened;
  }

  // ---- duplicate ----

  async duplicate(id: string): Promise<void> {
    if (this.s.duplicating !== null) return;
    const doc = this.m.doc(id);
    if (!doc) return;
    if (!doc.hasContent) {
      this.m.status(DOCS_TEXTS.notSynced);
      return;
    }
    const folder = doc.parentId ?? this.s.lib.rootId;
    if (folder === null) return;
    this.m.set({ duplicating: id, status: '' });
    try {
      const read = await decryptLocalFile(doc.id, { filename: doc.filename, contentType: doc.contentType });
      const name = freeName(doc.filename, namesIn(this.s.lib, folder));
      await this.upload(name, read.bytes, folder, DOCS_TEXTS.couldNotDuplicate);
    } catch (e) {
      this.m.status(describeError(e));
    } finally {
      this.m.set({ duplicating: null });
    }
  }

  // ---- folders ----

  /// The name shown in the new-folder dialog: the last breadcrumb folder, "Notes" at the top.
  folderTitle(): string {
    const cur = this.s.lib.folders.find((f) => f.id === this.s.current);
    return cur?.name ?? 'Notes';
  }

  private ready(): { key: string } | null {
    const key = currentIdentity()?.publicKeyArmored;
    return key ? { key } : null;
  }

  async newFolder(name: string): Promise<void> {
    this.m.set({ dialog: null });
    const n = name.trim();
    if (n === '') return;
    try {
      const me = this.ready();
      const token = await this.token();
      if (!me || !token) {
        this.m.status(DOCS_TEXTS.sessionNotReady);
        return;
      }
      const parent = this.s.current ?? this.s.lib.rootId ?? (await ensureNotesFolder(me.key, token));
      await createFolder(parent, await encryptJsonTo({ name: n, createdAt: nowIso() }, me.key), token);
      await this.after();
    } catch (e) {
      this.m.status(describeError(e));
    }
  }

  async renameFolder(id: string, name: string): Promise<void> {
    this.m.set({ dialog: null });
    const n = name.trim();
    if (n === '') return;
    try {
      const me = this.ready();
      const token = await this.token();
      if (!me || !token) {
        this.m.status(DOCS_TEXTS.sessionNotReady);
        return;
      }
      // The manifest keeps its other fields (the creation time).
      const row = (await storeListFileFolders()).find((f) => f.id === id);
      let doc: Record<string, unknown> = {};
      try {
        const old = row ? await decryptJson<unknown>(row.headersBlob) : null;
        if (old && typeof old === 'object' && !Array.isArray(old)) doc = old as Record<string, unknown>;
      } catch {
        // headers that won't decrypt are written afresh
        doc = {};
      }
      const manifest = { ...doc, name: n, createdAt: typeof doc.createdAt === 'string' ? doc.createdAt : nowIso() };
      await renameFolder(id, await encryptJsonTo(manifest, me.key), token);
      await this.after();
    } catch (e) {
      this.m.status(describeError(e));
    }
  }

  /// The rows of the folder-move dialog: "Notes" and the folders below it, without the
  /// moved folder and what lies below it.
  folderMoveRows(id: string): PickerRow[] {
    const { lib } = this.s;
    return folderPickerRows(lib.folders, lib.rootId, id, 'Notes');
  }

  /// The rows of the document-move dialog.
  docMoveRows(): PickerRow[] {
    const { lib } = this.s;
    return folderPickerRows(lib.folders, lib.rootId, null, 'Notes');
  }

  /// The row that is the item's own place (its parent; null for the notes root).
  placeOf(parentId: string | null): string | null {
    return parentId === this.s.lib.rootId ? null : parentId;
  }

  async moveFolder(id: string, to: string | null): Promise<void> {
    this.m.set({ dialog: null });
    try {
      const token = await this.token();
      if (!token) {
        this.m.status(DOCS_TEXTS.sessionNotReady);
        return;
      }
      await moveFolder(id, to ?? this.s.lib.rootId, token);
      await this.after();
    } catch (e) {
      this.m.status(moveErrorMessage(e) ?? describeError(e));
    }
  }

  async moveDocument(id: string, to: string | null): Promise<void> {
    this.m.set({ dialog: null });
    try {
      await moveLocalFile(id, to ?? this.s.lib.rootId);
      await this.m.reloadLibrary();
      // the other windows reload at their next sync
      emit(NOTES_CHANGED, { source: 'docs' }).catch(() => {});
    } catch (e) {
      this.m.status(describeError(e));
    }
  }

  // ---- sending ----

  sendInMail(id: string): Promise<void> {
    return this.handOff(id, (file) => this.d.handToComposer({ files: [file] }));
  }

  sendInChat(id: string): Promise<void> {
    return this.handOff(id, (file) => this.d.handToChat([file]));
  }

  /// Hands the document's file to another window; a failure shows in the status line.
  private async handOff(id: string, hand: (file: { id: string; headersBlob: string }) => Promise<unknown>): Promise<void> {
    const doc = this.m.doc(id);
    if (!doc) return;
    try {
      await hand({ id: doc.id, headersBlob: doc.headersBlob });
    } catch (e) {
      this.m.status(describeError(e));
    }
  }

  // ---- export ----

  /// The active tab as a document with its title ("Untitled" for a blank name).
  private exported(key: string): { doc: QvdocModel; title: string } | null {
    const t = this.m.tab(key);
    if (!t) return null;
    const title = t.name.trim() || DOCS_TEXTS.untitled;
    return { doc: this.m.buildDoc(t, title, true), title };
  }

  /// The name the save dialog proposes for an export.
  static exportName(title: string, ext: string): string {
    return safeFileName(safeDocxName(title, '', ext), `Document${ext}`);
  }

  async export(kind: ExportKind): Promise<void> {
    this.m.set({ menu: null });
    const key = this.s.active;
    if (key === null) return;
    try {
      const e = this.exported(key);
      if (!e) return;
      if (kind === 'pdf') {
        this.m.set({ print: printQvdoc(e.doc, nowIso()) });
        return;
      }
      if (kind === 'mail') {
        await this.d.handToComposer({ files: [], prefill: documentMailPrefill(e.doc) });
        return;
      }
      const [bytes, ext] =
        kind === 'docx' ? [exportDocx(e.doc).bytes, '.docx'] : kind === 'epub' ? [exportEpub(e.doc).bytes, '.epub'] : [utf8(writeQvdoc(withUsableTimes(e.doc, nowIso()))), '.qvdoc'];
      const path = await this.d.saveDialog({ defaultPath: DocsOps.exportName(e.title, ext) });
      if (!path) return;
      await this.d.writeFile(path, bytesToBase64(bytes));
    } catch (err) {
      this.m.patchTab(key, { error: describeError(err) });
    }
  }
}
