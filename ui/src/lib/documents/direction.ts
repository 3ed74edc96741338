// The writing direction of document text. A document stores no direction: each block reads
// in the direction of its first strong character (a Hebrew or Arabic letter: right to left;
// any other letter: left to right), as a paragraph does under dir="auto". The editor, the
// preview and print page and the exports derive it from the text when they show or write it.

export type TextDirection = 'ltr' | 'rtl';

/// Letters of the scripts written right to left, and the right-to-left mark.
const RTL_LETTER =
  /[\u200F\p{Script=Hebrew}\p{Script=Arabic}\p{Script=Syriac}\p{Script=Thaana}\p{Script=Nko}\p{Script=Samaritan}\p{Script=Mandaic}\p{Script=Adlam}\p{Script=Mende_Kikakui}\p{Script=Imperial_Aramaic}\p{Script=Phoenician}\p{Script=Kharoshthi}\p{Script=Avestan}]/u;
/// The first strong character: a letter of any script, or either directional mark.
const STRONG = /[\p{L}\u200E\u200F]/u;

/// The direction the first strong character of a text gives, or null for a text without
/// one (blank, digits, punctuation only), which takes the direction around it.
export function textDirection(text: string): TextDirection | null {
  const m = STRONG.exec(text);
  if (!m) return null;
  return RTL_LETTER.test(m[0]) ? 'rtl' : 'ltr';
}

/// The elements that lay out their text as paragraphs of their own, and the lists and
/// quotations whose markers and rule follow the direction of their first item.
const DIRECTED = new Set(['p', 'div', 'h1', 'h2', 'h3', 'h4', 'li', 'blockquote', 'pre', 'ul', 'ol', 'figcaption', 'nav']);
const isList = (n: Node) => n.nodeType === 1 && ((n as Element).localName === 'ul' || (n as Element).localName === 'ol');

/// The direction of a block's text, read only up to its first strong letter (so that marking
/// a long document on every keystroke stays cheap); a list item is decided by its own text,
/// not by the lists nested in it.
function blockDirection(el: Element): TextDirection | null {
  const walker = el.ownerDocument.createTreeWalker(el, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT, {
    acceptNode: (n) => (n !== el && el.localName === 'li' && isList(n) ? NodeFilter.FILTER_REJECT : NodeFilter.FILTER_ACCEPT),
  });
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (n.nodeType !== 3) continue;
    const d = textDirection(n.nodeValue ?? '');
    if (d) return d;
  }
  return null;
}

/// Gives each block under the root the `dir` its text asks for where that differs from the
/// direction around it (the root's surroundings are left to right), and takes away a `dir`
/// no longer needed. A document written left to right gets no attribute at all.
export function markDirections(root: Element): void {
  const walk = (parent: Element, around: TextDirection) => {
    for (const el of Array.from(parent.children)) {
      if (!DIRECTED.has(el.localName)) {
        walk(el, around);
        continue;
      }
      const own = blockDirection(el) ?? around;
      if (own === around) {
        if (el.hasAttribute('dir')) el.removeAttribute('dir');
      } else if (el.getAttribute('dir') !== own) el.setAttribute('dir', own);
      walk(el, own);
    }
  };
  walk(root, 'ltr');
}
