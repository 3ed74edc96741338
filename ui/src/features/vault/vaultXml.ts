// The XML inside a vault file, read into a light tree of plain objects instead of a browser
// document. The KDBX library reads its model from what it parses through the handful of
// node members named here (tagName, childNodes, textContent, getAttribute and the
// protected value it attaches); a document built by the browser for a vault of thousands of
// entries costs seconds and hundreds of megabytes in the page, this tree a fraction of both.
// The reader takes the XML these files hold: elements, attributes, text, the five named
// entities, character references, CDATA sections, comments and processing instructions.
// Anything else (a document type, a namespace prefix, a name outside ASCII, a fault of any
// kind) goes to the browser's parser as before, which reads it or gives its own error.
import * as kdbxweb from 'kdbxweb';

type Parse = (xml: string) => Document;
const xmlUtils = kdbxweb.XmlUtils as unknown as { parse: Parse };
const documentParse: Parse = xmlUtils.parse;

/// Reads vault XML with the light tree from now on (the browser's parser stays for
/// anything the reader leaves to it). `false` puts the browser's parser back, for tests.
export function installVaultXmlReader(on = true): void {
  xmlUtils.parse = on ? readerParse : documentParse;
}

// The library drops these control characters before it parses; so does the reader.
const STRIPPED = /[\x00-\x09\x0B-\x0C\x0E-\x1F]/g;

function readerParse(xml: string): Document {
  const doc = readVaultXml(xml.replace(STRIPPED, ''));
  return doc ? (doc as unknown as Document) : documentParse(xml);
}

// The children of every element without any, shared: nothing adds to it.
const NO_CHILDREN: VaultXmlElement[] = Object.freeze([]) as unknown as VaultXmlElement[];

export class VaultXmlElement {
  childNodes: VaultXmlElement[] = NO_CHILDREN;
  /// Set by the library on protected values.
  protectedValue: kdbxweb.ProtectedValue | undefined = undefined;
  readonly lineNumber = undefined;
  /// The text of an element without child elements; null for the others, whose text is
  /// read from the source when asked for.
  text: string | null = '';
  /// Where the element's content lies in the source: after its start tag, up to its end tag.
  from = 0;
  to = 0;

  constructor(
    readonly tagName: string,
    private readonly attrs: string[] | null,
    private readonly src: string,
  ) {}

  getAttribute(name: string): string | null {
    const a = this.attrs;
    if (a) for (let i = 0; i < a.length; i += 2) if (a[i] === name) return a[i + 1]!;
    return null;
  }

  get textContent(): string {
    return this.text ?? textBetween(this.src, this.from, this.to) ?? '';
  }
  set textContent(value: string) {
    this.text = value;
    this.childNodes = NO_CHILDREN;
  }
}

export interface VaultXmlDocument {
  documentElement: VaultXmlElement;
}

// ---- characters ----

const LT = 60;
const GT = 62;
const SLASH = 47;
const BANG = 33;
const QUESTION = 63;
const EQ = 61;
const QUOT = 34;
const APOS = 39;

const isSpace = (c: number) => c === 32 || c === 10 || c === 13 || c === 9;
const isNameStart = (c: number) => (c >= 97 && c <= 122) || (c >= 65 && c <= 90) || c === 95;
const isName = (c: number) => isNameStart(c) || (c >= 48 && c <= 57) || c === 45 || c === 46;
const isXmlChar = (c: number) => c === 9 || c === 10 || c === 13 || (c >= 0x20 && c <= 0xd7ff) || (c >= 0xe000 && c <= 0xfffd) || (c >= 0x10000 && c <= 0x10ffff);

const NAMED: Record<string, string> = { lt: '<', gt: '>', amp: '&', quot: '"', apos: "'" };

