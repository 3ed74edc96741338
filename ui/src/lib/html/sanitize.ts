// Untrusted mail HTML made safe to show: everything active goes (DOMPurify), and every
// reference that would reach the network is either removed, kept, or routed through the
// service's image proxy. Content-id references become the message's own inline images.
//
// All of it happens inside inert documents (made by DOMParser or the purifier's own
// parser): a document of the window would start fetching an image the moment its element
// got a source, attached or not. What is remote is decided by the URL parser itself, the
// way the frame will read the address (references.ts).
import createDOMPurify, { type DOMPurify } from 'dompurify';
import type { ImageProxy } from './proxy';
import { contentIdKey, judgeReference, rewriteCss, rewriteSrcset, type ReferencePolicy } from './references';
import { sleep } from '../clock';

export { contentIdKey } from './references';

let purifier: DOMPurify | null = null;
/// One purifier per window, made on first use (the library needs the window's DOM). It
/// parses into documents of its own, which load nothing.
export function purify(): DOMPurify {
  if (!purifier) purifier = createDOMPurify(window as unknown as Parameters<typeof createDOMPurify>[0]);
  return purifier;
}

export function escapeHtml(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

export interface SanitizeOptions {
  allowRemote: boolean;
  cidImages?: ReadonlyMap<string, string> | Record<string, string>;
  proxy?: ImageProxy | null;
}
export interface SanitizedHtml {
  html: string;
  hadRemoteContent: boolean;
}

const MAIL_FORBIDDEN = ['form', 'input', 'button', 'textarea', 'select', 'iframe', 'object', 'embed', 'link', 'base', 'meta'];
// Attributes that hold an address the engine fetches.
const FETCHED = ['src', 'poster', 'background'];
// Attributes that could make the engine fetch or send something, whatever their value,
// and that mail never needs.
const NEVER = ['ping', 'lowsrc', 'dynsrc', 'longdesc', 'data', 'codebase', 'archive', 'manifest', 'action', 'formaction', 'xlink:href', 'icon', 'profile'];

function lookupCid(images: SanitizeOptions['cidImages'], key: string): string | undefined {
  if (!images) return undefined;
  if (images instanceof Map) return images.get(key);
  return Object.prototype.hasOwnProperty.call(images, key) ? (images as Record<string, string>)[key] : undefined;
}

function policyOf(options: SanitizeOptions): ReferencePolicy {
  return {
    allowRemote: options.allowRemote,
    proxy: options.proxy ?? null,
    cid: (key) => lookupCid(options.cidImages, key),
  };
}

/// The purifier's pass: the message's HTML without anything active, as a fragment of an
/// inert document.
function purified(html: string): DocumentFragment {
  return purify().sanitize(html, {
    USE_PROFILES: { html: true },
    FORBID_TAGS: MAIL_FORBIDDEN,
    ADD_TAGS: ['style'],
    // A style element before any content stays where it is.
    FORCE_BODY: true,
    RETURN_DOM_FRAGMENT: true,
  }) as DocumentFragment;
}

/// Judges the references of one element; answers whether a remote one was met.
function cleanElement(el: Element, p: ReferencePolicy): boolean {
  let remote = false;
  for (const name of NEVER) if (el.hasAttribute(name)) el.removeAttribute(name);
  for (const name of FETCHED) {
    const value = el.getAttribute(name);
    if (value === null) continue;
    const v = judgeReference(value, p);
    remote ||= v.remote;
    if (v.keep === null) el.removeAttribute(name);
    else if (v.keep !== value) el.setAttribute(name, v.keep);
  }
  const srcset = el.getAttribute('srcset');
  if (srcset !== null) {
    const r = rewriteSrcset(srcset, p);
    remote ||= r.remote;
    if (r.value === null) el.removeAttribute('srcset');
    else if (r.value !== srcset) el.setAttribute('srcset', r.value);
  }
  const style = el.getAttribute('style');
  if (style !== null) {
    const r = rewriteCss(style, p);
    remote ||= r.found;
    if (r.css !== style) el.setAttribute('style', r.css);
  }
  if (el.tagName === 'STYLE') {
    const text = el.textContent ?? '';
    const r = rewriteCss(text, p);
    remote ||= r.found;
    if (r.css !== text) el.textContent = r.css;
  }
  return remote;
}

/// A run of this many characters without a blank gets a break opportunity every
/// `BREAK_EVERY` characters: the engine lays out a line of one enormous word in time that
/// grows with the square of its length, and would hold the window for many seconds.
export const LONG_RUN = 256;
export const BREAK_EVERY = 64;
const LONG_RUN_RE = new RegExp(`[^\\s]{${LONG_RUN},}`, 'g');

/// The text in pieces at its break opportunities: one piece when it has no long run.
export function breakLongRuns(text: string): string[] {
  if (text.length < LONG_RUN) return [text];
  const pieces: string[] = [];
  let from = 0;
  for (const m of text.matchAll(LONG_RUN_RE)) {
    const start = m.index!;
    let at = start + BREAK_EVERY;
    pieces.push(text.slice(from, at));
    const end = start + m[0].length;
    for (; at + BREAK_EVERY < end; at += BREAK_EVERY) pieces.push(text.slice(at, at + BREAK_EVERY));
    from = at;
  }
  if (pieces.length === 0) return [text];
  pieces.push(text.slice(from));
  return pieces;
}

const NO_BREAKS = new Set(['STYLE', 'TITLE', 'TEXTAREA', 'SCRIPT']);

/// Puts a <wbr> into every long run of the fragment's text.
export function breakLongWords(fragment: DocumentFragment): void {
  const doc = fragment.ownerDocument;
  const walker = doc.createTreeWalker(fragment, 4 /* NodeFilter.SHOW_TEXT */);
  const long: Text[] = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const t = n as Text;
    if (t.data.length >= LONG_RUN && !NO_BREAKS.has(t.parentElement?.tagName ?? '')) long.push(t);
  }
  for (const t of long) {
    const pieces = breakLongRuns(t.data);
    if (pieces.length === 1) continue;
    const parts = doc.createDocumentFragment();
    pieces.forEach((p, i) => {
      if (i > 0) parts.appendChild(doc.createElement('wbr'));
      parts.appendChild(doc.createTextNode(p));
    });
    t.replaceWith(parts);
  }
}

