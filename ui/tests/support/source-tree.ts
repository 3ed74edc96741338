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
