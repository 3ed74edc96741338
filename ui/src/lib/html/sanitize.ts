// Untrusted mail HTML made safe to show: everything active goes (DOMPurify), and every
// reference that would reach the network is either removed, kept, or routed through the
// service's image proxy. Content-id references become the message's own inline images.
import createDOMPurify, { type DOMPurify } from 'dompurify';
import type { ImageProxy } from './proxy';
import { proxiedUrl } from './proxy';

let purifier: DOMPurify | null = null;
/// One purifier per window, made on first use (the library needs the window's DOM).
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
const REMOTE = /^\s*(?:https?:|\/\/)/i;
const REMOTE_ANYWHERE = /https?:|\/\//i;
const CSS_URL = /url\(\s*(?:"([^"]*)"|'([^']*)'|([^)"']*?))\s*\)/gi;

/// A reference that loads from the network: http:, https: or protocol-relative.
export const isRemoteReference = (value: string): boolean => REMOTE.test(value);

/// The content-id key: one leading "<" and one trailing ">" off, trimmed, lower-cased.
export function contentIdKey(id: string): string {
  let k = id;
  if (k.startsWith('<')) k = k.slice(1);
  if (k.endsWith('>')) k = k.slice(0, -1);
  return k.trim().toLowerCase();
}

function lookupCid(images: SanitizeOptions['cidImages'], key: string): string | undefined {
  if (!images) return undefined;
  if (images instanceof Map) return images.get(key);
  return Object.prototype.hasOwnProperty.call(images, key) ? (images as Record<string, string>)[key] : undefined;
}

interface RemotePolicy {
  allowRemote: boolean;
  proxy: ImageProxy | null;
}

/// CSS text with its remote url(...) references handled; found tells whether there were any.
function rewriteCss(css: string, p: RemotePolicy): { css: string; found: boolean } {
  let found = false;
  const out = css.replace(CSS_URL, (whole, dq: string | undefined, sq: string | undefined, bare: string | undefined) => {
    const target = dq ?? sq ?? bare ?? '';
    if (!isRemoteReference(target)) return whole;
    found = true;
    if (!p.allowRemote) return 'url()';
    if (p.proxy) return `url("${proxiedUrl(p.proxy, target)}")`;
    return whole;
  });
  return { css: out, found };
}

function rewriteSrcset(value: string, proxy: ImageProxy): string {
  return value
    .split(',')
    .map((candidate) => {
      const m = /^(\s*)(\S+)(.*)$/s.exec(candidate);
      if (!m) return candidate;
      const [, lead, url, rest] = m as unknown as [string, string, string, string];
      return isRemoteReference(url) ? `${lead}${proxiedUrl(proxy, url)}${rest}` : candidate;
    })
    .join(',');
}

