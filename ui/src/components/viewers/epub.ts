// Reading an EPUB book from its bytes: the container names the package document, whose
// manifest and spine give the chapters; the table of contents (navigation document or NCX)
// gives their labels. Entries are extracted one at a time with the page's ZIP reader.
import { extractZipEntry, listZipEntries, type ZipEntry } from '../../lib/zip';
import { decodeText, sanitizeMarkup } from './viewer';

export interface EpubChapter {
  path: string;
  mediaType: string;
}

export interface EpubBook {
  title: string;
  chapters: EpubChapter[];
  /// Path → media type of every manifest item.
  mediaTypes: Map<string, string>;
  toc: { path: string; kind: 'nav' | 'ncx' } | null;
  pageProgression: 'ltr' | 'rtl' | null;
}

/// The directory of a path inside the archive: up to its last "/", empty when it has none.
export const dirOf = (path: string) => (path.includes('/') ? path.slice(0, path.lastIndexOf('/')) : '');

/// A reference resolved against a base directory: fragment and query dropped, percent-decoded,
/// "." and empty segments dropped, ".." taking back the last kept segment.
export function resolvePath(base: string, ref: string): string {
  let r = ref;
  const hash = r.indexOf('#');
  if (hash >= 0) r = r.slice(0, hash);
  const query = r.indexOf('?');
  if (query >= 0) r = r.slice(0, query);
  try {
    r = decodeURIComponent(r);
  } catch {
    // A stray "%" stays as written.
  }
  const out: string[] = [];
  for (const seg of [...(base ? base.split('/') : []), ...r.split('/')]) {
    if (seg === '' || seg === '.') continue;
    if (seg === '..') out.pop();
    else out.push(seg);
  }
  return out.join('/');
}

/// What one part of a book (a chapter, a picture, the package) may unpack to. Everything
/// read is decoded, cleaned or inlined on the window's thread, so a small book whose entry
/// inflates to hundreds of megabytes would hold the window or exhaust its memory.
export const MAX_BOOK_PART_BYTES = 32 * 1024 * 1024;

/// The archive of a book: its files by path, read on demand.
export class EpubArchive {
  private readonly files = new Map<string, ZipEntry>();

  constructor(
    private readonly bytes: Uint8Array,
    private readonly maxPart = MAX_BOOK_PART_BYTES,
  ) {
    for (const e of listZipEntries(bytes)) if (!e.isDir) this.files.set(e.name, e);
  }

  has(path: string): boolean {
    return this.files.has(path);
  }

  async read(path: string): Promise<Uint8Array> {
    const entry = this.files.get(path);
    if (!entry) throw new Error(`missing "${path}" in the EPUB`);
    // The reader stops inflating past the declared size, so the declared size bounds it.
    if (entry.sizeBytes > this.maxPart) throw new Error(`"${path}" is too large to show`);
    return extractZipEntry(this.bytes, entry);
  }

  async text(path: string): Promise<string> {
    return decodeText(await this.read(path));
  }
}

function parseXml(text: string): Document {
  const doc = new DOMParser().parseFromString(text, 'application/xml');
  if (doc.getElementsByTagName('parsererror').length > 0) throw new Error('invalid EPUB XML');
  return doc;
}

const childrenNamed = (parent: Element, localName: string) => Array.from(parent.children).filter((c) => c.localName === localName);
const firstNamed = (root: Document | Element, localName: string) => root.getElementsByTagNameNS('*', localName)[0] ?? null;

