// @vitest-environment jsdom
import JSZip from 'jszip';
import { describe, expect, it } from 'vitest';
import { epubEntries, epubSlug, epubValues, exportEpub, exportEpubText } from '../../../../src/lib/documents/export/epub';
import { newQvdoc, writeQvdoc, type QvdocModel } from '../../../../src/lib/documents/qvdoc';
import { hasXmllint, xmllintErrors } from '../xmllint';
import { hasUnzip, unzipCheck } from './unzip';

const model = (bodyHtml: string, over: Partial<QvdocModel['meta']> = {}, media: QvdocModel['media'] = []): QvdocModel => {
  const d = newQvdoc('Report', '2026-01-05T10:00:00Z');
  return { ...d, bodyHtml, media, meta: { ...d.meta, ...over } };
};
const entry = (m: QvdocModel, name: string) => new TextDecoder().decode(epubEntries(m).find((e) => e.name === name)!.data);
const bodyOf = (xhtml: string) => xhtml.slice(xhtml.indexOf('<body>') + 6, xhtml.lastIndexOf('</body>'));

describe('derived values', () => {
  it.each<[string, Partial<QvdocModel['meta']>, Partial<ReturnType<typeof epubValues>>]>([
    ['an empty document', { title: '', language: '', created: '', modified: '' }, { title: 'Untitled', language: 'en', identifier: 'urn:quorvelle:qvdoc:document:undated', modified: '1970-01-01T00:00:00Z' }],
    ['a title with figures and signs', { title: 'Quarterly Report 2026!' }, { identifier: 'urn:quorvelle:qvdoc:quarterly-report-2026:2026-01-05T10:00:00Z' }],
    ['milliseconds', { modified: '2026-01-05T10:00:00.123Z' }, { modified: '2026-01-05T10:00:00Z' }],
    ['an offset', { modified: '2026-01-05T12:00:00+02:00' }, { modified: '2026-01-05T10:00:00Z' }],
    ['an unreadable modified time', { modified: 'soon', created: '2026-01-01' }, { modified: '2026-01-01T00:00:00Z' }],
    ['a language', { language: 'de-CH' }, { language: 'de-CH' }],
  ])('%s', (_name, meta, expected) => {
    expect(epubValues(model('', meta))).toMatchObject(expected);
  });
  it('slugs without decomposing accents', () => {
    expect(epubSlug('Été')).toBe('t');
    expect(epubSlug('---')).toBe('document');
  });
});

