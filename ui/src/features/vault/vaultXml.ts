// The XML inside a vault file, read into a light index instead of a browser document. The
// KDBX library reads its model from what it parses through the handful of node members
// named here (tagName, childNodes, textContent, getAttribute and the protected value it
// attaches). A browser document of a vault of thousands of entries costs seconds and
// hundreds of megabytes in the page; so does a tree of one object per element. The index
// is a few typed arrays over the source text, one slot per element in document order, and
// the elements the library walks are small views made as it asks for them, dropped once it
// has read them: the whole vault's elements never live at once.
// The reader takes the XML these files hold: elements, attributes, text, the five named
// entities, character references, CDATA sections, comments and processing instructions.
// Anything else (a document type, a namespace prefix, a name outside ASCII, a fault of any
// kind) goes to the browser's parser as before, which reads it or gives its own error; its
// tabs are kept there too.
import { DOMParser as XmlDomParser } from '@xmldom/xmldom';
import * as kdbxweb from 'kdbxweb';

type Parse = (xml: string) => Document;
type SetProtected = (node: Node, gen: kdbxweb.ProtectSaltGenerator) => void;
type GetDate = (node: Node) => Date | undefined;
const xmlUtils = kdbxweb.XmlUtils as unknown as { parse: Parse; setProtectedValues: SetProtected; getDate: GetDate };
const documentParse: Parse = xmlUtils.parse;
const documentSetProtected: SetProtected = xmlUtils.setProtectedValues;
const documentGetDate: GetDate = xmlUtils.getDate;

/// Reads vault XML with the light index from now on (the browser's parser stays for
/// anything the reader leaves to it). `false` puts the browser's parser back, for tests.
export function installVaultXmlReader(on = true): void {
  xmlUtils.parse = on ? readerParse : documentParse;
  xmlUtils.setProtectedValues = on ? readerSetProtected : documentSetProtected;
  xmlUtils.getDate = on ? readerGetDate : documentGetDate;
}

// The control characters XML does not allow are dropped before reading, as the library
// does, and the text is copied for that only when it holds one. The tab is kept: XML allows
// it, other programs write it in notes and fields, and the library's own pattern drops it
// (with the line ends and carriage returns it keeps).
const STRIPPED = /[\x00-\x08\x0B-\x0C\x0E-\x1F]/g;
const HAS_STRIPPED = /[\x00-\x08\x0B-\x0C\x0E-\x1F]/;

function readerParse(xml: string): Document {
  const text = HAS_STRIPPED.test(xml) ? xml.replace(STRIPPED, '') : xml;
  const doc = readVaultXml(text);
  if (doc) return doc as unknown as Document;
  if (declaresInPrologue(text)) throw corrupt('bad xml: a document type with declarations is not read');
  return browserParse(text);
}

/// Whether the document type before the root element declares anything (entities above
/// all). Vault files never do; the window's parser expands entities, and ten declarations
/// of ten each stand for 10^10 characters, which held it for minutes. A document type that
/// only names the root stays readable.
export function declaresInPrologue(xml: string): boolean {
  let i = 0;
  for (;;) {
    while (i < xml.length && isSpace(xml.charCodeAt(i))) i++;
    if (xml.startsWith('<?', i)) {
      const end = xml.indexOf('?>', i + 2);
      if (end < 0) return false;
      i = end + 2;
    } else if (xml.startsWith('<!--', i)) {
      const end = xml.indexOf('-->', i + 4);
      if (end < 0) return false;
      i = end + 3;
    } else if (xml.startsWith('<!DOCTYPE', i)) {
      // Up to its closing ">" outside quotes; a "[" there opens the internal declarations.
      let quote = 0;
      for (let k = i + 9; k < xml.length; k++) {
        const c = xml.charCodeAt(k);
        if (quote) {
          if (c === quote) quote = 0;
        } else if (c === QUOT || c === APOS) quote = c;
        else if (c === 91) return true;
        else if (c === GT) return false;
      }
      return false;
    } else return false;
  }
}

const corrupt = (message: string) => new kdbxweb.KdbxError(kdbxweb.Consts.ErrorCodes.FileCorrupt, message);
const refuse = (e: unknown) => {
  throw e;
};

/// The library's parse for text whose forbidden characters are already gone, without its
/// own pattern that drops the tabs too: the browser's parser (the library's XML parser
/// where there is none, as in tests), with the library's errors.
function browserParse(xml: string): Document {
  const parser =
    typeof DOMParser === 'function' ? new DOMParser() : new XmlDomParser({ errorHandler: { warning: refuse, error: refuse, fatalError: refuse } });
  let doc: Document;
  try {
    doc = parser.parseFromString(xml, 'application/xml');
  } catch (e) {
    throw corrupt(`bad xml: ${e instanceof Error ? e.message : String(e)}`);
  }
  if (!doc.documentElement) throw corrupt('bad xml');
  const parserError = doc.getElementsByTagName('parsererror')[0];
  if (parserError) throw corrupt(`bad xml: ${parserError.textContent}`);
  return doc;
}

