// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { canonicalBody } from '../../../src/lib/documents/body';
import { markDirections, textDirection } from '../../../src/lib/documents/direction';
import { newQvdoc, readQvdoc, writeQvdoc } from '../../../src/lib/documents/qvdoc';
import { printQvdocText, renderQvdoc } from '../../../src/lib/documents/render';

describe('textDirection', () => {
  it.each<[string, 'ltr' | 'rtl' | null]>([
    ['Plain English', 'ltr'],
    ['שלום עולם', 'rtl'],
    ['مرحبا', 'rtl'],
    ['ܫܠܡܐ', 'rtl'],
    ['English then עברית', 'ltr'],
    ['עברית then English', 'rtl'],
    ['2026, (1) — «שלום»', 'rtl'],
    ['١٢٣ 2026 !', null],
    ['   ', null],
    ['', null],
    ['\u200Fabc', 'rtl'],
    ['\u200Eשלום', 'ltr'],
    ['Ελληνικά', 'ltr'],
    ['中文', 'ltr'],
  ])('%j reads %s', (text, dir) => expect(textDirection(text)).toBe(dir));
});

const marked = (html: string) => {
  const root = document.createElement('div');
  root.innerHTML = html;
  markDirections(root);
  return root.innerHTML;
};

describe('markDirections', () => {
  it.each<[string, string, string]>([
    ['a left-to-right body is left as it is', '<h1>A</h1><p>b <b>c</b></p><ul><li>d<ul><li>e</li></ul></li></ul><blockquote><p>f</p></blockquote><p>12</p>', '<h1>A</h1><p>b <b>c</b></p><ul><li>d<ul><li>e</li></ul></li></ul><blockquote><p>f</p></blockquote><p>12</p>'],
    ['a right-to-left paragraph and heading', '<h2>כותרת</h2><p>English</p><p><b>שלום</b> world</p>', '<h2 dir="rtl">כותרת</h2><p>English</p><p dir="rtl"><b>שלום</b> world</p>'],
    [
      'a list takes its first item’s direction, an item against it its own',
      '<ul><li>פריט</li><li>Item</li><li>42</li></ul>',
      '<ul dir="rtl"><li>פריט</li><li dir="ltr">Item</li><li>42</li></ul>',
    ],
    [
      'an item is decided by its own text, not its nested list',
      '<ol><li>One<ol><li>אחת</li></ol></li><li>1<ul><li>عربي</li></ul></li></ol>',
      '<ol><li>One<ol dir="rtl"><li>אחת</li></ol></li><li>1<ul dir="rtl"><li>عربي</li></ul></li></ol>',
    ],
    ['a quotation and a caption', '<blockquote><p>ציטוט</p><p>quote</p></blockquote><figure><img><figcaption>כיתוב</figcaption></figure>', '<blockquote dir="rtl"><p>ציטוט</p><p dir="ltr">quote</p></blockquote><figure><img><figcaption dir="rtl">כיתוב</figcaption></figure>'],
    ['a mark no longer needed is taken away', '<p dir="rtl">now English</p><p dir="ltr">עכשיו</p>', '<p>now English</p><p dir="rtl">עכשיו</p>'],
  ])('%s', (_, html, want) => expect(marked(html)).toBe(want));
});

describe('documents that read right to left', () => {
  const text = (bodyHtml: string) => writeQvdoc({ ...newQvdoc('Report', '2026-03-01T08:00:00Z'), bodyHtml });

  it('store no direction: what the editor marks is dropped from the saved body', () => {
    expect(canonicalBody('<p dir="rtl">שלום</p><ul dir="rtl"><li>פריט</li><li dir="ltr">Item</li></ul>')).toBe('<p>שלום</p><ul><li>פריט</li><li>Item</li></ul>');
    expect(readQvdoc(text('<p dir="rtl">שלום</p>')).doc.bodyHtml).toBe('<p>שלום</p>');
  });

  it('show each block from its own side in the preview and print page', () => {
    const html = renderQvdoc(
      text('<p>English</p><p>שלום</p><ul><li>פריט</li><li>Item</li></ul><blockquote><p>ציטוט</p></blockquote><p style="text-align: center">مرحبا</p>'),
    ).html;
    expect(html).toContain('<p>English</p><p dir="rtl" style="text-align: start">שלום</p>');
    expect(html).toContain(
      '<ul dir="rtl" style="text-align: start; padding-left: 0; padding-right: 1.6em"><li>פריט</li><li dir="ltr" style="text-align: start; margin-left: 1.6em">Item</li></ul>',
    );
    expect(html).toContain('<blockquote dir="rtl" style="text-align: start; border-left: 0; border-right: 3px solid #c9cdd4; padding: 0.1em 0.9em 0.1em 0"><p>ציטוט</p></blockquote>');
    expect(html).toContain('<p style="text-align: center" dir="rtl">مرحبا</p>');
    expect(printQvdocText(text('<p>שלום</p>')).doc).toContain('<p dir="rtl" style="text-align: start">שלום</p>');
  });

  it('list a right-to-left heading in the table of contents from the right', () => {
    const html = renderQvdoc(text('<toc></toc><h1 id="h-a">Intro</h1><h2 id="h-b">מבוא</h2>')).html;
    expect(html).toContain('<li style="margin-left: 1.25em; text-align: start" dir="rtl"><a href="#h-b">מבוא</a></li>');
  });
});
