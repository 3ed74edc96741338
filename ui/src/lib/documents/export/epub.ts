// A document as an EPUB 3 publication: one XHTML content document with the whole body, a
// navigation document from the headings, one style sheet and the images as resources.
import { markDirections, textDirection } from '../direction';
import { type QvdocModel, normaliseQvdocTime, readQvdoc, serialiseBodyNodes } from '../qvdoc';
import { xmlAttr, xmlText } from '../xml-text';
import { decodeBase64, type ExportResult } from './docx';
import { type ZipEntry, zipStored } from './zip';

const XML_DECL = '<?xml version="1.0" encoding="UTF-8"?>';
const NS_XHTML = 'http://www.w3.org/1999/xhtml';
const NS_EPUB = 'http://www.idpf.org/2007/ops';
const EXTENSIONS: Record<string, string> = { 'image/png': 'png', 'image/jpeg': 'jpeg', 'image/gif': 'gif', 'image/webp': 'webp' };

export const EPUB_STYLE = [
  'body{font-family:sans-serif;line-height:1.5;hyphens:auto}',
  'h1,h2,h3,h4{line-height:1.25;break-after:avoid}',
  'blockquote{border-left:3px solid #999;margin:0.5em 0;padding-left:0.8em}',
  'pre{font-family:monospace;font-size:0.85em;white-space:pre-wrap;background:#f4f4f4;padding:0.6em}',
  "[data-font='serif']{font-family:serif}",
  "[data-font='mono']{font-family:monospace}",
  'figure{margin:0.8em 0;max-width:100%}',
  'figure img{max-width:100%}',
  "figure[data-align='left']{float:left;margin:0.25em 1.2em 0.6em 0}",
  "figure[data-align='right']{float:right;margin:0.25em 0 0.6em 1.2em}",
  "figure[data-align='center']{margin-left:auto;margin-right:auto}",
  'figcaption{font-size:0.85em;color:#555;padding-top:0.3em}',
  'ul.tasks{list-style:none;padding-left:1.4em}',
  'hr.pagebreak{border:0;height:0;break-before:page;page-break-before:always}',
  'nav.inline-toc ul,div.inline-toc ul{list-style:none;padding-left:0}',
]
  .map((l) => `${l}\n`)
  .join('');

export const epubSlug = (title: string): string =>
  title
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '') || 'document';

export interface EpubValues {
  language: string;
  title: string;
  identifier: string;
  modified: string;
}

export function epubValues(doc: QvdocModel): EpubValues {
  const m = doc.meta;
  const title = m.title || 'Untitled';
  return {
    language: m.language || 'en',
    title,
    identifier: `urn:quorvelle:qvdoc:${epubSlug(m.title)}:${m.created || 'undated'}`,
    // UTC with whole seconds and "Z", as the document writes its times; a time that doesn't
    // parse gives way to the next one.
    modified: normaliseQvdocTime(m.modified) ?? normaliseQvdocTime(m.created) ?? '1970-01-01T00:00:00Z',
  };
}

interface Resource {
  name: string;
  type: string;
  data: string;
}

const indentStyle = (level: number) => (level > 1 ? `margin-left: ${(level - 1) * 1.25}em` : '');

/// The body made ready for the content document; fills `resources` in order of first use.
function prepareBody(doc: QvdocModel, resources: Resource[]): { body: HTMLElement; headings: Array<{ id: string; text: string; level: number }> } {
  const parsed = new DOMParser().parseFromString(doc.bodyHtml, 'text/html');
  const body = parsed.body;
  const media = new Map(doc.media.map((m) => [m.id, m]));
  const headings = Array.from(body.querySelectorAll('h1[id], h2[id], h3[id], h4[id]')).map((h) => ({
    id: h.getAttribute('id') ?? '',
    text: h.textContent ?? '',
    level: Number(h.localName.slice(1)),
  }));
  const ids = new Set(headings.map((h) => h.id));
  for (const img of Array.from(body.querySelectorAll('img'))) {
    const item = media.get(img.getAttribute('data-ref') ?? '');
    if (!item) {
      img.remove();
      continue;
    }
    const name = `images/${item.id}.${EXTENSIONS[item.type] ?? 'bin'}`;
    img.setAttribute('src', name);
    img.removeAttribute('data-ref');
    // XHTML requires an alt text on every image; an empty one marks it as decorative.
    if (!img.hasAttribute('alt')) img.setAttribute('alt', '');
    if (!resources.some((r) => r.name === name)) resources.push({ name, type: item.type, data: item.data });
  }
  for (const fig of Array.from(body.querySelectorAll('figure[data-width]'))) fig.setAttribute('style', `width: ${fig.getAttribute('data-width')}%`);
  for (const ul of Array.from(body.querySelectorAll('ul[data-tasks]'))) {
    ul.setAttribute('class', 'tasks');
    ul.removeAttribute('data-tasks');
    for (const li of Array.from(ul.children)) {
      const checked = li.getAttribute('data-checked');
      if (checked === null) continue;
      li.removeAttribute('data-checked');
      li.insertBefore(parsed.createTextNode(checked === 'true' ? '☑ ' : '☐ '), li.firstChild);
    }
  }
  for (const toc of Array.from(body.querySelectorAll('toc'))) {
    if (headings.length === 0) {
      toc.remove();
      continue;
    }
    const div = parsed.createElement('div');
    div.setAttribute('class', 'inline-toc');
    const ul = parsed.createElement('ul');
    for (const h of headings) {
      const li = parsed.createElement('li');
      if (h.level > 1) li.setAttribute('style', indentStyle(h.level));
      const a = parsed.createElement('a');
      a.setAttribute('href', `#${h.id}`);
      a.textContent = h.text;
      li.appendChild(a);
      ul.appendChild(li);
    }
    div.appendChild(ul);
    toc.replaceWith(div);
  }
  for (const br of Array.from(body.querySelectorAll('pagebreak'))) {
    const hr = parsed.createElement('hr');
    hr.setAttribute('class', 'pagebreak');
    br.replaceWith(hr);
  }
  // A link to a heading that isn't in the document would dangle: it keeps its text only.
  for (const a of Array.from(body.querySelectorAll('a[href^="#"]')))
    if (!ids.has(a.getAttribute('href')!.slice(1))) a.removeAttribute('href');
  // A block that reads right to left carries its direction for the reading system.
  markDirections(body);
  return { body, headings };
}