/// The fragment's markup, serialised inside its own (inert) document.
export function serialise(fragment: DocumentFragment): string {
  const holder = fragment.ownerDocument.createElement('div');
  holder.appendChild(fragment);
  return holder.innerHTML;
}

export function sanitizeMailHtml(html: string, options: SanitizeOptions): SanitizedHtml {
  const p = policyOf(options);
  const fragment = purified(html);
  let remote = false;
  for (const el of Array.from(fragment.querySelectorAll('*'))) remote = cleanElement(el, p) || remote;
  breakLongWords(fragment);
  return { html: serialise(fragment), hadRemoteContent: remote };
}

// ---- Bounded sanitising, for messages from outside ----

/// How much of a message the reader takes on. A message past any of these is shown as
/// its text version: no ordinary mail comes near them, and a hostile one must not hold
/// the window.
export interface SanitizeLimits {
  /// Characters of HTML.
  length: number;
  elements: number;
  depth: number;
  attributes: number;
  attributesPerElement: number;
}
export const MAIL_LIMITS: SanitizeLimits = {
  length: 4 * 1024 * 1024,
  elements: 15_000,
  depth: 200,
  attributes: 60_000,
  attributesPerElement: 200,
};

/// Gives the window its turn (input, IPC answers, painting) between slices of work.
export type Yielder = () => Promise<void>;
export const yieldToWindow: Yielder = () => sleep(0);

/// A slice of work runs this long before it yields.
const SLICE_MS = 8;

export type BoundedSanitized = { ok: true; result: SanitizedHtml } | { ok: false; reason: keyof SanitizeLimits };

