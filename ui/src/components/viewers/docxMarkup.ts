// A DOCX package rendered to markup with docx-preview, in the worker: the file is unpacked
// first within a bound, and the pages are built as plain nodes bounded in number and
// length. The markup is not cleaned yet; the window does that.
import { DOCX_FAILURE, type RenderedDocx } from './docx';
import { DOCX_TOO_LARGE, installRendererGlobals, OutDocument, OutElement, outFactory, outHtml } from './docxDom';
import { looksLikeZip, repackBounded, ZipError } from './office';

export interface DocxLimits {
  /// What the unpacked entries may take in all.
  maxUnpacked?: number;
  /// Nodes the rendered pages may hold.
  maxNodes?: number;
  /// Characters of rendered markup, pictures included.
  maxChars?: number;
}

/// Enough for several hundred pages; past it, the window's cleaning and layout of the
/// pages would hold it for seconds.
export const MAX_RENDERED_NODES = 150_000;
export const MAX_RENDERED_CHARS = 48 * 1024 * 1024;

/// The package rendered to markup that is not cleaned yet. Fails with
/// DOCX_FAILURE for what is no readable package and with DOCX_TOO_LARGE past the bounds.
export async function renderDocxMarkup(bytes: Uint8Array, limits: DocxLimits = {}): Promise<RenderedDocx> {
  if (!looksLikeZip(bytes)) throw new Error(DOCX_FAILURE);
  let data: Uint8Array;
  try {
    data = await repackBounded(bytes, limits.maxUnpacked);
  } catch (e) {
    if (e instanceof ZipError) throw new Error(DOCX_FAILURE);
    throw e;
  }
  const { parseAsync, renderDocument } = await import('docx-preview');
  const doc = new OutDocument(limits.maxNodes ?? MAX_RENDERED_NODES);
  const restore = installRendererGlobals(doc);
  let nodes: unknown[];
  try {
    const options = {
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
      h: outFactory(doc) as never,
    };
    const parsed = await parseAsync(data, options);
    nodes = (await renderDocument(parsed, options)) as unknown[];
  } catch (e) {
    // A stack exhausted by deeply nested content says nothing to the reader.
    if (e instanceof RangeError) throw new Error(DOCX_FAILURE);
    throw e;
  } finally {
    restore();
  }
  const maxChars = limits.maxChars ?? MAX_RENDERED_CHARS;
  const isStyle = (n: unknown) => n instanceof OutElement && n.tagName.toLowerCase() === 'style';
  const css = nodes.filter(isStyle).map((n) => (n as OutElement).textContent).join('\n');
  if (css.length > maxChars) throw new Error(DOCX_TOO_LARGE);
  return { body: outHtml(nodes.filter((n) => !isStyle(n)), maxChars), styles: css };
}
