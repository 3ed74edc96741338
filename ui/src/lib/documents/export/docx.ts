// A document as a WordprocessingML package (DOCX): styles, numbering, page set-up,
// paragraphs and runs, lists and task lists, figures, links, bookmarks, a table of contents
// and page numbers. Properties are written in the schema's sequence order, which strict
// readers insist on.
import { styleValue } from '../body';
import { markDirections, textDirection } from '../direction';
import { type QvdocImage, type QvdocModel, normaliseQvdocTime, readQvdoc } from '../qvdoc';
import { xmlAttr, xmlText } from '../xml-text';
import { imageSize } from './image-size';
import { type ZipEntry, zipStored } from './zip';

export interface ExportResult {
  title: string;
  bytes: Uint8Array;
}

const NS_W = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main';
const NS_R = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships';
const NS_WP = 'http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing';
const REL = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships';
const XML_DECL = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>';
const ROOT_NS = `xmlns:w="${NS_W}" xmlns:r="${NS_R}" xmlns:wp="${NS_WP}"`;
const LINK_COLOUR = '1D4ED8';

export const PAGE_TWIPS = { a4: [11906, 16838], letter: [12240, 15840] } as const;
export const marginTwips = (mm: number): number => Math.round((mm * 1440) / 25.4);

const BLOCKS = new Set(['p', 'div', 'h1', 'h2', 'h3', 'h4', 'blockquote', 'ul', 'ol', 'li', 'pre', 'figure', 'hr', 'pagebreak', 'toc']);
const isBlock = (n: Node): n is Element => n.nodeType === 1 && BLOCKS.has((n as Element).localName);

// ---- Run properties ----

interface RunProps {
  font?: 'Cambria' | 'Consolas';
  bold?: boolean;
  italic?: boolean;
  underline?: boolean;
  strike?: boolean;
  vertAlign?: 'superscript' | 'subscript';
  color?: string;
  shading?: string;
  size?: number;
}

const HEX = /^#([0-9a-f]{6})$/i;

/// Whether an element of the body, marked by `markDirections`, reads right to left.
const readsRtl = (el: Element | null): boolean => el?.closest('[dir]')?.getAttribute('dir') === 'rtl';

function extendRun(rp: RunProps, el: Element): RunProps {
  const out = { ...rp };
  const font = el.getAttribute('data-font');
  if (font === 'serif') out.font = 'Cambria';
  else if (font === 'mono') out.font = 'Consolas';
  switch (el.localName) {
    case 'b':
    case 'strong':
      out.bold = true;
      break;
    case 'i':
    case 'em':
      out.italic = true;
      break;
    case 'u':
      out.underline = true;
      break;
    case 'del':
    case 's':
      out.strike = true;
      break;
    case 'sup':
      out.vertAlign = 'superscript';
      break;
    case 'sub':
      out.vertAlign = 'subscript';
      break;
  }
  const style = el.getAttribute('style') ?? '';
  // The editor writes Underline and Strike-through as a decoration on a span.
  const decoration = (styleValue(style, 'text-decoration') ?? '').toLowerCase().split(/\s+/);
  if (decoration.includes('underline')) out.underline = true;
  if (decoration.includes('line-through')) out.strike = true;
  const colour = HEX.exec(styleValue(style, 'color') ?? '');
  if (colour) out.color = colour[1]!.toUpperCase();
  const shade = HEX.exec(styleValue(style, 'background-color') ?? '');
  if (shade) out.shading = shade[1]!.toUpperCase();
  const size = styleValue(style, 'font-size');
  if (size === '0.85em') out.size = 18;
  else if (size === '1.25em') out.size = 28;
  else if (size && /^\d+pt$/.test(size)) out.size = 2 * Number(size.slice(0, -2));
  return out;
}

