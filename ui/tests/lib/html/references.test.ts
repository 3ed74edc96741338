// @vitest-environment jsdom
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { proxiedUrl, type ImageProxy } from '../../../src/lib/html/proxy';
import { parseSrcset } from '../../../src/lib/html/references';
import { MAIL_LIMITS, purify, sanitizeMailHtml, sanitizeMailHtmlBounded, type SanitizeLimits } from '../../../src/lib/html/sanitize';

const PIXEL = 'data:image/png;base64,iVBORw0KGgo=';
const PROXY: ImageProxy = { endpoint: 'https://api.example/api/image-proxy', token: 't' };
const T = '\t';

// Address variants as they stand in an attribute of the HTML source, with the address
// the URL parser reads from them (null: not a network address).
const ADDRESSES: Array<[string, string, string | null]> = [
  ['plain', 'https://t.example/a.png', 'https://t.example/a.png'],
  ['tab inside the scheme', `ht${T}tp://t.example/a.png`, 'http://t.example/a.png'],
  ['CR inside the scheme', 'ht&#13;tp://t.example/a.png', 'http://t.example/a.png'],
  ['LF inside the scheme', 'htt\np://t.example/a.png', 'http://t.example/a.png'],
  ['tab before the colon', `https${T}://t.example/a.png`, 'https://t.example/a.png'],
  ['leading U+0001', '&#1;http://t.example/a.png', 'http://t.example/a.png'],
  ['leading U+001F', '\u001fhttps://t.example/a.png', 'https://t.example/a.png'],
  ['leading blanks and controls', ' \u0002 https://t.example/a.png\u0003 ', 'https://t.example/a.png'],
  ['upper case', 'HTTPS://T.EXAMPLE/a.png', 'https://t.example/a.png'],
  ['scheme-relative', '//t.example/a.png', 'https://t.example/a.png'],
  ['backslashes', '\\\\t.example/a.png', 'https://t.example/a.png'],
  ['no slashes', 'http:t.example/a.png', 'http://t.example/a.png'],
  ['entity-encoded scheme', '&#104;&#x74;tp&colon;//t.example/a.png', 'http://t.example/a.png'],
  ['entity-encoded tab', 'h&Tab;ttps://t.example/a.png', 'https://t.example/a.png'],
  ['relative path', 'local.png', null],
  ['javascript', 'javascript:alert(1)', null],
  ['other scheme', 'ftp://t.example/a.png', null],
  ['data: other than media', 'data:text/html,<b>x</b>', null],
];

const parse = (html: string) => new DOMParser().parseFromString(`<body>${html}</body>`, 'text/html');
const attr = (html: string, sel: string, name: string) => parse(html).querySelector(sel)?.getAttribute(name) ?? null;

