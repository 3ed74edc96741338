// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';
import {
  blockInsertionPoint,
  changeBlockType,
  clearFormatting,
  selectedBlocks,
  setStyle,
} from '../../../../src/features/documents/editor/blocks';
import { applyTextSize, changeCase, countWords, findAll, isCheckboxClick, replaceRange, toggleTaskItem } from '../../../../src/features/documents/editor/text';
import { checkImage, htmlWithoutImageData, nextImageId, showImages } from '../../../../src/features/documents/editor/images';
import { formatLine, formatSummary } from '../../../../src/features/documents/editor/summary';

/// Mounts an editing area; "[" and "]" in its text mark the range, "|" a caret.
function mount(html: string): { root: HTMLElement; range: Range; sel: Selection } {
  document.body.innerHTML = '';
  const root = document.createElement('div');
  root.innerHTML = html;
  document.body.appendChild(root);
  const range = document.createRange();
  const walker = document.createTreeWalker(root, 4);
  const texts: Text[] = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) texts.push(n as Text);
  for (const t of texts) {
    for (let i = t.data.search(/[[\]|]/); i >= 0; i = t.data.search(/[[\]|]/)) {
      const mark = t.data[i];
      t.deleteData(i, 1);
      if (mark !== ']') range.setStart(t, i);
      if (mark !== '[') range.setEnd(t, i);
    }
  }
  const sel = { rangeCount: 1, getRangeAt: () => range } as unknown as Selection;
  return { root, range, sel };
}

