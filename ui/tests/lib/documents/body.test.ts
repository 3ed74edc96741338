// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import {
  assignHeadingIds,
  canonicalBody,
  cleanPastedHtml,
  normaliseBody,
  referencedMedia,
  sameBody,
} from '../../../src/lib/documents/body';

describe('normaliseBody', () => {
  it.each<[string, string, string]>([
    ['bold, italic and colour from a style', '<span style="font-weight: 700; font-style: italic; color: rgb(225, 29, 72)">x</span>', '<span style="color: #e11d48"><i><b>x</b></i></span>'],
    ['a colour name, a colour outside the palette, a block background', '<p style="color: red; background-color: #fef08a">a</p><span style="color:#123456">b</span>', '<p>a</p><span>b</span>'],
    ['a highlight in capitals', '<span style="background-color: #FEF08A">x</span>', '<span style="background-color: #fef08a">x</span>'],
    ['short colours, sizes and decoration words', '<span style="COLOR: #16A; font-size: 12pt; text-decoration: Underline wavy LINE-THROUGH">x</span>', '<span style="font-size: 12pt; text-decoration: underline line-through">x</span>'],
    ['background-color is not read as color', '<span style="background-color: #2563eb">x</span>', '<span>x</span>'],
    ['the first declaration counts', '<span style="color: #2563eb; color: #e11d48">x</span>', '<span style="color: #2563eb">x</span>'],
    ['indent 39px', '<p style="margin-left: 39px">x</p>', '<p>x</p>'],
    ['indent 100px', '<p style="margin-left: 100px">x</p>', '<p style="margin-left: 80px">x</p>'],
    ['indent 500px', '<p style="margin-left: 500px">x</p>', '<p style="margin-left: 160px">x</p>'],
    ['indent 2em', '<p style="margin-left: 2em">x</p>', '<p>x</p>'],
    ['indent on a span', '<span style="margin-left: 80px">x</span>', '<span>x</span>'],
    ['block spacing in table order', '<p style="margin-bottom: 6pt; line-height: 1.5; TEXT-ALIGN: Justify; text-indent: 1.5em; margin-top: 12pt; line-height: 3">x</p>', '<p style="text-align: justify; text-indent: 1.5em; line-height: 1.5; margin-top: 12pt; margin-bottom: 6pt">x</p>'],
    ['list style type on ol only', '<ol style="list-style-type: Upper-Roman"><li style="list-style-type: lower-alpha">x</li></ol>', '<ol style="list-style-type: upper-roman"><li>x</li></ol>'],
    ['figure widths 5, 101, 50.5 and 100', '<figure data-width="5"></figure><figure data-width="101"></figure><figure data-width="50.5"></figure><figure data-width="100" data-align="middle"></figure>', '<figure></figure><figure></figure><figure></figure><figure data-width="100"></figure>'],
    ['images without a reference or with a bad one', '<img src="a.png"><img data-ref="x1"><img data-ref="i2" alt="A" src="https://x.example/a.png" srcset="a 1x">', '<img data-ref="i2" alt="A">'],
    ['alt and data-ref elsewhere', '<p data-ref="i1" alt="x" data-width="50" data-align="left">x</p>', '<p>x</p>'],
    ['task lists', '<ul data-tasks="1"><li data-checked="true">a</li><li data-checked="yes">b</li></ul><ul><li data-checked="true">c</li></ul><ul data-tasks="true"><li data-checked="false">d</li></ul>', '<ul data-tasks="1"><li data-checked="true">a</li><li>b</li></ul><ul><li>c</li></ul><ul><li>d</li></ul>'],
    ['a toc with text and a page break with children', '<toc>Contents</toc><pagebreak><b>x</b></pagebreak>', '<toc></toc>Contents<pagebreak></pagebreak><b>x</b>'],
    ['links', '<a href="javascript:alert(1)">j</a><a href="ftp://x">f</a><a href="#h-intro">h</a><a href="MAILTO:A@B.EXAMPLE">m</a><a href="#Intro">c</a><a href=" https://x.example/">w</a>', '<a>j</a><a>f</a><a href="#h-intro">h</a><a href="MAILTO:A@B.EXAMPLE">m</a><a>c</a><a href="https://x.example/">w</a>'],
    ['heading ids', '<h2 id="h-ok">a</h2><h3 id="H-Bad">b</h3><p id="h-p">c</p>', '<h2 id="h-ok">a</h2><h3>b</h3><p>c</p>'],
    ['fonts', '<span data-font="serif">a</span><pre data-font="mono">b</pre><span data-font="comic">c</span>', '<span data-font="serif">a</span><pre data-font="mono">b</pre><span>c</span>'],
    ['a table: a paragraph a row, header cells in bold', '<table><thead><tr><th>H</th><th>I</th></tr></thead><tbody><tr><td>one</td><td><a href="https://x.example/">two</a></td></tr></tbody></table>', '<p><b>H</b> | <b>I</b></p><p>one | <a href="https://x.example/">two</a></p>'],
    ['a table: caption, empty cells and rows, a tfoot, blocks in a cell', '<table><caption>Cap</caption><tbody><tr><td>a</td><td></td><td>c</td></tr><tr><td> </td></tr><tr><td><p>p1</p><p>p2</p></td><td><ul><li>l</li></ul></td></tr></tbody><tfoot><tr><td>sum</td></tr></tfoot></table>', '<p>Cap</p><p>a |  | c</p><p>p1<br>p2 | l</p><p>sum</p>'],
    ['a table in a table cell', '<table><tr><td>out</td><td><table><tr><td>in1</td><td>in2</td></tr></table></td></tr></table>', '<p>out | in1 | in2</p>'],
    ['a font element outside the canonical body', '<font size="7" color="#2563eb">x</font>', 'x'],
  ])('%s', (_name, input, expected) => {
    expect(normaliseBody(input)).toBe(expected);
  });

  it('reduces a hostile fixture to the vocabulary, and its own output stays as it is', () => {
    const hostile =
      '<script>alert(1)</script><style>p{color:red}</style><p onclick="x()" class="c" style="color: #2563eb; position: fixed; background: url(https://x.example/t)">text<img src=x onerror=alert(1)></p>' +
      '<a href="javascript:alert(1)" target="_blank">js</a><a href="data:text/html,x">data</a><iframe src="https://x.example"></iframe>' +
      '<svg><circle r="5"></circle><text>in svg</text></svg><math><mi>x</mi></math><form><input value="v"><button>b</button></form>' +
      '<table><tr><td data-x="1" style="font-weight: bold">cell</td></tr></table><h1 id="h-a" name="cookie">Title</h1><object data="x"></object>' +
      '<template><p>t</p></template><noscript><p>n</p></noscript><!-- comment --><ul data-tasks="1"><li data-checked="true" style="margin-left:40px">t</li></ul>';
    const once = normaliseBody(hostile);
    expect(once).toBe(
      '<p style="color: #2563eb">text</p><a>js</a><a>data</a>b<p>cell</p><h1 id="h-a">Title</h1><ul data-tasks="1"><li data-checked="true" style="margin-left: 40px">t</li></ul>',
    );
    expect(normaliseBody(once)).toBe(once);
  });
});

