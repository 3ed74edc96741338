// The qvdoc document format: one UTF-8 XML text with the metadata, the page set-up, the
// body (document body HTML) and the embedded images as base64. The writer and the reader
// make every check with a fixed message; see the file layout in writeQvdoc.
import { normaliseBody } from './body';
import { xmlAttr, xmlText } from './xml-text';
import { ownEntry } from '../ownEntry';

export const QVDOC_VERSION = 1;
export const QVDOC_IMAGE_CAP = 5 * 1024 * 1024;
export const QVDOC_DOCUMENT_CAP = 25 * 1024 * 1024;
export const QVDOC_MIME = 'application/vnd.quorvelle.qvdoc+xml';
export const PAGE_SIZES = ['a4', 'letter'] as const;
export const IMAGE_TYPES = ['image/png', 'image/jpeg', 'image/gif', 'image/webp'] as const;

export type PageSize = (typeof PAGE_SIZES)[number];
export interface QvdocPage {
  size: PageSize;
  marginMm: number;
  numbering: boolean;
}
export interface QvdocMeta {
  title: string;
  created: string;
  modified: string;
  language: string;
  author: string;
  page: QvdocPage;
}
export interface QvdocImage {
  id: string;
  type: string;
  data: string;
}
export interface QvdocModel {
  version: number;
  meta: QvdocMeta;
  bodyHtml: string;
  media: QvdocImage[];
}
export interface QvdocReadResult {
  doc: QvdocModel;
  readOnly: boolean;
}

export class QvdocFormatError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'QvdocFormatError';
  }
}
export class QvdocSizeError extends QvdocFormatError {
  constructor(message: string) {
    super(message);
    this.name = 'QvdocSizeError';
  }
}

export const defaultPage = (): QvdocPage => ({ size: 'a4', marginMm: 20, numbering: false });

export function newQvdoc(title: string, now: string): QvdocModel {
  return {
    version: QVDOC_VERSION,
    meta: { title, created: now, modified: now, language: '', author: '', page: defaultPage() },
    bodyHtml: '',
    media: [],
  };
}

// ---- Times ----

const TIME =
  /^(\d{4})-(\d{2})-(\d{2})(?:[Tt ](\d{2}):(\d{2})(?::(\d{2})(?:[.,]\d+)?)?(?:([Zz])|([+-])(\d{2})(?::?(\d{2}))?)?)?$/;

/// A date-time text in ISO 8601 / RFC 3339 form as epoch milliseconds of its whole second,
/// or null. A date alone is midnight UTC; a time without an offset is local time. Only
/// these forms are read, so a text means the same in every engine.
export function parseQvdocTime(text: string): number | null {
  const m = TIME.exec(text.trim());
  if (!m) return null;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  if (mo < 1 || mo > 12 || d < 1 || d > new Date(Date.UTC(2000, mo, 0)).getUTCDate()) return null;
  if (mo === 2 && d === 29 && !(y % 4 === 0 && (y % 100 !== 0 || y % 400 === 0))) return null;
  if (m[4] === undefined) return utcMs(y, mo, d);
  const [h, mi, s] = [Number(m[4]), Number(m[5]), m[6] === undefined ? 0 : Number(m[6])];
  if (h > 23 || mi > 59 || s > 59) return null;
  if (m[7] !== undefined || m[8] !== undefined) {
    const oh = m[9] === undefined ? 0 : Number(m[9]);
    const om = m[10] === undefined ? 0 : Number(m[10]);
    if (oh > 23 || om > 59) return null;
    const offset = (m[8] === '-' ? -1 : 1) * (oh * 60 + om) * 60_000;
    return utcMs(y, mo, d, h, mi, s) - offset;
  }
  const local = new Date(2000, mo - 1, d, h, mi, s);
  local.setFullYear(y);
  return local.getTime();
}

// Date.UTC would read the years 0 to 99 as 1900 to 1999.
function utcMs(y: number, mo: number, d: number, h = 0, mi = 0, s = 0): number {
  const t = new Date(0);
  t.setUTCFullYear(y, mo - 1, d);
  t.setUTCHours(h, mi, s, 0);
  return t.getTime();
}