describe('references are judged as the URL parser reads them', () => {
  describe.each(['src', 'poster', 'background'])('%s', (name) => {
    const tag = name === 'poster' ? 'video' : name === 'background' ? 'table' : 'img';
    it.each(ADDRESSES)('%s', (_label, written, parsed) => {
      const html = `<${tag} ${name}="${written}"></${tag}>`;
      const blocked = sanitizeMailHtml(html, { allowRemote: false });
      expect(blocked.hadRemoteContent).toBe(parsed !== null);
      expect(attr(blocked.html, tag, name)).toBeNull();
      const allowed = sanitizeMailHtml(html, { allowRemote: true });
      expect(allowed.hadRemoteContent).toBe(parsed !== null);
      // What is kept is the parsed address, so the frame fetches exactly what was judged.
      expect(attr(allowed.html, tag, name)).toBe(parsed);
      const proxied = sanitizeMailHtml(html, { allowRemote: true, proxy: PROXY });
      expect(attr(proxied.html, tag, name)).toBe(parsed === null ? null : proxiedUrl(PROXY, parsed));
    });
  });

  it.each(ADDRESSES)('srcset: %s', (_label, written, address) => {
    // In a srcset a tab or line break ends the address: what is left of it is a path.
    const parsed = /\t|\n|&#13;|&Tab;/.test(written) ? null : address;
    const html = `<img srcset="${written.replace(/ /g, '')} 2x, ${written.replace(/ /g, '')}">`;
    const blocked = sanitizeMailHtml(html, { allowRemote: false });
    expect(blocked.hadRemoteContent).toBe(parsed !== null);
    expect(attr(blocked.html, 'img', 'srcset')).toBeNull();
    const allowed = sanitizeMailHtml(html, { allowRemote: true });
    expect(attr(allowed.html, 'img', 'srcset')).toBe(parsed === null ? null : `${parsed} 2x, ${parsed}`);
  });

  it('splits srcset candidates as the HTML parser does', () => {
    expect(parseSrcset(' a.png 1x,b.png,, c.png 100w, d,e.png (x,y) 2x ,')).toEqual([
      { url: 'a.png', descriptors: '1x' },
      { url: 'b.png', descriptors: '' },
      { url: 'c.png', descriptors: '100w' },
      { url: 'd,e.png', descriptors: '(x,y) 2x' },
    ]);
  });

  // CSS: the url as it stands in the style text, with the address the tokenizer and the
  // URL parser read from it.
  const CSS: Array<[string, string, string | null]> = [
    ['bare', 'url(http://t.example/c.png)', 'http://t.example/c.png'],
    ['quoted', "url( 'https://t.example/c.png' )", 'https://t.example/c.png'],
    ['upper-case function', 'URL(HTTP://t.example/c.png)', 'http://t.example/c.png'],
    ['escaped function name', '\\75 rl(http://t.example/c.png)', 'http://t.example/c.png'],
    ['escaped letter in the name', 'u\\rl(http://t.example/c.png)', 'http://t.example/c.png'],
    ['hex escape in the address', 'url(\\68 ttp://t.example/c.png)', 'http://t.example/c.png'],
    ["escape in a string", 'url("h\\74 tp://t.example/c.png")', 'http://t.example/c.png'],
    ['escaped tab in the scheme', 'url("ht\\9 tp://t.example/c.png")', 'http://t.example/c.png'],
    ['string continued over a line', 'url("htt\\\np://t.example/c.png")', 'http://t.example/c.png'],
    ['scheme-relative', 'url(//t.example/c.png)', 'https://t.example/c.png'],
    ['comment before', '/* x */url(http://t.example/c.png)', 'http://t.example/c.png'],
    ['image-set string', 'image-set("http://t.example/c.png" 1x)', 'http://t.example/c.png'],
    ['relative', 'url(c.png)', null],
    ['bad url', 'url(http://t.example/a b.png)', null],
  ];
  it.each(CSS)('style url(): %s', (_label, written, parsed) => {
    const html = `<div style='background: ${written.replace(/'/g, '&#39;')}'>x</div>`;
    const blocked = sanitizeMailHtml(html, { allowRemote: false });
    expect(blocked.hadRemoteContent).toBe(parsed !== null);
    const blockedStyle = attr(blocked.html, 'div', 'style') ?? '';
    expect(blockedStyle).not.toMatch(/t\.example/);
    const allowed = sanitizeMailHtml(html, { allowRemote: true });
    const kept = attr(allowed.html, 'div', 'style') ?? '';
    if (parsed === null) expect(kept).not.toMatch(/t\.example/);
    else expect(kept).toContain(`url("${parsed}")`);
    // The engine itself reads the result the same way.
    const el = parse(allowed.html).querySelector('div') as HTMLElement;
    if (parsed !== null && !written.startsWith('image-set')) expect(el.style.background).toContain(parsed);
  });

  it.each(CSS)('style element url(): %s', (_label, written, parsed) => {
    const html = `<style>.a { background: ${written} } .b { color: red }</style><p class="a">x</p>`;
    const blocked = sanitizeMailHtml(html, { allowRemote: false });
    expect(blocked.hadRemoteContent).toBe(parsed !== null);
    const text = parse(blocked.html).querySelector('style')?.textContent ?? '';
    expect(text).not.toMatch(/t\.example/);
    expect(text).toContain('.b { color: red }');
  });

  // Escapes in a kept data: address spell markup; written back into the style element
  // as read, it would end the element and put that markup in the message.
  it.each([
    ['a refresh', '\\3c /style\\3e \\3c meta http-equiv=refresh content=0;url=https://t.example/r\\3e '],
    ['an image past the proxy', '\\3c /style\\3e \\3c img src=https://t.example/i.png\\3e '],
  ])('a data: address in a style element stays inside it: %s', (_label, escaped) => {
    const html = `<style>.a { background: url("data:image/png,${escaped}") } .b { color: red }</style><p class="a">x</p>`;
    for (const proxy of [null, PROXY]) {
      const out = sanitizeMailHtml(html, { allowRemote: proxy !== null, proxy });
      const doc = parse(out.html);
      expect(Array.from(doc.body.children).map((e) => e.tagName)).toEqual(['STYLE', 'P']);
      expect(out.html).not.toMatch(/<(meta|img)/i);
      expect(doc.querySelector('style')?.textContent).toContain('.b { color: red }');
    }
  });

  it.each([
    ['url', '@import url(http://t.example/s.css);'],
    ['string', '@import "https://t.example/s.css" screen;'],
    ['escaped keyword', '@\\69mport "https://t.example/s.css";'],
    ['upper case', '@IMPORT url("//t.example/s.css");'],
    ['relative', '@import "s.css";'],
  ])('@import goes whatever it points at and whatever the choice: %s', (_label, rule) => {
    for (const allowRemote of [false, true]) {
      const out = sanitizeMailHtml(`<style>${rule} p { color: red }</style><p>x</p>`, { allowRemote });
      const text = parse(out.html).querySelector('style')?.textContent ?? '';
      expect(text).not.toMatch(/import|s\.css/i);
      expect(text).toContain('p { color: red }');
    }
  });

  it('keeps content-id and data images, drops what may send something', () => {
    const out = sanitizeMailHtml(
      `<img src=" CID:%3CLogo@X%3E"><img src="${PIXEL}"><a href="https://ok.example/" ping="https://t.example/p">ok</a><img src="x.png" lowsrc="http://t.example/l">`,
      { allowRemote: true, cidImages: new Map([['logo@x', PIXEL]]) },
    );
    const doc = parse(out.html);
    expect(Array.from(doc.querySelectorAll('img')).map((i) => i.getAttribute('src'))).toEqual([PIXEL, PIXEL, null]);
    expect(out.html).not.toMatch(/t\.example/);
    expect(doc.querySelector('a')?.getAttribute('href')).toBe('https://ok.example/');
  });
});