describe('headings', () => {
  const ids = (html: string) => {
    const doc = new DOMParser().parseFromString(html, 'text/html');
    return assignHeadingIds(doc.body);
  };
  it('gives fresh, unique identifiers and lists every heading', () => {
    expect(ids('<h1>Café Menu</h1><h2>Café Menu</h2><h3>Über Größe</h3><h4>!!!</h4><h2 id="h-keep">Kept</h2><h2 id="h-keep">Copy</h2><h1 id="h-Bad">Intro</h1><h1>Intro</h1>')).toEqual([
      { id: 'h-cafe-menu', text: 'Café Menu', level: 1 },
      { id: 'h-cafe-menu-2', text: 'Café Menu', level: 2 },
      { id: 'h-uber-gro-e', text: 'Über Größe', level: 3 },
      { id: 'h-section', text: '!!!', level: 4 },
      { id: 'h-keep', text: 'Kept', level: 2 },
      { id: 'h-copy', text: 'Copy', level: 2 },
      { id: 'h-intro', text: 'Intro', level: 1 },
      { id: 'h-intro-2', text: 'Intro', level: 1 },
    ]);
  });
  it('does not take an id a later heading keeps, and cuts long texts at 60 characters', () => {
    expect(ids('<h1>Keep</h1><h2 id="h-keep">Other</h2>').map((h) => h.id)).toEqual(['h-keep-2', 'h-keep']);
    expect(ids(`<h1>${'a'.repeat(70)}</h1>`)[0]?.id).toBe(`h-${'a'.repeat(60)}`);
  });
});