/// `w:rPr` in the sequence of CT_RPr: rFonts, b, bCs, i, iCs, strike, color, sz, szCs, u, shd, vertAlign.
/// Bold and italic go in both forms: Hebrew and Arabic letters take the complex-script ones,
/// so with `w:b` alone a bold word of theirs shows in the regular weight.
export function runPropsXml(rp: RunProps): string {
  let x = '';
  if (rp.font) x += `<w:rFonts w:ascii="${rp.font}" w:hAnsi="${rp.font}"/>`;
  if (rp.bold) x += '<w:b/><w:bCs/>';
  if (rp.italic) x += '<w:i/><w:iCs/>';
  if (rp.strike) x += '<w:strike/>';
  if (rp.color) x += `<w:color w:val="${rp.color}"/>`;
  if (rp.size !== undefined) x += `<w:sz w:val="${rp.size}"/><w:szCs w:val="${rp.size}"/>`;
  if (rp.underline) x += '<w:u w:val="single"/>';
  if (rp.shading) x += `<w:shd w:val="clear" w:color="auto" w:fill="${rp.shading}"/>`;
  if (rp.vertAlign) x += `<w:vertAlign w:val="${rp.vertAlign}"/>`;
  return x ? `<w:rPr>${x}</w:rPr>` : '';
}

const textRun = (rp: RunProps, text: string) =>
  text ? `<w:r>${runPropsXml(rp)}<w:t xml:space="preserve">${xmlText(text)}</w:t></w:r>` : '';
const breakRun = (rp: RunProps) => `<w:r>${runPropsXml(rp)}<w:br/></w:r>`;

// ---- Paragraph properties ----

interface ParaProps {
  style?: string;
  numPr?: { ilvl: number; numId: number };
  border?: boolean;
  /// The paragraph reads right to left.
  bidi?: boolean;
  spacing?: { line?: number; before?: number; after?: number };
  ind?: { left?: number; firstLine?: number };
  jc?: string;
}

/// `w:pPr` in the sequence of CT_PPrBase: pStyle, keepNext, numPr, pBdr, bidi, spacing, ind, jc.
export function paraPropsXml(pp: ParaProps): string {
  let x = '';
  if (pp.style) x += `<w:pStyle w:val="${pp.style}"/>`;
  if (pp.numPr) x += `<w:numPr><w:ilvl w:val="${pp.numPr.ilvl}"/><w:numId w:val="${pp.numPr.numId}"/></w:numPr>`;
  if (pp.border) x += '<w:pBdr><w:bottom w:val="single" w:sz="6" w:space="1" w:color="AAAAAA"/></w:pBdr>';
  if (pp.bidi) x += '<w:bidi/>';
  const s = pp.spacing;
  if (s && (s.line !== undefined || s.before !== undefined || s.after !== undefined)) {
    x += '<w:spacing';
    if (s.before !== undefined) x += ` w:before="${s.before}"`;
    if (s.after !== undefined) x += ` w:after="${s.after}"`;
    if (s.line !== undefined) x += ` w:line="${s.line}" w:lineRule="auto"`;
    x += '/>';
  }
  if (pp.ind && (pp.ind.left !== undefined || pp.ind.firstLine !== undefined)) {
    x += '<w:ind';
    if (pp.ind.left !== undefined) x += ` w:left="${pp.ind.left}"`;
    if (pp.ind.firstLine !== undefined) x += ` w:firstLine="${pp.ind.firstLine}"`;
    x += '/>';
  }
  if (pp.jc) x += `<w:jc w:val="${pp.jc}"/>`;
  return x ? `<w:pPr>${x}</w:pPr>` : '';
}

/// The element's own paragraph properties, merged onto a prefix: one `w:ind` whose left is
/// the prefix's left plus the element's own, the first line from the element.
function ownParaProps(el: Element, prefix: ParaProps = {}): ParaProps {
  const style = el.getAttribute('style') ?? '';
  const out: ParaProps = { ...prefix, spacing: prefix.spacing ? { ...prefix.spacing } : undefined, ind: prefix.ind ? { ...prefix.ind } : undefined };
  if (readsRtl(el)) out.bidi = true;
  else delete out.bidi;
  const align = styleValue(style, 'text-align')?.toLowerCase();
  if (align === 'center' || align === 'right') out.jc = align;
  else if (align === 'justify') out.jc = 'both';
  const spacing: NonNullable<ParaProps['spacing']> = {};
  const lh = styleValue(style, 'line-height');
  if (lh !== null && !Number.isNaN(Number(lh)) && lh !== '') spacing.line = Math.round(Number(lh) * 240);
  const pt = (v: string | null) => (v && /^\d+(?:\.\d+)?pt$/.test(v) ? Math.round(20 * Number(v.slice(0, -2))) : undefined);
  const before = pt(styleValue(style, 'margin-top'));
  const after = pt(styleValue(style, 'margin-bottom'));
  if (before !== undefined) spacing.before = before;
  if (after !== undefined) spacing.after = after;
  if (Object.keys(spacing).length > 0) out.spacing = { ...out.spacing, ...spacing };
  const ml = /^(\d+)px$/.exec(styleValue(style, 'margin-left') ?? '');
  const ownLeft = ml ? Math.round((Number(ml[1]) / 40) * 720) : undefined;
  const firstLine = styleValue(style, 'text-indent') !== null ? 360 : undefined;
  if (ownLeft !== undefined || firstLine !== undefined) {
    out.ind = { ...out.ind };
    if (ownLeft !== undefined) out.ind.left = (out.ind.left ?? 0) + ownLeft;
    if (firstLine !== undefined) out.ind.firstLine = firstLine;
  }
  return out;
}

