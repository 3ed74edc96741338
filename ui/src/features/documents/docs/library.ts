// The documents window's library without the screen: the notes tree from the local lists,
// the left side's view of one folder, and the conversion of a file to import.
import { pageMarkup } from '../../../lib/documents/body';
import { QVDOC_DOCUMENT_CAP, QvdocFormatError, QvdocSizeError, newQvdoc, readQvdoc, withUsableTimes, writeQvdoc } from '../../../lib/documents/qvdoc';
import { folderChain, type ListedFile, type ListedFolder } from '../../../lib/files/local';
import { renderMarkdown } from '../notes/markdown';
import { displayName } from './tabs';
import { DOCS_TEXTS } from './texts';
import { singleFileName } from '../../../lib/fileName';

/// The import bound: the document cap.
export const IMPORT_MAX_BYTES = QVDOC_DOCUMENT_CAP;
export const IMPORT_EXTENSIONS = ['qvdoc', 'md', 'markdown'];
export const isImportName = (name: string): boolean => /\.(?:qvdoc|md|markdown)$/i.test(name);

export interface LibraryDoc {
  id: string;
  parentId: string | null;
  filename: string;
  name: string;
  hasContent: boolean;
  version: number;
  headersBlob: string;
  contentType: string;
}

export interface Library {
  rootId: string | null;
  /// Every folder below the notes root.
  folders: ListedFolder[];
  docs: LibraryDoc[];
}

export function buildLibrary(folders: readonly ListedFolder[], files: readonly ListedFile[]): Library {
  const root = folders.find((f) => f.kind === 'notesRoot');
  if (!root) return { rootId: null, folders: [], docs: [] };
  const ids = new Set([root.id]);
  const below: ListedFolder[] = [];
  for (let grew = true; grew; ) {
    grew = false;
    for (const f of folders) {
      if (f.parentId !== null && ids.has(f.parentId) && !ids.has(f.id)) {
        ids.add(f.id);
        below.push(f);
        grew = true;
      }
    }
  }
  const docs = files
    .filter((f) => f.parentId !== null && ids.has(f.parentId) && f.filename.toLowerCase().endsWith('.qvdoc'))
    .map((f) => ({
      id: f.id,
      parentId: f.parentId,
      filename: f.filename,
      name: displayName(f.filename),
      hasContent: f.hasContent,
      version: f.version ?? 0,
      headersBlob: f.headersBlob,
      contentType: f.contentType,
    }));
  return { rootId: root.id, folders: below, docs };
}

/// The breadcrumbs below "All": the folders from the notes root down to `current`; a folder
/// missing from the list ends the chain.
export const breadcrumbs = (lib: Library, current: string | null): ListedFolder[] => folderChain(lib.folders, current, lib.rootId);

export function folderView(lib: Library, current: string | null): { folders: ListedFolder[]; docs: LibraryDoc[] } {
  const at = current ?? lib.rootId;
  return {
    folders: lib.folders.filter((f) => f.parentId === at).sort((a, b) => a.name.localeCompare(b.name)),
    docs: lib.docs.filter((d) => d.parentId === at).sort((a, b) => a.name.localeCompare(b.name)),
  };
}

/// The file names of the documents directly in a folder.
export const namesIn = (lib: Library, folderId: string | null): string[] => lib.docs.filter((d) => d.parentId === folderId).map((d) => d.filename);

export interface ConvertedImport {
  filename: string;
  xml: string;
  kind: 'qvdoc' | 'markdown';
}

/// A file to import as a qvdoc text: a qvdoc is read and written again (a missing creation
/// time set), Markdown becomes the body of a new document (rendered in the Markdown worker,
/// failing with its failure text when the file can't be rendered in time).
export async function convertImport(name: string, bytes: Uint8Array, now: string): Promise<ConvertedImport> {
  if (bytes.length > IMPORT_MAX_BYTES) throw new QvdocSizeError(DOCS_TEXTS.tooLarge);
  const base = name.replace(/\.(?:qvdoc|md|markdown)$/i, '').trim() || DOCS_TEXTS.untitled;
  const text = new TextDecoder('utf-8').decode(bytes);
  const lower = name.toLowerCase();
  if (lower.endsWith('.qvdoc')) {
    const read = readQvdoc(text);
    if (read.readOnly) throw new QvdocFormatError(DOCS_TEXTS.newerImport);
    return { filename: singleFileName(`${base}.qvdoc`, `${DOCS_TEXTS.untitled}.qvdoc`), xml: writeQvdoc(withUsableTimes(read.doc, now)), kind: 'qvdoc' };
  }
  if (lower.endsWith('.md') || lower.endsWith('.markdown')) {
    const doc = newQvdoc(base, now);
    doc.bodyHtml = markdownBody(await renderMarkdown(text));
    return { filename: singleFileName(`${base}.qvdoc`, `${DOCS_TEXTS.untitled}.qvdoc`), xml: writeQvdoc(doc), kind: 'markdown' };
  }
  throw new QvdocFormatError(DOCS_TEXTS.onlyDocs);
}

/// Rendered Markdown as a body. Its pictures are addresses outside the file, which a
/// document neither fetches nor keeps (its pictures are its own): each becomes its alt text,
/// so that the words stay. Parsed inert: nothing is loaded.
function markdownBody(html: string): string {
  const doc = new DOMParser().parseFromString(html, 'text/html');
  // Headings below level 4 and inline code as a document keeps them (not as loose text).
  pageMarkup(doc.body);
  for (const img of Array.from(doc.body.querySelectorAll('img'))) {
    const parent = img.parentElement;
    img.replaceWith(doc.createTextNode(img.getAttribute('alt') ?? ''));
    // a paragraph that held only a picture without words goes with it
    if (parent?.localName === 'p' && parent.children.length === 0 && (parent.textContent ?? '').trim() === '') parent.remove();
  }
  return doc.body.innerHTML;
}

/// The last segment of a path ("/" or "\"), "Untitled.md" when there is none.
export function pathName(path: string): string {
  const last = path.split(/[/\\]/).pop() ?? '';
  return last === '' ? 'Untitled.md' : last;
}
