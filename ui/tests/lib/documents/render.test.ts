// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { newQvdoc, writeQvdoc, type QvdocModel } from '../../../src/lib/documents/qvdoc';
import {
  FONT_FACES,
  PRINT_PAGE_POLICY,
  PRINT_PAGE_STYLE,
  printPageHtml,
  printPageRules,
  printQvdoc,
  printQvdocText,
  renderQvdoc,
} from '../../../src/lib/documents/render';

const doc = (bodyHtml: string, over: Partial<QvdocModel['meta']> = {}, media: QvdocModel['media'] = []): string =>
  writeQvdoc({ ...newQvdoc('Report', '2026-03-01T08:00:00Z'), bodyHtml, media, meta: { ...newQvdoc('Report', '2026-03-01T08:00:00Z').meta, ...over } });
const SANS = `<div style="font-family: 'Inter', system-ui, -apple-system, sans-serif">`;
const inner = (html: string) => html.slice(SANS.length, -'</div>'.length);

describe('renderQvdoc', () => {
  it.each<[string, string, string]>([
    ['a toc without headings with ids is removed', '<toc></toc><p>x</p><h2>no id</h2>', '<p>x</p><h2>no id</h2>'],
    [
      'every toc becomes the same list of the headings with ids',
      '<toc></toc><h1 id="h-a">A</h1><h2 id="h-b">B &amp; b</h2><h4 id="h-d">D</h4><toc></toc>',
      '<nav><ul style="list-style: none; padding-left: 0"><li><a href="#h-a">A</a></li><li style="margin-left: 1.25em"><a href="#h-b">B &amp; b</a></li><li style="margin-left: 3.75em"><a href="#h-d">D</a></li></ul></nav>' +
        '<h1 id="h-a">A</h1><h2 id="h-b">B &amp; b</h2><h4 id="h-d">D</h4>' +
        '<nav><ul style="list-style: none; padding-left: 0"><li><a href="#h-a">A</a></li><li style="margin-left: 1.25em"><a href="#h-b">B &amp; b</a></li><li style="margin-left: 3.75em"><a href="#h-d">D</a></li></ul></nav>',
    ],
    [
      'figures by width and alignment',
      '<figure data-align="right" data-width="50"></figure><figure data-align="center"></figure><figure data-align="left" data-width="30"></figure><figure></figure>',
      '<figure data-align="right" data-width="50" style="width: 50%; float: right; margin: 0.25em 0 0.6em 1.2em"></figure><figure data-align="center" style="margin-left: auto; margin-right: auto"></figure>' +
        '<figure data-align="left" data-width="30" style="width: 30%; float: left; margin: 0.25em 1.2em 0.6em 0"></figure><figure></figure>',
    ],
    [
      'task boxes',
      '<ul data-tasks="1"><li data-checked="true">done</li><li data-checked="false" style="margin-left: 40px">open</li><li>plain</li></ul><ul><li>x</li></ul>',
      '<ul data-tasks="1"><li data-checked="true" style="list-style: none">☑ done</li><li data-checked="false" style="list-style: none">☐ open</li><li>plain</li></ul><ul><li>x</li></ul>',
    ],
    [
      'faces',
      '<p data-font="serif" style="text-align: center">s</p><pre data-font="mono">m</pre>',
      `<p data-font="serif" style="text-align: center; font-family: 'Source Serif 4', Georgia, 'Times New Roman', serif">s</p><pre data-font="mono" style="font-family: 'JetBrains Mono', var(--font-mono, ui-monospace, monospace)">m</pre>`,
    ],
    ['a page break on screen', '<p>a</p><pagebreak></pagebreak>', '<p>a</p><div aria-hidden="true" style="border-top: 1px dashed var(--border); margin: 1.5em 0; height: 0"></div>'],
    ['an image without its media item goes', '<figure><img data-ref="i7" alt="gone"></figure>', '<figure></figure>'],
  ])('%s', (_name, body, expected) => {
    const r = renderQvdoc(doc(body));
    expect(r.html.startsWith(SANS)).toBe(true);
    expect(inner(r.html)).toBe(expected);
  });

  it('resolves images to data URLs and passes title, language, page and read-only on', () => {
    const text = doc('<figure><img data-ref="i1" alt="A"></figure>', { language: 'en-GB', page: { size: 'letter', marginMm: 25, numbering: true } }, [
      { id: 'i1', type: 'image/png', data: 'iVBORw0KGgo=' },
    ]);
    const r = renderQvdoc(text);
    expect(inner(r.html)).toBe('<figure><img alt="A" data-ref="i1" src="data:image/png;base64,iVBORw0KGgo=" style="max-width: 100%"></figure>');
    expect(r).toMatchObject({ title: 'Report', language: 'en-GB', page: { size: 'letter', marginMm: 25, numbering: true }, readOnly: false });
    expect(renderQvdoc(text.replace('version="1"', 'version="3"')).readOnly).toBe(true);
  });

  it('breaks pages on paper', () => {
    expect(inner(renderQvdoc(doc('<pagebreak></pagebreak>'), true).html)).toBe(
      '<div aria-hidden="true" style="break-before: page; page-break-before: always; height: 0"></div>',
    );
  });

  it('throws the reader’s errors unchanged', () => {
    expect(() => renderQvdoc('<qvdoc>')).toThrow('qvdoc: not well-formed XML');
  });
});

