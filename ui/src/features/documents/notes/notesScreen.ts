// The Notes screen's rules: the notes as the local mirror holds them (the notes folder, its
// subtree, the files in it), the rows of one folder, the names and sizes shown, and a note
// rendered for the read view. The screen (NotesScreen.svelte) runs the actions.
import { renderQvdoc } from '../../../lib/documents/render';
import { listNameOf, noteKindOf, noteNameOf, readQvdoc, type NoteKind } from '../../../lib/documents/qvdoc';
import { readOwnRtf, rtfToRichHtml } from '../../../lib/documents/rtf';
import type { ComposeHandoff } from '../../../lib/handoff/handoff';
import { documentMailPrefill, safeDocxName } from '../../../lib/handoff/outbound';
import { safeFileName } from '../../../lib/fileName';
import { cleanRichText, htmlToPlainText } from '../../../lib/html/sanitize';
import { folderChain, listLocalFiles, listLocalFolders, type ListedFile, type ListedFolder } from '../../../lib/files/local';
import { renderMarkdown } from './markdown';

export const SCREEN_TEXTS = {
  empty: 'No notes yet. Create one with “New note”.',
  notSynced: 'This note hasn’t finished syncing yet.',
  notReady: 'Session not ready. Try again in a moment.',
  uploadFailed: 'Upload failed.',
  importTip: 'Import .md and .txt files as notes',
  trashFolderTitle: 'Trash folder',
  trashFolder: (name: string) =>
    `Trash folder “${name}” and its contents? You can restore a note from the Files trash later, which brings the folder back too.`,
};

export interface NotesListing {
  rootId: string | null;
  folders: ListedFolder[];
  files: ListedFile[];
}

/// The notes folder (the first folder of the list whose kind is "notesRoot"), the folders
/// below it and the live files in any of them.
export function notesListing(folders: readonly ListedFolder[], files: readonly ListedFile[]): NotesListing {
  const root = folders.find((f) => f.kind === 'notesRoot');
  if (!root) return { rootId: null, folders: [], files: [] };
  const ids = new Set([root.id]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const f of folders) {
      if (f.parentId !== null && ids.has(f.parentId) && !ids.has(f.id)) {
        ids.add(f.id);
        grew = true;
      }
    }
  }
  return {
    rootId: root.id,
    folders: folders.filter((f) => f.id !== root.id && ids.has(f.id)),
    files: files.filter((f) => f.parentId !== null && ids.has(f.parentId)),
  };
}

export async function loadNotes(): Promise<NotesListing> {
  const [folders, files] = await Promise.all([listLocalFolders(), listLocalFiles(false)]);
  return notesListing(folders, files);
}

const byName = (a: string, b: string) => a.localeCompare(b);

/// The folders, then the notes, directly in `folderId`, each sorted by name.
export function rowsIn(l: NotesListing, folderId: string | null) {
  const here = folderId ?? l.rootId;
  return {
    folders: l.folders.filter((f) => f.parentId === here).sort((a, b) => byName(a.name, b.name)),
    notes: l.files.filter((f) => f.parentId === here).sort((a, b) => byName(listNameOf(a.filename), listNameOf(b.filename))),
  };
}

/// From the top subfolder down to `folderId`.
export const breadcrumbs = (l: NotesListing, folderId: string | null): ListedFolder[] => folderChain(l.folders, folderId, l.rootId);

/// Whether `id` is `ancestor` or lies below it.
export function isWithin(l: NotesListing, id: string | null, ancestor: string): boolean {
  const seen = new Set<string>();
  for (let cur = id; cur !== null && !seen.has(cur); cur = l.folders.find((f) => f.id === cur)?.parentId ?? null) {
    if (cur === ancestor) return true;
    seen.add(cur);
  }
  return false;
}

export const displayName = listNameOf;
export const titleOf = noteNameOf;

export function iconOf(filename: string): string {
  const k = noteKindOf(filename);
  return k === 'qvdoc' ? 'file-qvdoc' : k === 'rich' ? 'file-doc' : 'file-text';
}

export function dateText(iso: string): string {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? '' : d.toLocaleDateString();
}

/// A proposed export name for the save dialog made from a note's title: no path separator,
/// control or direction-changing character.
export function safeSaveName(name: string, ext = ''): string {
  const base = safeDocxName(name, '').replace(/\.docx$/, '');
  return safeFileName(ext ? `${base}.${ext}` : base, 'Document');
}

/// A note as the read view shows it: rendered HTML (in the sandboxed frame) or plain text;
/// a document keeps its source for the exports.
export interface ReadNote {
  kind: NoteKind;
  title: string;
  html: string | null;
  text: string;
  source: string | null;
}

/// `signal` ends the rendering of a note that is no longer wanted (a Markdown note's worker).
export async function renderNote(filename: string, bytes: Uint8Array, signal?: AbortSignal): Promise<ReadNote> {
  const text = new TextDecoder('utf-8').decode(bytes);
  const kind = noteKindOf(filename);
  const base = { kind, title: titleOf(filename), text, source: null, html: null };
  if (kind === 'markdown') return { ...base, html: await renderMarkdown(text, signal) };
  if (kind === 'qvdoc') {
    try {
      return { ...base, html: renderQvdoc(text).html, source: text };
    } catch {
      // a note that can't be rendered shows without its preview
      return base;
    }
  }
  if (kind === 'rich') {
    const own = await readOwnRtf(text);
    const html = cleanRichText(own.kind === 'ours' ? own.html : rtfToRichHtml(text));
    return html.trim() === '' ? base : { ...base, html };
  }
  return base;
}

/// The read view's "Convert to mail".
export function readPrefill(n: ReadNote): NonNullable<ComposeHandoff['prefill']> {
  if (n.source !== null) {
    const p = documentMailPrefill(readQvdoc(n.source).doc);
    return { subject: p.subject ?? n.title, body: p.body, bodyHtml: p.bodyHtml };
  }
  if (n.html !== null) return { subject: n.title, body: htmlToPlainText(n.html), bodyHtml: n.html };
  return { subject: n.title, body: n.text };
}
