// File names the page proposes or stores. A name that came from elsewhere (a peer's shared
// file, a message's attachment, a chat upload, an archive entry, a document's title) is
// only ever a name: never a path, never "." or "..", and nothing in it that a file chooser
// or a file system reads differently from what the user sees.

/// The longest name most Linux file systems keep, in UTF-8 bytes.
export const MAX_NAME_BYTES = 255;

/// An extension this long or shorter survives the shortening of a long name.
const MAX_KEPT_EXTENSION = 16;

// C0 and C1 controls and DEL, line and paragraph separators, and the marks, embeddings,
// overrides and isolates that turn text around ("invoice\u202Efdp.exe" shows as
// "invoiceexe.pdf").
// eslint-disable-next-line no-control-regex
const UNSHOWN = /[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u2028\u2029\u202a-\u202e\u2066-\u2069]/g;

const utf8Length = (s: string) => new TextEncoder().encode(s).length;

/// The name cut to `max` UTF-8 bytes, whole characters only, keeping a short extension.
function bounded(name: string, max: number): string {
  if (utf8Length(name) <= max) return name;
  const dot = name.lastIndexOf('.');
  const ext = dot > 0 && name.length - dot <= MAX_KEPT_EXTENSION ? name.slice(dot) : '';
  let room = max - utf8Length(ext);
  let stem = '';
  for (const ch of Array.from(ext ? name.slice(0, dot) : name)) {
    const n = utf8Length(ch);
    if (n > room) break;
    stem += ch;
    room -= n;
  }
  return stem.trimEnd() + ext;
}

/// What is left of a name once the unshown characters are gone and its ends trimmed, cut to
/// the bound; `fallback` when nothing but dots (so also "." and "..") or nothing at all is left.
function cleaned(name: string, fallback: string): string {
  const clean = bounded(name.replace(UNSHOWN, '').trim(), MAX_NAME_BYTES);
  return clean === '' || /^\.+$/.test(clean) ? fallback : clean;
}

/// A name from elsewhere made fit to propose in a save dialog: its last path segment ("/"
/// or "\" ends a segment), without control or direction-changing characters, at most 255
/// bytes, never empty and never only dots.
export function safeFileName(name: string, fallback = 'attachment'): string {
  return cleaned(name.split(/[/\\]/).pop() ?? '', fallback);
}

/// A name from elsewhere as a list or a title shows it: as it was given, paths and all, but
/// without the characters that are not shown or that turn the text around them, so that
/// "invoice\u202Efdp.exe" reads "invoicefdp.exe", not "invoiceexe.pdf".
export const shownName = (name: string): string => name.replace(UNSHOWN, '');

/// A name the page makes from text the user typed (a document's title and its extension) as
/// one file name: each "/" or "\" becomes "-", so "../../x.qvdoc" is stored as
/// "..-..-x.qvdoc", under the same rule as `safeFileName` otherwise.
export function singleFileName(name: string, fallback: string): string {
  const clean = cleaned(name.replace(/[/\\]/g, '-'), fallback);
  // A title of blanks or unshown characters alone leaves only the extension: a hidden file.
  return /^\.[^.]*$/.test(clean) ? fallback : clean;
}
