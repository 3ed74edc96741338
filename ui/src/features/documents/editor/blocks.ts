// The editing tree's blocks: which blocks a selection touches, where a new block goes,
// changing block types, lifting items out of lists and clearing formatting.

export const PARAGRAPH_BLOCKS = new Set(['P', 'DIV', 'H1', 'H2', 'H3', 'H4', 'LI', 'BLOCKQUOTE', 'PRE']);
const BLOCK_HOLDING = 'p, div, h1, h2, h3, h4, li, blockquote, pre, ul, ol, figure, toc, pagebreak, hr';
const LOOSE_INLINE = new Set(['SPAN', 'B', 'STRONG', 'I', 'EM', 'U', 'DEL', 'S', 'SUB', 'SUP', 'A', 'BR', 'IMG', 'FONT', 'CODE']);
export const INLINE_FORMATTING = new Set([
  'SPAN', 'B', 'STRONG', 'I', 'EM', 'U', 'DEL', 'S', 'STRIKE', 'SUB', 'SUP', 'A', 'FONT', 'CODE', 'MARK', 'SMALL',
  'BIG', 'TT', 'ABBR', 'CITE', 'Q', 'VAR', 'KBD', 'SAMP', 'DFN', 'INS',
]);

const TEXT_NODE = 3;
const ELEMENT_NODE = 1;
const SHOW_TEXT = 0x4;
const SHOW_ELEMENT_OR_TEXT = 0x1 | 0x4;

const isElement = (n: Node | null): n is Element => !!n && n.nodeType === ELEMENT_NODE;
const isText = (n: Node | null): n is Text => !!n && n.nodeType === TEXT_NODE;
const isList = (n: Node | null): n is Element => isElement(n) && (n.tagName === 'UL' || n.tagName === 'OL');
const isBlank = (text: string | null): boolean => (text ?? '').trim() === '';
export const holdsBlocks = (el: Element): boolean => el.querySelector(BLOCK_HOLDING) !== null;
const isLoose = (n: Node): boolean => isText(n) || (isElement(n) && LOOSE_INLINE.has(n.tagName));

/// The nearest paragraph block at or above `node`, below `root`.
export function enclosingBlock(node: Node | null, root: Element): Element | null {
  if (!node || !root.contains(node)) return null;
  for (let n: Node | null = node; n && n !== root; n = n.parentNode) {
    if (isElement(n) && PARAGRAPH_BLOCKS.has(n.tagName)) return n;
  }
  return null;
}

function firstRange(selection: Selection | null): Range | null {
  return selection && selection.rangeCount > 0 ? selection.getRangeAt(0) : null;
}

function textNodes(root: Node): Text[] {
  const walker = root.ownerDocument!.createTreeWalker(root, SHOW_TEXT);
  const out: Text[] = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) out.push(n as Text);
  return out;
}

/// Wraps the run of loose inline siblings around `node` inside `container` into a new `p`
/// placed where the run was; null when the node's top-level ancestor is no inline node.
function wrapRun(node: Node, container: Node): Element | null {
  let top = node;
  while (top.parentNode && top.parentNode !== container) top = top.parentNode;
  if (top.parentNode !== container || !isLoose(top)) return null;
  let first = top;
  while (first.previousSibling && isLoose(first.previousSibling)) first = first.previousSibling;
  let last = top;
  while (last.nextSibling && isLoose(last.nextSibling)) last = last.nextSibling;
  const p = container.ownerDocument!.createElement('p');
  container.insertBefore(p, first);
  for (let n: Node | null = first; n; ) {
    const next: Node | null = n === last ? null : n.nextSibling;
    p.appendChild(n);
    n = next;
  }
  return p;
}

function touches(range: Range, text: Text): boolean {
  if (!range.intersectsNode(text)) return false;
  if (range.collapsed) return true;
  if (text === range.startContainer && range.startOffset >= text.length && text.length > 0) return false;
  if (text === range.endContainer && range.endOffset === 0 && text.length > 0) return false;
  return true;
}

