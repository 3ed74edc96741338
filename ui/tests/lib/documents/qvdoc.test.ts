// @vitest-environment jsdom
import { afterAll, describe, expect, it } from 'vitest';
import {
  QVDOC_DOCUMENT_CAP,
  QvdocFormatError,
  QvdocSizeError,
  documentForSave,
  isTextNoteFile,
  listNameOf,
  newQvdoc,
  normaliseQvdocTime,
  noteKindOf,
  noteMimeType,
  noteNameOf,
  readQvdoc,
  withUsableTimes,
  writeQvdoc,
  type QvdocImage,
  type QvdocModel,
} from '../../../src/lib/documents/qvdoc';
import { hasXmllint, xmllintErrors } from './xmllint';

// Every writer output of this file goes through xmllint at the end.
const written: string[] = [];
const write = (doc: QvdocModel) => {
  const text = writeQvdoc(doc);
  written.push(text);
  return text;
};

const model = (over: Partial<QvdocModel['meta']> = {}, bodyHtml = '<p>x</p>', media: QvdocImage[] = []): QvdocModel => ({
  version: 1,
  meta: {
    title: 'T',
    created: '2026-03-01T08:00:00Z',
    modified: '2026-03-01T08:00:00Z',
    language: '',
    author: '',
    page: { size: 'a4', marginMm: 20, numbering: false },
    ...over,
  },
  bodyHtml,
  media,
});

const wrap = (inner: string, version = '1') => `<qvdoc version="${version}"><body/>${inner}</qvdoc>`;
// base64 text of `n` decoded bytes (all "A"s with the right padding).
const base64Of = (n: number) => {
  const full = Math.floor(n / 3) * 4;
  const rest = n % 3;
  return 'A'.repeat(full) + (rest === 1 ? 'AA==' : rest === 2 ? 'AAA=' : '');
};

