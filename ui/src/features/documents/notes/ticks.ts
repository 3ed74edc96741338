// The boxes of task lists in a shown note. The rendered markup keeps a task item's state on
// the item ("data-checked") and marks its list ("data-tasks"), which a document made from
// it reads; the frame that shows the note has no sheet for them, so each item gets its box
// as text before its words, ticked or empty, and its list loses the bullets.
export const TICKED = '\u2611';
export const UNTICKED = '\u2610';

/// The markup as a frame shows it: task items with their boxes. Parsed inert (nothing in it
/// loads or runs); markup without a task list comes back unchanged.
export function withTaskBoxes(html: string): string {
  if (!html.includes('data-tasks')) return html;
  const doc = new DOMParser().parseFromString(html, 'text/html');
  const lists = Array.from(doc.body.querySelectorAll('ul[data-tasks="1"]'));
  if (lists.length === 0) return html;
  for (const ul of lists) {
    ul.setAttribute('style', 'list-style:none;padding-left:1.25em');
    for (const li of Array.from(ul.children)) {
      if (li.localName !== 'li') continue;
      const checked = li.getAttribute('data-checked') === 'true';
      // a loose list's item holds its words in a paragraph
      const first = li.firstElementChild;
      const holder = first?.localName === 'p' && li.firstChild === first ? first : li;
      const box = doc.createElement('span');
      box.setAttribute('data-box', checked ? 'ticked' : 'empty');
      box.setAttribute('aria-label', checked ? 'Done' : 'Not done');
      box.setAttribute('style', 'display:inline-block;width:1.25em;margin-left:-1.25em');
      box.textContent = checked ? TICKED : UNTICKED;
      holder.prepend(box);
    }
  }
  return doc.body.innerHTML;
}
