// Text operations of the editing tree: letter case, text sizes, find and replace, task
// items and the word count.
import { setStyle, textInRange } from './blocks';
import { styleValue } from '../../../lib/documents/body';

export type CaseMode = 'upper' | 'lower' | 'title';

function caseWith(text: string, upper: boolean, language: string): string {
  try {
    return upper ? text.toLocaleUpperCase(language || undefined) : text.toLocaleLowerCase(language || undefined);
  } catch {
    // a language the engine doesn't know cases the text without it
    return upper ? text.toUpperCase() : text.toLowerCase();
  }
}

/// Changes the letter case of the selected text; returns the text nodes it went over.
export function changeCase(root: Element, selection: Selection | null, mode: CaseMode, language: string): Text[] {
  if (!selection || selection.rangeCount === 0) return [];
  const range = selection.getRangeAt(0);
  if (range.collapsed || !root.contains(range.commonAncestorContainer)) return [];
  const nodes = textInRange(root, range);
  let wordStart = true;
  for (const node of nodes) {
    if (mode !== 'title') {
      node.data = caseWith(node.data, mode === 'upper', language);
      continue;
    }
    let out = '';
    for (const ch of node.data) {
      if (/\s/.test(ch)) {
        wordStart = true;
        out += ch;
      } else if (wordStart) {
        wordStart = false;
        out += caseWith(ch, true, language);
      } else out += ch;
    }
    node.data = out;
  }
  const first = nodes[0];
  const last = nodes[nodes.length - 1];
  if (first && last) {
    range.setStart(first, 0);
    range.setEnd(last, last.length);
  }
  return nodes;
}

const MARKED_SIZE = /^(-webkit-)?xxx-large$/i;

/// Finishes a text size change after the web view's "fontSize" 7: every element it marked
/// gets the size in points, or, for "Normal" (null), loses its size. Returns the count.
export function applyTextSize(root: Element, points: number | null): number {
  const marked = Array.from(root.querySelectorAll('font[size="7"], [style]')).filter(
    (el) => (el.tagName === 'FONT' && el.getAttribute('size') === '7') || MARKED_SIZE.test(styleValue(el.getAttribute('style') ?? '', 'font-size') ?? ''),
  );
  const unwrap = (el: Element) => el.replaceWith(...Array.from(el.childNodes));
  for (const el of marked) {
    const styled = MARKED_SIZE.test(styleValue(el.getAttribute('style') ?? '', 'font-size') ?? '');
    if (points !== null) {
      if (styled) {
        setStyle(el, 'font-size', `${points}pt`);
        if (el.tagName === 'FONT') el.removeAttribute('size');
      } else {
        const span = el.ownerDocument.createElement('span');
        span.setAttribute('style', `font-size: ${points}pt`);
        span.append(...Array.from(el.childNodes));
        el.replaceWith(span);
      }
    } else if (styled && el.tagName !== 'FONT') {
      setStyle(el, 'font-size', null);
      if (!el.hasAttribute('style')) unwrap(el);
    } else unwrap(el);
  }
  return marked.length;
}

const isTaskItem = (item: Element): boolean =>
  item.tagName === 'LI' && item.parentElement?.tagName === 'UL' && item.parentElement.getAttribute('data-tasks') === '1';

/// Ticks or unticks a task item; null when the item is in no task list.
export function toggleTaskItem(item: Element): boolean | null {
  if (!isTaskItem(item)) return null;
  const next = item.getAttribute('data-checked') === 'true' ? 'false' : 'true';
  item.setAttribute('data-checked', next);
  return next === 'true';
}

/// Whether a press hit the task box drawn left of the item's text.
export function isCheckboxClick(event: { clientX: number }, item: Element): boolean {
  const box = item.getBoundingClientRect();
  // The box stands before the text: on the right of an item that reads right to left.
  if (item.closest('[dir]')?.getAttribute('dir') === 'rtl') return event.clientX <= box.right + 26 && event.clientX >= box.right - 5.2;
  return event.clientX >= box.left - 26 && event.clientX <= box.left + 5.2;
}

// Lower-cases character by character where that keeps the length, so that offsets in the
// lowered text are offsets in the node.
const lowered = (text: string): string =>
  text.replace(/[\s\S]/g, (c) => {
    const l = c.toLowerCase();
    return l.length === 1 ? l : c;
  });

/// Every occurrence of `query` (any case) within one text node, in document order.
export function findAll(root: Element, query: string): Range[] {
  const q = lowered(query);
  if (q === '') return [];
  const doc = root.ownerDocument;
  const walker = doc.createTreeWalker(root, 0x4);
  const out: Range[] = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const text = lowered((n as Text).data);
    for (let at = text.indexOf(q); at >= 0; at = text.indexOf(q, at + q.length)) {
      const r = doc.createRange();
      r.setStart(n, at);
      r.setEnd(n, at + q.length);
      out.push(r);
    }
  }
  return out;
}

/// Replaces a range's content with a text (nothing for an empty text).
export function replaceRange(range: Range, text: string): void {
  range.deleteContents();
  if (text !== '') range.insertNode(range.startContainer.ownerDocument!.createTextNode(text));
}

export interface WordCount {
  words: number;
  characters: number;
}

const BREAKS = new Set(['P', 'DIV', 'H1', 'H2', 'H3', 'H4', 'LI', 'BLOCKQUOTE', 'PRE', 'UL', 'OL', 'FIGURE', 'FIGCAPTION', 'HR', 'BR', 'TOC', 'PAGEBREAK']);

/// The root's text with a line break wherever a block starts or ends, so that words of
/// neighbouring paragraphs stay apart.
function visibleText(root: Node): string {
  let out = '';
  const visit = (n: Node) => {
    if (n.nodeType === 3) {
      out += (n as Text).data;
      return;
    }
    const breaks = n.nodeType === 1 && BREAKS.has((n as Element).tagName);
    if (breaks) out += '\n';
    n.childNodes.forEach(visit);
    if (breaks) out += '\n';
  };
  root.childNodes.forEach(visit);
  return out;
}

export function countWords(root: Element): WordCount {
  const text = visibleText(root).trim();
  return {
    words: text === '' ? 0 : text.split(/\s+/).length,
    characters: Array.from(text.replace(/\s+/g, '')).length,
  };
}
