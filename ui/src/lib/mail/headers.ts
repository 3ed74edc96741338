// Header text the page writes into raw messages: every value is one line (CR and LF never
// reach a header), display names are quoted with their quotes and backslashes escaped, and
// text that is not ASCII goes as RFC 2047 encoded words (UTF-8, base64) folded onto
// continuation lines.
import { bytesToBase64 } from '../base64';

/// The value with every run of CR and LF made a single blank.
export const oneLine = (s: string): string => s.replace(/[\r\n]+/g, ' ');

const isAscii = (s: string): boolean => /^[\x20-\x7e\t]*$/.test(s);

// 45 bytes of UTF-8 give 60 base64 characters, so each word stays within 75 characters.
const WORD_BYTES = 45;

/// The encoded words of a text, each cut at a character boundary.
export function encodedWords(s: string): string[] {
  const enc = new TextEncoder();
  const words: string[] = [];
  let chunk = '';
  let size = 0;
  for (const ch of s) {
    const n = enc.encode(ch).length;
    if (size + n > WORD_BYTES && chunk !== '') {
      words.push(chunk);
      chunk = '';
      size = 0;
    }
    chunk += ch;
    size += n;
  }
  if (chunk !== '' || words.length === 0) words.push(chunk);
  return words.map((w) => `=?UTF-8?B?${bytesToBase64(enc.encode(w))}?=`);
}

/// An unstructured header value (the subject): as it is when ASCII, else (or when it holds
/// "=?", which a reader would take for the start of an encoded word) encoded words joined
/// by a fold.
export function headerText(value: string): string {
  const line = oneLine(value);
  return isAscii(line) && !line.includes('=?') ? line : encodedWords(line).join('\r\n ');
}

/// A display name as a phrase: an ASCII name in double quotes with quotes and backslashes
/// escaped; any other name as encoded words.
export function displayName(name: string): string {
  const line = oneLine(name).trim();
  if (isAscii(line)) return `"${line.replace(/[\\"]/g, (c) => `\\${c}`)}"`;
  return encodedWords(line).join(' ');
}

/// "name <address>" with the name as a phrase, or the bare address.
export function mailbox(address: string, name: string | null | undefined): string {
  const addr = oneLine(address).trim();
  const n = (name ?? '').trim();
  return n === '' ? addr : `${displayName(n)} <${addr}>`;
}

/// A message id in exactly one pair of angle brackets.
export function bracketId(id: string): string {
  let s = oneLine(id).trim();
  if (s.startsWith('<')) s = s.slice(1);
  if (s.endsWith('>')) s = s.slice(0, -1);
  return `<${s}>`;
}

/// A file name for a quoted MIME parameter: quotes, backslashes, CR and LF become "_";
/// a name that is not ASCII goes as encoded words inside the quotes.
export function quotedFileName(name: string): string {
  const safe = name.replace(/["\\\r\n]/g, '_');
  return isAscii(safe) ? `"${safe}"` : `"${encodedWords(safe).join(' ')}"`;
}
