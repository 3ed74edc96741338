// The note editor's rules: how a note file opens (its kind, its name, what it is converted
// from), what counts as an unsaved change, the file a save writes, and the mail a note
// turns into. The component (NoteEditor.svelte) holds the state and runs the steps.
import { nowIso } from '../../../lib/clock';
import { canonicalBody, referencedMedia, sameBody } from '../../../lib/documents/body';
import {
  QVDOC_DOCUMENT_CAP,
  QVDOC_MIME,
  documentForSave,
  newQvdoc,
  readQvdoc,
  writeQvdoc,
  type QvdocImage,
  type QvdocModel,
} from '../../../lib/documents/qvdoc';
import { readOwnRtf, richHtmlToRtf, rtfToRichHtml } from '../../../lib/documents/rtf';
import type { ComposeHandoff } from '../../../lib/handoff/handoff';
import { documentMailPrefill } from '../../../lib/handoff/outbound';
import { cleanRichText, htmlToPlainText } from '../../../lib/html/sanitize';
import { renderMarkdown } from './markdown';
import { singleFileName } from '../../../lib/fileName';

export type NoteExt = 'md' | 'txt' | 'rtf' | 'qvdoc';
export const NOTE_TYPES: ReadonlyArray<[string, NoteExt]> = [
  ['Markdown', 'md'],
  ['Plain text', 'txt'],
  ['Rich text', 'rtf'],
  ['Document', 'qvdoc'],
];
export const NOTE_MIME: Record<NoteExt, string> = {
  md: 'text/markdown',
  txt: 'text/plain',
  rtf: 'application/rtf',
  qvdoc: QVDOC_MIME,
};

export const TEXTS = {
  tooLarge: 'This note is too large to edit here.',
  readOnly: 'This document was made with a newer version of Quorvelle and opens read-only here.',
  importRichTitle: 'Import rich text',
  importRich:
    'This rich text file was created outside Quorvelle. You can edit it here, but formatting Quorvelle does not support (tables, images, fonts, styles…) will be LOST when you save. The text itself is kept. Continue?',
  needName: 'Give the note a name first.',
  notReady: 'Session not ready. Try again in a moment.',
  staleRefused: 'This note was changed on another device after you opened it. Choose above.',
  uploadFailed: 'Upload failed.',
  staleBar: 'This note was changed on another device after you opened it.',
  keepCopy: 'Save my version as a copy',
  loadServer: 'Load the server version',
  updated: 'Updated from another device.',
  copyFailed: 'The copy could not be uploaded.',
  copyNotDownloaded: 'The copy is saved; the server version has not finished downloading. Try again after the next sync.',
  copyKept: (name: string) => `Your version is kept as “${name}”; this is now the server version.`,
  loadServerTitle: 'Load the server version?',
  loadServerAsk: 'Your unsaved edits are discarded. To keep them, choose “Save my version as a copy” instead.',
  notDownloaded: 'The server version has not finished downloading. Try again after the next sync.',
  nowServer: 'This is now the server version.',
  discardTitle: 'Discard',
  discardAsk: 'Discard unsaved changes?',
  mailTitle: 'Convert to mail',
  mailAsk: 'Your unsaved changes go into the mail, but the note itself stays unsaved. Continue?',
};

/// The note file the editor opens, as the file list gives it.
export interface NoteFile {
  id: string;
  parentId: string | null;
  filename: string;
  contentType: string;
  sizeBytes: number;
  hasContent: boolean;
  headersBlob: string;
  version: number | null;
}

/// The body and names of an opened note.
export interface NoteBody {
  ext: NoteExt;
  name: string;
  text: string;
  richHtml: string;
  qvdocHtml: string;
  baselineName: string;
  baselineBody: string;
  /// The document editor's first normalised body, which counts as the document's baseline.
  qvdocBaseline: string | null;
  startDirty: boolean;
  model: QvdocModel | null;
  images: QvdocImage[];
  /// A file with another ending keeps its whole name and its type while its name is not
  /// changed; null for the four note endings.
  own: { filename: string; contentType: string } | null;
}

export const emptyBody = (ext: NoteExt = 'md'): NoteBody => ({
  ext,
  name: '',
  text: '',
  richHtml: '',
  qvdocHtml: '',
  baselineName: '',
  baselineBody: '',
  qvdocBaseline: null,
  startDirty: false,
  model: null,
  images: [],
  own: null,
});

const ENDING = /\.(md|txt|rtf|qvdoc)$/i;

/// The editor's extension and name field for a file name: one of the four endings, else
/// Markdown under the whole name.
export function openingName(filename: string): { ext: NoteExt; name: string; foreign: boolean } {
  const m = ENDING.exec(filename);
  if (m) return { ext: m[1]!.toLowerCase() as NoteExt, name: filename.slice(0, -m[0].length), foreign: false };
  return { ext: 'md', name: filename, foreign: true };
}