export function epubEntries(doc: QvdocModel): ZipEntry[] {
  const enc = new TextEncoder();
  const v = epubValues(doc);
  const resources: Resource[] = [];
  const { body, headings } = prepareBody(doc, resources);
  const lang = xmlAttr(v.language);
  const title = xmlText(v.title);
  const container =
    `${XML_DECL}<container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">` +
    '<rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>';
  const opf =
    `${XML_DECL}<package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="pub-id" xml:lang="${lang}">` +
    '<metadata xmlns:dc="http://purl.org/dc/elements/1.1/">' +
    `<dc:identifier id="pub-id">${xmlText(v.identifier)}</dc:identifier><dc:title>${title}</dc:title><dc:language>${xmlText(v.language)}</dc:language>` +
    (doc.meta.author ? `<dc:creator>${xmlText(doc.meta.author)}</dc:creator>` : '') +
    `<meta property="dcterms:modified">${xmlText(v.modified)}</meta></metadata>` +
    '<manifest><item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/>' +
    '<item id="content" href="content.xhtml" media-type="application/xhtml+xml"/><item id="css" href="style.css" media-type="text/css"/>' +
    resources.map((r, i) => `<item id="img${i}" href="${xmlAttr(r.name)}" media-type="${xmlAttr(r.type)}"/>`).join('') +
    '</manifest><spine><itemref idref="content"/></spine></package>';
  const entries = headings.length
    ? headings
        .map((h) => `<li${textDirection(h.text) === 'rtl' ? ' dir="rtl"' : ''}${h.level > 1 ? ` style="margin-left:${(h.level - 1) * 1.25}em"` : ''}><a href="content.xhtml#${xmlAttr(h.id)}">${xmlText(h.text)}</a></li>`)
        .join('')
    : `<li><a href="content.xhtml">${title}</a></li>`;
  const nav =
    `${XML_DECL}<html xmlns="${NS_XHTML}" xmlns:epub="${NS_EPUB}" xml:lang="${lang}" lang="${lang}"><head><title>${title}</title></head>` +
    `<body><nav epub:type="toc"><h1>Contents</h1><ol>${entries}</ol></nav></body></html>`;
  const content =
    `${XML_DECL}<html xmlns="${NS_XHTML}" xmlns:epub="${NS_EPUB}" xml:lang="${lang}" lang="${lang}"><head><title>${title}</title>` +
    `<link rel="stylesheet" type="text/css" href="style.css"/></head><body>${serialiseBodyNodes(body, 'xml')}</body></html>`;
  const out: ZipEntry[] = [
    { name: 'mimetype', data: enc.encode('application/epub+zip') },
    { name: 'META-INF/container.xml', data: enc.encode(container) },
    { name: 'OEBPS/content.opf', data: enc.encode(opf) },
    { name: 'OEBPS/nav.xhtml', data: enc.encode(nav) },
    { name: 'OEBPS/content.xhtml', data: enc.encode(content) },
    { name: 'OEBPS/style.css', data: enc.encode(EPUB_STYLE) },
  ];
  for (const r of resources) {
    let data: Uint8Array;
    try {
      data = decodeBase64(r.data);
    } catch {
      // an image that isn't base64 exports as an empty one
      data = new Uint8Array();
    }
    out.push({ name: `OEBPS/${r.name}`, data });
  }
  return out;
}

export function exportEpub(doc: QvdocModel): ExportResult {
  return { title: epubValues(doc).title, bytes: zipStored(epubEntries(doc)) };
}

export function exportEpubText(text: string): ExportResult {
  return exportEpub(readQvdoc(text).doc);
}