describe('writeQvdoc', () => {
  it('writes the layout byte for byte: sorted attributes, escaping, cleaned text, no final line feed', () => {
    const doc = model(
      {
        title: 'Plans & <Q1> "x"\u0007',
        created: '2026-03-01T10:00:00.987+02:00',
        modified: '2026-03-02T09:30:00Z',
        language: 'en-GB',
        author: 'Ann Lee',
        page: { size: 'letter', marginMm: 25, numbering: true },
      },
      '<h1 id="h-plans">Plans</h1><p>A &amp; b\u0001\uffff\ud800</p>' +
        '<figure data-width="50" data-align="center"><img data-ref="i1" alt="Chart &quot;1&quot;" src="x.png"><figcaption>Fig</figcaption></figure>' +
        '<p>x<br>y</p><toc></toc><pagebreak></pagebreak><p><img data-ref="i2" alt=""></p>',
      [
        { id: 'i1', type: 'image/png', data: 'iVBORw0KGgo=' },
        { id: 'i2', type: 'image/gif', data: 'R0lGODlh' },
      ],
    );
    const text = write(doc);
    expect(text).toBe(
      [
        '<qvdoc version="1">',
        '<meta>',
        '<title>Plans &amp; &lt;Q1&gt; "x"</title>',
        '<created>2026-03-01T08:00:00Z</created>',
        '<modified>2026-03-02T09:30:00Z</modified>',
        '<language>en-GB</language>',
        '<author>Ann Lee</author>',
        '<page margin="25mm" numbering="1" size="letter"/>',
        '</meta>',
        '<body><h1 id="h-plans">Plans</h1><p>A &amp; b</p><figure data-align="center" data-width="50"><img alt="Chart &quot;1&quot;" data-ref="i1"/><figcaption>Fig</figcaption></figure><p>x<br/>y</p><toc/><pagebreak/><p><img alt="" data-ref="i2"/></p></body>',
        '<media>',
        '<image data="iVBORw0KGgo=" id="i1" type="image/png"/>',
        '<image data="R0lGODlh" id="i2" type="image/gif"/>',
        '</media>',
        '</qvdoc>',
      ].join('\n'),
    );
    // Read back and written again: the same text; the same document twice: the same text.
    const back = readQvdoc(text);
    expect(back.readOnly).toBe(false);
    expect(back.doc.meta.title).toBe('Plans & <Q1> "x"');
    expect(back.doc.media).toEqual(doc.media);
    expect(write(back.doc)).toBe(text);
    expect(write(doc)).toBe(text);
  });

  it('leaves out empty language, author and media, and numbering when off', () => {
    expect(write(model())).toBe(
      '<qvdoc version="1">\n<meta>\n<title>T</title>\n<created>2026-03-01T08:00:00Z</created>\n' +
        '<modified>2026-03-01T08:00:00Z</modified>\n<page margin="20mm" size="a4"/>\n</meta>\n<body><p>x</p></body>\n</qvdoc>',
    );
  });

  const img = (id: string, data = '', type = 'image/png'): QvdocImage => ({ id, type, data });
  it.each<[string, QvdocModel, string, typeof QvdocFormatError]>([
    ['version 2', { ...model(), version: 2 }, 'qvdoc: can only write version 1', QvdocFormatError],
    ['page size A4', model({ page: { size: 'A4' as 'a4', marginMm: 20, numbering: false } }), 'qvdoc: unknown page size "A4"', QvdocFormatError],
    ['margin 20.5', model({ page: { size: 'a4', marginMm: 20.5, numbering: false } }), 'qvdoc: page margin must be an integer 0–100 mm', QvdocFormatError],
    ['margin 101', model({ page: { size: 'a4', marginMm: 101, numbering: false } }), 'qvdoc: page margin must be an integer 0–100 mm', QvdocFormatError],
    ['both times bad', model({ created: 'yesterday', modified: '' }), 'qvdoc: invalid created timestamp', QvdocFormatError],
    ['modified bad', model({ modified: '2026-02-30' }), 'qvdoc: invalid modified timestamp', QvdocFormatError],
    ['id i0', model({}, '', [img('i0')]), 'qvdoc: invalid image id "i0"', QvdocFormatError],
    ['duplicate before type', model({}, '', [img('i3'), img('i3', '', 'image/bmp')]), 'qvdoc: duplicate image id "i3"', QvdocFormatError],
    ['type', model({}, '', [img('i1', '', 'image/svg+xml')]), 'qvdoc: image type "image/svg+xml" not allowed', QvdocFormatError],
    ['data with a line break', model({}, '', [img('i1', 'AAAA\nAAAA')]), 'qvdoc: image "i1" data is not base64', QvdocFormatError],
    ['data of three padding signs', model({}, '', [img('i1', 'AA===')]), 'qvdoc: image "i1" data is not base64', QvdocFormatError],
    ['image over the cap', model({}, '', [img('i1', base64Of(5_242_881))]), 'qvdoc: image "i1" exceeds the per-image cap', QvdocSizeError],
    [
      'document over the cap',
      model({}, '', [1, 2, 3, 4].map((n) => img(`i${n}`, base64Of(5_242_878)))),
      'qvdoc: document exceeds the size cap',
      QvdocSizeError,
    ],
  ])('refuses %s', (_name, doc, message, cls) => {
    let error: unknown;
    try {
      writeQvdoc(doc);
    } catch (e) {
      error = e;
    }
    expect(error).toBeInstanceOf(cls);
    expect((error as Error).message).toBe(message);
    if (cls === QvdocFormatError) expect(error).not.toBeInstanceOf(QvdocSizeError);
  });

  it('takes an image of exactly the per-image cap and one with empty data', () => {
    const text = write(model({}, '', [img('i1', base64Of(5_242_880)), img('i2')]));
    expect(readQvdoc(text).doc.media.map((m) => m.data.length)).toEqual([6_990_508, 0]);
  });
});