/// The blocks the selection touches, in order of first appearance. Loose text directly
/// under the root or a block-holding container is wrapped into a paragraph first.
export function selectedBlocks(root: Element, selection: Selection | null): Element[] {
  const range = firstRange(selection);
  if (!range || !root.contains(range.commonAncestorContainer)) return [];
  const out: Element[] = [];
  const take = (b: Element | null) => {
    if (b && !out.includes(b)) out.push(b);
  };
  for (const text of textNodes(root)) {
    if (!touches(range, text)) continue;
    const block = enclosingBlock(text, root);
    if (!block) {
      if (!isBlank(text.data)) take(wrapRun(text, root));
    } else if (block.tagName !== 'LI' && holdsBlocks(block)) {
      if (!isBlank(text.data)) take(wrapRun(text, block));
    } else take(block);
  }
  if (out.length > 0) return out;
  const start = range.startContainer;
  const block = enclosingBlock(start, root) ?? enclosingBlock(range.endContainer, root);
  if (!block || (block.tagName !== 'LI' && holdsBlocks(block))) {
    if (!isText(start) || isBlank(start.data)) return [];
    const p = wrapRun(start, block ?? root);
    return p ? [p] : [];
  }
  return [block];
}

/// The node before which a new top-level block goes; null for the end of the root.
export function blockInsertionPoint(root: Element, selection: Selection | null): Node | null {
  const range = firstRange(selection);
  if (!range) return null;
  const container = range.startContainer;
  if (container === root) return root.childNodes[range.startOffset] ?? null;
  if (!root.contains(container)) return null;
  let top: Node = container;
  while (top.parentNode !== root) top = top.parentNode!;
  if (!(isElement(top) && top.tagName === 'DIV' && holdsBlocks(top))) return top.nextSibling;
  const copy = top.cloneNode(false) as Element;
  if (container === top) {
    // The caret between two children of the wrapper.
    const at = range.startOffset;
    if (at >= top.childNodes.length) return top.nextSibling;
    if (at === 0) return top;
    while (top.childNodes[at]) copy.appendChild(top.childNodes[at]!);
    root.insertBefore(copy, top.nextSibling);
    return copy;
  }
  let child: Node = container;
  while (child.parentNode !== top) child = child.parentNode!;
  if (isLoose(child)) child = wrapRun(child, top) ?? child;
  if (!child.nextSibling) return top.nextSibling;
  while (child.nextSibling) copy.appendChild(child.nextSibling);
  root.insertBefore(copy, top.nextSibling);
  return copy;
}

/// Sets or removes one declaration of an element's style text.
export function setStyle(el: Element, property: string, value: string | null): void {
  const name = property.toLowerCase() + ':';
  const kept = (el.getAttribute('style') ?? '')
    .split(';')
    .map((s) => s.trim())
    .filter((s) => s !== '' && !s.toLowerCase().startsWith(name));
  if (value !== null) kept.push(`${property}: ${value}`);
  if (kept.length > 0) el.setAttribute('style', kept.join('; '));
  else el.removeAttribute('style');
}

function newList(like: Element): Element {
  const list = like.ownerDocument.createElement(like.tagName.toLowerCase());
  if (like.getAttribute('data-tasks') === '1') list.setAttribute('data-tasks', '1');
  const kind = like.getAttribute('style');
  if (kind) {
    const m = /list-style-type\s*:\s*([a-z-]+)/i.exec(kind);
    if (m) setStyle(list, 'list-style-type', m[1]!.toLowerCase());
  }
  return list;
}

const emptied = (n: Node): boolean => Array.from(n.childNodes).every((c) => isText(c) && isBlank(c.data));

