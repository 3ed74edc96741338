// Document body HTML: the small vocabulary a document body is written in, the normaliser
// that reduces any HTML to it without failing, and what is built on it (the canonical body
// behind every save and comparison, heading identifiers, pasted-HTML cleaning and the
// pruning of images the body no longer uses).
import { HIGHLIGHT_COLOURS, TEXT_COLOURS, normaliseColour, purify, renamed } from '../html/sanitize';

export { HIGHLIGHT_COLOURS, TEXT_COLOURS };

export const BODY_TAGS = [
  'p', 'div', 'h1', 'h2', 'h3', 'h4', 'blockquote', 'pre', 'ul', 'ol', 'li', 'hr', 'figure', 'figcaption', 'img',
  'toc', 'pagebreak', 'br', 'span', 'b', 'strong', 'i', 'em', 'u', 'del', 's', 'sub', 'sup', 'a',
] as const;
export const BODY_ATTRIBUTES = [
  'style', 'data-font', 'id', 'href', 'data-ref', 'alt', 'data-width', 'data-align', 'data-tasks', 'data-checked',
] as const;

export const FONT_SIZES = ['0.85em', '1.25em', '8pt', '9pt', '10pt', '11pt', '12pt', '14pt', '16pt', '18pt', '20pt', '24pt', '28pt', '36pt'];
export const INDENT_STEP_PX = 40;
export const INDENT_MAX_LEVEL = 4;

const BLOCKS = new Set(['p', 'div', 'h1', 'h2', 'h3', 'h4', 'li', 'blockquote', 'pre']);
const HEADINGS = new Set(['h1', 'h2', 'h3', 'h4']);
const HEADING_ID = /^h-[a-z0-9][a-z0-9-]*$/;
const IMAGE_ID = /^i[1-9][0-9]*$/;
const BOLD = new Set(['bold', 'bolder', '600', '700', '800', '900']);

export const isHeadingId = (id: string): boolean => HEADING_ID.test(id);
export const isImageId = (id: string): boolean => IMAGE_ID.test(id);

/// The value of the first declaration of `property` in a style text (trimmed), or null.
/// Names match only as a whole declaration name, so background-color is never color.
export function styleValue(style: string, property: string): string | null {
  for (const part of style.split(';')) {
    const colon = part.indexOf(':');
    if (colon < 0) continue;
    if (part.slice(0, colon).trim().toLowerCase() === property) return part.slice(colon + 1).trim();
  }
  return null;
}

const paletteColour = (value: string | null, palette: readonly string[]): string | null => {
  const c = value === null ? null : normaliseColour(value);
  return c && palette.includes(c) ? c : null;
};

/// The declarations of `style` that the body keeps on an element named `tag`, in their order.
export function bodyStyle(style: string, tag: string): string {
  const out: string[] = [];
  const block = BLOCKS.has(tag);
  const get = (p: string) => styleValue(style, p);
  const colour = paletteColour(get('color'), TEXT_COLOURS);
  if (colour) out.push(`color: ${colour}`);
  const size = get('font-size');
  if (size !== null && FONT_SIZES.includes(size)) out.push(`font-size: ${size}`);
  const decoration = get('text-decoration');
  if (decoration !== null) {
    const words = decoration
      .split(/\s+/)
      .map((w) => w.toLowerCase())
      .filter((w) => w === 'underline' || w === 'line-through');
    if (words.length > 0) out.push(`text-decoration: ${words.join(' ')}`);
  }
  if (!block) {
    const bg = paletteColour(get('background-color'), HIGHLIGHT_COLOURS);
    if (bg) out.push(`background-color: ${bg}`);
  }
  if (block) {
    const align = get('text-align')?.toLowerCase();
    if (align && ['left', 'center', 'right', 'justify'].includes(align)) out.push(`text-align: ${align}`);
    const m = /^(\d+)px$/.exec(get('margin-left') ?? '');
    if (m) {
      const level = Math.min(INDENT_MAX_LEVEL, Math.floor(Number(m[1]) / INDENT_STEP_PX));
      if (level > 0) out.push(`margin-left: ${level * INDENT_STEP_PX}px`);
    }
    if (get('text-indent') === '1.5em') out.push('text-indent: 1.5em');
    const lh = get('line-height');
    if (lh !== null && ['1', '1.15', '1.5', '2'].includes(lh)) out.push(`line-height: ${lh}`);
    for (const p of ['margin-top', 'margin-bottom']) {
      const v = get(p);
      if (v !== null && ['6pt', '12pt', '24pt'].includes(v)) out.push(`${p}: ${v}`);
    }
  }
  if (tag === 'ol') {
    const t = get('list-style-type')?.toLowerCase();
    if (t && ['lower-alpha', 'upper-alpha', 'lower-roman', 'upper-roman'].includes(t)) out.push(`list-style-type: ${t}`);
  }
  return out.join('; ');
}