export function sanitizeMailHtml(html: string, options: SanitizeOptions): SanitizedHtml {
  const p: RemotePolicy = { allowRemote: options.allowRemote, proxy: options.proxy ?? null };
  const fragment = purify().sanitize(html, {
    USE_PROFILES: { html: true },
    FORBID_TAGS: MAIL_FORBIDDEN,
    ADD_TAGS: ['style'],
    // A style element before any content stays where it is.
    FORCE_BODY: true,
    RETURN_DOM_FRAGMENT: true,
  }) as DocumentFragment;
  let remote = false;
  for (const el of Array.from(fragment.querySelectorAll('*'))) {
    for (const name of ['src', 'poster', 'background']) {
      const value = el.getAttribute(name);
      if (value === null) continue;
      if (isRemoteReference(value)) {
        remote = true;
        if (!p.allowRemote) el.removeAttribute(name);
        else if (p.proxy) el.setAttribute(name, proxiedUrl(p.proxy, value));
      } else if (/^\s*cid:/i.test(value)) {
        const data = lookupCid(options.cidImages, contentIdKey(value.trim().slice(4)));
        if (data === undefined) el.removeAttribute(name);
        else el.setAttribute(name, data);
      }
    }
    const srcset = el.getAttribute('srcset');
    if (srcset !== null && REMOTE_ANYWHERE.test(srcset)) {
      remote = true;
      if (!p.allowRemote) el.removeAttribute('srcset');
      else if (p.proxy) el.setAttribute('srcset', rewriteSrcset(srcset, p.proxy));
    }
    const style = el.getAttribute('style');
    if (style !== null) {
      const r = rewriteCss(style, p);
      if (r.found) {
        remote = true;
        el.setAttribute('style', r.css);
      }
    }
    if (el.tagName === 'STYLE') {
      const r = rewriteCss(el.textContent ?? '', p);
      if (r.found) {
        remote = true;
        el.textContent = r.css;
      }
    }
  }
  const holder = document.createElement('div');
  holder.appendChild(fragment);
  return { html: holder.innerHTML, hadRemoteContent: remote };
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

/// The kept declarations of a composed element's style, in their fixed order.
function cleanStyle(style: string, tag: string): string {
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
  const size = decl.get('font-size');
  if (size === SMALL_SIZE || size === LARGE_SIZE) kept.push(`font-size: ${size}`);
  const words = (decl.get('text-decoration') ?? '')
    .toLowerCase()
    .split(/\s+/)
    .filter((w) => w === 'underline' || w === 'line-through');
  if (words.length > 0) kept.push(`text-decoration: ${[...new Set(words)].join(' ')}`);
  if (BLOCKS.has(tag)) {
    const align = (decl.get('text-align') ?? '').toLowerCase();
    if (align === 'left' || align === 'center' || align === 'right') kept.push(`text-align: ${align}`);
    const m = /^(\d+)px$/i.exec(decl.get('margin-left') ?? '');
    if (m) {
      const px = Math.min(INDENT_MAX_STEPS, Math.floor(Number(m[1]) / INDENT_STEP_PX)) * INDENT_STEP_PX;
      if (px >= INDENT_STEP_PX) kept.push(`margin-left: ${px}px`);
    }
  }
  return kept.join('; ');
}

/// Composed HTML reduced to the tags and styles the composer and the notes produce.
export function cleanRichText(html: string): string {
  const doc = new DOMParser().parseFromString(html, 'text/html');
  for (const font of Array.from(doc.body.querySelectorAll('font'))) font.replaceWith(fontToSpan(font));
  const fragment = purify().sanitize(doc.body.innerHTML, {
    ALLOWED_TAGS: RICH_TAGS,
    ALLOWED_ATTR: ['href', 'style', 'align'],
    RETURN_DOM_FRAGMENT: true,
  }) as DocumentFragment;
  for (const el of Array.from(fragment.querySelectorAll('*'))) {
    let style = el.getAttribute('style') ?? '';
    const align = el.getAttribute('align');
    if (align !== null) {
      el.removeAttribute('align');
      const a = align.toLowerCase();
      if ((a === 'left' || a === 'center' || a === 'right') && !/text-align/i.test(style)) style += `; text-align: ${a}`;
    }
    const cleaned = cleanStyle(style, el.tagName);
    if (cleaned) el.setAttribute('style', cleaned);
    else el.removeAttribute('style');
    if (el.tagName === 'A') {
      const href = el.getAttribute('href');
      if (href !== null && !/^\s*(?:https?:|mailto:)/i.test(href)) el.removeAttribute('href');
    }
  }
  const holder = document.createElement('div');
  holder.appendChild(fragment);
  return holder.innerHTML;
}

const PARAGRAPHS = new Set(['P', 'DIV', 'H1', 'H2', 'H3', 'H4', 'BLOCKQUOTE', 'UL', 'OL']);

/// The plain alternative of composed HTML.
export function htmlToPlainText(html: string): string {
  const doc = new DOMParser().parseFromString(html, 'text/html');
  const walk = (node: Node): string => {
    if (node.nodeType === 3) return node.nodeValue ?? '';
    if (node.nodeType !== 1) return '';
    const el = node as Element;
    const inner = () => Array.from(el.childNodes).map(walk).join('');
    const tag = el.tagName;
    if (tag === 'BR') return '\n';
    if (tag === 'A') {
      const text = el.textContent ?? '';
      const href = el.getAttribute('href');
      return href && href !== text ? `${text} (${href})` : text;
    }
    if (tag === 'LI') return `\n- ${inner()}`;
    if (PARAGRAPHS.has(tag)) return `\n${inner()}\n`;
    return inner();
  };
  return Array.from(doc.body.childNodes)
    .map(walk)
    .join('')
    .replace(/\n{3,}/g, '\n\n')
    .trim();
}
