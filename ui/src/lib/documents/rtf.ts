// Rich-text notes stored as RTF. The RTF this system writes carries the note's HTML a second
// time, hex-encoded, in a private destination with a SHA-256 fingerprint of the RTF body:
// a file whose fingerprint still matches is "ours" and gives its HTML back exactly; any
// other RTF is "foreign" and goes through a small reader that keeps what the notes can show.
import { HIGHLIGHT_COLOURS, TEXT_COLOURS } from './body';
import { ownEntry } from '../ownEntry';

export type OwnRtf = { kind: 'ours'; html: string } | { kind: 'foreign' };

/// Index 0 is the automatic colour; 1 to 8 the text colours, 9 to 13 the highlights.
export const RTF_COLOURS: readonly string[] = [...TEXT_COLOURS, ...HIGHLIGHT_COLOURS];
const LINK_COLOUR_INDEX = 7;
const MARK = '{\\*\\quorvelle ';

const hex = (bytes: Uint8Array) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');

async function sha256Hex(text: string): Promise<string> {
  return hex(new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text))));
}

// ---- Writing ----

export function escapeRtf(text: string): string {
  let out = '';
  for (let i = 0; i < text.length; i++) {
    const ch = text[i]!;
    const code = text.charCodeAt(i);
    if (ch === '\\' || ch === '{' || ch === '}') out += `\\${ch}`;
    else if (code < 128) out += ch;
    else out += `\\u${code > 32767 ? code - 65536 : code}?`;
  }
  return out;
}

const BLOCKS = new Set(['p', 'div', 'h2', 'h3', 'ul', 'ol', 'blockquote', 'hr']);
const styleOf = (el: Element, prop: string): string => {
  for (const part of (el.getAttribute('style') ?? '').split(';')) {
    const c = part.indexOf(':');
    if (c >= 0 && part.slice(0, c).trim().toLowerCase() === prop) return part.slice(c + 1).trim().toLowerCase();
  }
  return '';
};

function alignment(el: Element): string {
  let out = '';
  const a = styleOf(el, 'text-align');
  if (a === 'center') out += '\\qc';
  else if (a === 'right') out += '\\qr';
  const m = /^(\d+)px$/.exec(styleOf(el, 'margin-left'));
  if (m && Math.floor(Number(m[1]) / 40) >= 1) out += `\\li${600 * Math.floor(Number(m[1]) / 40)}`;
  return out;
}

function spanCodes(el: Element): string {
  let codes = '';
  const colour = TEXT_COLOURS.indexOf(styleOf(el, 'color') as (typeof TEXT_COLOURS)[number]);
  if (colour >= 0) codes += `\\cf${colour + 1}`;
  const bg = HIGHLIGHT_COLOURS.indexOf(styleOf(el, 'background-color') as (typeof HIGHLIGHT_COLOURS)[number]);
  if (bg >= 0) codes += `\\highlight${bg + 9}`;
  if (styleOf(el, 'font-family').includes('monospace')) codes += '\\f1';
  const style = el.getAttribute('style') ?? '';
  if (style.includes('0.85em')) codes += '\\fs20';
  else if (style.includes('1.25em')) codes += '\\fs32';
  const deco = styleOf(el, 'text-decoration');
  if (deco.includes('line-through')) codes += '\\strike';
  if (deco.includes('underline')) codes += '\\ul';
  return codes;
}

const WRAPS: Record<string, string> = { b: '\\b', strong: '\\b', i: '\\i', em: '\\i', u: '\\ul', del: '\\strike', s: '\\strike', sup: '\\super', sub: '\\sub' };

/// Blocks that, nested in another block or in a list item, join its paragraph.
const NESTED_BLOCKS = new Set([...BLOCKS, 'li']);
const LINE = '\\line ';

/// Inline RTF, with how its last line stands: `endsLine` when it ends with a line break
/// (so what follows starts a line), `trailing` when that break is its own last `\\line `,
/// `pending` when it ends with a nested block, so what follows needs a line break first.
interface InlineRun {
  text: string;
  endsLine: boolean;
  trailing: boolean;
  pending: boolean;
}