describe('editing operations', () => {
  it.each<[string, string, (root: HTMLElement, sel: Selection) => void, string]>([
    ['block type h2 drops inline formatting', '<p data-font="serif" style="color: red">a <b style="color: #e11d48">b|old</b>  c</p>', (r, s) => changeBlockType(r, s, 'h2'), '<h2>a bold c</h2>'],
    ['Quote over items 2–3 of 5', '<ul><li>one</li><li>t[wo</li><li>thr]ee</li><li>four</li><li>five</li></ul>', (r, s) => changeBlockType(r, s, 'blockquote'),
      '<ul><li>one</li></ul><blockquote><p>two</p></blockquote><blockquote><p>three</p></blockquote><ul><li>four</li><li>five</li></ul>'],
    ['the last task item becomes a paragraph', '<ul data-tasks="1"><li data-checked="true">do| it</li></ul>', (r, s) => changeBlockType(r, s, 'p'), '<p>do it</p>'],
    ['a code block keeps its lines', '<p>x|</p>', (r, s) => changeBlockType(r, s, 'pre'), '<pre>x</pre>'],
    ['loose text under the root is wrapped first', 'a <b>b|</b><p>c</p>', (r, s) => changeBlockType(r, s, 'h3'), '<h3>a b</h3><p>c</p>'],
    ['nested item: the lists split at every level', '<ul><li>a<ul><li>b1</li><li>b|2</li><li>b3</li></ul>after</li><li>c</li></ul>', (r, s) => changeBlockType(r, s, 'p'),
      '<ul><li>a<ul><li>b1</li></ul></li></ul><p>b2</p><ul><li>b3</li></ul><ul><li>after</li><li>c</li></ul>'],
    ['an item keeps its own nested list', '<ol style="list-style-type: lower-alpha"><li>x</li><li>y|<ul data-tasks="1"><li>z</li></ul></li><li>w</li></ol>', (r, s) => changeBlockType(r, s, 'h1'),
      '<ol style="list-style-type: lower-alpha"><li>x</li></ol><h1>y</h1><ul data-tasks="1"><li>z</li></ul><ol style="list-style-type: lower-alpha"><li>w</li></ol>'],
    ['the only nested item goes, its holder stays', '<ul><li>a<ul><li><i>b|</i></li></ul></li><li>c</li></ul>', (r, s) => clearFormatting(r, s),
      '<ul><li>a</li></ul><p>b</p><ul><li>c</li></ul>'],
    ['clear formatting inside bold and italic', '<p><b><i>one [two] three</i></b></p>', (r, s) => clearFormatting(r, s), '<p><b><i>one </i></b>two<b><i> three</i></b></p>'],
    ['clear formatting on a code block of three lines', '<pre>a|\nb\nc\n</pre>', (r, s) => clearFormatting(r, s), '<p>a<br>b<br>c</p>'],
    ['clear formatting lifts a heading out of its quote', '<blockquote><h2 style="text-align: center"><u>q|</u></h2></blockquote>', (r, s) => clearFormatting(r, s), '<p>q</p>'],
    ['title case changes only first letters', '<p>[hELLO wORLD]</p>', (r, s) => changeCase(r, s, 'title', ''), '<p>HELLO WORLD</p>'],
    ['title case carries across nodes', '<p>x[ab <b>cd</b>e]f</p>', (r, s) => changeCase(r, s, 'title', ''), '<p>xAb <b>Cd</b>ef</p>'],
    ['lower case with tr', '<p>[ISTANBUL] I</p>', (r, s) => changeCase(r, s, 'lower', 'tr'), '<p>ıstanbul I</p>'],
    ['upper case of part of a word', '<p>ab[cd]</p>', (r, s) => changeCase(r, s, 'upper', ''), '<p>abCD</p>'],
  ])('%s', (_name, html, run, want) => {
    const { root, sel } = mount(html);
    run(root, sel);
    expect(root.innerHTML).toBe(want);
  });

  it('12 pt and then Normal leave no font size, other styles stay', () => {
    const { root } = mount('<p>a<font size="7">b</font><span style="color: #e11d48; font-size: -webkit-xxx-large">c</span></p>');
    expect(applyTextSize(root, 12)).toBe(2);
    expect(root.innerHTML).toBe('<p>a<span style="font-size: 12pt">b</span><span style="color: #e11d48; font-size: 12pt">c</span></p>');
    // The engine marks the same text again for the next size.
    for (const s of Array.from(root.querySelectorAll('span'))) setStyle(s, 'font-size', 'xxx-large');
    expect(applyTextSize(root, null)).toBe(2);
    expect(root.innerHTML).toBe('<p>ab<span style="color: #e11d48">c</span></p>');
  });

  it('finds within one text node only and replaces', () => {
    const { root } = mount('<p>abab</p><p>a<b>b</b></p>');
    const found = findAll(root, 'AB');
    expect(found.map((r) => [r.startOffset, r.endOffset])).toEqual([[0, 2], [2, 4]]);
    expect(findAll(root, '')).toEqual([]);
    replaceRange(found[1]!, 'xy');
    replaceRange(found[0]!, '');
    expect(root.textContent).toBe('xyab');
  });

  it('selected blocks and the insertion point', () => {
    const { root, sel } = mount('<div><p>one</p>lo|ose<p>two</p></div><p>three</p>');
    const blocks = selectedBlocks(root, sel);
    expect(blocks.map((b) => b.outerHTML)).toEqual(['<p>loose</p>']);
    const at = blockInsertionPoint(root, sel);
    expect(root.innerHTML).toBe('<div><p>one</p><p>loose</p></div><div><p>two</p></div><p>three</p>');
    expect((at as Element).outerHTML).toBe('<div><p>two</p></div>');
    expect(selectedBlocks(root, { rangeCount: 0 } as Selection)).toEqual([]);
  });

  it('task items and the box hit zone', () => {
    const { root } = mount('<ul data-tasks="1"><li>t</li></ul><ul><li>u</li></ul>');
    const [task, plain] = Array.from(root.querySelectorAll('li'));
    expect([toggleTaskItem(task!), toggleTaskItem(task!), toggleTaskItem(plain!)]).toEqual([true, false, null]);
    task!.getBoundingClientRect = () => ({ left: 100 }) as DOMRect;
    expect([73, 74, 105.2, 106].map((x) => isCheckboxClick({ clientX: x }, task!))).toEqual([false, true, true, false]);
  });

  it('image ids, checks and display sources', () => {
    expect(nextImageId([{ id: 'i1' }, { id: 'i3' }, { id: 'i7' }, { id: 'x9' }])).toBe('i8');
    expect(nextImageId([])).toBe('i1');
    expect(checkImage('image/png', 6_291_456, [], 0)).toBe('That image is 6.0 MB. The per-image limit is 5 MB.');
    expect(checkImage('', 10, [], 0)).toBe('Only PNG, JPEG, GIF and WebP images can be embedded.');
    // Budget: held data + body + the image as base64 + 1 MiB reserve, against 25 MiB.
    const held = [{ data: 'x'.repeat(18 * 1024 * 1024) }];
    const room = 25 * 1024 * 1024 - 18 * 1024 * 1024 - 1000 - 1024 * 1024;
    const fits = Math.floor((room * 3) / 4);
    expect(checkImage('image/webp', fits, held, 1000)).toBeNull();
    expect(checkImage('image/webp', fits + 1, held, 1000)).toBe('Adding this image would push the document over its 25 MB limit.');
    const { root } = mount('<p><img data-ref="i1"><img data-ref="i2"></p>');
    showImages(root, [{ id: 'i1', type: 'image/png', data: 'AAAA' }]);
    expect(root.innerHTML).toBe('<p><img data-ref="i1" src="data:image/png;base64,AAAA"><img data-ref="i2"></p>');
    expect(htmlWithoutImageData(root)).toBe('<p><img data-ref="i1"><img data-ref="i2"></p>');
  });

  it('counts words and characters', () => {
    const { root } = mount('<p>   two  </p><p>   words </p>');
    expect(countWords(root)).toEqual({ words: 2, characters: 8 });
    expect(countWords(mount('<p> </p>').root)).toEqual({ words: 0, characters: 0 });
    expect(countWords(mount('<h2>two</h2><ul><li>wo<b>rd</b>s</li></ul>a<br>b').root)).toEqual({ words: 4, characters: 10 });
  });

  it.each<[string, string, number | null, string]>([
    ['red text in a centred heading', '<h2 style="text-align: center"><span style="color: #e11d48">r|ed</span></h2>', 21.33, 'Heading 2 · Sans · 16 pt · Red · Centred'],
    ['quote, serif, highlight outside the palette', '<blockquote><p data-font="serif"><span style="background-color: rgb(1, 2, 3); color: rgba(0, 0, 0, 0)">q|</span></p></blockquote>', null, 'Quote · Serif · #010203 highlight'],
    ['lettered list, default colour, palette highlight', '<ol style="list-style-type: upper-roman"><li style="text-align: right"><span style="color: #0f172a; background-color: #fbcfe8">n|</span></li></ol>', 16, 'Numbered list I. II. III. · Sans · 12 pt · Pink highlight · Right aligned'],
    ['task list in mono, colour outside the palette', '<ul data-tasks="1"><li data-font="mono" style="color: #123456">t|</li></ul>', 0, 'Task list · Mono · #123456'],
    ['no block', 'x|', null, 'Paragraph · Sans'],
  ])('format line: %s', (_name, html, px, want) => {
    const { root, range } = mount(html);
    expect(formatLine(formatSummary(range.startContainer, root, () => px))).toBe(want);
  });
});