/// Lifts a list item out of its lists: `block` goes directly after the outermost list and
/// nothing but the item leaves the tree. The lists are split at the item at every level; the
/// item's own nested lists and the items after it at each level, innermost first, move into
/// new lists of the same kinds after the block.
export function liftListItem(item: Element, block: Element, root: Element): void {
  const levels: Element[] = []; // the item, then each item holding it
  const lists: Element[] = [];
  for (let n: Element = item; isList(n.parentNode) && n.parentNode !== root && root.contains(n.parentNode); ) {
    const list = n.parentNode as Element;
    levels.push(n);
    lists.push(list);
    const up = list.parentNode;
    if (isElement(up) && up.tagName === 'LI' && up !== root) n = up;
    else break;
  }
  if (lists.length === 0) {
    item.replaceWith(block);
    return;
  }
  const outer = lists[lists.length - 1]!;
  outer.parentNode!.insertBefore(block, outer.nextSibling);
  let at: Node = block;
  const place = (n: Node) => {
    at.parentNode!.insertBefore(n, at.nextSibling);
    at = n;
  };
  for (const own of Array.from(item.children).filter(isList)) place(own);
  for (let k = 0; k < levels.length; k++) {
    const holder = levels[k]!;
    const tail = newList(lists[k]!);
    if (k > 0) {
      // What the holding item has after the nested list stays an item of its own.
      const rest: Node[] = [];
      for (let n = levels[k - 1]!.parentNode!.nextSibling; n; n = n.nextSibling) rest.push(n);
      if (rest.some((n) => !(isText(n) && isBlank(n.data)))) {
        const li = holder.ownerDocument.createElement('li');
        for (const n of rest) li.appendChild(n);
        tail.appendChild(li);
      }
    }
    while (holder.nextSibling) tail.appendChild(holder.nextSibling);
    if (tail.querySelector('li')) place(tail);
  }
  item.remove();
  for (let k = 0; k < lists.length - 1; k++) {
    if (lists[k]!.querySelector('li') === null) lists[k]!.remove();
    if (emptied(levels[k + 1]!)) levels[k + 1]!.remove();
  }
  if (isBlank(outer.textContent) && !outer.querySelector('img')) outer.remove();
}

/// An item's own content, without its nested lists.
function ownNodes(block: Element): Node[] {
  return Array.from(block.childNodes).filter((n) => !(block.tagName === 'LI' && isList(n)));
}

function rawText(nodes: Node[]): string {
  let out = '';
  const visit = (n: Node) => {
    if (isText(n)) out += n.data;
    else if (isElement(n) && n.tagName === 'BR') out += '\n';
    else n.childNodes.forEach(visit);
  };
  nodes.forEach(visit);
  return out;
}

export type BlockTag = 'p' | 'h1' | 'h2' | 'h3' | 'h4' | 'blockquote' | 'pre';

/// Turns every selected block into `tag`, keeping only its text. Returns the elements that
/// received the text, for the editor to select.
export function changeBlockType(root: Element, selection: Selection | null, tag: BlockTag): Element[] {
  const doc = root.ownerDocument;
  const out: Element[] = [];
  for (const block of selectedBlocks(root, selection)) {
    if (!root.contains(block) || (block.tagName !== 'LI' && holdsBlocks(block))) continue;
    const nodes = ownNodes(block);
    const el = doc.createElement(tag);
    let target = el;
    if (tag === 'blockquote') {
      target = doc.createElement('p');
      el.appendChild(target);
    }
    const text = tag === 'pre' ? rawText(nodes) : rawText(nodes).replace(/\s+/g, ' ').trim();
    if (text === '') target.appendChild(doc.createElement('br'));
    else target.appendChild(doc.createTextNode(text));
    if (block.tagName === 'LI') liftListItem(block, el, root);
    else block.replaceWith(el);
    out.push(target);
  }
  return out;
}

/// Moves `node` out of every element of `stopAt` kinds above it, up to `limit`: each such
/// parent is split at the node, and a part left empty is removed.
function liftOut(node: Node, limit: Node, lifts: (el: Element) => boolean): void {
  for (let parent = node.parentNode; isElement(parent) && parent !== limit && lifts(parent); parent = node.parentNode) {
    if (node.nextSibling) {
      const copy = parent.cloneNode(false);
      while (node.nextSibling) copy.appendChild(node.nextSibling);
      parent.parentNode!.insertBefore(copy, parent.nextSibling);
    }
    parent.parentNode!.insertBefore(node, parent.nextSibling);
    if (!parent.firstChild) parent.remove();
  }
}

