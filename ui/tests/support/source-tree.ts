// Reads the page's sources and the native command table for the structure checks.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative, resolve, dirname, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

export const UI_ROOT = resolve(fileURLToPath(new URL('../..', import.meta.url)));
export const SRC = join(UI_ROOT, 'src');
export const NATIVE_SRC = resolve(UI_ROOT, '..', 'src');

export function walk(dir: string, accept: (path: string) => boolean): string[] {
  const out: string[] = [];
  for (const name of readdirSync(dir)) {
    if (name === 'node_modules' || name.startsWith('.')) continue;
    const p = join(dir, name);
    if (statSync(p).isDirectory()) out.push(...walk(p, accept));
    else if (accept(p)) out.push(p);
  }
  return out.sort();
}

/// The page's source files as {path relative to src/ with "/" separators, text}.
export function pageSources(): Array<{ path: string; text: string }> {
  return walk(SRC, (p) => /\.(ts|svelte)$/.test(p)).map((p) => ({
    path: relative(SRC, p).split(sep).join('/'),
    text: readFileSync(p, 'utf8'),
  }));
}

/// Every module specifier a file imports or re-exports, static or dynamic.
export function importsOf(text: string): string[] {
  const out: string[] = [];
  const patterns = [
    /\b(?:import|export)\s+(?:type\s+)?[^'"`;]*?\bfrom\s*['"]([^'"]+)['"]/g,
    /\bimport\s*['"]([^'"]+)['"]/g,
    /\bimport\s*\(\s*['"]([^'"]+)['"]\s*\)/g,
  ];
  for (const re of patterns) for (const m of text.matchAll(re)) out.push(m[1]!);
  return out;
}

/// A relative specifier resolved against its file, as a path under src/ (or null when it
/// leaves src/ or names a package).
export function resolveUnderSrc(fromPath: string, specifier: string): string | null {
  if (!specifier.startsWith('.')) return null;
  const abs = resolve(SRC, dirname(fromPath), specifier);
  const rel = relative(SRC, abs);
  if (rel.startsWith('..')) return null;
  return rel.split(sep).join('/');
}

/// Command names of the native command table: entries `{"name", Mode::...}` in any C++
/// source under src/, wherever the table lives.
export function nativeCommandNames(): Set<string> {
  const names = new Set<string>();
  const entry = /\{\s*"([a-z][a-z0-9_]*)"\s*,\s*(?:\w+::)*k?(?:Sync|Async)\b/g;
  for (const f of walk(NATIVE_SRC, (p) => /\.(cpp|cc|h|hpp)$/.test(p))) {
    for (const m of readFileSync(f, 'utf8').matchAll(entry)) names.add(m[1]!);
  }
  return names;
}

/// Native command names the page calls by a literal name: `invoke('name', ...)`, with or
/// without a type argument, as {path, name}.
export function invokedCommands(files: Array<{ path: string; text: string }>): Array<{ path: string; name: string }> {
  const out: Array<{ path: string; name: string }> = [];
  const call = /\binvoke\s*(?:<[\s\S]*?>)?\s*\(\s*(['"`])([^'"`]*)\1/g;
  for (const f of files) for (const m of f.text.matchAll(call)) out.push({ path: f.path, name: m[2]! });
  return out;
}

/// Index just past the bracket that closes the one at `i` (strings and comments skipped).
function closeOf(t: string, i: number): number {
  const open = t[i]!;
  const shut = open === '{' ? '}' : ')';
  let depth = 0;
  for (let k = i; k < t.length; k++) {
    const c = t[k];
    if (c === '/' && t[k + 1] === '/') {
      k = t.indexOf('\n', k);
      if (k < 0) return t.length;
    } else if (c === '/' && t[k + 1] === '*') {
      k = t.indexOf('*/', k) + 1;
    } else if (c === '"' || c === "'" || c === '`') {
      for (k++; k < t.length && t[k] !== c; k++) if (t[k] === '\\') k++;
    } else if (c === open) depth++;
    else if (c === shut && --depth === 0) return k + 1;
  }
  return t.length;
}

/// What a handler's body does that counts as saying something: rethrows, logs, words the
/// failure or sets a shown error or status text.
const REPORTS =
  /\bthrow\b|console\.|\blog\w*\s*\(|\b\w*[Ee]rror\w*\b|\bfail\w*\b|\breport\w*\b|describe\w*\(|TEXTS\.|\b[A-Z][A-Z_]*_(FAILED|TEXT)\b|'(Could not|Couldn)[^']*'|\b\w*[sS]tatus\b|\bnotice\b/;
const COMMENT = /\/\/|\/\*/;
const COMMENT_LINE = /^\s*(\/\/|\/\*|\*)/;

/// The catch blocks and `.catch` handlers that drop what they caught without a word: the
/// body neither uses the caught value nor reports, and no comment stands in the body, after
/// the catch on its line or on the line above it. As "path:line".
export function silentCatches(files: Array<{ path: string; text: string }>): string[] {
  const out: string[] = [];
  for (const { path, text: t } of files) {
    const lines = t.split('\n');
    const lineOf = (i: number) => t.slice(0, i).split('\n').length;
    const says = (body: string, name: string | undefined, at: number, from: string) => {
      const ln = lineOf(at);
      const own = lines[ln - 1]!;
      return (
        COMMENT.test(body) ||
        (name !== undefined && new RegExp(`\\b${name}\\b`).test(body)) ||
        REPORTS.test(body) ||
        COMMENT.test(own.slice(own.indexOf(from))) ||
        COMMENT_LINE.test(lines[ln - 2] ?? '')
      );
    };
    for (const m of t.matchAll(/\bcatch\s*(?:\(\s*(\w+)?[^)]*\))?\s*\{/g)) {
      if (t[m.index! - 1] === '.') continue;
      const open = m.index! + m[0].length - 1;
      if (!says(t.slice(open + 1, closeOf(t, open) - 1), m[1], m.index!, 'catch')) out.push(`${path}:${lineOf(m.index!)}`);
    }
    for (const m of t.matchAll(/\.catch\(/g)) {
      const open = m.index! + m[0].length - 1;
      const end = closeOf(t, open);
      const arg = t.slice(open + 1, end - 1);
      // a named function passed on is one that reports or decides
      const head = arg.match(/^\s*(?:async\s*)?(?:\(\s*(\w+)?[^)]*\)|(\w+))\s*=>/);
      if (!head) continue;
      const after = t.slice(end, t.indexOf('\n', end) < 0 ? t.length : t.indexOf('\n', end));
      if (!says(arg.slice(head[0].length), head[1] ?? head[2], m.index!, '.catch(') && !COMMENT.test(after)) out.push(`${path}:${lineOf(m.index!)}`);
    }
  }
  return out;
}