/// Whether the body keeps a link to `href`: http, https, mailto, or a heading of the body.
export const keepHref = (href: string): boolean =>
  (href.startsWith('#') && isHeadingId(href.slice(1))) || /^\s*(?:https?:|mailto:)/i.test(href);

function wrapChildren(el: Element, tag: string): void {
  const wrapper = el.ownerDocument.createElement(tag);
  while (el.firstChild) wrapper.appendChild(el.firstChild);
  el.appendChild(wrapper);
}

function normaliseElement(el: Element): void {
  const tag = el.localName;
  const style = el.getAttribute('style');
  if (style !== null) {
    if (BOLD.has((styleValue(style, 'font-weight') ?? '').toLowerCase())) wrapChildren(el, 'b');
    const fs = (styleValue(style, 'font-style') ?? '').toLowerCase();
    if (fs === 'italic' || fs === 'oblique') wrapChildren(el, 'i');
    const kept = bodyStyle(style, tag);
    if (kept) el.setAttribute('style', kept);
    else el.removeAttribute('style');
  }
  const font = el.getAttribute('data-font');
  if (font !== null && font !== 'serif' && font !== 'mono') el.removeAttribute('data-font');
  const id = el.getAttribute('id');
  if (id !== null && !(HEADINGS.has(tag) && isHeadingId(id))) el.removeAttribute('id');
  const href = el.getAttribute('href');
  if (href !== null && (tag !== 'a' || !keepHref(href))) el.removeAttribute('href');
  if (tag === 'img') {
    el.removeAttribute('src');
    el.removeAttribute('srcset');
    const ref = el.getAttribute('data-ref');
    if (ref === null || !isImageId(ref)) {
      el.remove();
      return;
    }
  } else {
    el.removeAttribute('data-ref');
    el.removeAttribute('alt');
  }
  if (tag === 'figure') {
    const w = el.getAttribute('data-width');
    if (w !== null && !(/^\d+$/.test(w) && Number(w) >= 10 && Number(w) <= 100)) el.removeAttribute('data-width');
    const a = el.getAttribute('data-align');
    if (a !== null && !['left', 'center', 'right'].includes(a)) el.removeAttribute('data-align');
  } else {
    el.removeAttribute('data-width');
    el.removeAttribute('data-align');
  }
  if (tag !== 'ul' || el.getAttribute('data-tasks') !== '1') el.removeAttribute('data-tasks');
  const checked = el.getAttribute('data-checked');
  if (checked !== null) {
    const parent = el.parentElement;
    const inTasks = tag === 'li' && parent?.localName === 'ul' && parent.getAttribute('data-tasks') === '1';
    if (!inTasks || (checked !== 'true' && checked !== 'false')) el.removeAttribute('data-checked');
  }
  if ((tag === 'toc' || tag === 'pagebreak') && el.firstChild) {
    const after = el.nextSibling;
    const parent = el.parentNode;
    while (el.firstChild) parent?.insertBefore(el.firstChild, after);
  }
}

// Tables have no place in a body; they are let through the cleaner only to be turned into
// rows of text (a removed header row would take its text along).
const TABLE_TAGS = ['table', 'caption', 'thead', 'tbody', 'tfoot', 'tr', 'th', 'td'];
const CELL_BLOCKS = new Set([...BLOCKS, 'ul', 'ol', 'figure', 'figcaption', 'hr', 'toc', 'pagebreak', 'table', ...TABLE_TAGS]);

const isBlank = (node: Node): boolean => (node.textContent ?? '').trim() === '';

// Nothing to show: no text and no image.
const showsNothing = (node: Node): boolean => isBlank(node) && !(node.nodeType === 1 && (node as Element).querySelector('img'));

// The content of `from` moved into `into` as inline content, a line break between blocks.
function moveInline(from: Node, into: Element, placed = { any: false }): void {
  for (const child of Array.from(from.childNodes)) {
    if (child.nodeType === 1 && CELL_BLOCKS.has((child as Element).localName)) {
      if (showsNothing(child)) continue;
      if (placed.any) into.appendChild(into.ownerDocument.createElement('br'));
      moveInline(child, into, placed);
    } else {
      placed.any ||= !showsNothing(child);
      into.appendChild(child);
    }
  }
}

