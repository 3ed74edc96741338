// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { cleanRichText } from '../../../src/lib/html/sanitize';
import { escapeRtf, readOwnRtf, richHtmlToRtf, rtfBody, rtfToRichHtml } from '../../../src/lib/documents/rtf';

const NOTE =
  '<h2>Plan</h2><p style="text-align: center">Café <b>bold</b> <i>it</i> <u>u</u> <del>d</del> <sup>2</sup> <sub>x</sub> ' +
  '<span style="color: #e11d48; background-color: #fef08a; font-size: 1.25em">loud</span> <a href="https://example.org/a">link</a></p>' +
  '<ul><li>one<ul><li>deep</li></ul></li></ul><ol><li>first</li><li>second</li></ol><blockquote>quote</blockquote><hr><p>😀 {braces} \\ back</p>';

describe('richHtmlToRtf and readOwnRtf', () => {
  it('writes a note that reads back as ours with exactly its HTML; one changed body character makes it foreign', async () => {
    const rtf = await richHtmlToRtf(NOTE);
    expect(rtf.startsWith('{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss Helvetica;}{\\f1\\fmodern Courier New;}}{\\colortbl ;\\red15\\green23\\blue42;')).toBe(true);
    expect(rtf).toContain('\\red37\\green99\\blue235;\\red124\\green58\\blue237;\\red254\\green240\\blue138;');
    expect(await readOwnRtf(rtf)).toEqual({ kind: 'ours', html: NOTE });
    expect(await readOwnRtf(rtf.replace('Caf\\u233?', 'Caf\\u232?'))).toEqual({ kind: 'foreign' });
    expect(await readOwnRtf(rtf.replace('{\\*\\quorvelle 1;', '{\\*\\quorvelle 2;'))).toEqual({ kind: 'foreign' });
    expect(await readOwnRtf(rtf.replace('{\\*\\quorvelle ', '{\\*\\other '))).toEqual({ kind: 'foreign' });
    expect(await readOwnRtf('{\\rtf1 {\\*\\quorvelle 1;ab;cd')).toEqual({ kind: 'foreign' });
  });

  it('writes an empty note with an empty body, read back as ours', async () => {
    const rtf = await richHtmlToRtf('');
    expect(rtf.endsWith('}\\f0\\fs24\n}')).toBe(true);
    expect(await readOwnRtf(rtf)).toEqual({ kind: 'ours', html: '' });
  });

  it('cleans the HTML of a forged "ours" file like any other', async () => {
    // A file made to match its fingerprint still only gives HTML that the cleaner passes.
    const forged = await richHtmlToRtf('<p>hi</p><script>alert(1)</script><img src=x onerror=alert(1)>');
    const got = await readOwnRtf(forged);
    expect(got.kind).toBe('ours');
    expect(cleanRichText(got.kind === 'ours' ? got.html : '')).toBe('<p>hi</p>');
  });

  it('writes the body paragraph by paragraph', () => {
    expect(rtfBody('<p style="text-align: right; margin-left: 80px">a<br>b</p>x <b>y</b><ol><li>one<ul><li>two</li></ul></li></ol><hr>')).toBe(
      '\\f0\\fs24\n\\pard\\plain\\f0\\fs24\\qr\\li1200 a\\line b\\par\n\\pard\\plain\\f0\\fs24 x {\\b y}\\par\n' +
        '\\pard\\plain\\f0\\fs24\\li720\\fi-360 1.\\tab one\\par\n\\pard\\plain\\f0\\fs24\\li1440\\fi-360 \\bullet\\tab two\\par\n' +
        '\\pard\\plain\\brdrb\\brdrs\\brdrw10\\brsp40 \\par\n',
    );
    expect(rtfBody('<p><span style="font-family: monospace; font-size: 0.85em; text-decoration: underline line-through">m</span><a href="x&quot;{y}">l</a></p>')).toBe(
      '\\f0\\fs24\n\\pard\\plain\\f0\\fs24 {\\f1\\fs20\\strike\\ul m}{\\field{\\*\\fldinst{HYPERLINK "xy"}}{\\fldrslt {\\ul\\cf7 l}}}\\par\n',
    );
    expect(escapeRtf('Café 😀 \\{}')).toBe('Caf\\u233? \\u-10179?\\u-8704? \\\\\\{\\}');
  });
});

