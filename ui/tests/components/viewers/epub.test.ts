// @vitest-environment jsdom
// The EPUB reader's book parsing against books written here, our own export and one made
// by pandoc: chapters, table-of-contents labels, inlined pictures and cleaned chapters.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { zipStored } from '../../../src/lib/documents/export/zip';
import { exportEpub } from '../../../src/lib/documents/export/epub';
import { CHAPTER_LIMITS, CHAPTER_TEXTS, EpubArchive, chapterHtml, chapterView, markupPlainText, openEpub, resolvePath, tocLabels } from '../../../src/components/viewers/epub';
import { newQvdoc } from '../../../src/lib/documents/qvdoc';

const enc = (s: string) => new TextEncoder().encode(s);
// A 1 × 1 PNG.
const PNG = Uint8Array.from(
  atob('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=='),
  (c) => c.charCodeAt(0),
);
const CONTAINER = '<?xml version="1.0"?><container xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles><rootfile full-path="OEBPS/content.opf"/></rootfiles></container>';

function book(files: Record<string, string | Uint8Array>, maxPart?: number): EpubArchive {
  const entries = Object.entries({ mimetype: 'application/epub+zip', 'META-INF/container.xml': CONTAINER, ...files }).map(([name, d]) => ({
    name,
    data: typeof d === 'string' ? enc(d) : d,
  }));
  return new EpubArchive(zipStored(entries), maxPart);
}
const opf = (manifest: string, spine: string, extra = '') =>
  `<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0"><metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>  The Harbour  </dc:title></metadata><manifest>${manifest}</manifest><spine ${extra}>${spine}</spine></package>`;

describe('paths inside a book', () => {
  it.each([
    ['OEBPS/Nav', '../Text/ch%201.xhtml#p3', 'OEBPS/Text/ch 1.xhtml'],
    ['', 'a/./b//c.xhtml?x=1', 'a/b/c.xhtml'],
    ['OEBPS', '../../../x.png', 'x.png'],
    ['OEBPS', 'bad%zz.xhtml', 'OEBPS/bad%zz.xhtml'],
  ])('%s + %s → %s', (base, ref, out) => expect(resolvePath(base, ref)).toBe(out));
});