function isLeaf(n: Node): boolean {
  return isText(n) || (isElement(n) && (n.tagName === 'BR' || n.tagName === 'IMG'));
}

function leavesOf(node: Node): Node[] {
  const walker = node.ownerDocument!.createTreeWalker(node, SHOW_ELEMENT_OR_TEXT);
  const out: Node[] = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) if (isLeaf(n)) out.push(n);
  return out;
}

/// Splits the text nodes at the range's ends so that the range covers whole nodes, and
/// sets the range to the pieces.
export function splitAtRange(range: Range): void {
  let { startContainer: sc, startOffset: so, endContainer: ec, endOffset: eo } = range;
  if (isText(ec) && eo > 0 && eo < ec.length) ec.splitText(eo);
  if (isText(sc) && so > 0 && so < sc.length) {
    const rest = sc.splitText(so);
    if (ec === sc) {
      ec = rest;
      eo -= so;
    }
    sc = rest;
    so = 0;
  }
  range.setStart(sc, so);
  range.setEnd(ec, eo);
}

/// The text nodes inside a non-collapsed range, after splitting at its ends.
export function textInRange(root: Element, range: Range): Text[] {
  splitAtRange(range);
  return textNodes(root).filter((t) => t.length > 0 && touches(range, t));
}

export interface ClearedFormatting {
  blocks: Element[];
  leaves: Node[];
}

/// Clears the block and inline formatting of the selection. The editor then selects from
/// the first to the last leaf and runs the web view's "removeFormat".
export function clearFormatting(root: Element, selection: Selection | null): ClearedFormatting {
  const doc = root.ownerDocument;
  const range = firstRange(selection);
  // The leaves are taken before the blocks: wrapping loose text into a paragraph moves
  // nodes, and the web view then moves the range with them.
  const collapsed = !range || range.collapsed;
  let leaves: Node[] = [];
  if (range && !collapsed && root.contains(range.commonAncestorContainer)) {
    splitAtRange(range);
    leaves = leavesOf(root).filter((n) => (isText(n) ? n.length > 0 && touches(range, n) : range.intersectsNode(n)));
  }
  const selected = selectedBlocks(root, selection);
  if (collapsed) leaves = selected.flatMap(leavesOf);
  const blocks: Element[] = [];
  const created: Element[] = [];
  for (const block of selected) {
    if (!root.contains(block) || (block.tagName !== 'LI' && holdsBlocks(block))) continue;
    if (block.tagName === 'P' || block.tagName === 'DIV') {
      for (const a of Array.from(block.attributes)) block.removeAttribute(a.name);
      if (!block.firstChild) block.appendChild(doc.createElement('br'));
      blocks.push(block);
      continue;
    }
    const p = doc.createElement('p');
    if (block.tagName === 'PRE') {
      const lines = rawText([block]).replace(/\n$/, '').split('\n');
      lines.forEach((line, i) => {
        if (i > 0) p.appendChild(doc.createElement('br'));
        if (line) p.appendChild(doc.createTextNode(line));
      });
    } else for (const n of ownNodes(block)) p.appendChild(n);
    if (!p.firstChild) p.appendChild(doc.createElement('br'));
    if (block.tagName === 'LI') liftListItem(block, p, root);
    else block.replaceWith(p);
    blocks.push(p);
    created.push(p);
  }
  const kept = leaves.filter((n) => root.contains(n));
  for (const leaf of kept) {
    const limit = enclosingBlock(leaf, root) ?? root;
    liftOut(leaf, limit, (el) => INLINE_FORMATTING.has(el.tagName));
  }
  for (const p of created) {
    if (root.contains(p)) liftOut(p, root, (el) => INLINE_FORMATTING.has(el.tagName) || el.tagName === 'BLOCKQUOTE');
  }
  return { blocks, leaves: kept.filter((n) => root.contains(n)) };
}