describe('rtfBody with blocks nested in a paragraph', () => {
  // What the rich editor makes: its content inside a div. Nested blocks join the enclosing
  // paragraph, each on lines of its own.
  const para = (text: string) => `\\f0\\fs24\n\\pard\\plain\\f0\\fs24 ${text}\\par\n`;
  it.each<[string, string, string]>([
    ['a list and a div inside a div', '<div><ul><li>one</li><li>two</li></ul><div>Unicode: é</div></div>', 'one\\line two\\line Unicode: \\u233?'],
    ['text around a nested block', '<div>intro<p>middle</p>after</div>', 'intro\\line middle\\line after'],
    ['an empty line between divs, and an empty div', '<div><div>a</div><div><br></div><div></div><div>b</div></div>', 'a\\line \\line b'],
    ['a break before a block, and one ending a block', '<div>a<br><div>b<br></div><div>c</div></div>', 'a\\line b\\line c'],
    ['a block inside bold, then text', '<div><b><div>x</div></b>y</div>', '{\\b x}\\line y'],
    ['a divider between two words', '<div>a<hr>b</div>', 'a\\line b'],
    ['a quotation holding two paragraphs', '<blockquote><p>q1</p><p>q2</p></blockquote>', 'q1\\line q2'],
  ])('%s', (_name, html, text) => {
    const want = html.startsWith('<blockquote>') ? `\\f0\\fs24\n\\pard\\plain\\f0\\fs24\\li720\\i ${text}\\par\n` : para(text);
    expect(rtfBody(html)).toBe(want);
  });

  it('puts divs inside a list item on lines of their own', () => {
    expect(rtfBody('<ul><li><div>a</div><div>b</div></li></ul>')).toBe('\\f0\\fs24\n\\pard\\plain\\f0\\fs24\\li720\\fi-360 \\bullet\\tab a\\line b\\par\n');
  });
});

describe('rtfToRichHtml', () => {
  const doc = (body: string, colours = '') => `{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}{\\colortbl ;${colours}}${body}}`;
  it.each<[string, string, string]>([
    ['Café with the default skip count', doc('Caf\\u233?\\par'), '<p>Café</p>'],
    ['Café after \\uc0', doc('\\uc0 Caf\\u233?\\par'), '<p>Café?</p>'],
    ['a skipped hex fallback', doc('\\uc1 Caf\\u233\\\'e9 s\\par'), '<p>Café s</p>'],
    ['bold in a group', doc('{\\b bold} plain\\par'), '<p><strong>bold</strong> plain</p>'],
    ['bold off with \\b0', doc('\\b bold\\b0  plain\\par'), '<p><strong>bold</strong> plain</p>'],
    ['\\b0 inside a bold group ends bold only until the group closes', doc('\\b a{\\b0 b}c\\par'), '<p><strong>a</strong>b<strong>c</strong></p>'],
    ['palette and other colours', doc('\\cf1 red\\cf2  pure\\cf0  none\\par', '\\red225\\green29\\blue72;\\red255\\green0\\blue0;'), '<p><span style="color:#e11d48">red</span> pure none</p>'],
    ['a highlight', doc('{\\highlight1 hi}\\par', '\\red254\\green240\\blue138;'), '<p><span style="background-color:#fef08a">hi</span></p>'],
    ['sizes 20, 24 and 36', doc('{\\fs20 s}{\\fs24 n}{\\fs36 l}\\par'), '<p><span style="font-size:0.85em">s</span>n<span style="font-size:1.25em">l</span></p>'],
    ['an https link', doc('{\\field{\\*\\fldinst{HYPERLINK "https://example.org/x"}}{\\fldrslt {\\ul\\cf1 site}}} after\\par'), '<p><a href="https://example.org/x"><u>site</u></a> after</p>'],
    ['a file path link', doc('{\\field{\\*\\fldinst{HYPERLINK "C:\\\\\\\\x.doc"}}{\\fldrslt here}}\\par'), '<p>here</p>'],
    ['skipped destinations', doc('{\\*\\generator Me;}{\\info{\\title T}}{\\pict 89504e}{\\*\\unknownword secret}kept\\par'), '<p>kept</p>'],
    ['code page 1252 specials', doc("\\'8a\\'99\\'9c\\'80\\'93x\\'94\\'81\\'e9\\par"), '<p>Š™œ€“x”é</p>'],
    ['alignment, sub and super, tabs, symbols and escapes', doc('\\qc a{\\super 2}{\\sub i}\\tab\\bullet\\~\\{\\}\\\\\\par\\pard\\qr r\\par'), '<p style="text-align: center">a<sup>2</sup><sub>i</sub>\t•\u00a0{}\\</p><p style="text-align: right">r</p>'],
    ['lines and blank paragraphs', doc('a\\line b\\par \\par\\par{\\i  }\\par'), '<p>a<br>b</p>'],
    ['html characters', doc('<b> & "q"\\par'), '<p>&lt;b&gt; &amp; &quot;q&quot;</p>'],
    ['no paragraph mark at the end', doc('\\i last'), '<p><em>last</em></p>'],
  ])('%s', (_name, rtf, html) => {
    expect(rtfToRichHtml(rtf)).toBe(html);
  });

  it('reads its own files too', async () => {
    const html = rtfToRichHtml(await richHtmlToRtf(NOTE));
    expect(html).toContain('<p><span style="font-size:1.25em"><strong>Plan</strong></span></p>');
    expect(html).toContain('Café');
    expect(html).toContain('<a href="https://example.org/a"><span style="color:#2563eb"><u>link</u></span></a>');
    expect(html).toContain('<p>•\tone</p><p>•\tdeep</p><p>1.\tfirst</p>');
    expect(html).toContain('😀 {braces} \\ back');
  });
});