describe('the print page', () => {
  const letter = { size: 'letter' as const, marginMm: 25, numbering: true };
  it('is the whole page text: policy, title, fixed sheet, page rules, header and body', () => {
    expect(printPageHtml('Q1 <plan> & "x"', 'en-GB', letter, '<div><p>x</p></div>')).toBe(
      '<!doctype html><html lang="en-GB" style="--sheet-width:8.5in;--sheet-height:11in;--sheet-margin:25mm"><head><meta charset="utf-8">' +
        `<meta http-equiv="Content-Security-Policy" content="default-src 'none'; script-src 'none'; style-src 'unsafe-inline'; img-src data:; font-src * data:">` +
        `<title>Q1 &lt;plan&gt; &amp; "x"</title><style>${PRINT_PAGE_STYLE}</style>` +
        '<style>@page{size:letter;margin:25mm 0}@page{@bottom-center{content:counter(page);font-size:9pt;color:#666}}</style></head>' +
        '<body><header class="doc-head"><h1>Q1 &lt;plan&gt; &amp; "x"</h1></header><div><p>x</p></div></body></html>',
    );
    expect(PRINT_PAGE_POLICY).toBe("default-src 'none'; script-src 'none'; style-src 'unsafe-inline'; img-src data:; font-src * data:");
  });

  it.each<[string, { size: 'a4' | 'letter'; marginMm: number; numbering: boolean }, string]>([
    ['A4 without numbers', { size: 'a4', marginMm: 20, numbering: false }, '@page{size:A4;margin:20mm 0}'],
    ['letter with numbers', letter, '@page{size:letter;margin:25mm 0}@page{@bottom-center{content:counter(page);font-size:9pt;color:#666}}'],
    ['no margin', { size: 'a4', marginMm: 0, numbering: false }, '@page{size:A4;margin:0mm 0}'],
  ])('page rules: %s', (_name, page, rules) => {
    expect(printPageRules(page)).toBe(rules);
  });

  it.each<[string, string, string, boolean]>([
    ['a title', 'T', '<div style="x"><p>a</p></div>', true],
    ['an empty title', '', '<div style="x"><p>a</p></div>', false],
    ['a body beginning with h1', 'T', '<div style="x">\n  <h1 id="h-t">T</h1></div>', false],
    ['a body beginning with h2', 'T', '<div style="x"><h2>T</h2></div>', true],
  ])('title header with %s', (_name, title, html, shown) => {
    expect(printPageHtml(title, '', { size: 'a4', marginMm: 20, numbering: false }, html).includes('<header class="doc-head">')).toBe(shown);
  });

  it('gives no lang attribute for an empty language and A4 sheet sizes', () => {
    const page = printPageHtml('T', '', { size: 'a4', marginMm: 12, numbering: false }, '<div></div>');
    expect(page.startsWith('<!doctype html><html style="--sheet-width:210mm;--sheet-height:297mm;--sheet-margin:12mm"><head>')).toBe(true);
  });

  it('has one fixed sheet: twelve faces from the page’s own fonts, then the rules in order', () => {
    expect(FONT_FACES).toHaveLength(12);
    const faces = PRINT_PAGE_STYLE.match(/@font-face\{[^}]*\}/g) ?? [];
    expect(faces).toHaveLength(12);
    expect(faces[0]).toBe("@font-face{font-family:'Inter';src:url('/assets/fonts/inter-latin-400-normal.woff2') format('woff2');font-weight:400;font-style:normal}");
    expect(faces[11]).toBe(
      "@font-face{font-family:'JetBrains Mono';src:url('/assets/fonts/jetbrains-mono-latin-700-italic.woff2') format('woff2');font-weight:700;font-style:italic}",
    );
    const rules = PRINT_PAGE_STYLE.slice(faces.join('').length);
    expect(rules.startsWith('html,body{margin:0;padding:0;background:#fff;color:#1a1a1a}body{-webkit-print-color-adjust:exact;print-color-adjust:exact}@media print{body{padding:0}}@media screen{')).toBe(true);
    expect(rules).toContain('.doc-head h1{font-size:1.9em;margin:0 0 0.25em;letter-spacing:-0.01em}');
    expect(rules.endsWith('nav a{color:#2f3742}')).toBe(true);
    expect(rules).not.toMatch(/\s{2}|; |: /);
  });

  it('prints a stored text and a document in memory, with the stand-in times', () => {
    const text = doc('<h1 id="h-r">Report</h1><p>x</p>', { page: letter });
    const p = printQvdocText(text);
    expect(p.title).toBe('Report');
    expect(p.page).toEqual(letter);
    expect(p.doc).not.toContain('<header');
    const timeless = { ...newQvdoc('Draft', ''), bodyHtml: '<p>x</p>' };
    expect(printQvdoc(timeless, '2026-12-16T05:00:00Z').doc).toContain('<title>Draft</title>');
    expect(() => printQvdoc({ ...timeless, version: 2 }, '2026-12-16T05:00:00Z')).toThrow('qvdoc: can only write version 1');
  });
});
