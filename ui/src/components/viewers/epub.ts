// Reading an EPUB book from its bytes: the container names the package document, whose
// manifest and spine give the chapters; the table of contents (navigation document or NCX)
// gives their labels. Entries are extracted one at a time with the page's ZIP reader.
import { extractZipEntry, listZipEntries, type ZipEntry } from '../../lib/zip';
import {
  breakLongWords,
  countStartTags,
  escapeHtml,
  overLimit,
  purify,
  serialise,
  yieldToWindow,
  type SanitizeLimits,
  type Yielder,
} from '../../lib/html/sanitize';
import { decodeText, FORBID_MARKUP } from './viewer';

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

/// What the package, the container and the table of contents may unpack to: they are parsed
/// whole on the window's thread. Chapters have bounds of their own (below); pictures only
/// the reader's 600 MiB.
export const MAX_BOOK_XML_BYTES = 32 * 1024 * 1024;

/// The archive of a book: its files by path, read on demand.
export class EpubArchive {
  private readonly files = new Map<string, ZipEntry>();

  constructor(
    private readonly bytes: Uint8Array,
    private readonly maxXml = MAX_BOOK_XML_BYTES,
  ) {
    for (const e of listZipEntries(bytes)) if (!e.isDir) this.files.set(e.name, e);
  }

  has(path: string): boolean {
    return this.files.has(path);
  }

  /// The declared (uncompressed) size of an entry; the reader stops inflating past it.
  size(path: string): number {
    const entry = this.files.get(path);
    if (!entry) throw new Error(`missing "${path}" in the EPUB`);
    return entry.sizeBytes;
  }

  async read(path: string): Promise<Uint8Array> {
    const entry = this.files.get(path);
    if (!entry) throw new Error(`missing "${path}" in the EPUB`);
    return extractZipEntry(this.bytes, entry);
  }