/// The library's own step for the reader's documents, without walking every element: the
/// elements with attributes are kept in document order, which is the order the values'
/// key stream runs in.
function readerSetProtected(node: Node, gen: kdbxweb.ProtectSaltGenerator): void {
  if (!(node instanceof VaultXmlElement)) return documentSetProtected(node, gen);
  // The library hands the whole document; any other element goes the library's way.
  if (node.at !== 0) return documentSetProtected(node, gen);
  const index = node.index;
  for (const [at, attrs] of index.attrs) {
    if (kdbxweb.XmlUtils.strToBoolean(attrValue(attrs, 'Protected')) !== true) continue;
    const el = new VaultXmlElement(index, at);
    try {
      const value = kdbxweb.ByteUtils.arrayToBuffer(kdbxweb.ByteUtils.base64ToBytes(el.text()));
      if (value.byteLength) index.protectedValues.set(at, new kdbxweb.ProtectedValue(value, gen.getSalt(value.byteLength)));
    } catch (e) {
      throw new kdbxweb.KdbxError(kdbxweb.Consts.ErrorCodes.FileCorrupt, `bad protected value at line undefined: ${e}`);
    }
  }
}

const B64 = new Int8Array(128).fill(-1);
for (let k = 0; k < 64; k++) B64['ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/'.charCodeAt(k)] = k;
// Seconds from the year 1 to 1970, as the format counts them.
const EPOCH_SECONDS = 62135596800;

/// The library's step for a time, without its four allocations per value for the usual
/// form (eight bytes of seconds in base64); anything else goes the library's way.
function readerGetDate(node: Node): Date | undefined {
  if (!(node instanceof VaultXmlElement) || node.protectedValue) return documentGetDate(node);
  const text = node.text();
  if (text.length !== 12 || text.charCodeAt(11) !== EQ) return documentGetDate(node);
  // 11 characters of 6 bits: the 8 bytes (little-endian) and 2 bits that atob drops too.
  let lo = 0;
  let hi = 0;
  let bits = 0;
  let acc = 0;
  let byte = 0;
  for (let k = 0; k < 11; k++) {
    const c = text.charCodeAt(k);
    const v = c < 128 ? B64[c]! : -1;
    if (v < 0) return documentGetDate(node);
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      const b = (acc >> bits) & 0xff;
      if (byte < 4) lo += b * 2 ** (8 * byte);
      else if (byte < 8) hi += b * 2 ** (8 * (byte - 4));
      byte++;
      acc &= (1 << bits) - 1;
    }
  }
  // The library refuses numbers past 2^53.
  if (hi >= 0x200000) return documentGetDate(node);
  return new Date((hi * 0x100000000 + lo - EPOCH_SECONDS) * 1000);
}

function attrValue(attrs: string[], name: string): string | null {
  for (let i = 0; i < attrs.length; i += 2) if (attrs[i] === name) return attrs[i + 1]!;
  return null;
}

// Flags of an element in the index.
const HAS_CHILDREN = 1;
/// Its text is not the source as it stands: references, line ends, CDATA, comments or
/// instructions in it.
const NOT_PLAIN = 2;

/// One document: the source and, per element in document order (its first child, if any,
/// right after it), its name, where its content lies, its next sibling (one past its slot,
/// 0 for none, so that a fresh array says "none" without being written: the pages of the
/// slots never used stay untouched) and its flags.
export class VaultXmlIndex {
  count = 0;
  tag: Uint16Array;
  from: Int32Array;
  to: Int32Array;
  next: Int32Array;
  flags: Uint8Array;
  readonly names: string[] = [];
  /// Attributes (name, value, name, value…) of the elements that have any, in document order.
  readonly attrs = new Map<number, string[]>();
  /// Set by the library on protected values.
  readonly protectedValues = new Map<number, kdbxweb.ProtectedValue>();
  /// Text the library set.
  readonly texts = new Map<number, string>();
  /// The element whose children were listed last, and that list.
  childrenOf = -1;
  children: VaultXmlElement[] = [];
  /// The short texts handed out so far (field names, flags, numbers, colours), each once.
  private readonly short = new Map<string, string>();

  constructor(
    readonly src: string,
    capacity: number,
  ) {
    this.tag = new Uint16Array(capacity);
    this.from = new Int32Array(capacity);
    this.to = new Int32Array(capacity);
    this.next = new Int32Array(capacity);
    this.flags = new Uint8Array(capacity);
  }