export async function openEpub(archive: EpubArchive): Promise<EpubBook> {
  const container = parseXml(await archive.text('META-INF/container.xml'));
  const rootfile = Array.from(container.getElementsByTagNameNS('*', 'rootfile')).find((r) => r.hasAttribute('full-path'));
  const opfPath = rootfile?.getAttribute('full-path') ?? '';
  if (!opfPath) throw new Error('EPUB container names no package file');
  const opf = parseXml(await archive.text(opfPath));
  const base = dirOf(opfPath);

  const items = new Map<string, EpubChapter>();
  const mediaTypes = new Map<string, string>();
  let nav: string | null = null;
  let ncx: string | null = null;
  const manifest = firstNamed(opf, 'manifest');
  for (const item of manifest ? childrenNamed(manifest, 'item') : []) {
    const id = item.getAttribute('id') ?? '';
    const href = item.getAttribute('href') ?? '';
    if (!id || !href) continue;
    const path = resolvePath(base, href);
    const mediaType = item.getAttribute('media-type') ?? '';
    items.set(id, { path, mediaType });
    mediaTypes.set(path, mediaType);
    if (nav === null && (item.getAttribute('properties') ?? '').split(/\s+/).includes('nav')) nav = path;
    if (ncx === null && mediaType === 'application/x-dtbncx+xml') ncx = path;
  }

  const spine = firstNamed(opf, 'spine');
  const chapters: EpubChapter[] = [];
  for (const ref of spine ? childrenNamed(spine, 'itemref') : []) {
    const item = items.get(ref.getAttribute('idref') ?? '');
    if (item && item.mediaType.includes('html')) chapters.push(item);
  }
  if (chapters.length === 0) throw new Error('EPUB has no readable chapters');

  const title = (firstNamed(opf, 'title')?.textContent ?? '').trim();
  let toc: EpubBook['toc'] = null;
  if (nav !== null) toc = { path: nav, kind: 'nav' };
  else {
    const named = items.get(spine?.getAttribute('toc') ?? '')?.path ?? ncx;
    if (named) toc = { path: named, kind: 'ncx' };
  }
  const dir = spine?.getAttribute('page-progression-direction');
  return { title, chapters, mediaTypes, toc, pageProgression: dir === 'ltr' || dir === 'rtl' ? dir : null };
}

const collapse = (s: string) => s.replace(/\s+/g, ' ').trim();

/// Chapter path → label from the table of contents; the first label for a path wins. Any
/// failure gives no labels.
export async function tocLabels(archive: EpubArchive, book: EpubBook): Promise<Map<string, string>> {
  const labels = new Map<string, string>();
  if (!book.toc) return labels;
  try {
    const text = await archive.text(book.toc.path);
    const base = dirOf(book.toc.path);
    const add = (ref: string | null, label: string | null | undefined) => {
      if (!ref || ref.startsWith('#') || ref.includes('://')) return;
      const l = collapse(label ?? '');
      if (!l) return;
      const path = resolvePath(base, ref);
      if (!labels.has(path)) labels.set(path, l);
    };
    if (book.toc.kind === 'ncx') {
      const doc = parseXml(text);
      const navMap = firstNamed(doc, 'navMap');
      for (const point of navMap ? Array.from(navMap.getElementsByTagNameNS('*', 'navPoint')) : []) {
        const content = childrenNamed(point, 'content')[0];
        const navLabel = childrenNamed(point, 'navLabel')[0];
        const textEl = navLabel ? childrenNamed(navLabel, 'text')[0] : undefined;
        add(content?.getAttribute('src') ?? null, textEl?.textContent);
      }
    } else {
      const doc = new DOMParser().parseFromString(text, 'text/html');
      const navs = Array.from(doc.querySelectorAll('nav'));
      const chosen = navs.find((n) => (n.getAttribute('epub:type') ?? '').split(/\s+/).includes('toc')) ?? navs[0];
      for (const a of chosen ? Array.from(chosen.querySelectorAll('a[href]')) : []) add(a.getAttribute('href'), a.textContent);
    }
  } catch {
    // an unreadable table of contents leaves the chapters unlabelled, not the book unreadable
    labels.clear();
  }
  return labels;
}

/// Base64 of bytes, in pieces so that large pictures don't overflow the argument list.
function base64(bytes: Uint8Array): string {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

/// A chapter's body markup, sanitised, with its pictures inlined as data addresses (a
/// picture that can't be read loses its source).
export async function chapterHtml(archive: EpubArchive, book: EpubBook, index: number): Promise<string> {
  const chapter = book.chapters[index];
  if (!chapter) throw new Error('Could not open this chapter.');
  const clean = sanitizeMarkup(await archive.text(chapter.path));
  const doc = new DOMParser().parseFromString(clean, 'text/html');
  const dir = dirOf(chapter.path);
  for (const img of Array.from(doc.querySelectorAll('img[src]'))) {
    const src = img.getAttribute('src') ?? '';
    if (src.startsWith('data:')) continue;
    const path = resolvePath(dir, src);
    try {
      const data = await archive.read(path);
      img.setAttribute('src', `data:${book.mediaTypes.get(path) ?? 'image/*'};base64,${base64(data)}`);
    } catch {
      // a missing picture is left out; the chapter still reads
      img.removeAttribute('src');
    }
  }
  return doc.body.innerHTML;
}