/// Epoch milliseconds as RFC 3339 UTC text with whole seconds and "Z", or null outside
/// the years 0000 to 9999.
export function formatQvdocTime(ms: number): string | null {
  const d = new Date(Math.floor(ms / 1000) * 1000);
  const y = d.getUTCFullYear();
  if (Number.isNaN(y) || y < 0 || y > 9999) return null;
  return d.toISOString().replace(/^\+?/, '').slice(0, 19) + 'Z';
}

/// The normalised form of a time text, or null when it doesn't parse.
export function normaliseQvdocTime(text: string): string | null {
  const ms = parseQvdocTime(text);
  return ms === null ? null : formatQvdocTime(ms);
}

// ---- Body serialisation ----

const SELF_CLOSED = new Set(['br', 'hr', 'img']);
const EMPTY_PAIRED = new Set(['toc', 'pagebreak']);

/// The children of `parent` serialised as the file writes them (`xml`) or as the in-memory
/// body holds them: lower-case names, attributes in code-unit order, comments dropped.
export function serialiseBodyNodes(parent: Node, form: 'xml' | 'html'): string {
  let out = '';
  for (const node of Array.from(parent.childNodes)) {
    if (node.nodeType === 3) {
      out += xmlText(node.nodeValue ?? '');
      continue;
    }
    if (node.nodeType !== 1) continue;
    const el = node as Element;
    const name = el.localName.toLowerCase();
    const attrs = Array.from(el.attributes)
      .map((a) => [a.name.toLowerCase(), a.value] as const)
      .sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0))
      .map(([n, v]) => ` ${n}="${xmlAttr(v)}"`)
      .join('');
    if (SELF_CLOSED.has(name)) out += form === 'xml' ? `<${name}${attrs}/>` : `<${name}${attrs}>`;
    else if (EMPTY_PAIRED.has(name) && form === 'xml') out += `<${name}${attrs}/>`;
    else if (EMPTY_PAIRED.has(name)) out += `<${name}${attrs}></${name}>`;
    else out += `<${name}${attrs}>${serialiseBodyNodes(el, form)}</${name}>`;
  }
  return out;
}

// ---- Checks shared by writer and reader ----

const IMAGE_ID = /^i[1-9][0-9]*$/;

/// Whole groups of four over the base64 alphabet, at most two "=" at the very end. (A
/// pattern with a repeated group overflows the stack on an image of a few megabytes.)
export function isBase64(data: string): boolean {
  if (data.length % 4 !== 0) return false;
  const pad = data.endsWith('==') ? 2 : data.endsWith('=') ? 1 : 0;
  return /^[A-Za-z0-9+/]*$/.test(pad ? data.slice(0, -pad) : data);
}

/// The decoded size of base64 text, from its length alone.
export function base64DecodedSize(data: string): number {
  let n = Math.floor((data.length * 3) / 4);
  if (data.endsWith('==')) n -= 2;
  else if (data.endsWith('=')) n -= 1;
  return n;
}

const utf8Length = (text: string): number => new TextEncoder().encode(text).length;

function checkImage(img: QvdocImage, seen: Set<string>, duplicateFirst: boolean): void {
  const duplicate = () => {
    if (seen.has(img.id)) throw new QvdocFormatError(`qvdoc: duplicate image id "${img.id}"`);
  };
  if (!IMAGE_ID.test(img.id)) throw new QvdocFormatError(`qvdoc: invalid image id "${img.id}"`);
  if (duplicateFirst) duplicate();
  if (!(IMAGE_TYPES as readonly string[]).includes(img.type))
    throw new QvdocFormatError(`qvdoc: image type "${img.type}" not allowed`);
  if (!isBase64(img.data)) throw new QvdocFormatError(`qvdoc: image "${img.id}" data is not base64`);
  if (base64DecodedSize(img.data) > QVDOC_IMAGE_CAP)
    throw new QvdocSizeError(`qvdoc: image "${img.id}" exceeds the per-image cap`);
  if (!duplicateFirst) duplicate();
  seen.add(img.id);
}

// ---- Writer ----