describe('opening a book', () => {
  const nav =
    '<html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops"><body>' +
    '<nav epub:type="landmarks"><a href="../Text/ch2.xhtml">Landmark</a></nav>' +
    '<nav epub:type="toc"><ol><li><a href="../Text/ch%201.xhtml#p3">  The   first\n chapter </a></li><li><a href="../Text/ch%201.xhtml">Again</a></li>' +
    '<li><a href="#local">Local</a></li><li><a href="https://x.example/">Out</a></li><li><a href="../Text/ch2.xhtml">   </a></li></ol></nav></body></html>';
  const manifest =
    '<item id="nav" href="Nav/toc.xhtml" media-type="application/xhtml+xml" properties="scripted nav"/>' +
    '<item id="c1" href="Text/ch%201.xhtml" media-type="application/xhtml+xml"/>' +
    '<item id="c2" href="Text/ch2.xhtml" media-type="text/html"/>' +
    '<item id="cover" href="cover.svg" media-type="image/svg+xml"/>' +
    '<item id="pic" href="Images/pic.png" media-type="image/png"/>' +
    '<item id="" href="nothing.xhtml" media-type="application/xhtml+xml"/>';

  it('reads chapters in spine order, the title, the navigation labels and the progression', async () => {
    const a = book({
      'OEBPS/content.opf': opf(manifest, '<itemref idref="cover"/><itemref idref="c1"/><itemref idref="missing"/><itemref idref="c2"/>', 'page-progression-direction="rtl"'),
      'OEBPS/Nav/toc.xhtml': nav,
    });
    const b = await openEpub(a);
    expect(b.title).toBe('The Harbour');
    expect(b.chapters).toEqual([
      { path: 'OEBPS/Text/ch 1.xhtml', mediaType: 'application/xhtml+xml' },
      { path: 'OEBPS/Text/ch2.xhtml', mediaType: 'text/html' },
    ]);
    expect(b.toc).toEqual({ path: 'OEBPS/Nav/toc.xhtml', kind: 'nav' });
    expect(b.pageProgression).toBe('rtl');
    expect([...(await tocLabels(a, b))]).toEqual([['OEBPS/Text/ch 1.xhtml', 'The first chapter']]);
  });

  it('reads an NCX named by the spine, at any depth', async () => {
    const ncx =
      '<ncx xmlns="http://www.daisy.org/z3986/2005/ncx/"><navMap><navPoint><navLabel><text>Part One</text></navLabel><content src="Text/ch%201.xhtml"/>' +
      '<navPoint><navLabel><text>Two</text></navLabel><content src="Text/ch2.xhtml#s"/></navPoint></navPoint></navMap></ncx>';
    const a = book({
      'OEBPS/content.opf': opf(
        '<item id="c1" href="Text/ch%201.xhtml" media-type="application/xhtml+xml"/><item id="c2" href="Text/ch2.xhtml" media-type="application/xhtml+xml"/><item id="t" href="toc.ncx" media-type="application/x-dtbncx+xml"/>',
        '<itemref idref="c1"/><itemref idref="c2"/>',
        'toc="t" page-progression-direction="sideways"',
      ),
      'OEBPS/toc.ncx': ncx,
    });
    const b = await openEpub(a);
    expect(b.toc).toEqual({ path: 'OEBPS/toc.ncx', kind: 'ncx' });
    expect(b.pageProgression).toBeNull();
    expect(Object.fromEntries(await tocLabels(a, b))).toEqual({ 'OEBPS/Text/ch 1.xhtml': 'Part One', 'OEBPS/Text/ch2.xhtml': 'Two' });
  });

  it.each([
    ['no container', { 'META-INF/container.xml': undefined }, 'missing "META-INF/container.xml" in the EPUB'],
    ['a container that is not XML', { 'META-INF/container.xml': '<container><rootfile' }, 'invalid EPUB XML'],
    ['a container naming nothing', { 'META-INF/container.xml': '<container><rootfiles><rootfile full-path=""/></rootfiles></container>' }, 'EPUB container names no package file'],
    [
      'a spine of pictures only',
      { 'OEBPS/content.opf': opf('<item id="cover" href="cover.svg" media-type="image/svg+xml"/>', '<itemref idref="cover"/>') },
      'EPUB has no readable chapters',
    ],
  ])('%s fails with its message', async (_, files, message) => {
    const entries = Object.entries({ 'META-INF/container.xml': CONTAINER, ...files })
      .filter(([, d]) => d !== undefined)
      .map(([name, d]) => ({ name, data: enc(d as string) }));
    await expect(openEpub(new EpubArchive(zipStored(entries)))).rejects.toThrow(message);
  });

  it('shows a chapter without its script, form, sheet or picture from elsewhere, and its own pictures inlined', async () => {
    const chapter =
      '<?xml version="1.0"?><html xmlns="http://www.w3.org/1999/xhtml"><head><link rel="stylesheet" href="../s.css"/><style>p{color:red}</style></head><body>' +
      '<h1 onclick="alert(1)">One</h1><script>fetch("https://x.example/s")</script><p>Text</p><img src="../Images/pic.png" alt="pic"/>' +
      '<img src="https://x.example/remote.png" alt="remote"/><img src="../Images/gone.png" alt="gone"/><form><input name="p"/></form><iframe src="https://x.example/"></iframe></body></html>';
    const a = book({ 'OEBPS/content.opf': opf(manifest, '<itemref idref="c1"/>'), 'OEBPS/Text/ch 1.xhtml': chapter, 'OEBPS/Images/pic.png': PNG });
    const b = await openEpub(a);
    const doc = new DOMParser().parseFromString(await chapterHtml(a, b, 0), 'text/html');
    expect(doc.querySelectorAll('script, form, input, iframe, link, style, [onclick]').length).toBe(0);
    expect(doc.querySelector('h1')?.textContent).toBe('One');
    const srcs = Array.from(doc.images, (i) => [i.alt, i.getAttribute('src')?.slice(0, 22) ?? null]);
    // The remote picture is resolved as a path inside the book, which has no such entry.
    expect(srcs).toEqual([
      ['pic', 'data:image/png;base64,'],
      ['remote', null],
      ['gone', null],
    ]);
  });

  it('shows a chapter past its bounds as its plain text, and inlines a picture larger than the book\'s XML may be', async () => {
    const para = '<p>Fish &amp; chips, <em>again</em> &#8212; &lt;b&gt;</p>\n';
    const big = `<?xml version="1.0"?><html xmlns="http://www.w3.org/1999/xhtml"><head><title>T</title><style>p{}</style></head><body><h1>Long</h1>${para.repeat(40)}<script>x()</script></body></html>`;
    const small = '<html xmlns="http://www.w3.org/1999/xhtml"><body><p>Short</p><img src="pic.png" alt="big"/></body></html>';
    const items = '<item id="c1" href="Text/big.xhtml" media-type="application/xhtml+xml"/><item id="c2" href="Text/small.xhtml" media-type="application/xhtml+xml"/>';
    const a = book({ 'OEBPS/content.opf': opf(items, '<itemref idref="c1"/><itemref idref="c2"/>'), 'OEBPS/Text/big.xhtml': big, 'OEBPS/Text/small.xhtml': small, 'OEBPS/Text/pic.png': new Uint8Array(1500) }, 1024);
    const b = await openEpub(a);
    const noPause = async () => {};
    const limits = { ...CHAPTER_LIMITS, elements: 30 };
    const plain = await chapterView(a, b, 0, limits, noPause);
    expect(plain.note).toBe(CHAPTER_TEXTS.plain);
    const doc = new DOMParser().parseFromString(plain.html, 'text/html');
    expect(doc.body.querySelectorAll('*').length).toBe(41);
    expect([doc.body.firstElementChild?.textContent, doc.body.lastElementChild?.textContent]).toEqual(['Long', 'Fish & chips, again — <b>']);
    expect(plain.html).not.toMatch(/x\(\)|p\{\}|<em>/);
    // Past the length bound the text is not even counted; within the elements bound it shows formatted.
    expect((await chapterView(a, b, 0, { ...CHAPTER_LIMITS, length: 1000 }, noPause)).note).toBe(CHAPTER_TEXTS.plain);
    const deep = book({ 'OEBPS/content.opf': opf(items.slice(0, items.indexOf('/>') + 2), '<itemref idref="c1"/>'), 'OEBPS/Text/big.xhtml': `<body>${'<div>'.repeat(65)}deep${'</div>'.repeat(65)}</body>` });
    expect(await chapterView(deep, await openEpub(deep), 0, CHAPTER_LIMITS, noPause)).toEqual({ html: '<p>deep</p>', note: CHAPTER_TEXTS.plain });
    const formatted = await chapterView(a, b, 0, CHAPTER_LIMITS, noPause);
    expect([formatted.note, formatted.html.match(/<em>/g)?.length]).toEqual([null, 40]);
    const shortDoc = new DOMParser().parseFromString(await chapterHtml(a, b, 1), 'text/html');
    expect([shortDoc.body.textContent, shortDoc.images[0]?.getAttribute('src')?.slice(0, 22)]).toEqual(['Short', 'data:image/*;base64,AA']);
  });

  it.each([
    ['<body><p>a</p><p>b</p></body>', 100, '\na\nb\n', false],
    ['<p>x &amp;amp; &#x41; &bogus; &#0;</p>', 100, '\nx &amp; A &bogus; &#0;\n', false],
    ['<div><div><p>a</p></div></div>b<p>c</p><p>d</p><p>e</p>', 100, '\na\nb\nc\nd', true],
    ['<head><title>no</title></head><body>yes<br/>two</body>', 100, 'yes\ntwo', false],
    ['<div>one<script>var a = "<p>";</script>two</div>', 100, '\nonetwo\n', false],
    ['<p>abcdefghij</p>', 5, '\nabcd', true],
    ['unclosed <p', 100, 'unclosed ', false],
  ])('the plain text of %j (at most %i characters, 4 lines)', async (markup, max, text, cut) => {
    expect(await markupPlainText(markup, max, async () => {}, 4)).toEqual({ text, cut });
  });
});