describe('times', () => {
  const local = (...p: [number, number, number, number, number, number]) =>
    new Date(new Date(p[0], p[1] - 1, p[2], p[3], p[4], p[5]).getTime()).toISOString().slice(0, 19) + 'Z';
  it.each<[string, string | null]>([
    ['2026-03-01T10:00:00.987+02:00', '2026-03-01T08:00:00Z'],
    ['2026-03-01T23:59:59.999Z', '2026-03-01T23:59:59Z'],
    ['2026-03-01', '2026-03-01T00:00:00Z'],
    ['2026-03-01t10:00:00z', '2026-03-01T10:00:00Z'],
    ['2026-03-01T10:00-0130', '2026-03-01T11:30:00Z'],
    ['2026-03-01T10:00:00', local(2026, 3, 1, 10, 0, 0)],
    ['2024-02-29T00:00:00Z', '2024-02-29T00:00:00Z'],
    ['2026-02-29T00:00:00Z', null],
    ['2026-13-01', null],
    ['2026-03-01T24:00:00Z', null],
    ['Sun, 01 Mar 2026 10:00:00 GMT', null],
    ['March 1, 2026', null],
    ['1772352000', null],
    ['', null],
  ])('%s normalises to %s', (text, expected) => {
    expect(normaliseQvdocTime(text)).toBe(expected);
  });
});