/// The inline text of `nodes`. A nested block joins the paragraph on lines of its own, as a
/// browser shows it: it starts on a new line and what follows it does too, so the words of
/// two blocks never run together; a block ending the paragraph adds no break.
function inline(nodes: readonly Node[]): string {
  return inlineRun(nodes).text;
}

function inlineRun(nodes: readonly Node[]): InlineRun {
  let out = '';
  let endsLine = false;
  let trailing = false;
  let pending = false;
  const put = (run: InlineRun) => {
    if (run.text === '') {
      pending ||= run.pending && out !== '';
      return;
    }
    if (pending) out += LINE;
    out += run.text;
    ({ endsLine, trailing, pending } = run);
  };
  const wrap = (before: string, run: InlineRun, after: string) =>
    put(run.text === '' ? run : { ...run, text: before + run.text + after, trailing: false });
  for (const node of nodes) {
    if (node.nodeType === 3) {
      put({ text: escapeRtf(node.nodeValue ?? ''), endsLine: false, trailing: false, pending: false });
      continue;
    }
    if (node.nodeType !== 1) continue;
    const el = node as Element;
    const tag = el.localName;
    const content = () => inlineRun(Array.from(el.childNodes));
    if (tag === 'hr') {
      // A divider between two lines of text keeps them apart.
      if (out !== '' && !endsLine) pending = true;
    } else if (NESTED_BLOCKS.has(tag)) {
      // An empty block shows nothing; one holding only a break shows an empty line.
      const run = content();
      if (run.text === '') continue;
      if (pending || (out !== '' && !endsLine)) out += LINE;
      if (run.trailing) {
        // The block's own last break ends the line that the block ends anyway.
        out += run.text.slice(0, -LINE.length);
        ({ endsLine, trailing, pending } = { endsLine: false, trailing: false, pending: true });
      } else {
        out += run.text;
        ({ endsLine, trailing } = run);
        pending = !run.endsLine;
      }
    } else if (tag === 'br') put({ text: LINE, endsLine: true, trailing: true, pending: false });
    else if (WRAPS[tag]) wrap(`{${WRAPS[tag]} `, content(), '}');
    else if (tag === 'span') {
      const codes = spanCodes(el);
      if (codes) wrap(`{${codes} `, content(), '}');
      else put(content());
    } else if (tag === 'a') {
      const href = (el.getAttribute('href') ?? '').replace(/["\\{}]/g, '');
      if (href) wrap(`{\\field{\\*\\fldinst{HYPERLINK "${href}"}}{\\fldrslt {\\ul\\cf${LINK_COLOUR_INDEX} `, content(), '}}}');
      else put(content());
    } else put(content());
  }
  return { text: out, endsLine, trailing, pending };
}

const para = (codes: string, text: string) => `\\pard\\plain${codes} ${text}\\par\n`;

function list(el: Element, depth: number): string {
  let out = '';
  let n = 0;
  for (const li of Array.from(el.children)) {
    if (li.localName !== 'li') continue;
    n++;
    const nested = Array.from(li.children).filter((c) => c.localName === 'ul' || c.localName === 'ol');
    const marker = el.localName === 'ul' ? '\\bullet\\tab ' : `${n}.\\tab `;
    const text = inline(Array.from(li.childNodes).filter((c) => !nested.includes(c as Element)));
    out += `\\pard\\plain\\f0\\fs24\\li${720 * (depth + 1)}\\fi-360 ${marker}${text}\\par\n`;
    for (const sub of nested) out += list(sub, depth + 1);
  }
  return out;
}

function block(el: Element): string {
  switch (el.localName) {
    case 'hr':
      return '\\pard\\plain\\brdrb\\brdrs\\brdrw10\\brsp40 \\par\n';
    case 'h2':
      return para(`\\f0\\b\\fs32${alignment(el)}`, inline(Array.from(el.childNodes)));
    case 'h3':
      return para(`\\f0\\b\\fs28${alignment(el)}`, inline(Array.from(el.childNodes)));
    case 'blockquote':
      return para(`\\f0\\fs24\\li720\\i${alignment(el)}`, inline(Array.from(el.childNodes)));
    case 'ul':
    case 'ol':
      return list(el, 0);
    default:
      return para(`\\f0\\fs24${alignment(el)}`, inline(Array.from(el.childNodes)));
  }
}

export function rtfBody(html: string): string {
  const body = new DOMParser().parseFromString(html, 'text/html').body;
  let out = '\\f0\\fs24\n';
  let pending: Node[] = [];
  const flush = () => {
    if (pending.length > 0) out += `\\pard\\plain\\f0\\fs24 ${inline(pending)}\\par\n`;
    pending = [];
  };
  for (const node of Array.from(body.childNodes)) {
    if (node.nodeType === 1 && BLOCKS.has((node as Element).localName)) {
      flush();
      out += block(node as Element);
    } else pending.push(node);
  }
  flush();
  return out;
}

const colourTable = () =>
  '{\\colortbl ;' +
  RTF_COLOURS.map((c) => `\\red${parseInt(c.slice(1, 3), 16)}\\green${parseInt(c.slice(3, 5), 16)}\\blue${parseInt(c.slice(5, 7), 16)};`).join('') +
  '}';

export async function richHtmlToRtf(html: string): Promise<string> {
  const body = rtfBody(html);
  const fingerprint = await sha256Hex(body);
  return (
    '{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss Helvetica;}{\\f1\\fmodern Courier New;}}' +
    colourTable() +
    `${MARK}1;${fingerprint};${hex(new TextEncoder().encode(html))}}` +
    body +
    '}'
  );
}

// ---- Recognising own files ----

export async function readOwnRtf(text: string): Promise<OwnRtf> {
  const foreign: OwnRtf = { kind: 'foreign' };
  const start = text.indexOf(MARK);
  if (start < 0) return foreign;
  let depth = 0;
  let end = -1;
  for (let i = start; i < text.length; i++) {
    const ch = text[i];
    if (ch === '\\') i++;
    else if (ch === '{') depth++;
    else if (ch === '}' && --depth === 0) {
      end = i;
      break;
    }
  }
  if (end < 0) return foreign;
  const inner = text.slice(start + MARK.length, end);
  const first = inner.indexOf(';');
  const second = first < 0 ? -1 : inner.indexOf(';', first + 1);
  if (second < 0 || inner.slice(0, first) !== '1') return foreign;
  const fingerprint = inner.slice(first + 1, second);
  const htmlHex = inner.slice(second + 1);
  const last = text.lastIndexOf('}');
  if (last <= end) return foreign;
  if ((await sha256Hex(text.slice(end + 1, last))) !== fingerprint) return foreign;
  const bytes = new Uint8Array(Math.floor(htmlHex.length / 2));
  for (let i = 0; i < bytes.length; i++) {
    const b = parseInt(htmlHex.slice(2 * i, 2 * i + 2), 16);
    if (Number.isNaN(b)) return foreign;
    bytes[i] = b;
  }
  return { kind: 'ours', html: new TextDecoder().decode(bytes) };
}

// ---- Reading any RTF ----

// Code page 1252 at 0x80 to 0x9F; the five undefined codes are dropped.
const CP1252: Record<number, string | null> = {
  0x80: '€', 0x81: null, 0x82: '‚', 0x83: 'ƒ', 0x84: '„', 0x85: '…', 0x86: '†', 0x87: '‡', 0x88: 'ˆ', 0x89: '‰', 0x8a: 'Š', 0x8b: '‹', 0x8c: 'Œ', 0x8d: null, 0x8e: 'Ž', 0x8f: null,
  0x90: null, 0x91: '‘', 0x92: '’', 0x93: '“', 0x94: '”', 0x95: '•', 0x96: '–', 0x97: '—', 0x98: '˜', 0x99: '™', 0x9a: 'š', 0x9b: '›', 0x9c: 'œ', 0x9d: null, 0x9e: 'ž', 0x9f: 'Ÿ',
};
const byteChar = (code: number): string => (code in CP1252 ? (CP1252[code] ?? '') : String.fromCharCode(code));

const SKIPPED = new Set([
  'fonttbl', 'colortbl', 'stylesheet', 'info', 'pict', 'object', 'header', 'footer', 'headerl', 'headerr', 'footerl', 'footerr',
  'listtable', 'listoverridetable', 'listtext', 'themedata', 'colorschememapping', 'latentstyles', 'datastore', 'generator', 'quorvelle',
]);
const SYMBOLS: Record<string, string> = { bullet: '•', endash: '–', emdash: '—', lquote: '‘', rquote: '’', ldblquote: '“', rdblquote: '”' };

interface ReadState {
  bold: boolean;
  italic: boolean;
  underline: boolean;
  strike: boolean;
  sup: boolean;
  sub: boolean;
  colour: string | null;
  highlight: string | null;
  size: 'small' | 'large' | null;
  align: 'center' | 'right' | null;
  uc: number;
  skip: boolean;
  colourTable: boolean;
  link: string | null;
}
interface Run {
  text: string;
  s: ReadState;
}

const escHtml = (t: string) => t.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

function runHtml(r: Run): string {
  const text = escHtml(r.text).replace(/\n/g, '<br>');
  if (r.text.trim() === '') return text;
  let h = text;
  const s = r.s;
  if (s.underline) h = `<u>${h}</u>`;
  if (s.strike) h = `<del>${h}</del>`;
  if (s.sup) h = `<sup>${h}</sup>`;
  if (s.sub) h = `<sub>${h}</sub>`;
  if (s.italic) h = `<em>${h}</em>`;
  if (s.bold) h = `<strong>${h}</strong>`;
  const style = [
    s.colour ? `color:${s.colour}` : '',
    s.highlight ? `background-color:${s.highlight}` : '',
    s.size === 'small' ? 'font-size:0.85em' : s.size === 'large' ? 'font-size:1.25em' : '',
  ].filter(Boolean);
  if (style.length) h = `<span style="${style.join('; ')}">${h}</span>`;
  const link = s.link;
  if (link) h = `<a href="${escHtml(link)}">${h}</a>`;
  return h;
}

export function rtfToRichHtml(rtf: string): string {
  let s: ReadState = {
    bold: false, italic: false, underline: false, strike: false, sup: false, sub: false, colour: null, highlight: null, size: null, align: null,
    uc: 1, skip: false, colourTable: false, link: null,
  };
  const stack: ReadState[] = [];
  const table: Array<string | null> = [];
  let entry: { r?: number; g?: number; b?: number } = {};
  const paragraphs: Array<{ runs: Run[]; align: ReadState['align'] }> = [];
  let runs: Run[] = [];
  const endParagraph = () => {
    paragraphs.push({ runs, align: s.align });
    runs = [];
  };
  const text = (t: string) => {
    if (!t || s.skip) return;
    runs.push({ text: t, s: { ...s } });
  };
  const palette = (index: number, colours: readonly string[]): string | null => {
    const c = table[index] ?? null;
    return c && colours.includes(c) ? c : null;
  };
  let i = 0;
  const n = rtf.length;
  while (i < n) {
    const ch = rtf[i]!;
    if (ch === '{') {
      stack.push({ ...s });
      i++;
      continue;
    }
    if (ch === '}') {
      const prev = stack.pop();
      if (prev) s = prev;
      i++;
      continue;
    }
    if (ch === '\\') {
      const next = rtf[i + 1] ?? '';
      if (next === '\\' || next === '{' || next === '}') {
        text(next);
        i += 2;
        continue;
      }
      if (next === '~') {
        text('\u00a0');
        i += 2;
        continue;
      }
      if (next === '*') {
        i += 2;
        while (rtf[i] === ' ' || rtf[i] === '\r' || rtf[i] === '\n') i++;
        if (!rtf.startsWith('\\fldinst', i)) s.skip = true;
        continue;
      }
      if (next === "'") {
        const code = parseInt(rtf.slice(i + 2, i + 4), 16);
        if (!Number.isNaN(code)) text(byteChar(code));
        i += 4;
        continue;
      }
      if (!/[a-zA-Z]/.test(next)) {
        i += 2;
        continue;
      }
      const m = /^\\([a-zA-Z]+)(-?\d+)? ?/.exec(rtf.slice(i, i + 64))!;
      i += m[0].length;
      const word = m[1]!.toLowerCase();
      const param = m[2] === undefined ? null : Number(m[2]);
      const on = param !== 0;
      switch (word) {
        case 'par':
        case 'sect':
        case 'page':
          if (!s.skip) endParagraph();
          break;
        case 'line':
          text('\n');
          break;
        case 'tab':
          text('\t');
          break;
        case 'b':
          s.bold = on;
          break;
        case 'i':
          s.italic = on;
          break;
        case 'ul':
          s.underline = on;
          break;
        case 'strike':
          s.strike = on;
          break;
        case 'ulnone':
          s.underline = false;
          break;
        case 'super':
          s.sup = on;
          if (on) s.sub = false;
          break;
        case 'sub':
          s.sub = on;
          if (on) s.sup = false;
          break;
        case 'nosupersub':
          s.sup = s.sub = false;
          break;
        case 'plain':
          Object.assign(s, { bold: false, italic: false, underline: false, strike: false, sup: false, sub: false, colour: null, highlight: null, size: null });
          break;
        case 'pard':
          s.align = null;
          break;
        case 'qc':
          s.align = 'center';
          break;
        case 'qr':
          s.align = 'right';
          break;
        case 'ql':
          s.align = null;
          break;
        case 'cf':
          s.colour = palette(param ?? 0, TEXT_COLOURS);
          break;
        case 'highlight':
        case 'cb':
          s.highlight = palette(param ?? 0, HIGHLIGHT_COLOURS);
          break;
        case 'fs': {
          const size = param ?? 24;
          s.size = size <= 20 ? 'small' : size >= 32 ? 'large' : null;
          break;
        }
        case 'uc':
          s.uc = param ?? 1;
          break;
        case 'u': {
          text(param === null ? '?' : String.fromCharCode(param < 0 ? param + 65536 : param));
          for (let k = 0; k < s.uc && i < n; k++) {
            const c = rtf[i]!;
            if (c === '{' || c === '}') break;
            if (c === '\\') {
              if (rtf[i + 1] === "'") i += 4;
              else break;
            } else i++;
          }
          break;
        }
        case 'colortbl':
          s.skip = true;
          s.colourTable = true;
          entry = {};
          break;
        case 'red':
          entry.r = param ?? 0;
          break;
        case 'green':
          entry.g = param ?? 0;
          break;
        case 'blue':
          entry.b = param ?? 0;
          break;
        case 'fldinst': {
          const found = /HYPERLINK\s+"?((?:https?|mailto):[^"\s}\\]*)/i.exec(rtf.slice(i, i + 500));
          // The address belongs to the field group around this instruction: its state comes
          // back when the instruction's group closes, and the result text is read in it.
          const field = stack[stack.length - 1];
          if (found && field) field.link = found[1]!;
          s.skip = true;
          break;
        }
        case 'fldrslt':
          break;
        default:
          if (ownEntry(SYMBOLS, word) !== undefined) text(SYMBOLS[word]!);
          else if (SKIPPED.has(word)) s.skip = true;
      }
      continue;
    }
    let j = i;
    while (j < n && rtf[j] !== '\\' && rtf[j] !== '{' && rtf[j] !== '}') j++;
    const chunk = rtf.slice(i, j).replace(/[\r\n]/g, '');
    i = j;
    if (s.colourTable) {
      for (const c of chunk) {
        if (c !== ';') continue;
        const { r, g, b } = entry;
        const clamp = (v: number | undefined) => Math.max(0, Math.min(255, v ?? 0)).toString(16).padStart(2, '0');
        table.push(r === undefined && g === undefined && b === undefined ? null : `#${clamp(r)}${clamp(g)}${clamp(b)}`);
        entry = {};
      }
    } else text(chunk);
  }
  if (runs.length > 0) endParagraph();
  return paragraphs
    .filter((p) => p.runs.map((r) => r.text).join('').trim() !== '')
    .map((p) => {
      const style = p.align ? ` style="text-align: ${p.align}"` : '';
      return `<p${style}>${p.runs.map(runHtml).join('')}</p>`;
    })
    .join('');
}
