// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import {
  cleanRichText,
  escapeHtml,
  htmlToPlainText,
  normaliseColour,
  sanitizeMailHtml,
} from '../../../src/lib/html/sanitize';
import { proxiedUrl, type ImageProxy } from '../../../src/lib/html/proxy';

const PROXY: ImageProxy = { endpoint: 'https://api.example/api/image-proxy', token: 't/1' };
const viaProxy = (u: string) => proxiedUrl(PROXY, u);
const PIXEL = 'data:image/png;base64,iVBORw0KGgo=';

// Everything a hostile or tracking message tries at once.
const HOSTILE = `
<style>body { background: url('https://track.example/css.png') } .x { color: red }</style>
<p onclick="steal()">Hello <b>there</b></p>
<script>window.pwned = 1</script>
<img src="https://track.example/pixel.gif" onerror="steal()" alt="t">
<img src="//cdn.example/logo.png">
<img src="cid:<Logo@Example>">
<img src="cid:missing@example">
<img srcset="https://a.example/1x.png 1x, /local.png 2x">
<video poster="http://v.example/p.jpg"></video>
<table background="https://bg.example/t.png"><tr><td style="background-image: url(&quot;https://s.example/x.png&quot;)">c</td></tr></table>
<a href="javascript:alert(1)">js</a> <a href="https://ok.example/">ok</a>
<form action="https://phish.example/"><input name="pw"><button>Go</button></form>
<iframe src="https://frame.example/"></iframe><object data="x.swf"></object><embed src="y">
<link rel="stylesheet" href="https://css.example/s.css"><base href="https://base.example/"><meta http-equiv="refresh" content="0;url=https://r.example/">
<svg><script>alert(1)</script></svg>
`;

function render(allowRemote: boolean, proxy: ImageProxy | null) {
  const out = sanitizeMailHtml(HOSTILE, { allowRemote, cidImages: { 'logo@example': PIXEL }, proxy });
  const doc = new DOMParser().parseFromString(`<body>${out.html}</body>`, 'text/html');
  const attrs = (sel: string, name: string) => Array.from(doc.querySelectorAll(sel)).map((e) => e.getAttribute(name));
  return { out, doc, attrs };
}

describe('sanitizeMailHtml over a hostile message', () => {
  it.each([
    [false, null],
    [false, PROXY],
    [true, null],
    [true, PROXY],
  ] as const)('removes everything active (allowRemote %s, proxy %s)', (allowRemote, proxy) => {
    const { out, doc } = render(allowRemote, proxy);
    expect(out.hadRemoteContent).toBe(true);
    for (const tag of ['script', 'form', 'input', 'button', 'iframe', 'object', 'embed', 'link', 'base', 'meta', 'svg'])
      expect(doc.querySelector(tag), tag).toBeNull();
    expect(out.html).not.toMatch(/onclick|onerror|javascript:|steal|pwned/i);
    expect(doc.querySelector('p')?.textContent).toBe('Hello there');
    expect(doc.querySelector('a[href="https://ok.example/"]')).not.toBeNull();
    // Inline images come from the message itself whatever the remote choice.
    const srcs = Array.from(doc.querySelectorAll('img')).map((i) => i.getAttribute('src'));
    expect(srcs[2]).toBe(PIXEL);
    expect(srcs[3]).toBeNull();
  });

  it.each([
    {
      name: 'blocked',
      allowRemote: false,
      proxy: null,
      img: [null, null],
      srcset: null,
      poster: null,
      background: null,
      cell: 'background-image: url()',
      css: 'background: url()',
    },
    {
      name: 'blocked, with a proxy at hand',
      allowRemote: false,
      proxy: PROXY,
      img: [null, null],
      srcset: null,
      poster: null,
      background: null,
      cell: 'background-image: url()',
      css: 'background: url()',
    },
    {
      name: 'allowed directly',
      allowRemote: true,
      proxy: null,
      // Kept as the URL parser reads them; the path would resolve to the app itself.
      img: ['https://track.example/pixel.gif', 'https://cdn.example/logo.png'],
      srcset: 'https://a.example/1x.png 1x',
      poster: 'http://v.example/p.jpg',
      background: 'https://bg.example/t.png',
      cell: 'background-image: url("https://s.example/x.png")',
      css: 'background: url("https://track.example/css.png")',
    },
    {
      name: 'allowed through the proxy',
      allowRemote: true,
      proxy: PROXY,
      img: [viaProxy('https://track.example/pixel.gif'), viaProxy('https://cdn.example/logo.png')],
      srcset: `${viaProxy('https://a.example/1x.png')} 1x`,
      poster: viaProxy('http://v.example/p.jpg'),
      background: viaProxy('https://bg.example/t.png'),
      cell: `background-image: url("${viaProxy('https://s.example/x.png')}")`,
      css: `background: url("${viaProxy('https://track.example/css.png')}")`,
    },
  ])('remote references: $name', (c) => {
    const { doc, attrs } = render(c.allowRemote, c.proxy);
    expect(attrs('img', 'src').slice(0, 2)).toEqual(c.img);
    expect(attrs('img[alt="t"] ~ img', 'srcset').filter((v) => v !== null)).toEqual(c.srcset === null ? [] : [c.srcset]);
    expect(attrs('video', 'poster')).toEqual([c.poster]);
    expect(attrs('table', 'background')).toEqual([c.background]);
    expect(attrs('td', 'style')).toEqual([c.cell]);
    expect(doc.querySelector('style')?.textContent).toContain(c.css);
    expect(doc.querySelector('style')?.textContent).toContain('.x { color: red }');
  });

  it('matches content ids without brackets or case, drops paths and leaves messages without remote content unmarked', () => {
    const out = sanitizeMailHtml('<img src="CID:<A1@X>"><img src="/local.png">', {
      allowRemote: false,
      cidImages: new Map([['a1@x', PIXEL]]),
    });
    expect(out).toEqual({ html: `<img src="${PIXEL}"><img>`, hadRemoteContent: false });
  });
});