const paragraph = (pp: ParaProps, content: string) => `<w:p>${paraPropsXml(pp)}${content}</w:p>`;

// ---- The conversion ----

interface Rel {
  id: string;
  type: string;
  target: string;
  external?: boolean;
}

class Context {
  rels: Rel[] = [
    { id: 'rIdStyles', type: `${REL}/styles`, target: 'styles.xml' },
    { id: 'rIdNumbering', type: `${REL}/numbering`, target: 'numbering.xml' },
  ];
  images: Array<{ rel: string; part: string; media: QvdocImage }> = [];
  nextRel = 100;
  bookmark = 1;
  headings: Array<{ id: string; text: string; level: number }> = [];
  /// Numbering instances after the six fixed ones: [numId, abstract numbering id, level].
  restarts: Array<[number, number, number]> = [];
  private usedNumIds = new Set<number>();
  constructor(
    readonly media: Map<string, QvdocImage>,
    readonly usableWidth: number,
  ) {}
  addRel(type: string, target: string, external = false): string {
    const id = `rId${this.nextRel++}`;
    this.rels.push({ id, type: `${REL}/${type}`, target, external });
    return id;
  }
  /// The numbering instance of one numbered list. Word and LibreOffice count on across every
  /// paragraph of an instance, so a later list of the same kind gets an instance of its own
  /// that starts again at 1 (the first one of each kind keeps the fixed id).
  listNumId(numId: number, level: number): number {
    if (!this.usedNumIds.has(numId)) {
      this.usedNumIds.add(numId);
      return numId;
    }
    const id = LEVELS.length + 1 + this.restarts.length;
    this.restarts.push([id, numId - 1, level]);
    return id;
  }
}

function withoutFinalBreak(nodes: Node[]): Node[] {
  const last = nodes[nodes.length - 1];
  return last && last.nodeType === 1 && (last as Element).localName === 'br' ? nodes.slice(0, -1) : nodes;
}

function runs(ctx: Context, nodes: readonly Node[], rp: RunProps): string {
  let out = '';
  for (const node of nodes) {
    if (node.nodeType === 3) {
      out += textRun(rp, node.nodeValue ?? '');
      continue;
    }
    if (node.nodeType !== 1) continue;
    const el = node as Element;
    const tag = el.localName;
    if (tag === 'br') out += breakRun(rp);
    else if (tag === 'img') continue;
    else if (BLOCKS.has(tag)) {
      if (out) out += breakRun(rp);
      out += runs(ctx, withoutFinalBreak(Array.from(el.childNodes)), rp);
    } else if (tag === 'a') {
      const inner = extendRun(rp, el);
      inner.underline = true;
      if (!inner.color) inner.color = LINK_COLOUR;
      const content = runs(ctx, Array.from(el.childNodes), inner);
      const href = el.getAttribute('href') ?? '';
      if (href.startsWith('#')) out += `<w:hyperlink w:anchor="${xmlAttr(href.slice(1))}">${content}</w:hyperlink>`;
      else if (href) out += `<w:hyperlink r:id="${ctx.addRel('hyperlink', href, true)}">${content}</w:hyperlink>`;
      else out += content;
    } else out += runs(ctx, Array.from(el.childNodes), extendRun(rp, el));
  }
  return out;
}

const isBlankText = (nodes: Node[]) => nodes.every((n) => n.nodeType === 3 && (n.nodeValue ?? '').trim() === '');