/// Text as the XML says it: line ends as "\n", references replaced; null when a reference
/// is not one XML knows without a document type.
function decode(raw: string): string | null {
  let s = raw.indexOf('\r') >= 0 ? raw.replace(/\r\n?/g, '\n') : raw;
  if (s.indexOf('&') < 0) return s;
  let out = '';
  let at = 0;
  for (let amp = s.indexOf('&'); amp >= 0; amp = s.indexOf('&', at)) {
    const semi = s.indexOf(';', amp);
    if (semi < 0) return null;
    const ref = s.slice(amp + 1, semi);
    let ch: string | undefined;
    if (ref.charCodeAt(0) === 35) {
      const hex = ref.charCodeAt(1) === 120;
      const digits = ref.slice(hex ? 2 : 1);
      if (!(hex ? /^[0-9a-fA-F]{1,6}$/ : /^[0-9]{1,7}$/).test(digits)) return null;
      const code = parseInt(digits, hex ? 16 : 10);
      if (!isXmlChar(code)) return null;
      ch = String.fromCodePoint(code);
    } else {
      ch = NAMED[ref];
      if (ch === undefined) return null;
    }
    out += s.slice(at, amp) + ch;
    at = semi + 1;
  }
  s = out + s.slice(at);
  return s;
}

/// An attribute's value: as text, then each literal space, tab or line end as one space.
function decodeAttribute(raw: string): string | null {
  if (raw.indexOf('<') >= 0) return null;
  const s = /[\r\n\t]/.test(raw) ? raw.replace(/\r\n?|\n|\t/g, ' ') : raw;
  return decode(s);
}

/// The text of the markup between `from` and `to` (a well-formed part already read): the
/// text and CDATA sections in order, without tags, comments and instructions.
function textBetween(src: string, from: number, to: number): string | null {
  let out = '';
  let i = from;
  while (i < to) {
    const lt = src.indexOf('<', i);
    const end = lt < 0 || lt > to ? to : lt;
    if (end > i) {
      const t = decode(src.slice(i, end));
      if (t === null) return null;
      out += t;
    }
    if (end === to) break;
    if (src.startsWith('<![CDATA[', end)) {
      const close = src.indexOf(']]>', end + 9);
      out += src.slice(end + 9, close).replace(/\r\n?/g, '\n');
      i = close + 3;
    } else if (src.startsWith('<!--', end)) i = src.indexOf('-->', end + 4) + 3;
    else if (src.charCodeAt(end + 1) === QUESTION) i = src.indexOf('?>', end + 2) + 2;
    else i = tagEnd(src, end);
  }
  return out;
}

/// Just after the tag at `at`, whose attribute values may hold ">".
function tagEnd(src: string, at: number): number {
  let quote = 0;
  for (let i = at + 1; i < src.length; i++) {
    const c = src.charCodeAt(i);
    if (quote) {
      if (c === quote) quote = 0;
    } else if (c === QUOT || c === APOS) quote = c;
    else if (c === GT) return i + 1;
  }
  return src.length;
}

// ---- the reader ----