describe('exportEpub', () => {
  it('stores mimetype first, its content at byte 38, then the parts in order', async () => {
    const m = model('<figure><img data-ref="i1"></figure><figure><img data-ref="i1" alt="again"></figure><p><img data-ref="i2"></p>', {}, [
      { id: 'i1', type: 'image/png', data: 'iVBORw0KGgo=' },
      { id: 'i2', type: 'image/webp', data: 'UklGRg==' },
      { id: 'i3', type: 'image/gif', data: 'R0lGODlh' },
    ]);
    const { bytes, title } = exportEpub(m);
    expect(title).toBe('Report');
    expect(new TextDecoder().decode(bytes.slice(30, 38))).toBe('mimetype');
    expect(new TextDecoder().decode(bytes.slice(38, 58))).toBe('application/epub+zip');
    const names = ['mimetype', 'META-INF/container.xml', 'OEBPS/content.opf', 'OEBPS/nav.xhtml', 'OEBPS/content.xhtml', 'OEBPS/style.css', 'OEBPS/images/i1.png', 'OEBPS/images/i2.webp'];
    expect(Object.keys((await JSZip.loadAsync(bytes)).files)).toEqual(names);
    if (hasUnzip) {
      const u = unzipCheck(bytes);
      expect(u.ok, u.out).toBe(true);
      expect(u.names).toEqual(names);
    }
    // The image used twice is stored and listed once.
    const opf = entry(m, 'OEBPS/content.opf');
    expect(opf).toContain('<item id="img0" href="images/i1.png" media-type="image/png"/><item id="img1" href="images/i2.webp" media-type="image/webp"/></manifest>');
    expect(bodyOf(entry(m, 'OEBPS/content.xhtml'))).toBe('<figure><img alt="" src="images/i1.png"/></figure><figure><img alt="again" src="images/i1.png"/></figure><p><img alt="" src="images/i2.webp"/></p>');
  });

  it('writes the package document', () => {
    expect(entry(model('', { author: 'Ann & Bo', language: 'en-GB' }), 'OEBPS/content.opf')).toBe(
      '<?xml version="1.0" encoding="UTF-8"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="pub-id" xml:lang="en-GB">' +
        '<metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:identifier id="pub-id">urn:quorvelle:qvdoc:report:2026-01-05T10:00:00Z</dc:identifier>' +
        '<dc:title>Report</dc:title><dc:language>en-GB</dc:language><dc:creator>Ann &amp; Bo</dc:creator><meta property="dcterms:modified">2026-01-05T10:00:00Z</meta></metadata>' +
        '<manifest><item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/><item id="content" href="content.xhtml" media-type="application/xhtml+xml"/>' +
        '<item id="css" href="style.css" media-type="text/css"/></manifest><spine><itemref idref="content"/></spine></package>',
    );
  });

  it('lists the headings in the navigation, or the title alone', () => {
    const nav = entry(model('<h1 id="h-a">A</h1><h3 id="h-c">C &amp; d</h3><h2>no id</h2>'), 'OEBPS/nav.xhtml');
    expect(nav).toContain('<nav epub:type="toc"><h1>Contents</h1><ol><li><a href="content.xhtml#h-a">A</a></li><li style="margin-left:2.5em"><a href="content.xhtml#h-c">C &amp; d</a></li></ol></nav>');
    expect(entry(model('<toc></toc><p>x</p>'), 'OEBPS/nav.xhtml')).toContain('<ol><li><a href="content.xhtml">Report</a></li></ol>');
    expect(bodyOf(entry(model('<toc></toc><p>x</p>'), 'OEBPS/content.xhtml'))).toBe('<p>x</p>');
  });

  it('prepares the body: figure widths, task boxes, the inline contents, page breaks and dangling heading links', () => {
    const body = bodyOf(
      entry(
        model(
          '<toc></toc><h1 id="h-a">A</h1><h2 id="h-b">B</h2><figure data-width="40" data-align="right"><figcaption>c</figcaption></figure>' +
            '<ul data-tasks="1"><li data-checked="true">done</li><li data-checked="false">open</li></ul><pagebreak></pagebreak>' +
            '<p><a href="#h-b">ok</a> <a href="#h-gone">gone</a> <a href="https://x.example/?a=1&amp;b=2">web</a></p>',
        ),
        'OEBPS/content.xhtml',
      ),
    );
    expect(body).toBe(
      '<div class="inline-toc"><ul><li><a href="#h-a">A</a></li><li style="margin-left: 1.25em"><a href="#h-b">B</a></li></ul></div>' +
        '<h1 id="h-a">A</h1><h2 id="h-b">B</h2><figure data-align="right" data-width="40" style="width: 40%"><figcaption>c</figcaption></figure>' +
        '<ul class="tasks"><li>☑ done</li><li>☐ open</li></ul><hr class="pagebreak"/>' +
        '<p><a href="#h-b">ok</a> <a>gone</a> <a href="https://x.example/?a=1&amp;b=2">web</a></p>',
    );
  });

  it('keeps every XML entry well-formed, control characters included', () => {
    const m = model('<h1 id="h-x">X\u0001</h1><p>a\u000b&amp;b</p><figure><img data-ref="i1" alt="q&quot;\u0002"></figure>', { title: 'T\u0003 <1>', author: 'A\u0004' }, [
      { id: 'i1', type: 'image/png', data: 'iVBORw0KGgo=' },
    ]);
    const xml = epubEntries(m)
      .filter((e) => /\.(xml|opf|xhtml)$/.test(e.name))
      .map((e) => new TextDecoder().decode(e.data));
    expect(xml).toHaveLength(4);
    for (const x of xml) expect(x.startsWith('<?xml version="1.0" encoding="UTF-8"?>')).toBe(true);
    if (hasXmllint) expect(xmllintErrors(xml)).toEqual(xml.map(() => ''));
  });

  it('reads a stored text first and passes its errors on', () => {
    expect(exportEpubText(writeQvdoc(model('<p>x</p>'))).title).toBe('Report');
    expect(() => exportEpubText('<x')).toThrow('qvdoc: not well-formed XML');
  });
});

describe('right-to-left blocks', () => {
  it('carry dir in the content and the navigation documents; left-to-right ones carry none', () => {
    const m = model('<h1 id="h-a">כותרת</h1><p>English</p><p>مرحبا</p><ul><li>פריט</li><li>Item</li></ul><h2 id="h-b">Next</h2>');
    expect(bodyOf(entry(m, 'OEBPS/content.xhtml'))).toBe(
      '<h1 dir="rtl" id="h-a">כותרת</h1><p>English</p><p dir="rtl">مرحبا</p><ul dir="rtl"><li>פריט</li><li dir="ltr">Item</li></ul><h2 id="h-b">Next</h2>',
    );
    expect(entry(m, 'OEBPS/nav.xhtml')).toContain('<ol><li dir="rtl"><a href="content.xhtml#h-a">כותרת</a></li><li style="margin-left:1.25em"><a href="content.xhtml#h-b">Next</a></li></ol>');
    expect(entry(model('<h1 id="h-a">Title</h1><ul><li>a</li></ul>'), 'OEBPS/content.xhtml')).not.toContain('dir=');
  });
});