function blocks(ctx: Context, nodes: readonly Node[], prefix: ParaProps | null): string {
  let out = '';
  let pending: Node[] = [];
  const flush = () => {
    if (pending.length > 0 && !isBlankText(pending)) {
      const pp: ParaProps = { ...prefix };
      if (readsRtl(pending[0]!.parentElement)) pp.bidi = true;
      else delete pp.bidi;
      out += paragraph(pp, runs(ctx, withoutFinalBreak(pending), {}));
    }
    pending = [];
  };
  for (const node of nodes) {
    if (!isBlock(node)) {
      if (node.nodeType === 3 || node.nodeType === 1) pending.push(node);
      continue;
    }
    flush();
    out += block(ctx, node, prefix);
  }
  flush();
  return out;
}

function plainParagraph(ctx: Context, el: Element, prefix: ParaProps | null): string {
  if (Array.from(el.childNodes).some(isBlock)) return blocks(ctx, Array.from(el.childNodes), prefix);
  const rp: RunProps = {};
  const font = el.getAttribute('data-font');
  if (font === 'serif') rp.font = 'Cambria';
  else if (font === 'mono') rp.font = 'Consolas';
  return paragraph(ownParaProps(el, prefix ?? {}), runs(ctx, withoutFinalBreak(Array.from(el.childNodes)), rp));
}

function block(ctx: Context, el: Element, prefix: ParaProps | null): string {
  const tag = el.localName;
  switch (tag) {
    case 'p':
    case 'div':
      return plainParagraph(ctx, el, prefix);
    case 'h1':
    case 'h2':
    case 'h3':
    case 'h4': {
      const pp = ownParaProps(el);
      pp.style = `Heading${tag[1]}`;
      const id = el.getAttribute('id');
      let mark = '';
      if (id) {
        const n = ctx.bookmark++;
        mark = `<w:bookmarkStart w:id="${n}" w:name="${xmlAttr(id)}"/><w:bookmarkEnd w:id="${n}"/>`;
      }
      return paragraph(pp, mark + runs(ctx, Array.from(el.childNodes), {}));
    }
    case 'blockquote':
      return blocks(ctx, Array.from(el.childNodes), { ind: { left: 720 }, ...(readsRtl(el) ? { bidi: true } : {}) });
    case 'ul':
      return list(ctx, el, 0, false, el.getAttribute('data-tasks') === '1');
    case 'ol':
      return list(ctx, el, 0, true, false);
    case 'pre':
      return (el.textContent ?? '')
        .split('\n')
        .map((line) => paragraph(readsRtl(el) ? { bidi: true } : {}, textRun({ font: 'Consolas', size: 18 }, line === '' ? ' ' : line)))
        .join('');
    case 'figure':
      return figure(ctx, el);
    case 'hr':
      return paragraph({ border: true }, '');
    case 'pagebreak':
      return paragraph({}, '<w:r><w:br w:type="page"/></w:r>');
    case 'toc':
      return ctx.headings
        .map((h) =>
          paragraph(
            {
              ...(textDirection(h.text) === 'rtl' ? { bidi: true } : {}),
              ...(h.level > 1 ? { ind: { left: (h.level - 1) * 360 } } : {}),
            },
            `<w:hyperlink w:anchor="${xmlAttr(h.id)}">${textRun({ color: LINK_COLOUR, underline: true }, h.text)}</w:hyperlink>`,
          ),
        )
        .join('');
    default:
      return plainParagraph(ctx, el, prefix);
  }
}

const NUMBERED_IDS: Record<string, number> = { 'lower-alpha': 3, 'upper-alpha': 4, 'lower-roman': 5, 'upper-roman': 6 };
const MAX_LEVEL = 2;

function list(ctx: Context, listEl: Element, level: number, numbered: boolean, tasks: boolean): string {
  let out = '';
  const type = (styleValue(listEl.getAttribute('style') ?? '', 'list-style-type') ?? '').toLowerCase();
  const numId = numbered ? ctx.listNumId(NUMBERED_IDS[type] ?? 2, Math.min(level, MAX_LEVEL)) : 1;
  for (const li of Array.from(listEl.children)) {
    if (li.localName !== 'li') continue;
    const nested = Array.from(li.children).filter((c) => c.localName === 'ul' || c.localName === 'ol');
    const content = Array.from(li.childNodes).filter((n) => !nested.includes(n as Element));
    let pp: ParaProps;
    let first = '';
    if (tasks) {
      pp = ownParaProps(li, { ind: { left: 720 * (level + 1) } });
      first = textRun({}, li.getAttribute('data-checked') === 'true' ? '☑ ' : '☐ ');
    } else {
      pp = ownParaProps(li, { numPr: { ilvl: Math.min(level, MAX_LEVEL), numId } });
    }
    out += paragraph(pp, first + runs(ctx, withoutFinalBreak(content), {}));
    for (const sub of nested)
      out += list(ctx, sub, level + 1, sub.localName === 'ol', tasks || sub.getAttribute('data-tasks') === '1');
  }
  return out;
}