describe('readQvdoc', () => {
  const cases: Array<[string, string, string, typeof QvdocFormatError]> = [
    ['a document type declaration', '<!DOCTYPE qvdoc [<!ENTITY x "y">]><qvdoc version="1"><body>&x;</body></qvdoc>', 'qvdoc: not well-formed XML', QvdocFormatError],
    ['broken XML', '<qvdoc version="1"><body></qvdoc>', 'qvdoc: not well-formed XML', QvdocFormatError],
    ['empty text', '', 'qvdoc: not well-formed XML', QvdocFormatError],
    ['another root', '<doc version="1"><body/></doc>', 'qvdoc: root element is not <qvdoc>', QvdocFormatError],
    ['a root in capitals', '<QVDOC version="1"><body/></QVDOC>', 'qvdoc: root element is not <qvdoc>', QvdocFormatError],
    ['a prefixed root', '<q:qvdoc xmlns:q="urn:x" version="1"><body/></q:qvdoc>', 'qvdoc: root element is not <qvdoc>', QvdocFormatError],
    ['no body', '<qvdoc version="1"><meta/></qvdoc>', 'qvdoc: missing <body>', QvdocFormatError],
    ['id i0', wrap('<media><image id="i0" type="image/png" data=""/></media>'), 'qvdoc: invalid image id "i0"', QvdocFormatError],
    ['id i01', wrap('<media><image id="i01" type="image/png" data=""/></media>'), 'qvdoc: invalid image id "i01"', QvdocFormatError],
    ['id I1', wrap('<media><image id="I1" type="image/png" data=""/></media>'), 'qvdoc: invalid image id "I1"', QvdocFormatError],
    ['id img1', wrap('<media><image id="img1" type="image/png" data=""/></media>'), 'qvdoc: invalid image id "img1"', QvdocFormatError],
    ['no id', wrap('<media><image type="image/png" data=""/></media>'), 'qvdoc: invalid image id ""', QvdocFormatError],
    ['a duplicate', wrap('<media><image id="i3" type="image/png" data=""/><image id="i3" type="image/gif" data=""/></media>'), 'qvdoc: duplicate image id "i3"', QvdocFormatError],
    // The duplicate test comes last when reading: the second image's type is reported.
    ['a duplicate of a bad type', wrap('<media><image id="i3" type="image/png" data=""/><image id="i3" type="image/bmp" data=""/></media>'), 'qvdoc: image type "image/bmp" not allowed', QvdocFormatError],
    ['a bad type', wrap('<media><image id="i1" type="text/html" data=""/></media>'), 'qvdoc: image type "text/html" not allowed', QvdocFormatError],
    ['bad base64', wrap('<media><image id="i1" type="image/png" data="AAA"/></media>'), 'qvdoc: image "i1" data is not base64', QvdocFormatError],
    ['an image over the cap', wrap(`<media><image id="i2" type="image/png" data="${base64Of(5_242_881)}"/></media>`), 'qvdoc: image "i2" exceeds the per-image cap', QvdocSizeError],
  ];
  for (const v of ['01', '1.0', '0', '-1', '+1', ' 1', '']) cases.push([`version "${v}"`, wrap('', v), 'qvdoc: missing or invalid version', QvdocFormatError]);
  cases.push(['no version', '<qvdoc><body/></qvdoc>', 'qvdoc: missing or invalid version', QvdocFormatError]);
  it.each(cases)('refuses %s', (_name, text, message, cls) => {
    let error: unknown;
    try {
      readQvdoc(text);
    } catch (e) {
      error = e;
    }
    expect(error).toBeInstanceOf(cls);
    expect((error as Error).message).toBe(message);
    if (cls === QvdocFormatError) expect(error).not.toBeInstanceOf(QvdocSizeError);
  });

  it('passes a file of exactly the document cap and refuses one byte more before parsing', () => {
    const head = '<qvdoc version="1"><body><p>é</p></body><pad>';
    const tail = '</pad></qvdoc>';
    const fill = QVDOC_DOCUMENT_CAP - new TextEncoder().encode(head + tail).length;
    const text = head + 'x'.repeat(fill) + tail;
    expect(new TextEncoder().encode(text).length).toBe(26_214_400);
    expect(readQvdoc(text).doc.bodyHtml).toBe('<p>é</p>');
    expect(() => readQvdoc(head + 'x'.repeat(fill + 1) + tail)).toThrow(new QvdocSizeError('qvdoc: document exceeds the size cap'));
    // jsdom's parse of 25 MiB: 12.5 s beside the sanitizer build on eight cores.
  }, 120_000);

  it('reads an image of exactly the cap, wrapped base64 and unknown children', () => {
    const r = readQvdoc(
      wrap(`<media><x/><image id="i1" type="image/png" data="${base64Of(5_242_880)}"/><image id="i2" type="image/jpeg" data="AAAA\n  AAAA"/></media>`),
    );
    expect(r.doc.media.map((m) => [m.id, m.data.length])).toEqual([['i1', 6_990_508], ['i2', 8]]);
  });

  it('reads a body-only file with empty metadata and the default page; it is written once times are set', () => {
    const r = readQvdoc('<qvdoc version="1"><body><p>x</p><!-- note --><![CDATA[<b>raw</b>]]></body></qvdoc>');
    expect(r.doc.meta).toEqual({ title: '', created: '', modified: '', language: '', author: '', page: { size: 'a4', marginMm: 20, numbering: false } });
    expect(r.doc.bodyHtml).toBe('<p>x</p>');
    expect(() => writeQvdoc(r.doc)).toThrow('qvdoc: invalid created timestamp');
    const now = '2026-12-16T05:00:00Z';
    expect(write(withUsableTimes(r.doc, now))).toContain(`<created>${now}</created>\n<modified>${now}</modified>`);
    // A save takes an earlier usable modification time as the creation time.
    const saved = documentForSave({ ...r.doc, meta: { ...r.doc.meta, modified: '2026-01-02T03:04:05Z' } }, 'Notes', now);
    expect(saved.meta).toMatchObject({ title: 'Notes', created: '2026-01-02T03:04:05Z', modified: now });
    expect(documentForSave(r.doc, 'Notes', now).meta.created).toBe(now);
  });

  it('takes the metadata texts as they are, CDATA included, and the first element of each name', () => {
    const r = readQvdoc(
      '<qvdoc version="2" extra="1"><x/><meta><title>A<![CDATA[<b>]]><i>c</i></title><title>no</title><created>soon</created><language>de</language></meta>' +
        '<body><p>one</p></body><body><p>two</p></body></qvdoc>',
    );
    expect(r.readOnly).toBe(true);
    expect(r.doc.version).toBe(2);
    expect(r.doc.meta).toMatchObject({ title: 'A<b>c', created: 'soon', modified: '', language: 'de', author: '' });
    expect(r.doc.bodyHtml).toBe('<p>one</p>');
    expect(() => writeQvdoc(r.doc)).toThrow('qvdoc: can only write version 1');
  });

  it.each<[string, { size: string; marginMm: number; numbering: boolean }]>([
    ['<page size="A4" margin="20 mm" numbering="true"/>', { size: 'a4', marginMm: 20, numbering: false }],
    ['<page size="letter" margin="150mm" numbering="1"/>', { size: 'letter', marginMm: 20, numbering: true }],
    ['<page size="legal" margin="0mm"/>', { size: 'a4', marginMm: 0, numbering: false }],
    ['<page margin="100mm"/>', { size: 'a4', marginMm: 100, numbering: false }],
    ['<page margin="0100mm"/>', { size: 'a4', marginMm: 20, numbering: false }],
    ['<page margin="25MM"/>', { size: 'a4', marginMm: 20, numbering: false }],
  ])('page set-up %s', (page, expected) => {
    expect(readQvdoc(`<qvdoc version="1"><meta>${page}</meta><body/></qvdoc>`).doc.meta.page).toEqual(expected);
  });

  it('reduces the body to the vocabulary without an error and keeps unreferenced images', () => {
    const r = readQvdoc(
      wrap('<media><image id="i9" type="image/webp" data=""/></media>').replace(
        '<body/>',
        '<body><P>up</P><script>x()</script><table><tbody><tr><td>cell</td></tr></tbody></table><font color="red">f</font></body>',
      ),
    );
    expect(r.doc.bodyHtml).toBe('<p>up</p><p>cell</p>f');
    expect(r.doc.media.map((m) => m.id)).toEqual(['i9']);
  });
});

