// The format line: a one-line summary of the formatting at the caret.
import { enclosingBlock } from './blocks';
import { HIGHLIGHT_COLOURS, TEXT_COLOURS, styleValue } from '../../../lib/documents/body';
import { normaliseColour } from '../../../lib/html/sanitize';

const TEXT_NAMES = [null, 'Gray', 'Red', 'Orange', 'Amber', 'Green', 'Blue', 'Purple'];
const HIGHLIGHT_NAMES = ['Yellow', 'Green', 'Blue', 'Pink', 'Gray'];
const LIST_STYLES: Record<string, string> = {
  'lower-alpha': 'a. b. c.',
  'upper-alpha': 'A. B. C.',
  'lower-roman': 'i. ii. iii.',
  'upper-roman': 'I. II. III.',
};
const BLOCK_LABELS: Record<string, string> = {
  H1: 'Heading 1',
  H2: 'Heading 2',
  H3: 'Heading 3',
  H4: 'Heading 4',
  BLOCKQUOTE: 'Quote',
  PRE: 'Code block',
};
const ALIGNMENTS: Record<string, string> = { center: 'Centred', right: 'Right aligned', justify: 'Justified' };

/// A CSS colour as "#rrggbb"; null for none (no value, transparent, alpha 0, unreadable).
function readColour(value: string): string | null {
  const t = value.trim().toLowerCase();
  const rgba = /^rgba\(\s*(\d{1,3})\s*,\s*(\d{1,3})\s*,\s*(\d{1,3})\s*,\s*([\d.]+%?)\s*\)$/.exec(t);
  if (rgba) {
    if (Number.parseFloat(rgba[4]!) === 0) return null;
    return normaliseColour(`rgb(${rgba[1]}, ${rgba[2]}, ${rgba[3]})`);
  }
  return normaliseColour(t);
}

function firstStyle(el: Element | null, root: Element, property: string): string | null {
  for (let n = el; n && n !== root && root.contains(n); n = n.parentElement) {
    const v = styleValue(n.getAttribute('style') ?? '', property);
    if (v !== null) return v;
  }
  return null;
}

function blockLabel(block: Element | null, root: Element): string {
  if (!block) return 'Paragraph';
  if (block.tagName === 'LI') {
    const list = block.parentElement;
    if (list?.tagName === 'OL') {
      const kind = LIST_STYLES[(styleValue(list.getAttribute('style') ?? '', 'list-style-type') ?? '').toLowerCase()];
      return kind ? `Numbered list ${kind}` : 'Numbered list';
    }
    return list?.tagName === 'UL' && list.hasAttribute('data-tasks') ? 'Task list' : 'Bulleted list';
  }
  if (block.tagName === 'P' || block.tagName === 'DIV') {
    const quote = block.parentElement?.closest('blockquote');
    return quote && root.contains(quote) ? 'Quote' : 'Paragraph';
  }
  return BLOCK_LABELS[block.tagName] ?? 'Paragraph';
}

/// The labels of the format line at `node`, in their order; the editor joins them with " · ".
export function formatSummary(node: Node, root: Element, fontSizePx: (el: Element) => number | null | undefined): string[] {
  const el = node.nodeType === 1 ? (node as Element) : node.parentElement;
  const block = enclosingBlock(node, root);
  const labels = [blockLabel(block, root)];
  let face = 'Sans';
  for (let n = el; n && n !== root && root.contains(n); n = n.parentElement) {
    const f = n.getAttribute('data-font');
    if (f !== null) {
      face = f === 'serif' ? 'Serif' : f === 'mono' ? 'Mono' : 'Sans';
      break;
    }
  }
  labels.push(face);
  const px = el ? fontSizePx(el) : null;
  if (px && Number.isFinite(px) && Math.round(px * 0.75) > 0) labels.push(`${Math.round(px * 0.75)} pt`);
  const colour = readColour(firstStyle(el, root, 'color') ?? '');
  if (colour && colour !== TEXT_COLOURS[0]) {
    const i = (TEXT_COLOURS as readonly string[]).indexOf(colour);
    labels.push(i > 0 ? TEXT_NAMES[i]! : colour);
  }
  const mark = readColour(firstStyle(el, root, 'background-color') ?? '');
  if (mark) {
    const i = (HIGHLIGHT_COLOURS as readonly string[]).indexOf(mark);
    labels.push(`${i >= 0 ? HIGHLIGHT_NAMES[i] : mark} highlight`);
  }
  const align = block ? ALIGNMENTS[(styleValue(block.getAttribute('style') ?? '', 'text-align') ?? '').toLowerCase()] : undefined;
  if (align) labels.push(align);
  return labels;
}

export const formatLine = (labels: readonly string[]): string => labels.join(' · ');