describe('books from outside', () => {
  it('opens our own export with its heading labels and inlined picture', async () => {
    const doc = newQvdoc('Field notes', '2026-01-05T10:00:00Z');
    doc.bodyHtml = '<h1 id="h-a">Arrival</h1><p>We landed.</p><figure><img data-ref="i1"></figure><h2 id="h-b">Camp</h2><p>Tents.</p>';
    doc.media = [{ id: 'i1', type: 'image/png', data: btoa(String.fromCharCode(...PNG)) }];
    const a = new EpubArchive(exportEpub(doc).bytes);
    const b = await openEpub(a);
    expect(b.title).toBe('Field notes');
    expect(b.chapters).toHaveLength(1);
    expect(Object.fromEntries(await tocLabels(a, b))).toEqual({ 'OEBPS/content.xhtml': 'Arrival' });
    const html = new DOMParser().parseFromString(await chapterHtml(a, b, 0), 'text/html');
    expect(html.querySelector('h1')?.textContent).toBe('Arrival');
    expect(html.images[0]?.getAttribute('src')).toMatch(/^data:image\/png;base64,iVBOR/);
  });

  it('opens a book made by pandoc with its chapter labels and inlined picture', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'qv-epub-'));
    try {
      writeFileSync(join(dir, 'pic.png'), PNG);
      writeFileSync(join(dir, 'book.md'), '---\ntitle: Two Rivers\n---\n\n# Source\n\nSpring water.\n\n![A picture](pic.png)\n\n# Delta\n\nSalt marsh.\n');
      execFileSync('pandoc', ['book.md', '-o', 'book.epub', '--resource-path', dir], { cwd: dir });
      const a = new EpubArchive(new Uint8Array(readFileSync(join(dir, 'book.epub'))));
      const b = await openEpub(a);
      expect(b.title).toBe('Two Rivers');
      const labels = await tocLabels(a, b);
      const named = b.chapters.map((c) => labels.get(c.path) ?? null);
      expect(named.filter((l) => l !== null)).toEqual(expect.arrayContaining(['Source', 'Delta']));
      const source = named.indexOf('Source');
      const html = new DOMParser().parseFromString(await chapterHtml(a, b, source), 'text/html');
      expect(html.body.textContent).toContain('Spring water.');
      expect(html.images[0]?.getAttribute('src')).toMatch(/^data:image\/png;base64,/);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  }, 30_000);
});