describe('new documents and file kinds', () => {
  it('makes a version 1 document with the defaults', () => {
    expect(newQvdoc('Draft', '2026-12-16T04:00:00Z')).toEqual({
      version: 1,
      meta: { title: 'Draft', created: '2026-12-16T04:00:00Z', modified: '2026-12-16T04:00:00Z', language: '', author: '', page: { size: 'a4', marginMm: 20, numbering: false } },
      bodyHtml: '',
      media: [],
    });
    expect(write(newQvdoc('Draft', '2026-12-16T04:00:00Z'))).toContain('<body></body>');
  });

  it.each<[string, string, string | null, boolean, string, string]>([
    ['a.MD', 'markdown', 'text/markdown', true, 'a', 'a'],
    ['b.rtf', 'rich', 'application/rtf', true, 'b', 'b'],
    ['c.QVDOC', 'qvdoc', 'application/vnd.quorvelle.qvdoc+xml', false, 'c', 'c.QVDOC'],
    ['d.txt', 'plain', 'text/plain', true, 'd', 'd'],
    ['e.markdown', 'plain', null, false, 'e.markdown', 'e.markdown'],
    ['f', 'plain', null, false, 'f', 'f'],
    ['g.md.md', 'markdown', 'text/markdown', true, 'g.md', 'g.md'],
  ])('%s', (name, kind, mime, text, noteName, listName) => {
    expect(noteKindOf(name)).toBe(kind);
    expect(noteMimeType(name)).toBe(mime);
    expect(isTextNoteFile(name)).toBe(text);
    expect(noteNameOf(name)).toBe(noteName);
    expect(listNameOf(name)).toBe(listName);
  });
  it('counts a text MIME type as a text note file', () => {
    expect(isTextNoteFile('x', 'text/markdown')).toBe(true);
    expect(isTextNoteFile('x.qvdoc', 'application/vnd.quorvelle.qvdoc+xml')).toBe(false);
  });
});

afterAll(() => {
  if (!hasXmllint) return;
  // Every text the writer made is well-formed XML to xmllint too (the large ones aside).
  const small = written.filter((t) => t.length < 1_000_000);
  expect(small.length).toBeGreaterThan(5);
  expect(xmllintErrors(small)).toEqual(small.map(() => ''));
});