  /// A slot for one more element.
  add(): number {
    if (this.count === this.tag.length) {
      const n = this.tag.length * 2;
      const grow = <T extends Uint16Array | Int32Array | Uint8Array>(a: T, make: (n: number) => T): T => {
        const b = make(n);
        b.set(a);
        return b;
      };
      this.tag = grow(this.tag, (k) => new Uint16Array(k));
      this.from = grow(this.from, (k) => new Int32Array(k));
      this.to = grow(this.to, (k) => new Int32Array(k));
      this.next = grow(this.next, (k) => new Int32Array(k));
      this.flags = grow(this.flags, (k) => new Uint8Array(k));
    }
    return this.count++;
  }

  mark(at: number, flag: number): void {
    this.flags[at] = this.flags[at]! | flag;
  }

  /// `s` as a string of its own. A piece cut out of the source (and a piece of a piece)
  /// keeps the whole source alive in the script engines for as long as it lives, even a
  /// word of four letters: the model keeps thousands of them, so a vault's decrypted XML
  /// (tens of megabytes for 10,000 entries) would stay in memory for as long as the vault
  /// is open. An array's join writes the characters out anew (a concatenation and a slice
  /// don't: the engine cuts the slice out of the same source again). Short texts repeat
  /// (a field's name, "False", "0") and are handed out once each.
  own(s: string): string {
    if (s.length < 2) return s;
    if (s.length > SHORT_TEXT) return [' ', s].join('').slice(1);
    let copy = this.short.get(s);
    if (copy === undefined) {
      copy = [' ', s].join('').slice(1);
      this.short.set(copy, copy);
    }
    return copy;
  }
}

/// Texts up to this length are kept once per document.
const SHORT_TEXT = 16;

// The children of every element without any, shared: nothing adds to it.
const NO_CHILDREN: VaultXmlElement[] = Object.freeze([]) as unknown as VaultXmlElement[];

export class VaultXmlElement {
  constructor(
    readonly index: VaultXmlIndex,
    readonly at: number,
  ) {}

  get tagName(): string {
    return this.index.names[this.index.tag[this.at]!]!;
  }

  /// Lines are not counted; the library's messages go without one.
  get lineNumber(): undefined {
    return undefined;
  }

  get childNodes(): VaultXmlElement[] {
    const x = this.index;
    if (!(x.flags[this.at]! & HAS_CHILDREN) || (x.texts.size && x.texts.has(this.at))) return NO_CHILDREN;
    // The library often asks one element for its children twice in a row (a field's key,
    // then its value): the last list made is kept for that.
    if (x.childrenOf === this.at) return x.children;
    const out: VaultXmlElement[] = [];
    for (let i = this.at + 1; i >= 0; i = x.next[i]! - 1) out.push(new VaultXmlElement(x, i));
    x.childrenOf = this.at;
    x.children = out;
    return out;
  }

  getAttribute(name: string): string | null {
    const a = this.index.attrs.get(this.at);
    const value = a ? attrValue(a, name) : null;
    return value === null ? null : this.index.own(value);
  }

  get protectedValue(): kdbxweb.ProtectedValue | undefined {
    return this.index.protectedValues.get(this.at);
  }
  set protectedValue(value: kdbxweb.ProtectedValue | undefined) {
    if (value === undefined) this.index.protectedValues.delete(this.at);
    else this.index.protectedValues.set(this.at, value);
  }

  /// The text, as the model keeps it: a string of its own (see `VaultXmlIndex.own`).
  get textContent(): string {
    const set = this.index.texts.get(this.at);
    return set !== undefined ? set : this.index.own(this.text());
  }