export type LoadOutcome =
  | { kind: 'ok'; body: NoteBody }
  | { kind: 'read-only' }
  /// The user declined to convert a foreign rich-text file.
  | { kind: 'declined' }
  | { kind: 'error'; message: string };

export interface LoadDeps {
  read(file: NoteFile): Promise<Uint8Array>;
  confirm(title: string, message: string): Promise<boolean>;
}

/// Opens a note file: refused above the document cap before it is decrypted, then read by
/// its kind. A failure to read reaches the caller.
export async function loadNote(file: NoteFile, d: LoadDeps): Promise<LoadOutcome> {
  if (file.sizeBytes > QVDOC_DOCUMENT_CAP) return { kind: 'error', message: TEXTS.tooLarge };
  const bytes = await d.read(file);
  if (bytes.length > QVDOC_DOCUMENT_CAP) return { kind: 'error', message: TEXTS.tooLarge };
  const text = new TextDecoder('utf-8').decode(bytes);
  const { ext, name, foreign } = openingName(file.filename);
  const body: NoteBody = {
    ...emptyBody(ext),
    name,
    baselineName: name,
    own: foreign ? { filename: file.filename, contentType: file.contentType } : null,
  };
  if (ext === 'qvdoc') {
    const r = readQvdoc(text);
    if (r.readOnly) return { kind: 'read-only' };
    return { kind: 'ok', body: { ...body, model: r.doc, images: r.doc.media, qvdocHtml: r.doc.bodyHtml, baselineBody: r.doc.bodyHtml } };
  }
  if (ext === 'rtf') {
    const own = await readOwnRtf(text);
    if (own.kind === 'ours') {
      const html = cleanRichText(own.html);
      return { kind: 'ok', body: { ...body, richHtml: html, baselineBody: html } };
    }
    if (!(await d.confirm(TEXTS.importRichTitle, TEXTS.importRich))) return { kind: 'declined' };
    const html = cleanRichText(rtfToRichHtml(text));
    return { kind: 'ok', body: { ...body, richHtml: html, baselineBody: html, startDirty: true } };
  }
  return { kind: 'ok', body: { ...body, text, baselineBody: text } };
}

/// The body of the note's kind.
export function bodyOf(b: NoteBody): string {
  return b.ext === 'rtf' ? b.richHtml : b.ext === 'qvdoc' ? b.qvdocHtml : b.text;
}

export function hasUnsavedChanges(b: NoteBody): boolean {
  if (b.startDirty || b.name !== b.baselineName) return true;
  if (b.ext === 'qvdoc') return !sameBody(b.qvdocHtml, b.qvdocBaseline ?? b.baselineBody);
  return bodyOf(b) !== b.baselineBody;
}

/// The name and type a save writes: a file with another ending keeps both while its name
/// field is unchanged; else the trimmed name with the extension and the extension's type.
export function savedName(b: NoteBody): { filename: string; contentType: string } {
  const name = b.name.trim();
  if (b.own && name === b.baselineName.trim()) return b.own;
  return { filename: singleFileName(`${name}.${b.ext}`, `Note.${b.ext}`), contentType: NOTE_MIME[b.ext] };
}

/// The bytes a save writes for the note's kind, titled `title`.
export async function noteContent(b: NoteBody, title: string, now: string = nowIso()): Promise<Uint8Array> {
  const enc = new TextEncoder();
  if (b.ext === 'qvdoc') {
    const base = b.model ?? newQvdoc(title, now);
    const body = canonicalBody(b.qvdocHtml);
    const media = referencedMedia(b.images, body);
    return enc.encode(writeQvdoc(documentForSave({ ...base, bodyHtml: body, media }, title, now)));
  }
  if (b.ext === 'rtf') return enc.encode(await richHtmlToRtf(cleanRichText(b.richHtml)));
  return enc.encode(b.text);
}

/// The note as a prefilled mail (no files), from the body as it is when asked: a Markdown
/// note's text is taken before it is rendered. Fails when the Markdown can't be rendered.
export async function notePrefill(b: NoteBody, now: string = nowIso()): Promise<NonNullable<ComposeHandoff['prefill']>> {
  const name = b.name.trim();
  const subject = name ? { subject: name } : {};
  if (b.ext === 'qvdoc') {
    const base = b.model ?? newQvdoc(name || 'Untitled', now);
    const body = canonicalBody(b.qvdocHtml);
    const doc: QvdocModel = { ...base, meta: { ...base.meta, title: name }, bodyHtml: body, media: referencedMedia(b.images, body) };
    const p = documentMailPrefill(doc);
    return { ...subject, body: p.body, bodyHtml: p.bodyHtml };
  }
  if (b.ext === 'rtf') {
    const html = cleanRichText(b.richHtml);
    return { ...subject, body: htmlToPlainText(html), bodyHtml: html };
  }
  if (b.ext === 'md') {
    const text = b.text;
    const html = await renderMarkdown(text);
    return { ...subject, body: text, ...(html ? { bodyHtml: html } : {}) };
  }
  return { ...subject, body: b.text };
}