export function writeQvdoc(doc: QvdocModel): string {
  if (doc.version !== QVDOC_VERSION) throw new QvdocFormatError(`qvdoc: can only write version ${QVDOC_VERSION}`);
  const page = doc.meta.page;
  if (!(PAGE_SIZES as readonly string[]).includes(page.size))
    throw new QvdocFormatError(`qvdoc: unknown page size "${page.size}"`);
  if (!Number.isInteger(page.marginMm) || page.marginMm < 0 || page.marginMm > 100)
    throw new QvdocFormatError('qvdoc: page margin must be an integer 0–100 mm');
  const parsed = new DOMParser().parseFromString(normaliseBody(doc.bodyHtml), 'text/html');
  const body = serialiseBodyNodes(parsed.body, 'xml');
  const lines = [`<qvdoc version="${QVDOC_VERSION}">`, '<meta>', `<title>${xmlText(doc.meta.title)}</title>`];
  for (const field of ['created', 'modified'] as const) {
    const t = normaliseQvdocTime(doc.meta[field]);
    if (t === null) throw new QvdocFormatError(`qvdoc: invalid ${field} timestamp`);
    lines.push(`<${field}>${t}</${field}>`);
  }
  if (doc.meta.language) lines.push(`<language>${xmlText(doc.meta.language)}</language>`);
  if (doc.meta.author) lines.push(`<author>${xmlText(doc.meta.author)}</author>`);
  lines.push(`<page margin="${page.marginMm}mm"${page.numbering ? ' numbering="1"' : ''} size="${page.size}"/>`);
  lines.push('</meta>', `<body>${body}</body>`);
  if (doc.media.length > 0) {
    lines.push('<media>');
    const seen = new Set<string>();
    for (const img of doc.media) {
      checkImage(img, seen, true);
      lines.push(`<image data="${xmlAttr(img.data)}" id="${xmlAttr(img.id)}" type="${xmlAttr(img.type)}"/>`);
    }
    lines.push('</media>');
  }
  lines.push('</qvdoc>');
  const text = lines.join('\n');
  if (utf8Length(text) > QVDOC_DOCUMENT_CAP) throw new QvdocSizeError('qvdoc: document exceeds the size cap');
  return text;
}

// ---- Reader ----

let parserErrorNs: string | null | undefined;
function isParserError(doc: Document): boolean {
  if (parserErrorNs === undefined)
    parserErrorNs =
      new DOMParser().parseFromString('<', 'application/xml').getElementsByTagName('parsererror')[0]?.namespaceURI ?? null;
  return doc.getElementsByTagNameNS(parserErrorNs ?? '*', 'parsererror').length > 0;
}

const firstChild = (parent: Element, name: string): Element | null => {
  for (const c of Array.from(parent.children)) if (c.nodeName === name) return c;
  return null;
};

export function readQvdoc(text: string): QvdocReadResult {
  if (utf8Length(text) > QVDOC_DOCUMENT_CAP) throw new QvdocSizeError('qvdoc: document exceeds the size cap');
  // No document type declaration: the writer never makes one, and the entities a shared
  // file declares are not to be expanded here.
  if (text.includes('<!DOCTYPE')) throw new QvdocFormatError('qvdoc: not well-formed XML');
  const xml = new DOMParser().parseFromString(text, 'application/xml');
  if (isParserError(xml) || !xml.documentElement) throw new QvdocFormatError('qvdoc: not well-formed XML');
  const root = xml.documentElement;
  if (root.nodeName !== 'qvdoc') throw new QvdocFormatError('qvdoc: root element is not <qvdoc>');
  const v = root.getAttribute('version') ?? '';
  if (!/^[1-9][0-9]*$/.test(v)) throw new QvdocFormatError('qvdoc: missing or invalid version');
  const version = Number(v);
  const metaEl = firstChild(root, 'meta');
  const bodyEl = firstChild(root, 'body');
  const mediaEl = firstChild(root, 'media');
  if (!bodyEl) throw new QvdocFormatError('qvdoc: missing <body>');
  const field = (name: string) => (metaEl ? firstChild(metaEl, name)?.textContent ?? '' : '');
  const page = defaultPage();
  const pageEl = metaEl ? firstChild(metaEl, 'page') : null;
  if (pageEl) {
    const size = pageEl.getAttribute('size');
    if (size === 'a4' || size === 'letter') page.size = size;
    const margin = /^(\d{1,3})mm$/.exec(pageEl.getAttribute('margin') ?? '');
    if (margin && Number(margin[1]) <= 100) page.marginMm = Number(margin[1]);
    page.numbering = pageEl.getAttribute('numbering') === '1';
  }
  const media: QvdocImage[] = [];
  if (mediaEl) {
    const seen = new Set<string>();
    for (const c of Array.from(mediaEl.children)) {
      if (c.nodeName !== 'image') continue;
      const img = {
        id: c.getAttribute('id') ?? '',
        type: c.getAttribute('type') ?? '',
        data: (c.getAttribute('data') ?? '').replace(/\s+/g, ''),
      };
      checkImage(img, seen, false);
      media.push(img);
    }
  }
  const doc: QvdocModel = {
    version,
    meta: {
      title: field('title'),
      created: field('created'),
      modified: field('modified'),
      language: field('language'),
      author: field('author'),
      page,
    },
    bodyHtml: normaliseBody(serialiseBodyNodes(bodyEl, 'html')),
    media,
  };
  return { doc, readOnly: version > QVDOC_VERSION };
}