  /// A part parsed whole as XML or HTML (package, container, table of contents).
  async text(path: string): Promise<string> {
    if (this.size(path) > this.maxXml) throw new Error(`"${path}" is too large to show`);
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

/// How much of a chapter the reader lays out formatted. A chapter past any of these is shown
/// as the start of its plain text: the frame lays the chapter out on the window's thread in
/// one piece (a 1 MiB chapter of prose holds it a few tenths of a second, bench/epub_reader),
/// and the cleaning keeps the chapter twice over; a novel's chapter is a small fraction of
/// them.
///
/// Depth is bounded tighter than a message's: paged, every nested box is cut into every
/// column it crosses, and 20,000 elements nested 200 deep held the window for 24 s where
/// 64 deep took under a second.
export const CHAPTER_LIMITS: SanitizeLimits = {
  length: 2 * 1024 * 1024,
  elements: 20_000,
  depth: 64,
  attributes: 60_000,
  attributesPerElement: 200,
};
/// A chapter declared larger than this is not unpacked at all.
export const MAX_CHAPTER_BYTES = 64 * 1024 * 1024;
/// The plain text shown of a chapter past the bounds: at most this many characters in at most
/// `PLAIN_TEXT_LINES` paragraphs, taken from at most the first `PLAIN_PREFIX_BYTES` of the
/// chapter.
export const PLAIN_TEXT_CHARS = 256 * 1024;
export const PLAIN_TEXT_LINES = 4000;
export const PLAIN_PREFIX_BYTES = 8 * 1024 * 1024;

export const CHAPTER_TEXTS = {
  plain: 'This chapter is too large or too complex to show formatted, so its plain text is shown instead.',
  plainStart: 'This chapter is too large or too complex to show formatted, so the start of its plain text is shown instead.',
  tooLarge: 'This chapter is too large to show.',
} as const;

/// A chapter as the reader shows it: its cleaned markup, or, past the bounds, markup of its
/// plain text (or of nothing) with the note that says so.
export interface ChapterView {
  html: string;
  note: string | null;
}

const BLOCK_TAGS = /^\/?(?:p|div|br|h[1-6]|li|tr|blockquote|section|article|pre|dt|dd|figcaption|hr|table|ul|ol)\b/i;
const ENTITIES: Record<string, string> = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0' };
const decodeEntities = (t: string) =>
  t.replace(/&(#x[0-9a-f]{1,6}|#\d{1,7}|[a-z]{2,8});/gi, (m, e: string) => {
    if (e[0] !== '#') return ENTITIES[e.toLowerCase()] ?? m;
    const n = e[1] === 'x' || e[1] === 'X' ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10);
    return n > 0 && n <= 0x10ffff && (n < 0xd800 || n > 0xdfff) ? String.fromCodePoint(n) : m;
  });

/// The text of markup without parsing it into a document: tags dropped (block tags become line
/// ends, one for a run of them), the head, scripts and style sheets left out, common entities
/// read; at most `maxChars` characters in at most `maxLines` lines, taken in slices that give
/// the window its turn.
export async function markupPlainText(
  markup: string,
  maxChars: number,
  pause: Yielder = yieldToWindow,
  maxLines = Number.POSITIVE_INFINITY,
): Promise<{ text: string; cut: boolean }> {
  const out: string[] = [];
  let length = 0;
  let lines = 0;
  let atLineEnd = false;
  let i = markup.search(/<body[\s>]/i);
  i = i < 0 ? 0 : markup.indexOf('>', i) + 1;
  let sliceStart = performance.now();
  let steps = 0;
  while (i < markup.length) {
    const lt = markup.indexOf('<', i);
    const end = lt < 0 ? markup.length : lt;
    if (end > i) {
      const piece = decodeEntities(markup.slice(i, Math.min(end, i + maxChars - length + 16)));
      out.push(piece);
      length += piece.length;
      atLineEnd = false;
      if (length >= maxChars) return { text: out.join('').slice(0, maxChars), cut: true };
    }
    if (lt < 0) break;
    const gt = markup.indexOf('>', lt);
    if (gt < 0) break;
    const tag = markup.slice(lt + 1, Math.min(gt, lt + 16));
    const skip = /^(script|style|head|title)\b/i.exec(tag);
    if (skip) {
      const close = new RegExp(`</${skip[1]}`, 'ig');
      close.lastIndex = gt;
      const at = close.exec(markup)?.index ?? -1;
      i = at < 0 ? markup.length : markup.indexOf('>', at) + 1 || markup.length;
    } else {
      if (BLOCK_TAGS.test(tag) && !atLineEnd) {
        if (++lines > maxLines) return { text: out.join(''), cut: true };
        out.push('\n');
        length++;
        atLineEnd = true;
      }
      i = gt + 1;
    }
    if ((++steps & 1023) === 0 && performance.now() - sliceStart > 8) {
      await pause();
      sliceStart = performance.now();
    }
  }
  return { text: out.join(''), cut: false };
}

/// Plain text as paragraphs of markup, one per line that holds more than blanks.
export const plainTextHtml = (text: string) =>
  text
    .split('\n')
    .map((l) => l.replace(/\s+/g, ' ').trim())
    .filter((l) => l !== '')
    .map((l) => `<p>${escapeHtml(l)}</p>`)
    .join('');

/// `markup` is the start of the chapter only when `partial`.
async function plainView(markup: string, pause: Yielder, partial = false): Promise<ChapterView> {
  const { text, cut } = await markupPlainText(markup, PLAIN_TEXT_CHARS, pause, PLAIN_TEXT_LINES);
  await pause();
  return { html: plainTextHtml(text), note: cut || partial ? CHAPTER_TEXTS.plainStart : CHAPTER_TEXTS.plain };
}

/// Elements cleaned in one go: each piece holds the window this long at most, about.
const PIECE_ELEMENTS = 1500;
const CONTAINERS = new Set(['DIV', 'SECTION', 'ARTICLE', 'MAIN']);
const CLEAN = { USE_PROFILES: { html: true }, FORBID_TAGS: [...FORBID_MARKUP], IN_PLACE: true };

/// The body of an inert document cleaned by the purifier in place, a run of whole subtrees at
/// a time with the window's turn between runs, and moved into a fragment. Each node is judged
/// as it would be in one pass (the purifier judges a node by itself and its parent's
/// namespace, which a holder of the same namespace keeps). A lone container holding the
/// whole chapter is opened: its attributes are cleaned on a childless copy and its children
/// taken in runs.
async function cleanInPieces(doc: Document, pause: Yielder): Promise<DocumentFragment> {
  const purifier = purify();
  const out = doc.createDocumentFragment();
  let sliceStart = performance.now();
  const cleanRun = async (nodes: Node[], into: Node) => {
    const holder = doc.createElement('div');
    for (const n of nodes) holder.appendChild(n);
    purifier.sanitize(holder, CLEAN);
    while (holder.firstChild) into.appendChild(holder.firstChild);
    if (performance.now() - sliceStart > 8) {
      await pause();
      sliceStart = performance.now();
    }
  };
  const cleanChildren = async (parent: Element, into: Node) => {
    let run: Node[] = [];
    let count = 0;
    for (let n = parent.firstChild; n; ) {
      const next = n.nextSibling;
      // Sized by its own children: counting every descendant would make the engine keep a
      // list of them for each node.
      const size = n.nodeType === 1 ? 1 + (n as Element).childElementCount : 0;
      if (size > PIECE_ELEMENTS / 4 && CONTAINERS.has((n as Element).tagName)) {
        if (run.length) await cleanRun(run, into);
        run = [];
        count = 0;
        const el = n as Element;
        const shell = el.cloneNode(false) as Element;
        el.remove();
        await cleanRun([shell], into);
        // The copy went when the purifier dropped it; its children then stay where it was.
        await cleanChildren(el, shell.parentNode === into ? shell : into);
      } else {
        run.push(n);
        count += size;
        if (count >= PIECE_ELEMENTS) {
          await cleanRun(run, into);
          run = [];
          count = 0;
        }
      }
      n = next;
    }
    if (run.length) await cleanRun(run, into);
  };
  await cleanChildren(doc.body, out);
  return out;
}

/// A chapter's body markup, sanitised, with its pictures inlined as data addresses (a
/// picture that can't be read loses its source), within the reader's bounds: the text is
/// measured before anything heavy runs, parsed once into an inert document and cleaned there
/// in pieces.
export async function chapterView(
  archive: EpubArchive,
  book: EpubBook,
  index: number,
  limits: SanitizeLimits = CHAPTER_LIMITS,
  pause: Yielder = yieldToWindow,
): Promise<ChapterView> {
  const chapter = book.chapters[index];
  if (!chapter) throw new Error('Could not open this chapter.');
  if (archive.size(chapter.path) > MAX_CHAPTER_BYTES) return { html: '', note: CHAPTER_TEXTS.tooLarge };
  const bytes = await archive.read(chapter.path);
  // Far past the length bound (a character takes at most four bytes), only the start of the
  // chapter is read as text.
  if (bytes.length > 4 * limits.length) return plainView(decodeText(bytes.subarray(0, PLAIN_PREFIX_BYTES)), pause, bytes.length > PLAIN_PREFIX_BYTES);
  const markup = decodeText(bytes);
  if (markup.length > limits.length || (await countStartTags(markup, limits.elements, pause)) > limits.elements) return plainView(markup, pause);
  await pause();
  const doc = new DOMParser().parseFromString(markup, 'text/html');
  await pause();
  if (await overLimit(doc.body, limits, pause)) return plainView(markup, pause);
  const fragment = await cleanInPieces(doc, pause);
  breakLongWords(fragment);
  const dir = dirOf(chapter.path);
  for (const img of Array.from(fragment.querySelectorAll('img[src]'))) {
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
  return { html: serialise(fragment), note: null };
}

/// The chapter's markup alone (see `chapterView`).
export async function chapterHtml(archive: EpubArchive, book: EpubBook, index: number): Promise<string> {
  return (await chapterView(archive, book, index)).html;
}
