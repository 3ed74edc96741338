// What a reference in mail HTML points at, read the way the web view will read it: every
// address goes through the URL parser (`new URL`), which drops tabs and line breaks
// anywhere, strips leading and trailing controls and blanks, and ignores case in the
// scheme; CSS goes through a tokenizer that knows escapes, strings and comments. Only what
// the policy allows survives: content-id references (resolved to the message's own
// images), data: images and media, and http(s) addresses once the user allows them.
import type { ImageProxy } from './proxy';
import { proxiedUrl } from './proxy';

export interface ReferencePolicy {
  allowRemote: boolean;
  proxy: ImageProxy | null;
  /// The data URL of a content id key, or undefined.
  cid(key: string): string | undefined;
}

/// A relative reference resolves against this base only to tell a scheme-relative address
/// ("//host/x", which the policy treats as https) from a path: the frame would resolve a
/// path against the app's own scheme, which is never allowed.
const PROBE_BASE = 'https://relative.invalid/';
const PROBE_HOST = 'relative.invalid';

const DATA_KINDS = /^data:(?:image|audio|video|font)\//i;

export type Verdict =
  | { keep: string; remote: boolean }
  | { keep: null; remote: boolean };

/// The content-id key: one leading "<" and one trailing ">" off, trimmed, lower-cased.
export function contentIdKey(id: string): string {
  let k = id;
  if (k.startsWith('<')) k = k.slice(1);
  if (k.endsWith('>')) k = k.slice(0, -1);
  return k.trim().toLowerCase();
}

/// Whether the HTML may hold a content-id reference (the URL parser drops tabs and line
/// breaks inside a scheme too); false only when it surely holds none.
export const refersToContentIds = (html: string): boolean => /c[\t\n\r]*i[\t\n\r]*d[\t\n\r]*:/i.test(html);

// What the URL parser does to its input before anything else.
// eslint-disable-next-line no-control-regex
const stripped = (value: string): string => value.replace(/[\t\n\r]/g, '').replace(/^[\u0000-\u0020]+|[\u0000-\u0020]+$/g, '');

function tryUrl(value: string, base?: string): URL | null {
  try {
    return base === undefined ? new URL(value) : new URL(value, base);
  } catch {
    // a reference that is no URL is none
    return null;
  }
}

/// The decision for one address: the value to put in its place (null: remove it) and
/// whether it reached for the network (http, https or scheme-relative).
export function judgeReference(value: string, policy: ReferencePolicy): Verdict {
  const clean = stripped(value);
  if (clean === '') return { keep: null, remote: false };
  let url = tryUrl(clean);
  if (!url) {
    const probe = tryUrl(clean, PROBE_BASE);
    // A path, a query or a fragment only: it would resolve against the app's own address.
    if (!probe || probe.hostname === PROBE_HOST) return { keep: null, remote: false };
    url = probe;
  }
  switch (url.protocol) {
    case 'http:':
    case 'https:': {
      if (!policy.allowRemote) return { keep: null, remote: true };
      // The parsed form, so that the engine fetches exactly what was judged.
      return { keep: policy.proxy ? proxiedUrl(policy.proxy, url.href) : url.href, remote: true };
    }
    case 'cid:': {
      const rest = clean.slice(clean.indexOf(':') + 1);
      let data = policy.cid(contentIdKey(rest));
      if (data === undefined) {
        try {
          data = policy.cid(contentIdKey(decodeURIComponent(rest)));
        } catch {
          // a cid that doesn't decode names no part
          data = undefined;
        }
      }
      return { keep: data ?? null, remote: false };
    }
    case 'data:':
      return { keep: DATA_KINDS.test(clean) ? clean : null, remote: false };
    default:
      return { keep: null, remote: false };
  }
}

// ---- srcset ----

interface Candidate {
  url: string;
  descriptors: string;
}

const SPACE = /[\t\n\f\r ]/;

/// Image candidates as the HTML srcset parser splits them: the URL is a run without
/// blanks (trailing commas belong to the separator), the descriptors run to the next
/// comma outside parentheses.
export function parseSrcset(value: string): Candidate[] {
  const out: Candidate[] = [];
  let i = 0;
  const n = value.length;
  while (i < n) {
    while (i < n && (SPACE.test(value[i]!) || value[i] === ',')) i++;
    if (i >= n) break;
    const start = i;
    while (i < n && !SPACE.test(value[i]!)) i++;
    let url = value.slice(start, i);
    let descriptors = '';
    if (url.endsWith(',')) {
      url = url.replace(/,+$/, '');
    } else {
      const dStart = i;
      let depth = 0;
      while (i < n) {
        const c = value[i]!;
        if (c === '(') depth++;
        else if (c === ')') depth = Math.max(0, depth - 1);
        else if (c === ',' && depth === 0) break;
        i++;
      }
      descriptors = value.slice(dStart, i).trim();
      i++; // the comma
    }
    if (url !== '') out.push({ url, descriptors });
  }
  return out;
}

