// @vitest-environment happy-dom
// The PDF viewer mounted over pdf.js itself (run here, its drawing left out): a page tree
// that claims far more pages than it holds lists a bounded number of them.
import { flushSync, mount } from 'svelte';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import PdfViewer from '../../../src/components/viewers/PdfViewer.svelte';
import { MAX_LISTED_PAGES } from '../../../src/components/viewers/pdfPages';
import { mounted, target, useMountTarget } from '../../support/mount-target';

// pdf.js as the viewer loads it, with pages that draw nothing (there is no canvas here).
vi.mock('../../../src/components/viewers/pdfjs', async () => {
  const pdfjs = await import('pdfjs-dist/legacy/build/pdf.mjs');
  return {
    getDocument: (opts: object) => {
      const loading = pdfjs.getDocument(opts);
      const promise = loading.promise.then((doc) => {
        const getPage = doc.getPage.bind(doc);
        return Object.assign(doc, {
          getPage: async (n: number) =>
            Object.assign(await getPage(n), { render: () => ({ promise: Promise.resolve(), cancel: () => {} }) }),
        });
      });
      return { promise };
    },
  };
});

/// A PDF of one page whose page tree says it holds 10^levels: each node lists one child ten
/// times, so the tree is consistent however many pages it claims.
function claimingPdf(levels: number): Uint8Array {
  const objs: string[] = [];
  const page = levels + 2;
  objs[1] = '<< /Type /Catalog /Pages 2 0 R >>';
  for (let l = 0; l < levels; l++) {
    const id = 2 + l;
    const kid = l === levels - 1 ? page : id + 1;
    const parent = l === 0 ? '' : ` /Parent ${id - 1} 0 R`;
    objs[id] = `<< /Type /Pages /Kids [${Array(10).fill(`${kid} 0 R`).join(' ')}] /Count ${10 ** (levels - l)}${parent} >>`;
  }
  objs[page] = `<< /Type /Page /Parent ${page - 1} 0 R /MediaBox [0 0 200 100] >>`;
  let out = '%PDF-1.4\n';
  const offsets: number[] = [];
  for (let i = 1; i < objs.length; i++) {
    offsets[i] = out.length;
    out += `${i} 0 obj\n${objs[i]}\nendobj\n`;
  }
  const xref = out.length;
  out += `xref\n0 ${objs.length}\n0000000000 65535 f \n`;
  for (let i = 1; i < objs.length; i++) out += `${String(offsets[i]).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objs.length} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return new TextEncoder().encode(out);
}

beforeEach(() => {
  vi.stubGlobal(
    'IntersectionObserver',
    class {
      observe() {}
      disconnect() {}
    },
  );
});
afterEach(() => {
  vi.unstubAllGlobals();
});
useMountTarget();

it('lists at most its bound of pages of a document that claims a hundred thousand, and says so', async () => {
  mounted(mount(PdfViewer, { target, props: { bytes: claimingPdf(5), contentType: 'application/pdf', filename: 'x.pdf' } }));
  const cut = await vi.waitFor(
    () => {
      flushSync();
      const shown = target.querySelector('[data-testid="pdf-cut"]');
      if (!shown && !target.querySelector('[data-testid="viewer-error"]')) throw new Error('neither the pages nor an error shown');
      return shown;
    },
    { timeout: 110_000, interval: 20 },
  );
  expect(target.querySelector('[data-testid="viewer-error"]')?.textContent).toBeUndefined();
  expect(target.querySelectorAll('[data-testid="pdf-page"]').length).toBe(MAX_LISTED_PAGES);
  expect(cut?.textContent).toBe('Only the first 10,000 of 100,000 pages are shown.');
  expect(target.querySelector('[data-testid="pdf-page"]')?.getAttribute('aria-label')).toBe('Page 1 of 100000');
  // Some 27 s beside the sanitizer build on eight cores; more on a smaller machine.
}, 120_000);