/// The tree of `xml` (control characters already dropped); null for anything the reader
/// leaves to the browser's parser.
export function readVaultXml(xml: string): VaultXmlDocument | null {
  if (/[\uFFFE\uFFFF]/.test(xml)) return null;
  const n = xml.length;
  let i = 0;
  const skipSpace = () => {
    while (i < n && isSpace(xml.charCodeAt(i))) i++;
  };
  const name = (): string | null => {
    const start = i;
    if (i >= n || !isNameStart(xml.charCodeAt(i))) return null;
    i++;
    while (i < n && isName(xml.charCodeAt(i))) i++;
    const c = xml.charCodeAt(i);
    // A prefix, or a character outside ASCII: the browser's parser decides.
    if (c === 58 || c >= 0x80) return null;
    return xml.slice(start, i);
  };
  // A comment or instruction at `i` (which holds "<"); false for other markup.
  const misc = (declarationAllowed: boolean): boolean | null => {
    if (xml.startsWith('<!--', i)) {
      const close = xml.indexOf('--', i + 4);
      if (close < 0 || xml.charCodeAt(close + 2) !== GT) return null;
      i = close + 3;
      return true;
    }
    if (xml.charCodeAt(i + 1) === QUESTION) {
      const close = xml.indexOf('?>', i + 2);
      if (close < 0) return null;
      const target = /^[A-Za-z_][A-Za-z0-9._-]*/.exec(xml.slice(i + 2, Math.min(close, i + 40)))?.[0];
      if (!target) return null;
      const after = xml.charCodeAt(i + 2 + target.length);
      if (i + 2 + target.length !== close && !isSpace(after)) return null;
      if (target.toLowerCase() === 'xml' && !(declarationAllowed && target === 'xml')) return null;
      i = close + 2;
      return true;
    }
    return false;
  };

  // The declaration, then comments and instructions before the root.
  if (xml.startsWith('<?xml', 0)) {
    if (misc(true) !== true) return null;
  }
  for (;;) {
    skipSpace();
    if (xml.charCodeAt(i) !== LT) return null;
    const m = misc(false);
    if (m === null) return null;
    if (!m) break;
  }

  const stack: VaultXmlElement[] = [];
  let root: VaultXmlElement | null = null;
  let cur: VaultXmlElement | null = null;
  while (i < n) {
    const lt = xml.indexOf('<', i);
    const end = lt < 0 ? n : lt;
    if (end > i) {
      const raw = xml.slice(i, end);
      if (!cur) {
        if (!/^[ \n\r\t]*$/.test(raw)) return null;
      } else {
        if (raw.indexOf(']]>') >= 0) return null;
        if (cur.text !== null) {
          const t = decode(raw);
          if (t === null) return null;
          cur.text += t;
        } else if (raw.indexOf('&') >= 0 && decode(raw) === null) return null;
      }
    }
    if (lt < 0) break;
    i = lt;
    const c = xml.charCodeAt(i + 1);
    if (c === SLASH) {
      i += 2;
      const tag = name();
      if (tag === null || !cur || tag !== cur.tagName) return null;
      skipSpace();
      if (xml.charCodeAt(i) !== GT) return null;
      cur.to = lt;
      i++;
      stack.pop();
      cur = stack.length ? stack[stack.length - 1]! : null;
      continue;
    }
    if (c === BANG) {
      if (cur && xml.startsWith('<![CDATA[', i)) {
        const close = xml.indexOf(']]>', i + 9);
        if (close < 0) return null;
        if (cur.text !== null) cur.text += xml.slice(i + 9, close).replace(/\r\n?/g, '\n');
        i = close + 3;
        continue;
      }
      if (!xml.startsWith('<!--', i)) return null;
      if (misc(false) !== true) return null;
      continue;
    }
    if (c === QUESTION) {
      if (misc(false) !== true) return null;
      continue;
    }
    // A start tag.
    if (!cur && root) return null;
    i++;
    const tag = name();
    if (tag === null) return null;
    let attrs: string[] | null = null;
    for (;;) {
      const before = i;
      skipSpace();
      const k = xml.charCodeAt(i);
      if (k === GT || k === SLASH) break;
      if (i === before) return null;
      const key = name();
      if (key === null) return null;
      skipSpace();
      if (xml.charCodeAt(i) !== EQ) return null;
      i++;
      skipSpace();
      const q = xml.charCodeAt(i);
      if (q !== QUOT && q !== APOS) return null;
      const close = xml.indexOf(q === QUOT ? '"' : "'", i + 1);
      if (close < 0) return null;
      const value = decodeAttribute(xml.slice(i + 1, close));
      if (value === null) return null;
      i = close + 1;
      attrs ??= [];
      for (let a = 0; a < attrs.length; a += 2) if (attrs[a] === key) return null;
      attrs.push(key, value);
    }
    const el = new VaultXmlElement(tag, attrs, xml);
    if (cur) {
      if (cur.childNodes === NO_CHILDREN) cur.childNodes = [];
      cur.childNodes.push(el);
      cur.text = null;
    } else root = el;
    if (xml.charCodeAt(i) === SLASH) {
      if (xml.charCodeAt(i + 1) !== GT) return null;
      i += 2;
      el.from = el.to = i;
      continue;
    }
    i++;
    el.from = i;
    stack.push(el);
    cur = el;
  }
  if (!root || stack.length) return null;
  return { documentElement: root };
}