describe('the window is never touched', () => {
  beforeAll(() => {
    purify(); // the purifier itself is made once per window, up front
  });
  afterEach(() => vi.restoreAllMocks());

  // A node made in the window's own document starts fetching its image at once, attached
  // or not; sanitising works only in inert documents.
  const HOSTILE = '<img src="https://t.example/a.png"><video poster="http://t.example/p"></video><style>p{background:url(//t.example/s)}</style><p>x</p>';
  it.each([
    ['sanitizeMailHtml', () => Promise.resolve(sanitizeMailHtml(HOSTILE, { allowRemote: true }))],
    ['sanitizeMailHtmlBounded', () => sanitizeMailHtmlBounded(HOSTILE, { allowRemote: true }, MAIL_LIMITS, async () => {})],
  ])('%s', async (_name, run) => {
    const spies = (['createElement', 'createElementNS', 'createDocumentFragment', 'createTextNode', 'importNode', 'adoptNode', 'createRange'] as const).map(
      (m) => vi.spyOn(document, m),
    );
    const before = document.documentElement.outerHTML;
    await run();
    for (const s of spies) expect(s, s.getMockName()).not.toHaveBeenCalled();
    expect(document.documentElement.outerHTML).toBe(before);
  });
});

describe('bounded sanitising', () => {
  const LIMITS: SanitizeLimits = { length: 10_000, elements: 50, depth: 10, attributes: 100, attributesPerElement: 8 };
  const run = (html: string) => {
    let pauses = 0;
    return sanitizeMailHtmlBounded(html, { allowRemote: false }, LIMITS, async () => void pauses++).then((r) => ({ r, pauses }));
  };

  it.each([
    ['length', `<p>${'x'.repeat(10_001)}</p>`],
    ['elements', '<b>x</b>'.repeat(60)],
    ['depth', '<div>'.repeat(12) + 'deep'],
    ['attributesPerElement', `<p ${Array.from({ length: 9 }, (_, i) => `a${i}=1`).join(' ')}>x</p>`],
    ['attributes', Array.from({ length: 20 }, () => '<p a=1 b=2 c=3 d=4 e=5 f=6>x</p>').join('')],
  ])('refuses a message past the %s limit', async (reason, html) => {
    const { r } = await run(html);
    expect(r).toEqual({ ok: false, reason });
  });

  it('answers as the plain sanitiser does within the limits, and gives the window its turns', async () => {
    const html = '<style>@import "x.css";</style><p style="color:red" onclick="x()">Hi <img src="http://t.example/a"></p>';
    const { r, pauses } = await run(html);
    expect(r).toEqual({ ok: true, result: sanitizeMailHtml(html, { allowRemote: false }) });
    expect(pauses).toBeGreaterThan(0);
  });

  it('has limits no ordinary mail comes near', () => {
    expect(MAIL_LIMITS.elements).toBeGreaterThanOrEqual(10_000);
    expect(MAIL_LIMITS.depth).toBeGreaterThanOrEqual(100);
  });
});

describe('long words', () => {
  it('get a break opportunity every 64 characters of a long run, and short text stays whole', async () => {
    const { breakLongRuns, sanitizeMailHtml: clean } = await import('../../../src/lib/html/sanitize');
    expect(breakLongRuns('short words only')).toEqual(['short words only']);
    const word = 'A'.repeat(300);
    const pieces = breakLongRuns(`Hi ${word} there`);
    expect(pieces.join('')).toBe(`Hi ${word} there`);
    expect(pieces.map((p) => p.length).slice(0, 4)).toEqual([3 + 64, 64, 64, 64]);
    const out = clean(`<p>${word}</p><style>.x{background:${'b'.repeat(300)}}</style>`, { allowRemote: false }).html;
    expect(out.match(/<wbr>/g)?.length).toBe(4);
    expect(out.replace(/<wbr>/g, '')).toContain(`<p>${word}</p>`);
    expect(out).toContain('b'.repeat(300));
  });
});
