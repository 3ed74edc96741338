// @vitest-environment jsdom
import JSZip from 'jszip';
import { describe, expect, it } from 'vitest';
import { docxParts, exportDocx, exportDocxText, marginTwips } from '../../../../src/lib/documents/export/docx';
import { newQvdoc, writeQvdoc, type QvdocModel } from '../../../../src/lib/documents/qvdoc';
import { hasXmllint, xmllintErrors } from '../xmllint';
import { hasUnzip, unzipCheck } from './unzip';

// An 800 by 600 PNG header (the rest of the file is not needed to measure it).
const PNG_800x600 = (() => {
  const b = new Uint8Array(33);
  b.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52]);
  new DataView(b.buffer).setUint32(16, 800);
  new DataView(b.buffer).setUint32(20, 600);
  return btoa(String.fromCharCode(...b));
})();

export const docModel = (bodyHtml: string, over: Partial<QvdocModel['meta']> = {}, media: QvdocModel['media'] = []): QvdocModel => {
  const d = newQvdoc('Report', '2026-03-01T10:00:00.5+02:00');
  return { ...d, bodyHtml, media, meta: { ...d.meta, ...over } };
};

const text = (parts: ReturnType<typeof docxParts>, name: string) => new TextDecoder().decode(parts.find((p) => p.name === name)!.data);
const documentXml = (m: QvdocModel) => text(docxParts(m), 'word/document.xml');
const bodyOf = (xml: string) => xml.slice(xml.indexOf('<w:body>') + 8, xml.indexOf('<w:sectPr>'));

// The WordprocessingML sequences (ECMA-376 Part 1, CT_RPr and CT_PPrBase), as far as the
// writer uses them: children must come in this order.
const RPR = ['rStyle', 'rFonts', 'b', 'bCs', 'i', 'iCs', 'caps', 'smallCaps', 'strike', 'dstrike', 'outline', 'shadow', 'emboss', 'imprint', 'noProof', 'snapToGrid', 'vanish', 'webHidden', 'color', 'spacing', 'w', 'kern', 'position', 'sz', 'szCs', 'highlight', 'u', 'effect', 'bdr', 'shd', 'fitText', 'vertAlign'];
const PPR = ['pStyle', 'keepNext', 'keepLines', 'pageBreakBefore', 'framePr', 'widowControl', 'numPr', 'suppressLineNumbers', 'pBdr', 'shd', 'tabs', 'suppressAutoHyphens', 'kinsoku', 'wordWrap', 'overflowPunct', 'topLinePunct', 'autoSpaceDE', 'autoSpaceDN', 'bidi', 'adjustRightInd', 'snapToGrid', 'spacing', 'ind', 'contextualSpacing', 'mirrorIndents', 'suppressOverlap', 'jc', 'textDirection', 'textAlignment', 'textboxTightWrap', 'outlineLvl', 'divId', 'cnfStyle', 'rPr'];

export function propertyOrderErrors(xml: string): string[] {
  const doc = new DOMParser().parseFromString(xml, 'application/xml');
  const errors: string[] = [];
  for (const [tag, seq] of [['rPr', RPR], ['pPr', PPR]] as const) {
    for (const el of Array.from(doc.getElementsByTagName(`w:${tag}`))) {
      const names = Array.from(el.children).map((c) => c.localName);
      const idx = names.map((n) => seq.indexOf(n));
      if (idx.some((i) => i < 0) || idx.some((i, k) => k > 0 && i <= idx[k - 1]!)) errors.push(`${tag}: ${names.join(',')}`);
      if (names.length === 0) errors.push(`empty ${tag}`);
      if (tag === 'pPr' && Array.from(el.children).filter((c) => c.localName === 'ind').length > 1) errors.push('two w:ind');
    }
  }
  return errors;
}

