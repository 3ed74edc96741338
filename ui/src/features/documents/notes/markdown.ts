// Markdown notes: rendering to safe HTML, and the Markdown editor's three text operations.
// The renderer runs in the Markdown worker within its time limit: a hostile note (runs of
// emphasis marks, deep quotes) takes the worker's time and stack, never the window's.
import createDOMPurify, { type DOMPurify } from 'dompurify';
import { renderMarkdownText } from '../../../components/viewers/markdownRenderer';

const FORBIDDEN = ['script', 'style', 'iframe', 'object', 'embed', 'form', 'input', 'button', 'link', 'base'];
// A purifier of its own: its hook is for Markdown links only.
let purifier: DOMPurify | null = null;
function markdownPurifier(): DOMPurify {
  if (purifier) return purifier;
  purifier = createDOMPurify(window as unknown as Parameters<typeof createDOMPurify>[0]);
  purifier.addHook('afterSanitizeAttributes', (node) => {
    if (node.nodeName === 'A' && node.getAttribute('target') === '_blank') node.setAttribute('rel', 'noopener noreferrer');
  });
  // A task item's box goes (no input is kept); its state stays on the item and its list is
  // marked, which a document made from the text reads as a task list.
  purifier.addHook('uponSanitizeElement', (node) => {
    if (node.nodeName !== 'INPUT' || !(node instanceof Element) || node.getAttribute('type')?.toLowerCase() !== 'checkbox') return;
    const parent = node.parentElement;
    const item = parent?.localName === 'li' ? parent : parent?.localName === 'p' && parent.parentElement?.localName === 'li' ? parent.parentElement : null;
    if (!item || node.previousSibling !== null || (item !== parent && parent?.previousElementSibling)) return;
    item.setAttribute('data-checked', node.hasAttribute('checked') ? 'true' : 'false');
    if (item.parentElement?.localName === 'ul') item.parentElement.setAttribute('data-tasks', '1');
    const next = node.nextSibling;
    if (next?.nodeType === 3) next.textContent = (next.textContent ?? '').replace(/^\s+/, '');
  });
  return purifier;
}

/// Markdown (GitHub-flavoured) as sanitised HTML; blank text gives "". Fails with the
/// Markdown failure text when the text can't be rendered in time, or when `signal` ends it.
export async function renderMarkdown(text: string, signal?: AbortSignal): Promise<string> {
  if (text.trim() === '') return '';
  const html = await renderMarkdownText(text, signal);
  return markdownPurifier().sanitize(html, { USE_PROFILES: { html: true }, ADD_ATTR: ['target'], FORBID_TAGS: FORBIDDEN }) as string;
}

export interface TextEdit {
  text: string;
  start: number;
  end: number;
}

/// Puts `mark` before and after the selection, which keeps covering the same text.
export function wrapSelection(text: string, start: number, end: number, mark: string): TextEdit {
  return {
    text: text.slice(0, start) + mark + text.slice(start, end) + mark + text.slice(end),
    start: start + mark.length,
    end: end + mark.length,
  };
}

/// Gives every line of the selection that lacks it the prefix.
export function prefixLines(text: string, start: number, end: number, prefix: string): TextEdit {
  const first = start === 0 ? 0 : text.lastIndexOf('\n', start - 1) + 1;
  const until = end > first ? end : start;
  const nl = text.indexOf('\n', until);
  const stop = nl < 0 ? text.length : nl;
  let added = 0;
  const lines = text
    .slice(first, stop)
    .split('\n')
    .map((line) => {
      if (line.startsWith(prefix)) return line;
      added += prefix.length;
      return prefix + line;
    });
  const firstHad = text.startsWith(prefix, first);
  return {
    text: text.slice(0, first) + lines.join('\n') + text.slice(stop),
    start: firstHad ? start : start + prefix.length,
    end: end + added,
  };
}

/// Replaces the selection by a link whose address "url" is selected.
export function insertLinkTemplate(text: string, start: number, end: number): TextEdit {
  const label = start === end ? 'text' : text.slice(start, end);
  const link = `[${label}](url)`;
  const url = start + label.length + 3;
  return { text: text.slice(0, start) + link + text.slice(end), start: url, end: url + 3 };
}