// ---- File kinds ----

export type NoteKind = 'markdown' | 'rich' | 'qvdoc' | 'plain';

export function noteKindOf(name: string): NoteKind {
  const n = name.toLowerCase();
  if (n.endsWith('.md')) return 'markdown';
  if (n.endsWith('.rtf')) return 'rich';
  if (n.endsWith('.qvdoc')) return 'qvdoc';
  return 'plain';
}

const MIME_BY_EXTENSION: Record<string, string> = {
  md: 'text/markdown',
  txt: 'text/plain',
  rtf: 'application/rtf',
  qvdoc: QVDOC_MIME,
};

/// The MIME type of a note file by its extension, or null for another one.
export function noteMimeType(name: string): string | null {
  const dot = name.lastIndexOf('.');
  if (dot < 0) return null;
  return ownEntry(MIME_BY_EXTENSION, name.slice(dot + 1).toLowerCase()) ?? null;
}

export function isTextNoteFile(name: string, mime = ''): boolean {
  return /\.(?:md|txt|rtf)$/i.test(name) || ['text/markdown', 'text/plain', 'application/rtf'].includes(mime.toLowerCase());
}

export const noteNameOf = (fileName: string): string => fileName.replace(/\.(?:md|txt|rtf|qvdoc)$/i, '');
export const listNameOf = (fileName: string): string => fileName.replace(/\.(?:md|txt|rtf)$/i, '');

// ---- What a save, an export and a print write ----

const usableTime = (text: string): boolean => parseQvdocTime(text) !== null;

/// The document a save writes: the name as title and now as the modification time; a
/// document without a usable creation time takes its earlier modification time, else now.
export function documentForSave(doc: QvdocModel, title: string, now: string): QvdocModel {
  const created = usableTime(doc.meta.created) ? doc.meta.created : usableTime(doc.meta.modified) ? doc.meta.modified : now;
  return { ...doc, meta: { ...doc.meta, title, created, modified: now } };
}

/// The document an export or a print writes: built like a save, but the modification time
/// stays the one the document was last saved with.
export function documentForExport(doc: QvdocModel, title: string, now: string): QvdocModel {
  const saved = documentForSave(doc, title, now);
  return { ...saved, meta: { ...saved.meta, modified: doc.meta.modified } };
}

/// Stand-ins for times a document lacks: `created` from a usable `modified`, else now; an
/// unusable `modified` becomes now. The reader accepts a file without times; without these
/// it could never be written back.
export function withUsableTimes(doc: QvdocModel, now: string): QvdocModel {
  const modified = usableTime(doc.meta.modified) ? doc.meta.modified : now;
  const created = usableTime(doc.meta.created) ? doc.meta.created : modified;
  if (created === doc.meta.created && modified === doc.meta.modified) return doc;
  return { ...doc, meta: { ...doc.meta, created, modified } };
}