describe('canonical body and equality', () => {
  it('converts fonts, assigns heading ids and normalises', () => {
    expect(canonicalBody('<h2>Plan</h2><p><font size="7" color="#2563eb">big</font><font size="1" color="red">small</font><font>plain</font></p>')).toBe(
      '<h2 id="h-plan">Plan</h2><p><span style="color: #2563eb; font-size: 1.25em">big</span><span style="font-size: 0.85em">small</span><span>plain</span></p>',
    );
  });
  it('counts markup-only differences as the same body', () => {
    expect(sameBody('<p>a</p>', '<p>a</p>')).toBe(true);
    expect(sameBody('<p class="x" style="color:RED">a</p><script>1</script>', '<p>a</p>')).toBe(true);
    expect(sameBody('<h1>T</h1>', '<h1 id="h-t">T</h1>')).toBe(true);
    expect(sameBody('<p><span style="font-weight:bold">a</span></p>', '<p><span><b>a</b></span></p>')).toBe(true);
    expect(sameBody('<p>a</p>', '<p>b</p>')).toBe(false);
    expect(sameBody('<p>a</p>', '<p><b>a</b></p>')).toBe(false);
  });
});

describe('cleanPastedHtml', () => {
  it('lifts a heading out of a list and puts the following items into a list of their own', () => {
    expect(cleanPastedHtml('<ol start="3"><li>one</li><li><h2 id="h-x">Head</h2></li><li>two</li><li>three</li></ol><p>after</p>')).toBe(
      '<ol><li>one</li></ol><h2>Head</h2><ol><li>two</li><li>three</li></ol><p>after</p>',
    );
  });
  it('lifts from nested lists past the outermost one and drops every id', () => {
    // Only the outermost list's item is tested for blank text; the emptied inner item stays.
    expect(cleanPastedHtml('<ul><li>a<ul><li><h3>Deep</h3></li></ul></li><li>b</li></ul><p id="x">p</p>')).toBe(
      '<ul><li>a<ul><li></li></ul></li></ul><h3>Deep</h3><ul><li>b</li></ul><p>p</p>',
    );
    expect(cleanPastedHtml('<p><font size="7" color="#2563eb">x</font></p>')).toBe('<p><span style="color: #2563eb; font-size: 1.25em">x</span></p>');
  });

  it.each([
    [
      'a web editor wrapping the whole copy in a bold element whose weight is normal',
      '<meta charset="utf-8"><b style="font-weight:normal;" id="docs-internal-guid-1"><p><span style="font-weight:400">Plain </span><span style="font-weight:700">bold</span></p><ul><li>item</li></ul></b>',
      '<p><span>Plain </span><span><b>bold</b></span></p><ul><li>item</li></ul>',
    ],
    ['inline marks their style undoes', '<p><strong style="font-weight: 400; color: #e11d48">a</strong> <em style="font-style:normal">b</em> <b>c</b> <i>d</i></p>', '<p><span style="color: #e11d48">a</span> <span>b</span> <b>c</b> <i>d</i></p>'],
    ['headings below level 4 and page sections', '<h5>Five</h5><h6>Six</h6><section><p>One</p></section><section>Two</section><dl><dt>Term</dt><dd>Meaning</dd></dl>', '<h4>Five</h4><h4>Six</h4><div><p>One</p></div><div>Two</div><div><div>Term</div><div>Meaning</div></div>'],
    ['inline code, and code in a code block', '<p>Run <code>make</code> or <kbd>Ctrl</kbd></p><pre><code>x = 1</code></pre>', '<p>Run <span data-font="mono">make</span> or <span data-font="mono">Ctrl</span></p><pre>x = 1</pre>'],
  ])('keeps what the copy shows: %s', (_, html, want) => {
    expect(cleanPastedHtml(html)).toBe(want);
  });
});

describe('referencedMedia', () => {
  it('keeps the images the body names, in media order', () => {
    const media = [{ id: 'i1' }, { id: 'i2' }, { id: 'i3' }];
    expect(referencedMedia(media, '<figure><img data-ref="i3"></figure><p><img data-ref="i1"><img data-ref="i1"></p><p data-ref="i2">x</p>')).toEqual([{ id: 'i1' }, { id: 'i3' }]);
    expect(referencedMedia(media, '')).toEqual([]);
  });
});
