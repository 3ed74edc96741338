// @vitest-environment jsdom
// jsdom moves live ranges when nodes move, as the web view does.
import { expect, it } from 'vitest';
import { blockInsertionPoint, clearFormatting, selectedBlocks } from '../../../../src/features/documents/editor/blocks';

it('clearing formatting of loose text keeps the selection it was given', () => {
  const root = document.createElement('div');
  root.innerHTML = 'a <b>bo<i>ld</i></b> c';
  document.body.appendChild(root);
  const range = document.createRange();
  const bo = root.querySelector('b')!.firstChild!;
  range.setStart(bo, 1);
  range.setEnd(root.querySelector('i')!.firstChild!, 1);
  const sel = { rangeCount: 1, getRangeAt: () => range } as unknown as Selection;
  const { leaves } = clearFormatting(root, sel);
  expect(leaves.map((n) => n.textContent)).toEqual(['o', 'l']);
  expect(root.innerHTML).toBe('<p>a <b>b</b>ol<b><i>d</i></b> c</p>');
});

it('a caret that the wrapping moved onto the wrapper still splits it there', () => {
  const root = document.createElement('div');
  root.innerHTML = '<div><p>one</p>loose<p>two</p></div>';
  document.body.appendChild(root);
  const range = document.createRange();
  range.setStart(root.firstChild!.childNodes[1]!, 2);
  const sel = { rangeCount: 1, getRangeAt: () => range } as unknown as Selection;
  expect(selectedBlocks(root, sel).map((b) => b.outerHTML)).toEqual(['<p>loose</p>']);
  const at = blockInsertionPoint(root, sel);
  expect(root.innerHTML).toBe('<div><p>one</p><p>loose</p></div><div><p>two</p></div>');
  expect(at).toBe(root.lastChild);
});