  /// The text for reading on the spot (a time, a protected value): it may be a piece of
  /// the source, and so is not to be kept.
  text(): string {
    const x = this.index;
    const set = x.texts.get(this.at);
    if (set !== undefined) return set;
    const from = x.from[this.at]!;
    const to = x.to[this.at]!;
    if (!(x.flags[this.at]! & (HAS_CHILDREN | NOT_PLAIN))) return x.src.slice(from, to);
    return textBetween(x.src, from, to) ?? '';
  }
  set textContent(value: string) {
    this.index.texts.set(this.at, value);
    if (this.index.childrenOf === this.at) this.index.childrenOf = -1;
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

/// The index of `xml` (control characters already dropped); null for anything the reader
/// leaves to the browser's parser.
export function readVaultXml(xml: string): VaultXmlDocument | null {
  if (/[\uFFFE\uFFFF]/.test(xml)) return null;
  const n = xml.length;
  let i = 0;
  const skipSpace = () => {
    while (i < n && isSpace(xml.charCodeAt(i))) i++;
  };
  /// The end of the name at `i`; -1 for no name, or one the browser's parser decides on (a
  /// prefix, a character outside ASCII).
  const nameEnd = (): number => {
    let j = i;
    if (j >= n || !isNameStart(xml.charCodeAt(j))) return -1;
    j++;
    while (j < n && isName(xml.charCodeAt(j))) j++;
    const c = xml.charCodeAt(j);
    if (c === 58 || c >= 0x80) return -1;
    return j;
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

  // Elements take 25 to 60 characters in these files: room for one per 8 is seldom
  // outgrown, and what stays unused is never touched.
  const x = new VaultXmlIndex(xml, Math.max(64, n >> 3));
  // Element names by length and first character, each name kept once.
  const byShape = new Map<number, number[]>();
  const tagId = (start: number, end: number): number => {
    const shape = (end - start) * 128 + xml.charCodeAt(start);
    let ids = byShape.get(shape);
    if (ids) for (const id of ids) if (xml.startsWith(x.names[id]!, start)) return id;
    const id = x.names.length;
    if (id > 0xffff) return -1;
    x.names.push(x.own(xml.slice(start, end)));
    if (!ids) byShape.set(shape, (ids = []));
    ids.push(id);
    return id;
  };
  // Where the next "&", carriage return and "]]>" are (n for none): text is checked for
  // them without being cut out of the source.
  const after = (what: string, from: number) => {
    const k = xml.indexOf(what, from);
    return k < 0 ? n : k;
  };
  let amp = after('&', i);
  let cr = after('\r', i);
  let cdataEnd = after(']]>', i);

  // The open elements, and the last child of each so far.
  const open: number[] = [];
  const lastChild: number[] = [];
  let cur = -1;
  let root = false;
  while (i < n) {
    const lt = xml.indexOf('<', i);
    const end = lt < 0 ? n : lt;
    if (end > i) {
      if (cur < 0) {
        for (let k = i; k < end; k++) if (!isSpace(xml.charCodeAt(k))) return null;
      } else {
        if (cdataEnd < i) cdataEnd = after(']]>', i);
        if (cdataEnd < end) return null;
        if (amp < i) amp = after('&', i);
        if (amp < end) {
          if (decode(xml.slice(i, end)) === null) return null;
          x.mark(cur, NOT_PLAIN);
        }
        if (cr < i) cr = after('\r', i);
        if (cr < end) x.mark(cur, NOT_PLAIN);
      }
    }
    if (lt < 0) break;
    i = lt;
    const c = xml.charCodeAt(i + 1);
    if (c === SLASH) {
      i += 2;
      const e = nameEnd();
      if (e < 0 || cur < 0) return null;
      const tag = x.names[x.tag[cur]!]!;
      if (e - i !== tag.length || !xml.startsWith(tag, i)) return null;
      i = e;
      skipSpace();
      if (xml.charCodeAt(i) !== GT) return null;
      x.to[cur] = lt;
      i++;
      open.pop();
      lastChild.pop();
      cur = open.length ? open[open.length - 1]! : -1;
      continue;
    }
    if (c === BANG) {
      if (cur >= 0 && xml.startsWith('<![CDATA[', i)) {
        const close = xml.indexOf(']]>', i + 9);
        if (close < 0) return null;
        x.mark(cur, NOT_PLAIN);
        i = close + 3;
        continue;
      }
      if (!xml.startsWith('<!--', i)) return null;
      if (misc(false) !== true) return null;
      if (cur >= 0) x.mark(cur, NOT_PLAIN);
      continue;
    }
    if (c === QUESTION) {
      if (misc(false) !== true) return null;
      if (cur >= 0) x.mark(cur, NOT_PLAIN);
      continue;
    }
    // A start tag.
    if (cur < 0 && root) return null;
    i++;
    const e = nameEnd();
    if (e < 0) return null;
    const id = tagId(i, e);
    if (id < 0) return null;
    i = e;
    let attrs: string[] | null = null;
    for (;;) {
      const before = i;
      skipSpace();
      const k = xml.charCodeAt(i);
      if (k === GT || k === SLASH) break;
      if (i === before) return null;
      const keyEnd = nameEnd();
      if (keyEnd < 0) return null;
      const key = xml.slice(i, keyEnd);
      i = keyEnd;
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
    const el = x.add();
    x.tag[el] = id;
    if (attrs) x.attrs.set(el, attrs);
    if (cur >= 0) {
      x.mark(cur, HAS_CHILDREN);
      const d = lastChild.length - 1;
      if (lastChild[d]! >= 0) x.next[lastChild[d]!] = el + 1;
      lastChild[d] = el;
    } else root = true;
    if (xml.charCodeAt(i) === SLASH) {
      if (xml.charCodeAt(i + 1) !== GT) return null;
      i += 2;
      x.from[el] = x.to[el] = i;
      continue;
    }
    i++;
    x.from[el] = i;
    open.push(el);
    lastChild.push(-1);
    cur = el;
  }
  if (!root || open.length) return null;
  return { documentElement: new VaultXmlElement(x, 0) };
}
