// DOCX files rendered to markup with docx-preview, for the document viewer's frame. The
// renderer builds its elements in a document of its own that is never shown, so nothing
// it makes loads or runs in the page; the file is unpacked first within a bound.
import { looksLikeZip, repackBounded, ZipError } from './office';
import { sanitizeMarkup } from './viewer';

export const DOCX_FAILURE = 'Could not render this document.';

/// The viewer's own sheet for the renderer's page wrapper: fixed text, so the page's
/// policy admits it by its hash (the renderer's generated styles, which vary with each
/// file, stay inert). Pages never grow wider than the pane; below 900 px the wrapper drops
/// its padding and background and the pages their fixed size, padding, margin and shadow.
export const DOCX_STYLE =
  'html body{padding:0;background:#e8e8e8}' +
  '.docx-wrapper{display:flex;flex-direction:column;align-items:center;padding:24px;background:#e8e8e8}' +
  '.docx-wrapper>section.docx{box-sizing:border-box;max-width:100%;background:#fff;color:#1a1a1a;margin:0 0 24px;' +
  'box-shadow:0 1px 6px rgba(0,0,0,.25);font-family:Calibri,Carlito,"Liberation Sans",Arial,sans-serif;font-size:11pt}' +
  'section.docx p{margin:0 0 8px}' +
  // The common paragraph styles, by the class names the renderer gives them.
  'section.docx .docx_title{font-size:24pt;margin-bottom:12px}' +
  'section.docx .docx_subtitle{font-size:14pt;color:#555}' +
  'section.docx .docx_heading1{font-size:18pt;font-weight:bold;margin:16px 0 8px}' +
  'section.docx .docx_heading2{font-size:14pt;font-weight:bold;margin:14px 0 6px}' +
  'section.docx .docx_heading3{font-size:12pt;font-weight:bold;margin:12px 0 6px}' +
  'section.docx table{border-collapse:collapse}' +
  'section.docx td,section.docx th{border:none;padding:0 6px}' +
  // A narrow frame: the page keeps a margin round it and takes the width left.
  '@media (max-width:900px){html body{padding:0}.docx-wrapper{padding:12px;align-items:stretch}' +
  '.docx-wrapper>section.docx{width:auto!important;min-height:0!important;padding:16px!important;margin:0 0 12px!important}}';

/// Markup that ends a style element can't leave it: "<" is written as a CSS escape.
export const inertCss = (css: string) => css.replace(/</g, '\\3c ');

/// docx-preview's element factory, making everything in `doc`.
function factoryIn(doc: Document) {
  type HElement = { ns?: string; tagName: string; className?: string; style?: string | Record<string, string>; children?: unknown[] } & Record<string, unknown>;
  const h = (elem: unknown): Node => {
    if (typeof elem === 'string') return doc.createTextNode(elem);
    if (elem instanceof Node) return elem;
    const { ns, tagName, className, style, children, ...props } = elem as HElement;
    if (tagName === '#fragment') {
      const f = doc.createDocumentFragment();
      for (const c of children ?? []) f.appendChild(h(c));
      return f;
    }
    if (tagName === '#comment') return doc.createComment(children ? String(children[0]) : '');
    const el = ns ? doc.createElementNS(ns, tagName) : doc.createElement(tagName);
    if (className) el.setAttribute('class', className);
    if (style) {
      if (typeof style === 'string') el.setAttribute('style', style);
      else Object.assign((el as HTMLElement).style, style);
    }
    for (const [key, value] of Object.entries(props)) if (value !== undefined) (el as unknown as Record<string, unknown>)[key] = value;
    for (const c of children ?? []) el.appendChild(h(c));
    return el;
  };
  return h;
}

export interface RenderedDocx {
  body: string;
  styles: string;
}

export async function renderDocx(bytes: Uint8Array, maxUnpacked?: number): Promise<RenderedDocx> {
  if (!looksLikeZip(bytes)) throw new Error(DOCX_FAILURE);
  let data: Uint8Array;
  try {
    data = await repackBounded(bytes, maxUnpacked);
  } catch (e) {
    if (e instanceof ZipError) throw new Error(DOCX_FAILURE);
    throw e;
  }
  const { renderAsync } = await import('docx-preview');
  // A document with no window: its elements load nothing (no pictures, no frames).
  const inert = document.implementation.createHTMLDocument('');
  const body = inert.createElement('div');
  const styles = inert.createElement('div');
  await renderAsync(data, body, styles, {
    className: 'docx',
    inWrapper: true,
    ignoreLastRenderedPageBreak: true,
    useBase64URL: true,
    // Embedded fonts would come as data addresses, which the page's policy refuses.
    ignoreFonts: true,
    renderAltChunks: false,
    renderComments: false,
    renderChanges: false,
    experimental: false,
    h: factoryIn(inert),
  });
  const css = Array.from(styles.querySelectorAll('style'), (s) => s.textContent ?? '').join('\n');
  return {
    body: sanitizeMarkup(body.innerHTML, ['script', 'iframe', 'object', 'embed', 'link', 'base', 'form']),
    styles: inertCss(css),
  };
}