/// Start tags in the text: at most this many elements can come out of it (the parser adds
/// only a few of its own).
export async function countStartTags(html: string, stopAt: number, pause: Yielder): Promise<number> {
  let count = 0;
  let i = 0;
  let sliceStart = performance.now();
  for (;;) {
    i = html.indexOf('<', i);
    if (i < 0) return count;
    const c = html.charCodeAt(i + 1);
    if ((c >= 65 && c <= 90) || (c >= 97 && c <= 122)) {
      if (++count > stopAt) return count;
    }
    i++;
    if ((count & 1023) === 0 && performance.now() - sliceStart > SLICE_MS) {
      await pause();
      sliceStart = performance.now();
    }
  }
}

/// Walks a parsed tree in slices; answers the first limit it passes, or null. A fragment's
/// top elements count as depth 1.
export async function overLimit(root: Element | DocumentFragment, limits: SanitizeLimits, pause: Yielder): Promise<keyof SanitizeLimits | null> {
  let elements = 0;
  let attributes = 0;
  let sliceStart = performance.now();
  const stack: Array<[Element, number]> = [];
  if (root.nodeType === 1) stack.push([root as Element, 1]);
  else for (let c = root.lastElementChild; c; c = c.previousElementSibling) stack.push([c, 1]);
  while (stack.length > 0) {
    const [el, depth] = stack.pop()!;
    if (++elements > limits.elements) return 'elements';
    if (depth > limits.depth) return 'depth';
    const n = el.attributes.length;
    if (n > limits.attributesPerElement) return 'attributesPerElement';
    attributes += n;
    if (attributes > limits.attributes) return 'attributes';
    for (let c = el.lastElementChild; c; c = c.previousElementSibling) stack.push([c, depth + 1]);
    if ((elements & 255) === 0 && performance.now() - sliceStart > SLICE_MS) {
      await pause();
      sliceStart = performance.now();
    }
  }
  return null;
}

/// `sanitizeMailHtml` for a message from outside: the work is measured first, in slices
/// that give the window its turn, and a message past the limits is refused (the reader
/// then shows its text) before anything heavy runs.
export async function sanitizeMailHtmlBounded(
  html: string,
  options: SanitizeOptions,
  limits: SanitizeLimits = MAIL_LIMITS,
  pause: Yielder = yieldToWindow,
): Promise<BoundedSanitized> {
  if (html.length > limits.length) return { ok: false, reason: 'length' };
  if ((await countStartTags(html, limits.elements, pause)) > limits.elements) return { ok: false, reason: 'elements' };
  await pause();
  const doc = new DOMParser().parseFromString(html, 'text/html');
  await pause();
  const over = await overLimit(doc.documentElement, limits, pause);
  if (over) return { ok: false, reason: over };
  await pause();
  const p = policyOf(options);
  const fragment = purified(html);
  await pause();
  let remote = false;
  let sliceStart = performance.now();
  const all = Array.from(fragment.querySelectorAll('*'));
  for (let i = 0; i < all.length; i++) {
    remote = cleanElement(all[i]!, p) || remote;
    if ((i & 127) === 127 && performance.now() - sliceStart > SLICE_MS) {
      await pause();
      sliceStart = performance.now();
    }
  }
  await pause();
  breakLongWords(fragment);
  return { ok: true, result: { html: serialise(fragment), hadRemoteContent: remote } };
}

// ---- Text the user writes ----

export const TEXT_COLOURS = ['#0f172a', '#64748b', '#e11d48', '#ea580c', '#ca8a04', '#16a34a', '#2563eb', '#7c3aed'] as const;
export const HIGHLIGHT_COLOURS = ['#fef08a', '#bbf7d0', '#bfdbfe', '#fbcfe8', '#e5e7eb'] as const;
export const SMALL_SIZE = '0.85em';
export const LARGE_SIZE = '1.25em';
export const INDENT_STEP_PX = 40;
export const INDENT_MAX_STEPS = 4;