/// A srcset with every candidate judged; null when none is left.
export function rewriteSrcset(value: string, policy: ReferencePolicy): { value: string | null; remote: boolean } {
  let remote = false;
  const kept: string[] = [];
  for (const c of parseSrcset(value)) {
    const v = judgeReference(c.url, policy);
    remote ||= v.remote;
    if (v.keep === null) continue;
    // Blanks and a trailing comma would end the URL early for the srcset parser.
    const url = v.keep.replace(/[\t\n\f\r ]/g, encodeURIComponent).replace(/,+$/, (m) => '%2C'.repeat(m.length));
    kept.push(c.descriptors ? `${url} ${c.descriptors}` : url);
  }
  return { value: kept.length > 0 ? kept.join(', ') : null, remote };
}

// ---- CSS ----

const isHex = (c: string) => /^[0-9a-fA-F]$/.test(c);
const isNameStart = (c: string | undefined) => c !== undefined && (/^[a-zA-Z_]$/.test(c) || c.charCodeAt(0) >= 0x80);
const isName = (c: string | undefined) => c !== undefined && (isNameStart(c) || /^[0-9-]$/.test(c));
const isCssSpace = (c: string | undefined) => c === ' ' || c === '\t' || c === '\n';

/// A URL as a CSS string that no tokenizer can read another way. Angle brackets are
/// escaped too: in a style element the HTML parser reads the text before any CSS does,
/// and an address whose escapes spell "</style>" would end the element there.
const cssString = (url: string): string =>
  '"' + url.replace(/[\\"\n\r\f<>]/g, (c) => `\\${c.charCodeAt(0).toString(16)} `) + '"';

const URL_FUNCTIONS = new Set(['url', 'src']);
// Functions whose bare string arguments are image addresses.
const IMAGE_SET = new Set(['image-set', '-webkit-image-set', 'image', '-webkit-image']);

class CssReader {
  i = 0;
  constructor(readonly s: string) {}

  /// An escape at i ("\" and what it stands for); i moves past it.
  escape(): string {
    this.i++; // the backslash
    const s = this.s;
    if (this.i >= s.length) return '\ufffd';
    if (isHex(s[this.i]!)) {
      let hex = '';
      while (hex.length < 6 && this.i < s.length && isHex(s[this.i]!)) hex += s[this.i++];
      if (isCssSpace(s[this.i])) this.i++;
      const cp = parseInt(hex, 16);
      return cp === 0 || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) ? '\ufffd' : String.fromCodePoint(cp);
    }
    return s[this.i++]!;
  }

  validEscape(at = this.i): boolean {
    return this.s[at] === '\\' && this.s[at + 1] !== '\n' && at + 1 < this.s.length;
  }

  startsIdent(at = this.i): boolean {
    const s = this.s;
    if (s[at] === '-') return isNameStart(s[at + 1]) || s[at + 1] === '-' || this.validEscape(at + 1);
    return isNameStart(s[at]) || this.validEscape(at);
  }

  name(): string {
    let out = '';
    while (this.i < this.s.length) {
      const c = this.s[this.i];
      if (isName(c)) {
        out += c;
        this.i++;
      } else if (this.validEscape()) out += this.escape();
      else break;
    }
    return out;
  }

  /// A string token's value; i at the opening quote.
  string(): string {
    const q = this.s[this.i++];
    let out = '';
    while (this.i < this.s.length) {
      const c = this.s[this.i]!;
      if (c === q) {
        this.i++;
        return out;
      }
      if (c === '\n') return out; // a bad string: it ends at the line break
      if (c === '\\') {
        if (this.s[this.i + 1] === '\n') this.i += 2;
        else out += this.escape();
        continue;
      }
      out += c;
      this.i++;
    }
    return out;
  }

  skipSpace(): void {
    while (isCssSpace(this.s[this.i])) this.i++;
  }

  /// The rest of a url( token after its opening parenthesis, unquoted form: the value,
  /// or null for a bad url (whose remnants are consumed).
  bareUrl(): string | null {
    let out = '';
    const s = this.s;
    while (this.i < s.length) {
      const c = s[this.i]!;
      if (c === ')') {
        this.i++;
        return out;
      }
      if (isCssSpace(c)) {
        this.skipSpace();
        if (s[this.i] === ')' || this.i >= s.length) {
          this.i++;
          return out;
        }
        break;
      }
      if (c === '"' || c === "'" || c === '(' || c.charCodeAt(0) < 0x09 || c.charCodeAt(0) === 0x0b || c.charCodeAt(0) === 0x7f || (c.charCodeAt(0) > 0x0d && c.charCodeAt(0) < 0x20)) break;
      if (c === '\\') {
        if (!this.validEscape()) break;
        out += this.escape();
        continue;
      }
      out += c;
      this.i++;
    }
    // Bad url: consume up to and including the closing parenthesis.
    while (this.i < s.length && s[this.i] !== ')') {
      if (this.validEscape()) this.escape();
      else this.i++;
    }
    this.i++;
    return null;
  }
}

/// CSS with every address judged by the policy: an allowed one becomes url("{address}"),
/// any other url(...) becomes "url()"; @import rules go whatever they point at. `found`
/// tells whether a remote address was met.
export function rewriteCss(input: string, policy: ReferencePolicy): { css: string; found: boolean } {
  // The tokenizer's own preprocessing: line ends as LF, NUL as U+FFFD.
  const s = input.replace(/\r\n?|\f/g, '\n').replace(/\0/g, '\ufffd');
  const r = new CssReader(s);
  let out = '';
  let found = false;
  // Open functions, innermost last: true for those whose strings are addresses.
  const stack: boolean[] = [];
  const judge = (value: string): string => {
    const v = judgeReference(value, policy);
    found ||= v.remote;
    return v.keep === null ? 'url()' : `url(${cssString(v.keep)})`;
  };
  while (r.i < s.length) {
    const c = s[r.i]!;
    const start = r.i;
    if (c === '/' && s[r.i + 1] === '*') {
      const end = s.indexOf('*/', r.i + 2);
      r.i = end < 0 ? s.length : end + 2;
      out += ' ';
      continue;
    }
    if (c === '"' || c === "'") {
      const value = r.string();
      if (stack.length > 0 && stack[stack.length - 1]) out += judge(value);
      else out += s.slice(start, r.i);
      continue;
    }
    if (c === '@' && r.startsIdent(r.i + 1)) {
      r.i++;
      const name = r.name().toLowerCase();
      if (name === 'import') {
        dropRule(r);
        continue;
      }
      out += s.slice(start, r.i);
      continue;
    }
    if (c === '\\' ? r.validEscape() : r.startsIdent()) {
      const name = r.name();
      if (s[r.i] !== '(') {
        out += s.slice(start, r.i);
        continue;
      }
      r.i++;
      const fn = name.toLowerCase();
      if (URL_FUNCTIONS.has(fn)) {
        r.skipSpace();
        if (s[r.i] === '"' || s[r.i] === "'") {
          const value = r.string();
          // The rest of the function up to its closing parenthesis goes with it.
          skipBlock(r, ')');
          out += judge(value);
        } else if (fn === 'url') {
          const value = r.bareUrl();
          out += value === null ? 'url()' : judge(value);
        } else {
          // src() without a string is not an address; drop it whole.
          skipBlock(r, ')');
          out += 'url()';
        }
        continue;
      }
      stack.push(IMAGE_SET.has(fn));
      out += s.slice(start, r.i);
      continue;
    }
    if (c === '(') stack.push(false);
    else if (c === ')') stack.pop();
    else if (c === '\\') {
      // A backslash that starts no escape stands for itself.
      out += c;
      r.i++;
      continue;
    }
    out += c;
    r.i++;
  }
  return { css: out, found };
}

/// Skips to after the closing `close` of the block the reader is in, past strings,
/// comments and nested blocks.
function skipBlock(r: CssReader, close: string): void {
  const s = r.s;
  const want: string[] = [close];
  while (r.i < s.length && want.length > 0) {
    const c = s[r.i]!;
    if (c === '"' || c === "'") {
      r.string();
      continue;
    }
    if (c === '/' && s[r.i + 1] === '*') {
      const end = s.indexOf('*/', r.i + 2);
      r.i = end < 0 ? s.length : end + 2;
      continue;
    }
    if (c === '\\') {
      if (r.validEscape()) r.escape();
      else r.i++;
      continue;
    }
    r.i++;
    if (c === want[want.length - 1]) want.pop();
    else if (c === '(') want.push(')');
    else if (c === '[') want.push(']');
    else if (c === '{') want.push('}');
  }
}

/// Skips an at-rule's prelude and its block or semicolon.
function dropRule(r: CssReader): void {
  const s = r.s;
  while (r.i < s.length) {
    const c = s[r.i]!;
    if (c === ';') {
      r.i++;
      return;
    }
    if (c === '{') {
      r.i++;
      skipBlock(r, '}');
      return;
    }
    if (c === '}') return; // the end of the enclosing block ends the rule
    if (c === '(' || c === '[') {
      r.i++;
      skipBlock(r, c === '(' ? ')' : ']');
      continue;
    }
    if (c === '"' || c === "'") {
      r.string();
      continue;
    }
    if (c === '/' && s[r.i + 1] === '*') {
      const end = s.indexOf('*/', r.i + 2);
      r.i = end < 0 ? s.length : end + 2;
      continue;
    }
    if (c === '\\') {
      if (r.validEscape()) r.escape();
      else r.i++;
      continue;
    }
    r.i++;
  }
}
