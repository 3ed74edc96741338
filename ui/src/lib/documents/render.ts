// A document shown read-only: the display HTML of previews (images resolved, figures laid
// out, task boxes drawn, fonts applied, page breaks and the table of contents expanded) and
// the self-contained print page that the print view shows and prints.
import { escapeHtml } from '../html/sanitize';
import { markDirections } from './direction';
import { type QvdocModel, type QvdocPage, readQvdoc, withUsableTimes, writeQvdoc } from './qvdoc';

export interface RenderedQvdoc {
  title: string;
  language: string;
  page: QvdocPage;
  html: string;
  readOnly: boolean;
}
export interface PrintedQvdoc {
  title: string;
  doc: string;
}

export const SANS_FAMILY = "'Inter', system-ui, -apple-system, sans-serif";
export const SERIF_FAMILY = "'Source Serif 4', Georgia, 'Times New Roman', serif";
export const MONO_FAMILY = "'JetBrains Mono', var(--font-mono, ui-monospace, monospace)";

const appendStyle = (el: Element, declaration: string) => {
  const style = el.getAttribute('style');
  el.setAttribute('style', style ? `${style}; ${declaration}` : declaration);
};

export function renderQvdoc(text: string, print = false): RenderedQvdoc {
  const { doc, readOnly } = readQvdoc(text);
  const parsed = new DOMParser().parseFromString(doc.bodyHtml, 'text/html');
  const body = parsed.body;
  const media = new Map(doc.media.map((m) => [m.id, m]));
  for (const img of Array.from(body.querySelectorAll('img'))) {
    const item = media.get(img.getAttribute('data-ref') ?? '');
    if (!item) {
      img.remove();
      continue;
    }
    img.setAttribute('src', `data:${item.type};base64,${item.data}`);
    img.setAttribute('style', 'max-width: 100%');
  }
  for (const figure of Array.from(body.querySelectorAll('figure'))) {
    const parts: string[] = [];
    const width = figure.getAttribute('data-width');
    if (width !== null) parts.push(`width: ${width}%`);
    const align = figure.getAttribute('data-align');
    if (align === 'center') parts.push('margin-left: auto; margin-right: auto');
    else if (align === 'right') parts.push('float: right; margin: 0.25em 0 0.6em 1.2em');
    else if (align === 'left') parts.push('float: left; margin: 0.25em 1.2em 0.6em 0');
    if (parts.length > 0) figure.setAttribute('style', parts.join('; '));
    else figure.removeAttribute('style');
  }
  for (const li of Array.from(body.querySelectorAll('ul[data-tasks] > li[data-checked]'))) {
    li.setAttribute('style', 'list-style: none');
    li.insertBefore(parsed.createTextNode(li.getAttribute('data-checked') === 'true' ? '☑ ' : '☐ '), li.firstChild);
  }
  for (const el of Array.from(body.querySelectorAll('[data-font]'))) {
    const face = el.getAttribute('data-font');
    if (face === 'serif') appendStyle(el, `font-family: ${SERIF_FAMILY}`);
    else if (face === 'mono') appendStyle(el, `font-family: ${MONO_FAMILY}`);
  }
  for (const br of Array.from(body.querySelectorAll('pagebreak'))) {
    const div = parsed.createElement('div');
    div.setAttribute('aria-hidden', 'true');
    div.setAttribute(
      'style',
      print
        ? 'break-before: page; page-break-before: always; height: 0'
        : 'border-top: 1px dashed var(--border); margin: 1.5em 0; height: 0',
    );
    br.replaceWith(div);
  }
  const headings = Array.from(body.querySelectorAll('h1[id], h2[id], h3[id], h4[id]')).map((h) => ({
    id: h.getAttribute('id') ?? '',
    text: h.textContent ?? '',
    level: Number(h.localName.slice(1)),
  }));
  for (const toc of Array.from(body.querySelectorAll('toc'))) {
    if (headings.length === 0) {
      toc.remove();
      continue;
    }
    const nav = parsed.createElement('nav');
    const ul = parsed.createElement('ul');
    ul.setAttribute('style', 'list-style: none; padding-left: 0');
    for (const h of headings) {
      const li = parsed.createElement('li');
      if (h.level > 1) li.setAttribute('style', `margin-left: ${(h.level - 1) * 1.25}em`);
      const a = parsed.createElement('a');
      a.setAttribute('href', `#${h.id}`);
      a.textContent = h.text;
      li.appendChild(a);
      ul.appendChild(li);
    }
    nav.appendChild(ul);
    toc.replaceWith(nav);
  }
  // A block that reads right to left says so; a list or quotation then has its markers
  // and rule on the right.
  markDirections(body);
  for (const el of Array.from(body.querySelectorAll('[dir]')))
    if (!/(^|;)\s*text-align\s*:/.test(el.getAttribute('style') ?? '')) appendStyle(el, 'text-align: start');
  for (const el of Array.from(body.querySelectorAll('ul[dir="rtl"], ol[dir="rtl"]'))) appendStyle(el, 'padding-left: 0; padding-right: 1.6em');
  // An item that reads against its list keeps the list's indent on its own start side.
  for (const li of Array.from(body.querySelectorAll('ul > li[dir], ol > li[dir]')))
    if (!li.closest('nav')) appendStyle(li, li.getAttribute('dir') === 'rtl' ? 'margin-right: 1.6em' : 'margin-left: 1.6em');
  for (const el of Array.from(body.querySelectorAll('blockquote[dir="rtl"]')))
    appendStyle(el, 'border-left: 0; border-right: 3px solid #c9cdd4; padding: 0.1em 0.9em 0.1em 0');
  const wrapper = parsed.createElement('div');
  wrapper.setAttribute('style', `font-family: ${SANS_FAMILY}`);
  while (body.firstChild) wrapper.appendChild(body.firstChild);
  return { title: doc.meta.title, language: doc.meta.language, page: doc.meta.page, html: wrapper.outerHTML, readOnly };
}

