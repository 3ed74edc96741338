// @vitest-environment jsdom
// The document viewer's rendering: our own DOCX export comes out as cleaned pages with its
// pictures inline; crafted packages are refused before the renderer sees them.
import { describe, expect, it } from 'vitest';
import { exportDocx } from '../../../src/lib/documents/export/docx';
import { zipStored } from '../../../src/lib/documents/export/zip';
import { newQvdoc } from '../../../src/lib/documents/qvdoc';
import { DOCX_FAILURE, inertCss, renderDocx } from '../../../src/components/viewers/docx';
import { deflatedZip } from '../../support/zip-bomb';

const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';

describe('rendering a DOCX', () => {
  it('renders our export as pages, with the picture as a data address and nothing active', async () => {
    const doc = newQvdoc('Minutes', '2026-01-05T10:00:00Z');
    doc.bodyHtml = '<h1>Minutes</h1><p>Agreed: <strong>launch</strong> on Friday.</p><figure><img data-ref="i1"></figure><ul><li>Slides</li></ul>';
    doc.media = [{ id: 'i1', type: 'image/png', data: PNG }];
    const r = await renderDocx(exportDocx(doc).bytes);
    const body = new DOMParser().parseFromString(r.body, 'text/html').body;
    expect(body.querySelector('.docx-wrapper > section.docx')).not.toBeNull();
    expect(body.textContent).toContain('Agreed: launch on Friday.');
    expect(body.textContent).toContain('Slides');
    expect(body.querySelector('img')?.getAttribute('src')).toMatch(/^data:image\/png;base64,/);
    expect(body.querySelectorAll('script, iframe, object, embed, link, base, form').length).toBe(0);
    expect(r.styles).not.toContain('<');
  });

  it.each([
    ['a part declaring 1 KiB that inflates to 64 MiB', deflatedZip([{ name: '[Content_Types].xml', data: new TextEncoder().encode('<Types/>') }, { name: 'word/document.xml', data: new Uint8Array(64 << 20), declared: 1024 }])],
    ['bytes that are no ZIP', new TextEncoder().encode('{\\rtf1 not a docx}')],
  ])('refuses %s with the failure text', async (_, bytes) => {
    await expect(renderDocx(bytes)).rejects.toThrow(DOCX_FAILURE);
  });

  it('refuses a package above the unpacked bound', async () => {
    const big = zipStored([{ name: 'word/document.xml', data: new Uint8Array(5000) }]);
    await expect(renderDocx(big, 4096)).rejects.toThrow(DOCX_FAILURE);
  });

  it('keeps generated styles inside their element', () => {
    expect(inertCss('p{color:red}</style><script>x</script>')).toBe('p{color:red}\\3c /style>\\3c script>x\\3c /script>');
  });
});