/// Each table (a pasted one, an imported Markdown one) as one paragraph per row, its cells
/// apart by " | " and header cells in bold, its caption a paragraph before the rows.
function tablesAsRows(root: HTMLElement): void {
  for (const table of Array.from(root.querySelectorAll('table')).reverse()) {
    const doc = table.ownerDocument;
    const own = (el: Element) => el.closest('table') === table;
    const rows: Element[] = [];
    for (const caption of Array.from(table.querySelectorAll('caption')).filter(own)) {
      if (showsNothing(caption)) continue;
      const p = doc.createElement('p');
      moveInline(caption, p);
      rows.push(p);
    }
    for (const tr of Array.from(table.querySelectorAll('tr')).filter(own)) {
      const cells = Array.from(tr.children).filter((c) => c.localName === 'td' || c.localName === 'th');
      if (cells.every(showsNothing)) continue;
      const p = doc.createElement('p');
      cells.forEach((cell, i) => {
        if (i > 0) p.append(' | ');
        if (cell.localName === 'th' && !showsNothing(cell)) moveInline(cell, p.appendChild(doc.createElement('b')));
        else moveInline(cell, p);
      });
      rows.push(p);
    }
    table.replaceWith(...rows);
  }
}

/// The body reduced to the vocabulary (elements, attributes and styles); never fails.
export function normaliseBody(html: string): string {
  const body = purify().sanitize(html, {
    ALLOWED_TAGS: [...BODY_TAGS, ...TABLE_TAGS],
    ALLOWED_ATTR: [...BODY_ATTRIBUTES],
    ALLOW_DATA_ATTR: false,
    RETURN_DOM: true,
  }) as HTMLElement;
  tablesAsRows(body);
  for (const el of Array.from(body.querySelectorAll('*'))) normaliseElement(el);
  return body.innerHTML;
}

function convertFonts(root: ParentNode): void {
  for (const font of Array.from(root.querySelectorAll('font'))) {
    const span = font.ownerDocument.createElement('span');
    const parts: string[] = [];
    const size = Number.parseInt(font.getAttribute('size') ?? '3', 10);
    const n = Number.isNaN(size) ? 3 : size;
    if (n <= 2) parts.push('font-size: 0.85em');
    else if (n >= 5) parts.push('font-size: 1.25em');
    const color = font.getAttribute('color');
    if (color) parts.push(`color: ${color}`);
    if (parts.length > 0) span.setAttribute('style', parts.join('; '));
    while (font.firstChild) span.appendChild(font.firstChild);
    font.replaceWith(span);
  }
}

export interface HeadingEntry {
  id: string;
  text: string;
  level: number;
}

/// A fresh identifier for a heading text: "h-" and a slug of at most 60 characters.
export function headingSlug(text: string): string {
  const slug = text
    .toLowerCase()
    .normalize('NFKD')
    .replace(/[\u0300-\u036f]/g, '')
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, 60);
  return `h-${slug || 'section'}`;
}

/// Gives every heading of the tree a valid identifier unique in it; lists the headings.
export function assignHeadingIds(root: ParentNode): HeadingEntry[] {
  const headings = Array.from(root.querySelectorAll('h1, h2, h3, h4'));
  const used = new Set<string>();
  for (const h of headings) {
    const id = h.getAttribute('id');
    if (id !== null && isHeadingId(id)) used.add(id);
  }
  const kept = new Set<string>();
  const out: HeadingEntry[] = [];
  for (const h of headings) {
    let id = h.getAttribute('id');
    if (id === null || !isHeadingId(id) || kept.has(id)) {
      const base = headingSlug(h.textContent ?? '');
      id = base;
      for (let n = 2; used.has(id); n++) id = `${base}-${n}`;
      used.add(id);
      h.setAttribute('id', id);
    }
    kept.add(id);
    out.push({ id, text: h.textContent ?? '', level: Number(h.localName.slice(1)) });
  }
  return out;
}

const parseHtml = (html: string): Document => new DOMParser().parseFromString(html, 'text/html');

/// The body as it is saved, exported, printed and compared.
export function canonicalBody(html: string): string {
  const doc = parseHtml(html);
  convertFonts(doc.body);
  assignHeadingIds(doc.body);
  return normaliseBody(doc.body.innerHTML);
}