export const RICH_BODY =
  '<h1 id="h-intro">Intro</h1><toc></toc><p style="text-align: center; line-height: 1.5; margin-top: 6pt; margin-bottom: 24pt; margin-left: 80px; text-indent: 1.5em">Centred <b>bold</b> <i>it</i> <u>u</u> <del>d</del> <sup>sup</sup> <sub>sub</sub> ' +
  '<span style="color: #e11d48; font-size: 12pt">red</span> <span style="background-color: #fef08a" data-font="mono">hl</span> <a href="https://example.org/a">a</a> <a href="mailto:x@example.org">m</a> <a href="#h-intro">back</a></p>' +
  '<blockquote><p style="margin-left: 40px">quoted</p><pre>code</pre></blockquote>' +
  '<ol style="list-style-type: upper-roman"><li style="text-align: right">one<ul><li>nested</li></ul></li><li>two</li></ol>' +
  '<ul data-tasks="1"><li data-checked="true">done<ul data-tasks="1"><li data-checked="false">deep</li></ul></li></ul>' +
  '<figure data-width="50"><img data-ref="i1" alt="Chart &amp; &quot;1&quot;"><figcaption>Caption</figcaption></figure>' +
  '<figure data-align="right"><img data-ref="i1" alt=""></figure><hr><pagebreak></pagebreak><pre>a\n\nc</pre><h2>No id</h2><p>text\u0001 with a control</p>';

