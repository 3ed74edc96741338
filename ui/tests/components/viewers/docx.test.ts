// @vitest-environment jsdom
// The document viewer's rendering: our own DOCX export comes out of the worker's renderer
// as cleaned pages with its pictures inline; crafted packages (a bomb, no ZIP, too much
// unpacked, too many paragraphs, nesting deeper than the renderer's stack) end in the
// viewer's error; the window ends a worker that takes too long or is no longer wanted.
import { afterEach, describe, expect, it } from 'vitest';
import { setClock } from '../../../src/lib/clock';
import { exportDocx } from '../../../src/lib/documents/export/docx';
import { zipStored } from '../../../src/lib/documents/export/zip';
import { newQvdoc } from '../../../src/lib/documents/qvdoc';
import { inflateAllBounded } from '../../../src/lib/zip';
import { DOCX_FAILURE, inertCss } from '../../../src/components/viewers/docx';
import { renderDocxMarkup, type DocxLimits } from '../../../src/components/viewers/docxMarkup';
import { DOCX_TIMEOUT_MS, renderDocx } from '../../../src/components/viewers/docxRenderer';
import { FakeClock } from '../../support/fake-clock';
import { InProcessWorker } from '../../support/in-process-worker';
import { deflatedZip } from '../../support/zip-bomb';

const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
const TOO_LARGE = 'This document is too large to preview.';

/// The worker's side run in this thread, answering as docx.worker.ts does.
const inProcess = (limits: DocxLimits = {}, answers = true) => new InProcessWorker(answers ? (bytes) => renderDocxMarkup(bytes, limits) : undefined, DOCX_FAILURE);

function exported(body: string, media: { id: string; type: string; data: string }[] = []): Uint8Array {
  const doc = newQvdoc('Minutes', '2026-01-05T10:00:00Z');
  doc.bodyHtml = body;
  doc.media = media;
  return exportDocx(doc).bytes;
}

/// Our export with its document part replaced by `xml` around the body's content.
async function withBody(inner: string): Promise<Uint8Array> {
  const files = await inflateAllBounded(exported('<p>x</p>'), 1 << 24);
  const docXml = new TextDecoder().decode(files.get('word/document.xml')!);
  const open = docXml.slice(0, docXml.indexOf('<w:body>') + '<w:body>'.length);
  files.set('word/document.xml', new TextEncoder().encode(`${open}${inner}</w:body></w:document>`));
  return zipStored([...files].map(([name, data]) => ({ name, data })));
}

afterEach(() => setClock(null));

describe('rendering a DOCX', () => {
  it('renders our export as pages, with the picture as a data address and nothing active', async () => {
    const bytes = exported('<h1>Minutes</h1><p>Agreed: <strong>launch</strong> on Friday.</p><figure><img data-ref="i1"></figure><ul><li>Slides</li></ul>', [{ id: 'i1', type: 'image/png', data: PNG }]);
    const worker = inProcess();
    const r = await renderDocx(bytes, { makeWorker: () => worker });
    expect(worker.terminated).toBe(true);
    const body = new DOMParser().parseFromString(r.body, 'text/html').body;
    expect(body.querySelector('.docx-wrapper > section.docx')).not.toBeNull();
    expect(body.textContent).toContain('Agreed: launch on Friday.');
    expect(body.textContent).toContain('Slides');
    expect(body.querySelector('img')?.getAttribute('src')).toMatch(/^data:image\/png;base64,/);
    expect(body.querySelectorAll('script, iframe, object, embed, link, base, form').length).toBe(0);
    expect(r.styles).toContain('.docx-wrapper');
    expect(r.styles).not.toContain('<');
  });

  it('cleans what the renderer makes of hostile text and links', async () => {
    const bytes = await withBody(
      '<w:p><w:r><w:t>&lt;script&gt;alert(1)&lt;/script&gt;&lt;img src=x onerror=alert(2)&gt;</w:t></w:r></w:p>' +
        '<w:p><w:hyperlink w:anchor="&quot; onclick=&quot;alert(3)"><w:r><w:t>jump</w:t></w:r></w:hyperlink></w:p>',
    );
    const r = await renderDocx(bytes, { makeWorker: () => inProcess() });
    const body = new DOMParser().parseFromString(r.body, 'text/html').body;
    expect(body.textContent).toContain('<script>alert(1)</script><img src=x onerror=alert(2)>');
    expect(body.querySelectorAll('script, img, [onclick], [onerror]').length).toBe(0);
    expect(body.querySelector('a')?.textContent).toBe('jump');
  });

  const paragraphs = (n: number) => '<w:p><w:r><w:t>Every paragraph says the same.</w:t></w:r></w:p>'.repeat(n);
  it.each<[string, () => Promise<Uint8Array>, DocxLimits, string]>([
    ['a part declaring 1 KiB that inflates to 64 MiB', async () => deflatedZip([{ name: '[Content_Types].xml', data: new TextEncoder().encode('<Types/>') }, { name: 'word/document.xml', data: new Uint8Array(64 << 20), declared: 1024 }]), {}, DOCX_FAILURE],
    ['bytes that are no ZIP', async () => new TextEncoder().encode('{\\rtf1 not a docx}'), {}, DOCX_FAILURE],
    ['a package above the unpacked bound', async () => zipStored([{ name: 'word/document.xml', data: new Uint8Array(5000) }]), { maxUnpacked: 4096 }, DOCX_FAILURE],
    ['more paragraphs than the pages may hold', () => withBody(paragraphs(400)), { maxNodes: 1000 }, TOO_LARGE],
    ['more markup than the pages may hold', () => withBody(paragraphs(400)), { maxChars: 10_000 }, TOO_LARGE],
    ['content controls nested deeper than any stack', () => withBody(`${'<w:sdt><w:sdtContent>'.repeat(60_000)}${paragraphs(1)}${'</w:sdtContent></w:sdt>'.repeat(60_000)}`), {}, DOCX_FAILURE],
  ])('refuses %s with the viewer’s error', async (_, make, limits, text) => {
    const bytes = await make();
    await expect(renderDocx(bytes, { makeWorker: () => inProcess(limits) })).rejects.toThrow(text);
  });

  it('ends a worker that never answers after the time limit, and one no longer wanted', async () => {
    const clock = new FakeClock().install();
    const slow = inProcess({}, false);
    const seen = expect(renderDocx(new Uint8Array(4), { makeWorker: () => slow })).rejects.toThrow(DOCX_FAILURE);
    await clock.advanceAsync(DOCX_TIMEOUT_MS - 1);
    expect(slow.terminated).toBe(false);
    await clock.advanceAsync(1);
    await seen;
    expect(slow.terminated).toBe(true);

    const left = inProcess({}, false);
    const stop = new AbortController();
    const gone = expect(renderDocx(new Uint8Array(4), { makeWorker: () => left, signal: stop.signal })).rejects.toThrow(DOCX_FAILURE);
    stop.abort();
    await gone;
    expect(left.terminated).toBe(true);
  });

  it('keeps generated styles inside their element', () => {
    expect(inertCss('p{color:red}</style><script>x</script>')).toBe('p{color:red}\\3c /style>\\3c script>x\\3c /script>');
  });
});