/// Whether two bodies differ only in markup that the canonical body irons out.
export function sameBody(a: string, b: string): boolean {
  if (a === b) return true;
  try {
    return canonicalBody(a) === canonicalBody(b);
  } catch {
    // bodies that can't be compared count as different
    return false;
  }
}

function liftHeadingsOutOfLists(body: HTMLElement): void {
  for (let round = 0; round < 500; round++) {
    const heading = Array.from(body.querySelectorAll('h1, h2, h3, h4')).find((h) => h.closest('li'));
    if (!heading) return;
    let list: Element | null = null;
    for (let p = heading.parentElement; p && p !== body; p = p.parentElement)
      if (p.localName === 'ul' || p.localName === 'ol') list = p;
    if (!list) return;
    const item = Array.from(list.children).find((c) => c.localName === 'li' && c.contains(heading)) ?? null;
    list.after(heading);
    if (!item) continue;
    const rest: Element[] = [];
    for (let s = item.nextElementSibling; s; s = s.nextElementSibling) if (s.localName === 'li') rest.push(s);
    if (rest.length > 0) {
      const tail = body.ownerDocument.createElement(list.localName);
      for (const r of rest) tail.appendChild(r);
      heading.after(tail);
    }
    if (isBlank(item)) item.remove();
    if (isBlank(list)) list.remove();
  }
}

const NOT_BOLD = new Set(['normal', 'lighter', '100', '200', '300', '400', '500']);
// Blocks of web pages and word processors that the body has no element for: as paragraphs
// (the deeper headings as the deepest one), so their texts don't run together.
const PAGE_BLOCKS: Record<string, string> = {
  h5: 'h4', h6: 'h4', address: 'div', article: 'div', aside: 'div', center: 'div', dd: 'div', details: 'div', dl: 'div',
  dt: 'div', fieldset: 'div', footer: 'div', form: 'div', header: 'div', legend: 'div', main: 'div', nav: 'div',
  section: 'div', summary: 'div',
};

/// Markup of web pages (pasted, or Markdown rendered for an import) as the body can keep it.
/// A web editor's clipboard marks plain text with a bold or italic element that its style
/// undoes (a whole pasted page inside one `b` with the weight normal): such an element
/// becomes a span, or gives way to its content when that holds blocks. Blocks without an
/// element of their own become paragraphs; inline code outside a code block becomes text in
/// the mono face.
export function pageMarkup(body: ParentNode): void {
  for (const el of Array.from(body.querySelectorAll('b, strong, i, em'))) {
    const style = el.getAttribute('style') ?? '';
    const bold = el.localName === 'b' || el.localName === 'strong';
    const undone = bold
      ? NOT_BOLD.has((styleValue(style, 'font-weight') ?? '').toLowerCase())
      : (styleValue(style, 'font-style') ?? '').toLowerCase() === 'normal';
    if (!undone) continue;
    if (el.querySelector('p, div, h1, h2, h3, h4, h5, h6, ul, ol, li, blockquote, pre, table, figure, hr')) el.replaceWith(...Array.from(el.childNodes));
    else renamed(el, 'span');
  }
  for (const el of Array.from(body.querySelectorAll(Object.keys(PAGE_BLOCKS).join(', ')))) renamed(el, PAGE_BLOCKS[el.localName]!);
  for (const el of Array.from(body.querySelectorAll('code, kbd, samp, tt'))) {
    if (el.closest('pre')) continue;
    renamed(el, 'span').setAttribute('data-font', 'mono');
  }
}

/// The HTML the editor inserts for pasted HTML.
export function cleanPastedHtml(html: string): string {
  const doc = parseHtml(html);
  convertFonts(doc.body);
  pageMarkup(doc.body);
  liftHeadingsOutOfLists(doc.body);
  for (const el of Array.from(doc.body.querySelectorAll('[id]'))) el.removeAttribute('id');
  return normaliseBody(doc.body.innerHTML);
}

/// The media items that some image of the body names, in media order.
export function referencedMedia<T extends { id: string }>(media: readonly T[], bodyHtml: string): T[] {
  const refs = new Set<string>();
  for (const img of Array.from(parseHtml(bodyHtml).body.querySelectorAll('img'))) {
    const ref = img.getAttribute('data-ref');
    if (ref !== null) refs.add(ref);
  }
  return media.filter((m) => refs.has(m.id));
}