/// A colour as "#rrggbb" (lower case), or null.
export function normaliseColour(text: string): string | null {
  const t = text.trim().toLowerCase();
  if (/^#[0-9a-f]{6}$/.test(t)) return t;
  if (/^#[0-9a-f]{3}$/.test(t)) return `#${t[1]}${t[1]}${t[2]}${t[2]}${t[3]}${t[3]}`;
  const m = /^rgb\(\s*(\d{1,3})\s*,\s*(\d{1,3})\s*,\s*(\d{1,3})\s*\)$/.exec(t);
  if (!m) return null;
  const parts = [m[1], m[2], m[3]].map(Number);
  if (parts.some((n) => n > 255)) return null;
  return '#' + parts.map((n) => n.toString(16).padStart(2, '0')).join('');
}

const RICH_TAGS = ['p', 'br', 'div', 'span', 'b', 'strong', 'i', 'em', 'u', 'ul', 'ol', 'li', 'a', 'h2', 'h3', 'blockquote', 'del', 's', 'sup', 'sub', 'hr'];
const BLOCKS = new Set(['P', 'DIV', 'H2', 'H3', 'LI', 'BLOCKQUOTE']);
// What a message being written may carry beyond that: the structure of a quoted or
// forwarded message and of a document sent as mail (headings, preformatted text, tables,
// figures) and its pictures, which travel inside the HTML.
const MAIL_TAGS = [
  ...RICH_TAGS,
  'h1', 'h4', 'h5', 'h6', 'pre', 'code', 'table', 'caption', 'thead', 'tbody', 'tfoot', 'tr', 'th', 'td', 'img', 'figure', 'figcaption',
];
const MAIL_BLOCKS = new Set([...BLOCKS, 'H1', 'H4', 'H5', 'H6', 'PRE', 'TD', 'TH', 'FIGURE', 'FIGCAPTION', 'CAPTION']);
// A picture inside the message itself: nothing is fetched to show it.
const INLINE_PICTURE = /^data:image\/(?:png|jpeg|gif|webp|bmp);base64,[a-z0-9+/=\s]*$/i;
const DIMENSION = /^\d{1,5}$/;
const SPAN = /^\d{1,3}$/;
const mentionsMono = (family: string) => /mono|courier/i.test(family);

function fontToSpan(font: Element): HTMLSpanElement {
  const span = font.ownerDocument.createElement('span');
  const parts: string[] = [];
  const size = Number.parseInt(font.getAttribute('size') ?? '3', 10);
  const n = Number.isNaN(size) ? 3 : size;
  if (n <= 2) parts.push(`font-size: ${SMALL_SIZE}`);
  else if (n >= 5) parts.push(`font-size: ${LARGE_SIZE}`);
  if (mentionsMono(font.getAttribute('face') ?? '')) parts.push('font-family: monospace');
  const colour = normaliseColour(font.getAttribute('color') ?? '');
  if (colour) parts.push(`color: ${colour}`);
  if (parts.length > 0) span.setAttribute('style', parts.join('; '));
  while (font.firstChild) span.appendChild(font.firstChild);
  return span;
}

/// Bold as the editor's CSS styling writes it: the keywords, or a numeric weight of 600 and more.
function isBoldWeight(value: string): boolean {
  const v = value.trim().toLowerCase();
  if (v === 'bold' || v === 'bolder') return true;
  return /^\d+(?:\.\d+)?$/.test(v) && Number(v) >= 600;
}

/// The style's first declaration of `property` (case-insensitive), trimmed; empty when none.
function declared(style: string, property: string): string {
  for (const part of style.split(';')) {
    const colon = part.indexOf(':');
    if (colon >= 0 && part.slice(0, colon).trim().toLowerCase() === property) return part.slice(colon + 1).trim();
  }
  return '';
}

/// Whether a quotation's style is the one the editor's Indent writes: no border at all (a
/// quotation of another program that draws only its left border stays a quotation).
function isIndentQuote(style: string): boolean {
  if (!/^none\b/i.test(declared(style, 'border') || declared(style, 'border-style'))) return false;
  const left = declared(style, 'border-left') || declared(style, 'border-left-style');
  return left === '' || /^none\b/i.test(left);
}

/// `el` as a `tag` element in its place, with its style and its children.
export function renamed(el: Element, tag: string): Element {
  const next = el.ownerDocument.createElement(tag);
  const style = el.getAttribute('style');
  if (style !== null) next.setAttribute('style', style);
  while (el.firstChild) next.appendChild(el.firstChild);
  el.replaceWith(next);
  return next;
}

/// Moves all of `el`'s children into a new `tag` that becomes its only child.
function wrapChildren(el: Element, tag: string): void {
  const wrapper = el.ownerDocument.createElement(tag);
  while (el.firstChild) wrapper.appendChild(el.firstChild);
  el.appendChild(wrapper);
}

/// The editor's font size as the cleaner keeps it: the small or the large size. With CSS
/// styling on, the size menu's Small and Large are written as the keywords "small" and
/// "x-large" (a larger or smaller keyword counts alike); "medium" is the normal size.
function fontSizeOf(value: string): string | null {
  const v = value.trim().toLowerCase();
  if (v === SMALL_SIZE || v === LARGE_SIZE) return v;
  if (v === 'xx-small' || v === 'x-small' || v === 'small' || v === 'smaller') return SMALL_SIZE;
  if (v === 'large' || v === 'x-large' || v === 'xx-large' || v === 'xxx-large' || v === '-webkit-xxx-large' || v === 'larger') return LARGE_SIZE;
  return null;
}

/// The left margin of a margin shorthand (one to four values), as the editor's Indent
/// writes it ("margin: 0 0 0 40px"); empty when it has none.
function marginLeftOf(margin: string): string {
  const parts = margin.trim().split(/\s+/).filter((p) => p !== '');
  if (parts.length === 0 || parts.length > 4) return '';
  return parts[parts.length === 4 ? 3 : parts.length === 1 ? 0 : 1]!;
}

/// The kept declarations of a composed element's style, in their fixed order.
function cleanStyle(style: string, tag: string, blocks: ReadonlySet<string>): string {
  const decl = new Map<string, string>();
  for (const part of style.split(';')) {
    const colon = part.indexOf(':');
    if (colon < 0) continue;
    const prop = part.slice(0, colon).trim().toLowerCase();
    if (prop && !decl.has(prop)) decl.set(prop, part.slice(colon + 1).trim());
  }
  const kept: string[] = [];
  const colour = normaliseColour(decl.get('color') ?? '');
  if (colour && (TEXT_COLOURS as readonly string[]).includes(colour)) kept.push(`color: ${colour}`);
  const bg = normaliseColour(decl.get('background-color') ?? '');
  if (bg && (HIGHLIGHT_COLOURS as readonly string[]).includes(bg)) kept.push(`background-color: ${bg}`);
  if (mentionsMono(decl.get('font-family') ?? '')) kept.push('font-family: monospace');
  const size = fontSizeOf(decl.get('font-size') ?? '');
  if (size) kept.push(`font-size: ${size}`);
  const words = (decl.get('text-decoration') ?? '')
    .toLowerCase()
    .split(/\s+/)
    .filter((w) => w === 'underline' || w === 'line-through');
  if (words.length > 0) kept.push(`text-decoration: ${[...new Set(words)].join(' ')}`);
  if (blocks.has(tag)) {
    const align = (decl.get('text-align') ?? '').toLowerCase();
    if (align === 'left' || align === 'center' || align === 'right') kept.push(`text-align: ${align}`);
    const m = /^(\d+)px$/i.exec(decl.get('margin-left') ?? marginLeftOf(decl.get('margin') ?? ''));
    if (m) {
      const px = Math.min(INDENT_MAX_STEPS, Math.floor(Number(m[1]) / INDENT_STEP_PX)) * INDENT_STEP_PX;
      if (px >= INDENT_STEP_PX) kept.push(`margin-left: ${px}px`);
    }
  }
  return kept.join('; ');
}

interface RichVocabulary {
  tags: string[];
  attributes: string[];
  blocks: ReadonlySet<string>;
}
const NOTE_VOCABULARY: RichVocabulary = { tags: RICH_TAGS, attributes: ['href', 'style', 'align', 'dir'], blocks: BLOCKS };
const MAIL_VOCABULARY: RichVocabulary = {
  tags: MAIL_TAGS,
  attributes: ['href', 'style', 'align', 'dir', 'src', 'alt', 'width', 'height', 'colspan', 'rowspan'],
  blocks: MAIL_BLOCKS,
};

/// The attributes beyond href, style and align that only some elements of a message keep:
/// a picture its inline source (else it goes), its text and size; a cell its spans.
/// False when the element went.
function keepMailAttributes(el: Element): boolean {
  const tag = el.tagName;
  if (tag === 'IMG' && !INLINE_PICTURE.test(el.getAttribute('src') ?? '')) {
    el.remove();
    return false;
  }
  const allowed = (name: string, value: string): boolean => {
    if (name === 'src' || name === 'alt') return tag === 'IMG';
    if (name === 'width' || name === 'height') return tag === 'IMG' && DIMENSION.test(value.trim());
    if (name === 'colspan' || name === 'rowspan') return (tag === 'TD' || tag === 'TH') && SPAN.test(value.trim());
    return true;
  };
  for (const a of Array.from(el.attributes)) if (!allowed(a.name, a.value)) el.removeAttribute(a.name);
  return true;
}

function cleanWith(html: string, v: RichVocabulary): string {
  const doc = new DOMParser().parseFromString(html, 'text/html');
  for (const font of Array.from(doc.body.querySelectorAll('font'))) font.replaceWith(fontToSpan(font));
  const fragment = purify().sanitize(doc.body.innerHTML, {
    ALLOWED_TAGS: v.tags,
    ALLOWED_ATTR: v.attributes,
    RETURN_DOM_FRAGMENT: true,
  }) as DocumentFragment;
  const mail = v === MAIL_VOCABULARY;
  for (let el of Array.from(fragment.querySelectorAll('*'))) {
    if (mail && !keepMailAttributes(el)) continue;
    // A writing direction: the text's own (auto), or one of the two set by hand.
    const dir = el.getAttribute('dir');
    if (dir !== null) {
      const d = dir.trim().toLowerCase();
      if (d === 'auto' || d === 'ltr' || d === 'rtl') el.setAttribute('dir', d);
      else el.removeAttribute('dir');
    }
    let style = el.getAttribute('style') ?? '';
    const align = el.getAttribute('align');
    if (align !== null) {
      el.removeAttribute('align');
      const a = align.toLowerCase();
      if ((a === 'left' || a === 'center' || a === 'right') && !/text-align/i.test(style)) style += `; text-align: ${a}`;
    }
    // With CSS styling on, the editor writes Bold and Italic as declarations the cleaner
    // does not keep: they become tags (italic outside bold) before the style is rebuilt.
    // The editor's Indent puts a paragraph into a quotation without its look (no border):
    // it stays an indented paragraph, not a quote.
    if (el.tagName === 'BLOCKQUOTE' && isIndentQuote(style)) el = renamed(el, 'div');
    const tag = el.tagName;
    if (tag !== 'B' && tag !== 'STRONG' && isBoldWeight(declared(style, 'font-weight'))) wrapChildren(el, 'b');
    if (tag !== 'I' && tag !== 'EM' && /^(?:italic|oblique)\b/i.test(declared(style, 'font-style'))) wrapChildren(el, 'i');
    // Superscript and Subscript, written as a declaration, become their tags.
    const raise = declared(style, 'vertical-align').toLowerCase();
    if (raise === 'super' && tag !== 'SUP') wrapChildren(el, 'sup');
    if (raise === 'sub' && tag !== 'SUB') wrapChildren(el, 'sub');
    const cleaned = cleanStyle(style, el.tagName, v.blocks);
    if (cleaned) el.setAttribute('style', cleaned);
    else el.removeAttribute('style');
    if (el.tagName === 'A') {
      const href = el.getAttribute('href');
      if (href !== null && !/^\s*(?:https?:|mailto:)/i.test(href)) el.removeAttribute('href');
    }
  }
  return serialise(fragment);
}

// The blocks that take the direction of their own text (dir="auto"), so that a paragraph
// in Arabic or Hebrew lays out right to left beside one in English.
const DIRECTED = new Set([...MAIL_BLOCKS, 'UL', 'OL']);
// What starts a line of its own at the top of a message: everything else is a run of its
// lines.
const TOP_BLOCKS = new Set([...DIRECTED, 'TABLE', 'HR', 'BR']);

/// Gives every block under `root` that has no direction of its own dir="auto".
export function directBlocks(root: ParentNode): void {
  for (const el of Array.from(root.querySelectorAll('*'))) if (DIRECTED.has(el.tagName) && !el.hasAttribute('dir')) el.setAttribute('dir', 'auto');
}

/// Composed HTML as it is sent: each block with the direction of its own text, and the
/// lines written straight at the top (the editor's first line, lines apart by <br>) each in
/// a block of their own that does the same.
export function withOwnDirections(html: string): string {
  const doc = new DOMParser().parseFromString(html, 'text/html');
  const body = doc.body;
  directBlocks(body);
  let run: Node[] = [];
  const close = (before: Node | null, emptyLine: boolean) => {
    const shows = run.some((n) => n.nodeType !== 3 || (n.nodeValue ?? '').trim() !== '');
    if (shows || emptyLine) {
      const line = doc.createElement('div');
      line.setAttribute('dir', 'auto');
      body.insertBefore(line, before);
      for (const n of run) line.appendChild(n);
      if (!shows) line.appendChild(doc.createElement('br'));
    }
    run = [];
  };
  for (const n of Array.from(body.childNodes)) {
    const tag = n.nodeType === 1 ? (n as Element).tagName : '';
    if (tag === 'BR') {
      close(n, true);
      n.remove();
    } else if (TOP_BLOCKS.has(tag)) {
      close(n, false);
    } else {
      run.push(n);
    }
  }
  close(null, false);
  return body.innerHTML;
}

/// Composed HTML reduced to the tags and styles the composer and the notes produce.
export function cleanRichText(html: string): string {
  return cleanWith(html, NOTE_VOCABULARY);
}

/// A message being written, reduced like `cleanRichText`, keeping besides what a quoted or
/// forwarded message or a document sent as mail holds: headings of every level,
/// preformatted text, tables and figures, and pictures carried in the message itself
/// (data URLs; a picture from anywhere else goes).
export function cleanComposedMail(html: string): string {
  return cleanWith(html, MAIL_VOCABULARY);
}

/// The plain alternative of composed HTML that shows no text but pictures (or a rule): the
/// pictures' own texts, one a line, empty when they have none; null when the HTML shows
/// nothing at all.
export function textOfPictures(html: string): string | null {
  const body = new DOMParser().parseFromString(html, 'text/html').body;
  if (body.querySelector('img, hr') === null) return null;
  return Array.from(body.querySelectorAll('img'))
    .map((img) => (img.getAttribute('alt') ?? '').replace(/\s+/g, ' ').trim())
    .filter((alt) => alt !== '')
    .join('\n');
}

// Blocks set apart by a blank line (their margins show as one), and blocks that only start
// a line of their own; a list is the first kind, a list inside a list the second.
const SPACED = new Set(['P', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'BLOCKQUOTE', 'PRE', 'FIGURE']);
const LINES = new Set(['DIV', 'LI', 'TR', 'TABLE', 'THEAD', 'TBODY', 'TFOOT', 'CAPTION', 'FIGCAPTION', 'HR']);
const LISTS = new Set(['UL', 'OL']);
const CELLS = new Set(['TD', 'TH']);
// Elements whose edges a blank of the markup's own layout never shows at.
const LAID_OUT = new Set([...SPACED, ...LINES, ...LISTS, ...CELLS]);
const LAYOUT_BLANKS = /[ \t\n\r\f]+/g;

/// Plain text written line by line: a block asks for the line breaks it needs before and
/// after it, and they are written only once more text follows (never at the start or the
/// end, and never more than the most any of them asked for).
class PlainLines {
  out = '';
  private wanted = 0;
  need(breaks: number): void {
    this.wanted = Math.max(this.wanted, breaks);
  }
  private flush(): void {
    if (this.wanted > 0 && this.out !== '') {
      const m = /\n*$/.exec(this.out);
      const have = m ? m[0].length : 0;
      if (have < this.wanted) this.out += '\n'.repeat(this.wanted - have);
    }
    this.wanted = 0;
  }
  atLineStart(): boolean {
    return this.wanted > 0 || this.out === '' || this.out.endsWith('\n');
  }
  write(text: string): void {
    if (text === '') return;
    this.flush();
    this.out += text;
  }
}

/// The plain alternative of composed HTML: the text as the HTML shows it. Lines are as the
/// HTML lays them out: a paragraph, a heading, a quotation or a list is set apart by a blank
/// line, a line of the editor (a div) starts a line of its own, and the line break that
/// ends a block's last line is not written twice. Blanks and line ends of the markup's
/// layout (a quoted message's source lines) count as the one blank they show as, and not at
/// all between blocks or at a line's start; preformatted text keeps its own; the editor's
/// non-breaking spaces (the way it keeps a run of typed blanks) are blanks. A quotation's
/// lines start with "> ", a numbered list's items carry their numbers, a list inside a list
/// is indented under its item, and table cells are set apart by tabs.
export function htmlToPlainText(html: string): string {
  const doc = new DOMParser().parseFromString(html, 'text/html');
  // The lists an element is in, its own included.
  const listDepth = (el: Element) => {
    let n = 0;
    for (let e: Element | null = el; e; e = e.parentElement) if (LISTS.has(e.tagName)) n++;
    return n;
  };
  const laidOut = (n: Node | null) => n === null || (n.nodeType === 1 && LAID_OUT.has((n as Element).tagName));
  const shownText = (text: string, pre: boolean) => (pre ? text : text.replace(LAYOUT_BLANKS, ' ')).replace(/\u00a0/g, ' ');
  const render = (nodes: Iterable<Node>, pre: boolean): string => {
    const lines = new PlainLines();
    const walk = (node: Node, pre: boolean): void => {
      if (node.nodeType === 3) {
        const text = node.nodeValue ?? '';
        if (pre) return lines.write(shownText(text, true));
        let shown = text.replace(LAYOUT_BLANKS, ' ');
        if (shown === ' ' && (laidOut(node.previousSibling) || laidOut(node.nextSibling))) return;
        if (lines.atLineStart()) shown = shown.replace(/^ /, '');
        return lines.write(shown.replace(/\u00a0/g, ' '));
      }
      if (node.nodeType !== 1) return;
      const el = node as Element;
      const tag = el.tagName;
      const inPre = pre || tag === 'PRE';
      const inner = () => {
        for (const c of Array.from(el.childNodes)) walk(c, inPre);
      };
      if (tag === 'BR') {
        lines.write('\n');
        return;
      }
      if (tag === 'A') {
        const text = shownText(el.textContent ?? '', inPre);
        const href = el.getAttribute('href');
        lines.write(href && href !== text ? `${text} (${href})` : text);
        return;
      }
      if (tag === 'BLOCKQUOTE') {
        const quoted = render(el.childNodes, inPre).replace(/^\n+|\n+$/g, '');
        lines.need(2);
        lines.write(quoted.split('\n').map((l) => (l === '' ? '>' : `> ${l}`)).join('\n'));
        lines.need(2);
        return;
      }
      if (tag === 'LI') {
        const list = el.parentElement;
        let mark = '- ';
        if (list?.tagName === 'OL') mark = `${Array.from(list.children).filter((c) => c.tagName === 'LI').indexOf(el) + 1}. `;
        lines.need(1);
        lines.write(`${'  '.repeat(Math.max(0, listDepth(el) - 1))}${mark}`);
        inner();
        lines.need(1);
        return;
      }
      if (CELLS.has(tag)) {
        const before = el.previousElementSibling;
        if (before && CELLS.has(before.tagName)) lines.write('\t');
        inner();
        return;
      }
      // A list inside a list (in an item, or straight inside as the editor's Indent makes
      // it) goes on under the item before it, a level further in.
      const breaks = SPACED.has(tag) || (LISTS.has(tag) && listDepth(el) === 1) ? 2 : LINES.has(tag) || LISTS.has(tag) ? 1 : 0;
      lines.need(breaks);
      inner();
      lines.need(breaks);
    };
    for (const n of Array.from(nodes)) walk(n, pre);
    return lines.out;
  };
  return render(doc.body.childNodes, false)
    .replace(/\n{3,}/g, '\n\n')
    .trim();
}