describe('exportDocx', () => {
  it('measures figures in the usable width: A4 with 20 mm leaves 9638 twips', () => {
    expect(marginTwips(20)).toBe(1134);
    const xml = documentXml(docModel('<figure data-width="50"><img data-ref="i1"></figure>', {}, [{ id: 'i1', type: 'image/png', data: PNG_800x600 }]));
    expect(xml).toContain('<wp:extent cx="3060065" cy="2295049"/>');
    expect(xml).toContain('<w:pgSz w:w="11906" w:h="16838"/><w:pgMar w:top="1134" w:right="1134" w:bottom="1134" w:left="1134" w:header="708" w:footer="708" w:gutter="0"/>');
  });

  it('numbers relationships from 100 in document order, links before a later image', () => {
    const parts = docxParts(
      docModel('<p><a href="https://a.example/">a</a> <a href="https://b.example/?x=1&amp;y=2">b</a></p><figure><img data-ref="i1"></figure>', {}, [
        { id: 'i1', type: 'image/png', data: PNG_800x600 },
      ]),
    );
    const rels = text(parts, 'word/_rels/document.xml.rels');
    expect([...rels.matchAll(/Id="([^"]+)"/g)].map((m) => m[1])).toEqual(['rIdStyles', 'rIdNumbering', 'rId100', 'rId101', 'rId102']);
    expect(rels).toContain('Target="https://b.example/?x=1&amp;y=2" TargetMode="External"');
    expect(rels).toContain('<Relationship Id="rId102" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="media/image1.png"/>');
    expect(parts.map((p) => p.name)).toEqual([
      '[Content_Types].xml', '_rels/.rels', 'docProps/core.xml', 'word/document.xml', 'word/_rels/document.xml.rels', 'word/styles.xml', 'word/numbering.xml', 'word/media/image1.png',
    ]);
  });

  it('writes the footer only with page numbers, its relationship last', () => {
    const page = { size: 'letter' as const, marginMm: 25, numbering: true };
    const parts = docxParts(docModel('<p>x</p>', { page }));
    expect(parts.map((p) => p.name)).toContain('word/footer1.xml');
    expect(text(parts, '[Content_Types].xml')).toContain('<Override PartName="/word/footer1.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.footer+xml"/>');
    expect(text(parts, 'word/_rels/document.xml.rels')).toMatch(/<Relationship Id="rIdFooter" [^>]*Target="footer1.xml"\/><\/Relationships>$/);
    expect(text(parts, 'word/document.xml')).toContain('<w:sectPr><w:footerReference w:type="default" r:id="rIdFooter"/><w:pgSz w:w="12240" w:h="15840"/>');
    expect(text(parts, 'word/footer1.xml')).toContain('<w:fldSimple w:instr=" PAGE "><w:r><w:t>1</w:t></w:r></w:fldSimple>');
    const plain = docxParts(docModel('<p>x</p>'));
    expect(plain.map((p) => p.name)).not.toContain('word/footer1.xml');
    expect(text(plain, '[Content_Types].xml')).not.toContain('footer');
    expect(text(plain, 'word/document.xml')).not.toContain('footerReference');
  });

  it('bookmarks headings from 1 on every export and links the table of contents to them', () => {
    const m = docModel('<h1 id="h-intro">Intro</h1><h2 id="h-more">More</h2><toc></toc>');
    for (let i = 0; i < 2; i++) {
      const body = bodyOf(documentXml(m));
      expect(body).toContain('<w:p><w:pPr><w:pStyle w:val="Heading1"/></w:pPr><w:bookmarkStart w:id="1" w:name="h-intro"/><w:bookmarkEnd w:id="1"/>');
      expect(body).toContain('<w:bookmarkStart w:id="2" w:name="h-more"/>');
      expect(body).toContain(
        '<w:p><w:pPr><w:ind w:left="360"/></w:pPr><w:hyperlink w:anchor="h-more"><w:r><w:rPr><w:color w:val="1D4ED8"/><w:u w:val="single"/></w:rPr><w:t xml:space="preserve">More</w:t></w:r></w:hyperlink></w:p>',
      );
    }
  });

  it.each<[string, string, string]>([
    [
      'a code block of three lines, the middle one empty',
      '<pre>a\n\nc</pre>',
      ['a', ' ', 'c'].map((t) => `<w:p><w:r><w:rPr><w:rFonts w:ascii="Consolas" w:hAnsi="Consolas"/><w:sz w:val="18"/><w:szCs w:val="18"/></w:rPr><w:t xml:space="preserve">${t}</w:t></w:r></w:p>`).join(''),
    ],
    [
      'a bulleted list nested in a numbered item',
      '<ol><li>one<ul><li>two</li></ul></li></ol>',
      '<w:p><w:pPr><w:numPr><w:ilvl w:val="0"/><w:numId w:val="2"/></w:numPr></w:pPr><w:r><w:t xml:space="preserve">one</w:t></w:r></w:p>' +
        '<w:p><w:pPr><w:numPr><w:ilvl w:val="1"/><w:numId w:val="1"/></w:numPr></w:pPr><w:r><w:t xml:space="preserve">two</w:t></w:r></w:p>',
    ],
    [
      'a task list nested in a task list',
      '<ul data-tasks="1"><li data-checked="true">a<ul><li>b</li></ul></li></ul>',
      '<w:p><w:pPr><w:ind w:left="720"/></w:pPr><w:r><w:t xml:space="preserve">☑ </w:t></w:r><w:r><w:t xml:space="preserve">a</w:t></w:r></w:p>' +
        '<w:p><w:pPr><w:ind w:left="1440"/></w:pPr><w:r><w:t xml:space="preserve">☐ </w:t></w:r><w:r><w:t xml:space="preserve">b</w:t></w:r></w:p>',
    ],
    [
      'items deeper than level 2 use level 2',
      '<ul><li>0<ul><li>1<ul><li>2<ul><li>3</li></ul></li></ul></li></ul></li></ul>',
      [0, 1, 2, 2].map((l, i) => `<w:p><w:pPr><w:numPr><w:ilvl w:val="${l}"/><w:numId w:val="1"/></w:numPr></w:pPr><w:r><w:t xml:space="preserve">${i}</w:t></w:r></w:p>`).join(''),
    ],
    [
      'a quotation indents its paragraphs, not its code, and merges an own indent into one',
      '<blockquote><p>q</p><p style="margin-left: 40px; text-indent: 1.5em">r</p><pre>c</pre></blockquote>',
      '<w:p><w:pPr><w:ind w:left="720"/></w:pPr><w:r><w:t xml:space="preserve">q</w:t></w:r></w:p>' +
        '<w:p><w:pPr><w:ind w:left="1440" w:firstLine="360"/></w:pPr><w:r><w:t xml:space="preserve">r</w:t></w:r></w:p>' +
        '<w:p><w:r><w:rPr><w:rFonts w:ascii="Consolas" w:hAnsi="Consolas"/><w:sz w:val="18"/><w:szCs w:val="18"/></w:rPr><w:t xml:space="preserve">c</w:t></w:r></w:p>',
    ],
    [
      'a coloured 12-point span',
      '<p><span style="color: #e11d48; font-size: 12pt">x</span></p>',
      '<w:p><w:r><w:rPr><w:color w:val="E11D48"/><w:sz w:val="24"/><w:szCs w:val="24"/></w:rPr><w:t xml:space="preserve">x</w:t></w:r></w:p>',
    ],
    [
      'every run property at once, in schema order',
      '<p><span data-font="serif" style="background-color: #fef08a; color: #2563eb; font-size: 0.85em"><b><i><u><s><sup>x</sup></s></u></i></b></span></p>',
      '<w:p><w:r><w:rPr><w:rFonts w:ascii="Cambria" w:hAnsi="Cambria"/><w:b/><w:bCs/><w:i/><w:iCs/><w:strike/><w:color w:val="2563EB"/><w:sz w:val="18"/><w:szCs w:val="18"/><w:u w:val="single"/><w:shd w:val="clear" w:color="auto" w:fill="FEF08A"/><w:vertAlign w:val="superscript"/></w:rPr><w:t xml:space="preserve">x</w:t></w:r></w:p>',
    ],
    [
      'underline and strike-through written as a decoration, alone and together',
      '<p><span style="text-decoration: underline">u</span><span style="TEXT-DECORATION: line-through">s</span><span style="color: #e11d48; text-decoration: line-through underline">b</span></p>',
      '<w:p><w:r><w:rPr><w:u w:val="single"/></w:rPr><w:t xml:space="preserve">u</w:t></w:r><w:r><w:rPr><w:strike/></w:rPr><w:t xml:space="preserve">s</w:t></w:r>' +
        '<w:r><w:rPr><w:strike/><w:color w:val="E11D48"/><w:u w:val="single"/></w:rPr><w:t xml:space="preserve">b</w:t></w:r></w:p>',
    ],
    [
      'paragraph properties in schema order',
      '<p style="text-align: justify; line-height: 1.15; margin-top: 12pt; margin-bottom: 6pt; margin-left: 120px">x</p>',
      '<w:p><w:pPr><w:spacing w:before="240" w:after="120" w:line="276" w:lineRule="auto"/><w:ind w:left="2160"/><w:jc w:val="both"/></w:pPr><w:r><w:t xml:space="preserve">x</w:t></w:r></w:p>',
    ],
    [
      'loose inline content, a final break and blank text',
      'one <b>two</b><br><hr>\n  <pagebreak></pagebreak>',
      '<w:p><w:r><w:t xml:space="preserve">one </w:t></w:r><w:r><w:rPr><w:b/><w:bCs/></w:rPr><w:t xml:space="preserve">two</w:t></w:r></w:p>' +
        '<w:p><w:pPr><w:pBdr><w:bottom w:val="single" w:sz="6" w:space="1" w:color="AAAAAA"/></w:pBdr></w:pPr></w:p><w:p><w:r><w:br w:type="page"/></w:r></w:p>',
    ],
    [
      'an internal link, an empty href, and an image whose media is missing',
      '<p><a href="#h-x">x</a><a>y</a></p><figure><img data-ref="i9"><figcaption>gone</figcaption></figure>',
      '<w:p><w:hyperlink w:anchor="h-x"><w:r><w:rPr><w:color w:val="1D4ED8"/><w:u w:val="single"/></w:rPr><w:t xml:space="preserve">x</w:t></w:r></w:hyperlink>' +
        '<w:r><w:rPr><w:color w:val="1D4ED8"/><w:u w:val="single"/></w:rPr><w:t xml:space="preserve">y</w:t></w:r></w:p>',
    ],
  ])('%s', (_name, body, expected) => {
    expect(bodyOf(documentXml(docModel(body)))).toBe(expected);
  });

  it('places a right-aligned figure as an anchor and an unmeasurable image at 600 by 400', () => {
    const xml = documentXml(docModel('<figure data-align="right" data-width="30"><img data-ref="i1" alt="A"><figcaption> Cap </figcaption></figure>', {}, [{ id: 'i1', type: 'image/webp', data: 'AAAA' }]));
    // 30 % of 9638 twips, in EMU; height at 600 by 400.
    const cx = Math.round(9638 * 0.3 * 635);
    expect(xml).toContain(`<wp:positionH relativeFrom="column"><wp:align>right</wp:align></wp:positionH><wp:positionV relativeFrom="paragraph"><wp:posOffset>0</wp:posOffset></wp:positionV><wp:extent cx="${cx}" cy="${Math.round((cx * 400) / 600)}"/>`);
    expect(xml).toContain('<wp:docPr id="1" name="Image 1" descr="A"/>');
    expect(xml).toContain('<w:p><w:pPr><w:jc w:val="right"/></w:pPr><w:r><w:rPr><w:i/><w:iCs/><w:color w:val="555555"/><w:sz w:val="18"/><w:szCs w:val="18"/></w:rPr><w:t xml:space="preserve">Cap</w:t></w:r></w:p>');
  });

  it('writes core properties with times by the document rule, leaving out what is empty or unreadable', () => {
    const core = (over: Partial<QvdocModel['meta']>) => text(docxParts(docModel('', over)), 'docProps/core.xml');
    expect(core({ author: 'Ann & Bo', language: 'en-GB' })).toContain(
      '<dc:title>Report</dc:title><dc:creator>Ann &amp; Bo</dc:creator><dc:language>en-GB</dc:language>' +
        '<dcterms:created xsi:type="dcterms:W3CDTF">2026-03-01T08:00:00Z</dcterms:created><dcterms:modified xsi:type="dcterms:W3CDTF">2026-03-01T08:00:00Z</dcterms:modified>',
    );
    const bare = core({ created: 'soon', modified: '' });
    expect(bare).not.toContain('dcterms:created');
    expect(bare).not.toContain('dcterms:modified');
    expect(bare).not.toContain('dc:creator');
  });

  it('keeps every part well-formed and its properties in schema order; the archive reads back', async () => {
    const m = docModel(RICH_BODY, { author: 'A\u0002', page: { size: 'letter', marginMm: 25, numbering: true } }, [{ id: 'i1', type: 'image/png', data: PNG_800x600 }]);
    const parts = docxParts(m);
    const xmlParts = parts.filter((p) => p.name.endsWith('.xml') || p.name.endsWith('.rels')).map((p) => new TextDecoder().decode(p.data));
    expect(xmlParts).toHaveLength(8);
    for (const x of xmlParts) expect(x.startsWith('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>')).toBe(true);
    if (hasXmllint) expect(xmllintErrors(xmlParts)).toEqual(xmlParts.map(() => ''));
    for (const x of xmlParts) expect(propertyOrderErrors(x)).toEqual([]);
    const { bytes, title } = exportDocx(m);
    expect(title).toBe('Report');
    const zip = await JSZip.loadAsync(bytes);
    expect(Object.keys(zip.files)).toEqual(parts.map((p) => p.name));
    if (hasUnzip) {
      const u = unzipCheck(bytes);
      expect(u.ok, u.out).toBe(true);
      expect(u.names).toEqual(parts.map((p) => p.name));
    }
  });

  it('reads a stored text first and passes its errors on', () => {
    const stored = writeQvdoc(docModel('<p>x</p>'));
    expect(exportDocxText(stored).title).toBe('Report');
    expect(() => exportDocxText('<nope')).toThrow('qvdoc: not well-formed XML');
  });
});

describe('right-to-left paragraphs', () => {
  it.each<[string, string, string]>([
    ['a paragraph', '<p>English</p><p>שלום עולם.</p>', '<w:p><w:r><w:t xml:space="preserve">English</w:t></w:r></w:p><w:p><w:pPr><w:bidi/></w:pPr><w:r><w:t xml:space="preserve">שלום עולם.</w:t></w:r></w:p>'],
    ['the first strong letter decides', '<p>12 Report על</p><p>12 דוח on</p>', '<w:p><w:r><w:t xml:space="preserve">12 Report על</w:t></w:r></w:p><w:p><w:pPr><w:bidi/></w:pPr><w:r><w:t xml:space="preserve">12 דוח on</w:t></w:r></w:p>'],
    ['a heading', '<h2 id="h-a">مقدمة</h2>', '<w:p><w:pPr><w:pStyle w:val="Heading2"/><w:bidi/></w:pPr><w:bookmarkStart w:id="1" w:name="h-a"/><w:bookmarkEnd w:id="1"/><w:r><w:t xml:space="preserve">مقدمة</w:t></w:r></w:p>'],
    [
      'list items, each in its own direction',
      '<ul><li>פריט</li><li>Item</li></ul>',
      '<w:p><w:pPr><w:numPr><w:ilvl w:val="0"/><w:numId w:val="1"/></w:numPr><w:bidi/></w:pPr><w:r><w:t xml:space="preserve">פריט</w:t></w:r></w:p><w:p><w:pPr><w:numPr><w:ilvl w:val="0"/><w:numId w:val="1"/></w:numPr></w:pPr><w:r><w:t xml:space="preserve">Item</w:t></w:r></w:p>',
    ],
    [
      'a quotation and its paragraphs',
      '<blockquote><p>ציטוט</p><p>quote</p></blockquote>',
      '<w:p><w:pPr><w:bidi/><w:ind w:left="720"/></w:pPr><w:r><w:t xml:space="preserve">ציטוט</w:t></w:r></w:p><w:p><w:pPr><w:ind w:left="720"/></w:pPr><w:r><w:t xml:space="preserve">quote</w:t></w:r></w:p>',
    ],
    ['a table row (the cells of a pasted table)', '<p><b>עמודה</b> | Column</p>', '<w:p><w:pPr><w:bidi/></w:pPr><w:r><w:rPr><w:b/><w:bCs/></w:rPr><w:t xml:space="preserve">עמודה</w:t></w:r><w:r><w:t xml:space="preserve"> | Column</w:t></w:r></w:p>'],
    ['a code block', '<pre>שורה</pre>', '<w:p><w:pPr><w:bidi/></w:pPr><w:r><w:rPr><w:rFonts w:ascii="Consolas" w:hAnsi="Consolas"/><w:sz w:val="18"/><w:szCs w:val="18"/></w:rPr><w:t xml:space="preserve">שורה</w:t></w:r></w:p>'],
  ])('%s', (_, body, want) => {
    const xml = documentXml(docModel(body));
    expect(bodyOf(xml)).toBe(want);
    expect(propertyOrderErrors(xml)).toEqual([]);
  });

  it('a table of contents entry and a caption', () => {
    const xml = documentXml(docModel('<toc></toc><h1 id="h-a">כותרת</h1><figure><img data-ref="i1"><figcaption>כיתוב</figcaption></figure>', {}, [{ id: 'i1', type: 'image/png', data: PNG_800x600 }]));
    expect(xml).toContain('<w:p><w:pPr><w:bidi/></w:pPr><w:hyperlink w:anchor="h-a">');
    expect(xml).toContain('<w:p><w:pPr><w:bidi/><w:jc w:val="center"/></w:pPr><w:r><w:rPr><w:i/><w:iCs/><w:color w:val="555555"/><w:sz w:val="18"/><w:szCs w:val="18"/></w:rPr><w:t xml:space="preserve">כיתוב</w:t>');
    expect(propertyOrderErrors(xml)).toEqual([]);
  });

  it('leave a left-to-right document as it was', () => {
    expect(documentXml(docModel(RICH_BODY))).not.toContain('bidi');
  });
});