describe('proxiedUrl', () => {
  it('encodes the address and the token, and makes protocol-relative addresses https', () => {
    expect(proxiedUrl(PROXY, '  //x.example/a b?c=1&d ')).toBe(
      'https://api.example/api/image-proxy?u=https%3A%2F%2Fx.example%2Fa%20b%3Fc%3D1%26d&t=t%2F1',
    );
  });
});

describe('text the user writes', () => {
  it('escapes only what opens markup', () => {
    expect(escapeHtml(`<a href="x">&'</a>`)).toBe(`&lt;a href="x"&gt;&amp;'&lt;/a&gt;`);
  });

  it.each([
    ['#ABCDEF', '#abcdef'],
    [' #a1B ', '#aa11bb'],
    ['rgb( 37, 99 ,235 )', '#2563eb'],
    ['rgb(256, 0, 0)', null],
    ['rgba(1,2,3,0.5)', null],
    ['red', null],
    ['#abcd', null],
  ])('normaliseColour(%j) = %j', (input, want) => {
    expect(normaliseColour(input)).toBe(want);
  });

  it.each([
    ['<font size="4">x</font>', '<span>x</span>'],
    ['<font size="1" face="Courier New" color="#E11D48">x</font>', '<span style="color: #e11d48; font-family: monospace; font-size: 0.85em">x</span>'],
    ['<font size="6">x</font>', '<span style="font-size: 1.25em">x</span>'],
    ['<p style="margin-left: 100px">a</p>', '<p style="margin-left: 80px">a</p>'],
    ['<p style="margin-left: 30px">a</p>', '<p>a</p>'],
    ['<p style="margin-left: 400px">a</p>', '<p style="margin-left: 160px">a</p>'],
    ['<span style="margin-left: 80px; text-align: center">a</span>', '<span>a</span>'],
    ['<div align="CENTER">a</div>', '<div style="text-align: center">a</div>'],
    ['<div align="right" style="text-align: left">a</div>', '<div style="text-align: left">a</div>'],
    [
      '<span style="COLOR: rgb(22,163,74); color: #000; background-color: #FEF08A; text-decoration: underline wavy line-through; position: fixed">a</span>',
      '<span style="color: #16a34a; background-color: #fef08a; text-decoration: underline line-through">a</span>',
    ],
    ['<span style="color: #123456; background-color: #16a34a">a</span>', '<span>a</span>'],
    ['<a href="javascript:alert(1)">a</a><a href=" MAILTO:x@y">b</a>', '<a>a</a><a href="MAILTO:x@y">b</a>'],
    ['<h1 class="c" onclick="x()">t</h1><img src="x"><table><tr><td>c</td></tr></table>', 'tc'],
    // The editor's CSS styling: Bold and Italic become tags (italic outside bold), Underline
    // and Strike-through stay declarations; other weights and styles are dropped.
    ['<span style="font-weight: bold;">a</span>', '<span><b>a</b></span>'],
    ['<span style="FONT-WEIGHT: 600">a</span><span style="font-weight: 500">b</span><span style="font-weight: bolder">c</span>', '<span><b>a</b></span><span>b</span><span><b>c</b></span>'],
    ['<span style="font-style: italic;">a</span><span style="font-style: oblique 10deg">b</span><span style="font-style: normal">c</span>', '<span><i>a</i></span><span><i>b</i></span><span>c</span>'],
    [
      '<span style="font-weight: 700; font-style: italic; text-decoration: underline line-through; color: rgb(225, 29, 72);">a</span>',
      '<span style="color: #e11d48; text-decoration: underline line-through"><i><b>a</b></i></span>',
    ],
    ['<b style="font-weight: bold">a</b><em style="font-style: italic">b</em>', '<b>a</b><em>b</em>'],
    // The size menu's Small and Large, Superscript and Subscript, and Indent, as the editor
    // writes them with CSS styling on.
    ['<span style="font-size: small;">a</span><span style="font-size: x-large;">b</span><span style="font-size: medium;">c</span>', '<span style="font-size: 0.85em">a</span><span style="font-size: 1.25em">b</span><span>c</span>'],
    ['<span style="vertical-align: super;">a</span><span style="text-decoration: line-through; vertical-align: sub;">b</span>', '<span><sup>a</sup></span><span style="text-decoration: line-through"><sub>b</sub></span>'],
    ['<blockquote style="margin: 0 0 0 40px; border: none; padding: 0px;">a<blockquote style="margin: 0 0 0 40px; border: none; padding: 0px;">b</blockquote></blockquote><blockquote>q</blockquote>', '<div style="margin-left: 40px">a<div style="margin-left: 40px">b</div></div><blockquote>q</blockquote>'],
    ['<p style="margin: 0px 0px 0px 80px">a</p><p style="margin: 10px 40px">b</p>', '<p style="margin-left: 80px">a</p><p style="margin-left: 40px">b</p>'],
    // A paragraph's own writing direction stays; nothing else a dir could say does.
    ['<p dir="auto">a</p><div dir="RTL">ب</div><span dir="ltr">b</span><p dir="foo">c</p><bdo dir="rtl">d</bdo>', '<p dir="auto">a</p><div dir="rtl">ب</div><span dir="ltr">b</span><p>c</p>d'],
    // A quotation that draws only its left border is one.
    ['<blockquote style="border:none;border-left:solid #E1E1E1 1.0pt;padding:0in 0in 0in 4.0pt">q</blockquote>', '<blockquote>q</blockquote>'],
  ])('cleanRichText(%j)', (input, want) => {
    expect(cleanRichText(input)).toBe(want);
  });

  it.each([
    // Numbered items keep their numbers; a list in an item, or straight in a list as the
    // editor's Indent makes it, is indented under the item before it.
    ['<ol><li>one<ol><li>inner</li></ol></li><li>two</li></ol>', '1. one\n  1. inner\n2. two'],
    ['<ul><li>a</li><ul><li>b</li><ul><li>c</li></ul></ul><li>d</li></ul>', '- a\n  - b\n    - c\n- d'],
    // The source lines of a quoted message's markup show as the blanks they are.
    ['<p class="MsoNormal">Dear team,\n   this line was\n   wrapped.</p>\n\n<p>Next</p>', 'Dear team, this line was wrapped.\n\nNext'],
    ['<pre>a\n    b\n\nc</pre>', 'a\n    b\n\nc'],
    ['<table><tr><td>A</td><td>B</td></tr><tr><td>C</td><td>D</td></tr></table>', 'A\tB\nC\tD'],
    // The signature line keeps its blank, also as the editor writes a typed one.
    ['Hi<br><br>-- <br>Ann', 'Hi\n\n-- \nAnn'],
    ['Hi<div>--&nbsp;</div><div>Ann</div>', 'Hi\n-- \nAnn'],
    // The editor's lines are lines: no blank between two of them, an empty one kept, and the
    // break that ends a block's last line not written twice.
    ['line1<div>line2</div><div><br></div><div>line4</div>', 'line1\nline2\n\nline4'],
    ['<ul><li><span>a</span><br></li><ul><li>b</li></ul></ul><div>a<br></div><div>b</div>', '- a\n  - b\n\na\nb'],
    // Blanks typed in a row, which the editor keeps as non-breaking spaces, are blanks.
    ['def f():<div>&nbsp; &nbsp; return 1</div>', 'def f():\n    return 1'],
    // A quotation's lines are marked, a quotation in it twice.
    ['<p>On Monday, Bo wrote:</p><blockquote><p>Hi</p><blockquote>older<br>two</blockquote><p>end</p></blockquote>', 'On Monday, Bo wrote:\n\n> Hi\n>\n> > older\n> > two\n>\n> end'],
  ])('htmlToPlainText(%j)', (input, want) => {
    expect(htmlToPlainText(input)).toBe(want);
  });

  it('turns composed HTML into its plain alternative', () => {
    const html =
      '<p>Hi <b>Ann</b>,</p><br><br><br><div>See <a href="https://x.example/">the notes</a> and <a href="https://y.example/">https://y.example/</a>.</div>' +
      '<ul><li>one</li><li>two</li></ul><blockquote>q</blockquote>';
    expect(htmlToPlainText(html)).toBe('Hi Ann,\n\nSee the notes (https://x.example/) and https://y.example/.\n\n- one\n- two\n\n> q');
  });
});