// ---- The print page ----

/// The print page's own policy. The frame it is shown in inherits the page's policy too,
/// which admits style sheets by hash only and fonts from the app's own files only.
export const PRINT_PAGE_POLICY = "default-src 'none'; script-src 'none'; style-src 'unsafe-inline'; img-src data:; font-src * data:";

/// Where the page serves the embedded faces (the build keeps these names for fonts).
export const FONT_ASSET_DIR = '/assets/fonts/';
const FACES: ReadonlyArray<readonly [family: string, file: string]> = [
  ['Inter', 'inter-latin'],
  ['Source Serif 4', 'source-serif-4-latin'],
  ['JetBrains Mono', 'jetbrains-mono-latin'],
];
const VARIANTS: ReadonlyArray<readonly [weight: number, style: string]> = [
  [400, 'normal'],
  [400, 'italic'],
  [700, 'normal'],
  [700, 'italic'],
];
export const FONT_FACES = FACES.flatMap(([family, file]) =>
  VARIANTS.map(([weight, style]) => ({ family, weight, style, path: `${FONT_ASSET_DIR}${file}-${weight}-${style}.woff2` })),
);

const SHEET_SIZES = { a4: ['210mm', '297mm'], letter: ['8.5in', '11in'] } as const;

/// The print page's style sheet, the same text for every document, so that the page's
/// policy can admit it by its hash. What depends on the page set-up (sheet size, margin)
/// comes from custom properties on the root element; on paper the size and margins are
/// the print operation's own page set-up.
export const PRINT_PAGE_STYLE =
  FONT_FACES.map(
    (f) => `@font-face{font-family:'${f.family}';src:url('${f.path}') format('woff2');font-weight:${f.weight};font-style:${f.style}}`,
  ).join('') +
  'html,body{margin:0;padding:0;background:#fff;color:#1a1a1a}' +
  'body{-webkit-print-color-adjust:exact;print-color-adjust:exact}' +
  '@media print{body{padding:0}}' +
  '@media screen{html{background:#8e939b;padding:20px 0}' +
  'body{box-sizing:border-box;width:var(--sheet-width);max-width:calc(100vw - 16px);min-height:var(--sheet-height);margin:0 auto;padding:var(--sheet-margin);background:#fff;box-shadow:0 2px 16px rgba(0,0,0,0.3)}}' +
  "body{font:11pt/1.6 'Inter',system-ui,sans-serif;overflow-wrap:break-word;hyphens:auto;-webkit-hyphens:auto}" +
  '.doc-head{margin:0 0 1.6em}' +
  '.doc-head h1{font-size:1.9em;margin:0 0 0.25em;letter-spacing:-0.01em}' +
  ".doc-head::after{content:'';display:block;width:4em;border-bottom:2px solid #d5d8de;margin-top:0.5em}" +
  'h1{font-size:1.6em;margin:1.2em 0 0.4em;line-height:1.25;letter-spacing:-0.01em}' +
  'h2{font-size:1.3em;margin:1.1em 0 0.35em;line-height:1.3}' +
  'h3{font-size:1.12em;margin:1em 0 0.3em}' +
  'h4{font-size:1em;margin:1em 0 0.3em;color:#3a3f47}' +
  'h1,h2,h3,h4{break-after:avoid}' +
  'p{margin:0 0 0.55em}' +
  'ul,ol{margin:0 0 0.6em;padding-left:1.6em}' +
  'li{margin-bottom:0.15em}' +
  'blockquote{border-left:3px solid #c9cdd4;margin:0.7em 0;padding:0.1em 0 0.1em 0.9em;color:#3f4652}' +
  "pre{font-family:'JetBrains Mono',ui-monospace,monospace;font-size:0.82em;line-height:1.5;background:#f6f7f9;border:1px solid #e4e6eb;border-radius:4px;padding:0.7em 0.9em;white-space:pre-wrap;break-inside:avoid}" +
  'hr{border:0;border-top:1px solid #d5d8de;margin:1.2em 0}' +
  'figure{margin:1em 0;max-width:100%;break-inside:avoid}' +
  'figure img{max-width:100%;display:block;border-radius:2px}' +
  'figcaption{font-size:0.85em;color:#5c6270;padding-top:0.35em;font-style:italic}' +
  'a{color:#1a4fbf;text-decoration:none}' +
  'nav{margin:0.4em 0 1.4em;padding:0.7em 1em;background:#f6f7f9;border-radius:6px;break-inside:avoid}' +
  'nav ul{list-style:none;padding-left:0;margin:0}' +
  'nav li{margin:0.15em 0}' +
  'nav a{color:#2f3742}';