const EXTENSIONS: Record<string, string> = { 'image/png': 'png', 'image/jpeg': 'jpeg', 'image/gif': 'gif', 'image/webp': 'webp' };

export function decodeBase64(data: string): Uint8Array {
  const bin = atob(data);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

function figure(ctx: Context, fig: Element): string {
  const img = fig.querySelector('img');
  const item = img ? ctx.media.get(img.getAttribute('data-ref') ?? '') : undefined;
  if (!img || !item) return '';
  let bytes: Uint8Array;
  try {
    bytes = decodeBase64(item.data);
  } catch {
    // an image that isn't base64 exports as an empty one
    bytes = new Uint8Array();
  }
  let { width, height } = imageSize(bytes, item.type);
  if (!(width > 0)) [width, height] = [600, 400];
  const dw = Number(fig.getAttribute('data-width'));
  const percent = fig.getAttribute('data-width') !== null && !Number.isNaN(dw) ? dw : 100;
  const cx = Math.round(((ctx.usableWidth * percent) / 100) * 635);
  const cy = Math.round((cx * height) / width);
  const k = ctx.images.length + 1;
  const ext = EXTENSIONS[item.type] ?? 'bin';
  const rel = ctx.addRel('image', `media/image${k}.${ext}`);
  ctx.images.push({ rel, part: `word/media/image${k}.${ext}`, media: item });
  const alt = xmlAttr(img.getAttribute('alt') ?? '');
  const docPr = `<wp:docPr id="${k}" name="Image ${k}" descr="${alt}"/>`;
  const graphic =
    '<a:graphic xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/picture">' +
    '<pic:pic xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture">' +
    `<pic:nvPicPr><pic:cNvPr id="${k}" name="Image ${k}" descr="${alt}"/><pic:cNvPicPr/></pic:nvPicPr>` +
    `<pic:blipFill><a:blip r:embed="${rel}"/><a:stretch><a:fillRect/></a:stretch></pic:blipFill>` +
    `<pic:spPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="${cx}" cy="${cy}"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom></pic:spPr>` +
    '</pic:pic></a:graphicData></a:graphic>';
  const extent = `<wp:extent cx="${cx}" cy="${cy}"/>`;
  const align = fig.getAttribute('data-align');
  let out: string;
  if (align === 'left' || align === 'right') {
    out = paragraph(
      {},
      '<w:r><w:drawing><wp:anchor distT="0" distB="114300" distL="114300" distR="114300" simplePos="0" relativeHeight="1" behindDoc="0" locked="0" layoutInCell="1" allowOverlap="1">' +
        `<wp:simplePos x="0" y="0"/><wp:positionH relativeFrom="column"><wp:align>${align}</wp:align></wp:positionH>` +
        `<wp:positionV relativeFrom="paragraph"><wp:posOffset>0</wp:posOffset></wp:positionV>${extent}` +
        `<wp:effectExtent l="0" t="0" r="0" b="0"/><wp:wrapSquare wrapText="bothSides"/>${docPr}${graphic}</wp:anchor></w:drawing></w:r>`,
    );
  } else {
    out = paragraph(
      { jc: 'center' },
      `<w:r><w:drawing><wp:inline distT="0" distB="0" distL="0" distR="0">${extent}${docPr}${graphic}</wp:inline></w:drawing></w:r>`,
    );
  }
  const caption = fig.querySelector('figcaption')?.textContent?.trim() ?? '';
  const captionDir = readsRtl(fig.querySelector('figcaption')) ? { bidi: true } : {};
  if (caption) out += paragraph({ ...captionDir, jc: align === 'left' || align === 'right' ? align : 'center' }, textRun({ italic: true, size: 18, color: '555555' }, caption));
  return out;
}

// ---- Fixed parts ----

const LEVELS: Array<Array<[string, string]>> = [
  [['bullet', '•'], ['bullet', '◦'], ['bullet', '▪']],
  [['decimal', '%1.'], ['lowerLetter', '%2.'], ['lowerRoman', '%3.']],
  [['lowerLetter', '%1.'], ['lowerRoman', '%2.'], ['decimal', '%3.']],
  [['upperLetter', '%1.'], ['lowerLetter', '%2.'], ['lowerRoman', '%3.']],
  [['lowerRoman', '%1.'], ['lowerLetter', '%2.'], ['decimal', '%3.']],
  [['upperRoman', '%1.'], ['upperLetter', '%2.'], ['decimal', '%3.']],
];

/// The numbering part: the six fixed instances, then the restarted ones of later lists.
export const numberingXml = (restarts: ReadonlyArray<[number, number, number]> = []): string =>
  `${XML_DECL}<w:numbering ${ROOT_NS}>` +
  LEVELS.map(
    (levels, a) =>
      `<w:abstractNum w:abstractNumId="${a}">` +
      levels
        .map(
          ([fmt, text], i) =>
            `<w:lvl w:ilvl="${i}"><w:start w:val="1"/><w:numFmt w:val="${fmt}"/><w:lvlText w:val="${text}"/><w:lvlJc w:val="left"/>` +
            `<w:pPr><w:ind w:left="${720 * (i + 1)}" w:hanging="360"/></w:pPr></w:lvl>`,
        )
        .join('') +
      '</w:abstractNum>',
  ).join('') +
  LEVELS.map((_, a) => `<w:num w:numId="${a + 1}"><w:abstractNumId w:val="${a}"/></w:num>`).join('') +
  restarts
    .map(
      ([id, a, level]) =>
        `<w:num w:numId="${id}"><w:abstractNumId w:val="${a}"/><w:lvlOverride w:ilvl="${level}"><w:startOverride w:val="1"/></w:lvlOverride></w:num>`,
    )
    .join('') +
  '</w:numbering>';
export const NUMBERING_XML = numberingXml();

export const STYLES_XML =
  `${XML_DECL}<w:styles ${ROOT_NS}>` +
  '<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii="Calibri" w:hAnsi="Calibri"/><w:sz w:val="22"/><w:szCs w:val="22"/></w:rPr></w:rPrDefault>' +
  '<w:pPrDefault><w:pPr><w:spacing w:after="120" w:line="276" w:lineRule="auto"/></w:pPr></w:pPrDefault></w:docDefaults>' +
  '<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/></w:style>' +
  [32, 28, 26, 24]
    .map(
      (sz, i) =>
        `<w:style w:type="paragraph" w:styleId="Heading${i + 1}"><w:name w:val="heading ${i + 1}"/><w:basedOn w:val="Normal"/>` +
        `<w:pPr><w:keepNext/><w:spacing w:before="240" w:after="120"/><w:outlineLvl w:val="${i}"/></w:pPr>` +
        `<w:rPr><w:b/><w:bCs/><w:sz w:val="${sz}"/><w:szCs w:val="${sz}"/></w:rPr></w:style>`,
    )
    .join('') +
  '</w:styles>';

export const FOOTER_XML =
  `${XML_DECL}<w:ftr ${ROOT_NS}><w:p><w:pPr><w:jc w:val="center"/></w:pPr><w:fldSimple w:instr=" PAGE "><w:r><w:t>1</w:t></w:r></w:fldSimple></w:p></w:ftr>`;

function contentTypes(footer: boolean): string {
  const defaults: Array<[string, string]> = [
    ['rels', 'application/vnd.openxmlformats-package.relationships+xml'],
    ['xml', 'application/xml'],
    ['png', 'image/png'],
    ['jpeg', 'image/jpeg'],
    ['gif', 'image/gif'],
    ['webp', 'image/webp'],
  ];
  const overrides: Array<[string, string]> = [
    ['/word/document.xml', 'application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml'],
    ['/word/styles.xml', 'application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml'],
    ['/word/numbering.xml', 'application/vnd.openxmlformats-officedocument.wordprocessingml.numbering+xml'],
  ];
  if (footer) overrides.push(['/word/footer1.xml', 'application/vnd.openxmlformats-officedocument.wordprocessingml.footer+xml']);
  overrides.push(['/docProps/core.xml', 'application/vnd.openxmlformats-package.core-properties+xml']);
  return (
    `${XML_DECL}<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">` +
    defaults.map(([e, t]) => `<Default Extension="${e}" ContentType="${t}"/>`).join('') +
    overrides.map(([p, t]) => `<Override PartName="${p}" ContentType="${t}"/>`).join('') +
    '</Types>'
  );
}

const PACKAGE_RELS =
  `${XML_DECL}<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">` +
  `<Relationship Id="rId1" Type="${REL}/officeDocument" Target="word/document.xml"/>` +
  '<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties" Target="docProps/core.xml"/>' +
  '</Relationships>';

function coreProps(doc: QvdocModel): string {
  const m = doc.meta;
  let x =
    `${XML_DECL}<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" ` +
    'xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">' +
    `<dc:title>${xmlText(m.title)}</dc:title>`;
  if (m.author) x += `<dc:creator>${xmlText(m.author)}</dc:creator>`;
  if (m.language) x += `<dc:language>${xmlText(m.language)}</dc:language>`;
  // Times in the document's own rule (UTC, whole seconds); one that doesn't parse is left out.
  for (const field of ['created', 'modified'] as const) {
    const t = normaliseQvdocTime(m[field]);
    if (t) x += `<dcterms:${field} xsi:type="dcterms:W3CDTF">${t}</dcterms:${field}>`;
  }
  return x + '</cp:coreProperties>';
}

function relsXml(rels: readonly Rel[]): string {
  return (
    `${XML_DECL}<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">` +
    rels
      .map((r) => `<Relationship Id="${r.id}" Type="${r.type}" Target="${xmlAttr(r.target)}"${r.external ? ' TargetMode="External"' : ''}/>`)
      .join('') +
    '</Relationships>'
  );
}

/// The parts of the package in their order (names and XML texts or bytes).
export function docxParts(doc: QvdocModel): ZipEntry[] {
  const enc = new TextEncoder();
  const page = doc.meta.page;
  const [pw, ph] = PAGE_TWIPS[page.size === 'letter' ? 'letter' : 'a4'];
  const margin = marginTwips(page.marginMm);
  const ctx = new Context(new Map(doc.media.map((m) => [m.id, m])), pw - 2 * margin);
  const body = new DOMParser().parseFromString(doc.bodyHtml, 'text/html').body;
  // Each paragraph's direction, from its text, for the paragraphs' `w:bidi`.
  markDirections(body);
  ctx.headings = Array.from(body.querySelectorAll('h1[id], h2[id], h3[id], h4[id]')).map((h) => ({
    id: h.getAttribute('id') ?? '',
    text: h.textContent ?? '',
    level: Number(h.localName.slice(1)),
  }));
  const content = blocks(ctx, Array.from(body.childNodes), null);
  const footer = page.numbering;
  if (footer) ctx.rels.push({ id: 'rIdFooter', type: `${REL}/footer`, target: 'footer1.xml' });
  const sect =
    '<w:sectPr>' +
    (footer ? '<w:footerReference w:type="default" r:id="rIdFooter"/>' : '') +
    `<w:pgSz w:w="${pw}" w:h="${ph}"/>` +
    `<w:pgMar w:top="${margin}" w:right="${margin}" w:bottom="${margin}" w:left="${margin}" w:header="708" w:footer="708" w:gutter="0"/>` +
    '</w:sectPr>';
  const documentXml = `${XML_DECL}<w:document ${ROOT_NS}><w:body>${content}${sect}</w:body></w:document>`;
  const parts: ZipEntry[] = [
    { name: '[Content_Types].xml', data: enc.encode(contentTypes(footer)) },
    { name: '_rels/.rels', data: enc.encode(PACKAGE_RELS) },
    { name: 'docProps/core.xml', data: enc.encode(coreProps(doc)) },
    { name: 'word/document.xml', data: enc.encode(documentXml) },
    { name: 'word/_rels/document.xml.rels', data: enc.encode(relsXml(ctx.rels)) },
    { name: 'word/styles.xml', data: enc.encode(STYLES_XML) },
    { name: 'word/numbering.xml', data: enc.encode(numberingXml(ctx.restarts)) },
  ];
  if (footer) parts.push({ name: 'word/footer1.xml', data: enc.encode(FOOTER_XML) });
  for (const img of ctx.images) {
    let data: Uint8Array;
    try {
      data = decodeBase64(img.media.data);
    } catch {
      // an image that isn't base64 exports as an empty one
      data = new Uint8Array();
    }
    parts.push({ name: img.part, data });
  }
  return parts;
}

export function exportDocx(doc: QvdocModel): ExportResult {
  return { title: doc.meta.title, bytes: zipStored(docxParts(doc)) };
}

export function exportDocxText(text: string): ExportResult {
  return exportDocx(readQvdoc(text).doc);
}
