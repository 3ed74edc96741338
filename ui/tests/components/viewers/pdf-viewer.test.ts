// @vitest-environment happy-dom
// The PDF viewer mounted over pdf.js itself (run here, its drawing left out): a page tree
// that claims far more pages than it holds lists a bounded number of them, and the pages
// follow the pane's width when it is resized.
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import PdfViewer from '../../../src/components/viewers/PdfViewer.svelte';
import { MAX_LISTED_PAGES } from '../../../src/components/viewers/pdfPages';

/// The width of every page drawing asked for, in order.
const rendered: number[] = [];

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
            Object.assign(await getPage(n), {
              render: ({ viewport }: { viewport: { width: number } }) => {
                rendered.push(Math.round(viewport.width));
                return { promise: Promise.resolve(), cancel: () => {} };
              },
            }),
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

let target: HTMLElement;
let app: Record<string, unknown> | null = null;
beforeEach(() => {
  vi.stubGlobal(
    'IntersectionObserver',
    class {
      observe() {}
      disconnect() {}
    },
  );
  target = document.createElement('div');
  document.body.appendChild(target);
});
afterEach(() => {
  if (app) unmount(app);
  app = null;
  target.remove();
  vi.unstubAllGlobals();
});

it('lists at most its bound of pages of a document that claims a hundred thousand, and says so', async () => {
  app = mount(PdfViewer, { target, props: { bytes: claimingPdf(5), contentType: 'application/pdf', filename: 'x.pdf' } });
  let cut: Element | null = null;
  for (let i = 0; i < 300 && !cut && !target.querySelector('[data-testid="viewer-error"]'); i++) {
    await new Promise((r) => setTimeout(r, 20));
    flushSync();
    cut = target.querySelector('[data-testid="pdf-cut"]');
  }
  expect(target.querySelector('[data-testid="viewer-error"]')?.textContent).toBeUndefined();
  expect(target.querySelectorAll('[data-testid="pdf-page"]').length).toBe(MAX_LISTED_PAGES);
  expect(cut?.textContent).toBe('Only the first 10,000 of 100,000 pages are shown.');
  expect(target.querySelector('[data-testid="pdf-page"]')?.getAttribute('aria-label')).toBe('Page 1 of 100000');
  // Some 27 s beside the sanitizer build on eight cores; more on a smaller machine.
}, 120_000);

it('draws the pages anew at the pane\'s width, less 24 px, when the pane is resized', async () => {
  // The pane's width as layout would give it, and the observers fed by hand: every page is
  // in view, and a resize is reported when the test says so.
  let paneWidth = 1256;
  const widthOf = Object.getOwnPropertyDescriptor(HTMLElement.prototype, 'clientWidth');
  Object.defineProperty(HTMLElement.prototype, 'clientWidth', {
    configurable: true,
    get(this: HTMLElement) {
      return this.classList.contains('pdf-viewer') ? paneWidth : 0;
    },
  });
  const resizes: Array<() => void> = [];
  vi.stubGlobal(
    'IntersectionObserver',
    class {
      constructor(private cb: (e: Array<{ target: Element; isIntersecting: boolean }>) => void) {}
      observe(el: Element) {
        queueMicrotask(() => this.cb([{ target: el, isIntersecting: true }]));
      }
      disconnect() {}
    },
  );
  vi.stubGlobal(
    'ResizeObserver',
    class {
      constructor(cb: () => void) {
        resizes.push(cb);
      }
      observe() {}
      disconnect() {}
    },
  );
  rendered.length = 0;
  const until = async (what: () => boolean) => {
    for (let i = 0; i < 300 && !what(); i++) {
      await new Promise((r) => setTimeout(r, 10));
      flushSync();
    }
    expect(what()).toBe(true);
  };
  // A page in the middle: of ten pages in view, the eight around the middle are drawn.
  const page = () => target.querySelector<HTMLElement>('[data-testid="pdf-page"][data-page="4"]')!;
  try {
    // Ten pages of 200 × 100 points.
    app = mount(PdfViewer, { target, props: { bytes: claimingPdf(1), contentType: 'application/pdf', filename: 'x.pdf' } });
    await until(() => resizes.length === 1 && page()?.getAttribute('data-drawn') === 'true');
    expect([page().style.width, page().querySelector('canvas')?.style.width]).toEqual(['1232px', '1232px']);

    paneWidth = 800;
    resizes[0]!();
    await until(() => rendered.at(-1) === 776);
    await until(() => page().querySelector('canvas')?.style.width === '776px');
    expect([page().style.width, page().style.height, page().querySelector('canvas')?.style.height]).toEqual(['776px', '388px', '388px']);
    // A report of the same width draws nothing more; a hidden pane (no width) keeps its pages.
    const drawings = rendered.length;
    resizes[0]!();
    paneWidth = 0;
    resizes[0]!();
    await new Promise((r) => setTimeout(r, 50));
    expect([rendered.length, page().style.width]).toEqual([drawings, '776px']);
  } finally {
    if (widthOf) Object.defineProperty(HTMLElement.prototype, 'clientWidth', widthOf);
  }
});