/// The page rules of a page set-up. The engine that shows the page ignores @page size and
/// margins when printing and draws no margin boxes, and the page's policy keeps this sheet
/// out; the print view hands the same set-up to the print operation instead. The rules
/// stay for engines that honour them.
export function printPageRules(page: QvdocPage): string {
  const size = page.size === 'letter' ? 'letter' : 'A4';
  let rules = `@page{size:${size};margin:${page.marginMm}mm 0}`;
  if (page.numbering) rules += '@page{@bottom-center{content:counter(page);font-size:9pt;color:#666}}';
  return rules;
}

const escapeAttr = (text: string) => escapeHtml(text).replace(/"/g, '&quot;');
const startsWithH1 = (html: string) => /^<div[^>]*>\s*<h1[\s>]/.test(html);

export function printPageHtml(title: string, language: string, page: QvdocPage, html: string): string {
  const [width, height] = SHEET_SIZES[page.size === 'letter' ? 'letter' : 'a4'];
  const lang = language ? ` lang="${escapeAttr(language)}"` : '';
  const sheet = `--sheet-width:${width};--sheet-height:${height};--sheet-margin:${page.marginMm}mm`;
  const head = title && !startsWithH1(html) ? `<header class="doc-head"><h1>${escapeHtml(title)}</h1></header>` : '';
  return (
    `<!doctype html><html${lang} style="${sheet}"><head><meta charset="utf-8">` +
    `<meta http-equiv="Content-Security-Policy" content="${PRINT_PAGE_POLICY}">` +
    `<title>${escapeHtml(title)}</title><style>${PRINT_PAGE_STYLE}</style><style>${printPageRules(page)}</style></head>` +
    `<body>${head}${html}</body></html>`
  );
}

export interface PrintPage extends PrintedQvdoc {
  page: QvdocPage;
}

export function printQvdocText(text: string): PrintPage {
  const r = renderQvdoc(text, true);
  return { title: r.title, doc: printPageHtml(r.title, r.language, r.page, r.html), page: r.page };
}

/// The print page of a document in memory: written first, so every check of the writer
/// applies. A document without usable times gets the stand-ins a save would give it.
export function printQvdoc(doc: QvdocModel, now: string): PrintPage {
  return printQvdocText(writeQvdoc(withUsableTimes(doc, now)));
}
