// The document viewer's texts and sheet. A DOCX file is rendered to markup with
// docx-preview in a worker (docxMarkup.ts, docx.worker.ts) over a document of plain nodes
// (docxDom.ts), so nothing it makes loads or runs and a slow or hostile file takes the
// worker's time; the window's side (docxRenderer.ts) ends the worker past a time limit and
// cleans what comes back.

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

/// Rendered pages: the markup and the renderer's generated styles.
export interface RenderedDocx {
  body: string;
  styles: string;
}
