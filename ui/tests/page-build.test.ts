// The page document and the build output the native shell embeds.
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, describe, expect, it } from 'vitest';
import { FONT_ASSET_DIR, FONT_FACES } from '../src/lib/documents/render';

const root = resolve(fileURLToPath(new URL('..', import.meta.url)));

/// Every file under `dir` (none when it is missing).
function filesUnder(dir: string): string[] {
  if (!existsSync(dir)) return [];
  return readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((e) => e.isFile())
    .map((e) => join(e.parentPath, e.name));
}

/// Whether `dist` is a whole build output made after the last change to any of the page's
/// inputs (the same inputs the native build rebuilds the page for): none of them is newer
/// than the oldest file written there.
function currentBuild(dist: string): boolean {
  const outputs = filesUnder(dist);
  if (!existsSync(join(dist, 'index.html')) || !existsSync(join(dist, 'assets'))) return false;
  const built = Math.min(...outputs.map((f) => statSync(f).mtimeMs));
  const inputs = [
    ...filesUnder(join(root, 'src')),
    ...filesUnder(join(root, 'public')),
    ...['index.html', 'package.json', 'package-lock.json', 'vite.config.ts', 'vite.config.js', 'tsconfig.json', 'svelte.config.js']
      .map((f) => join(root, f))
      .filter((f) => existsSync(f)),
  ];
  return inputs.every((f) => statSync(f).mtimeMs <= built);
}

// The test command passes the page it has just built (QV_PAGE_DIST); that output is checked
// as it stands while it is current. Otherwise (or when it is not current) the page is built
// here, into a directory of its own.
const given = process.env.QV_PAGE_DIST;
const reuse = given !== undefined && given !== '' && currentBuild(given);
const out = reuse ? given : mkdtempSync(join(tmpdir(), 'qv-ui-build-'));
afterAll(() => {
  if (!reuse) rmSync(out, { recursive: true, force: true });
});

function csp(html: string): Map<string, string[]> {
  const m = /http-equiv="Content-Security-Policy"\s+content="([^"]+)"/.exec(html);
  const map = new Map<string, string[]>();
  for (const d of (m?.[1] ?? '').split(';')) {
    const [name, ...values] = d.trim().split(/\s+/);
    if (name) map.set(name, values);
  }
  return map;
}

describe('the built page', async () => {
  if (!reuse) await (await import('vite')).build({ root, logLevel: 'silent', build: { outDir: out, emptyOutDir: true } });
  const html = readFileSync(join(out, 'index.html'), 'utf8');
  const assets = readdirSync(join(out, 'assets'));

  it('has the document structure every window loads', () => {
    expect(html).toMatch(/^<!doctype html>\s*<html lang="en">/i);
    expect(html).toContain('<meta charset="UTF-8" />');
    expect(html).toContain('<meta name="viewport" content="width=device-width, initial-scale=1.0" />');
    expect(html).toContain('<title>Quorvelle</title>');
    expect(html).toMatch(/<body>\s*<div id="app"><\/div>\s*<\/body>/);
  });

  it('loads one module script and one stylesheet, content-hashed under /assets/', () => {
    const scripts = [...html.matchAll(/<script([^>]*)>/g)].map((m) => m[1]!);
    expect(scripts).toHaveLength(1);
    expect(scripts[0]).toMatch(/type="module"/);
    expect(scripts[0]).toMatch(/src="\/assets\/index-[\w-]{8}\.js"/);
    expect(html).toMatch(/<link rel="stylesheet"[^>]* href="\/assets\/index-[\w-]{8}\.css">/);
    // No inline script anywhere.
    expect(html).not.toMatch(/<script(?![^>]*src=)[^>]*>/);
    for (const f of assets.filter((a) => a !== 'fonts')) expect(f).toMatch(/^[\w.-]+-[\w-]{8}\.(js|css|mjs|wasm|png)$/);
  });

  it('keeps the embedded faces under the fixed names the print page asks for', () => {
    const fonts = readdirSync(join(out, 'assets', 'fonts')).sort();
    expect(fonts).toEqual(FONT_FACES.map((f) => f.path.slice(FONT_ASSET_DIR.length)).sort());
    expect(FONT_ASSET_DIR).toBe('/assets/fonts/');
    const css = assets.filter((a) => a.endsWith('.css')).map((a) => readFileSync(join(out, 'assets', a), 'utf8')).join('');
    for (const f of FONT_FACES) expect(css).toContain(f.path);
  });

  it('puts each on-demand root into its own files', () => {
    for (const root of ['DocsWindow', 'FilesWindow', 'ChatWindow', 'CodecProbe']) {
      expect(assets.some((f) => f.startsWith(root + '-') && f.endsWith('.js'))).toBe(true);
    }
  });

  it("keeps the main window's on-demand screens out of the first bundle", () => {
    // The sign-in card needs only the first bundle: these screens load when first shown.
    const entry = /src="\/assets\/(index-[\w-]{8}\.js)"/.exec(html)![1]!;
    const code = readFileSync(join(out, 'assets', entry), 'utf8');
    for (const screen of ['VaultListScreen', 'NotesScreen', 'SettingsDialog', 'ContactsScreen']) {
      expect(assets.some((f) => f.startsWith(screen + '-') && f.endsWith('.js')), screen).toBe(true);
      expect(code, screen).not.toMatch(new RegExp(`(?:from|import)\\s*["']\\./${screen}-`));
    }
  });

  it('declares a strict content-security policy', () => {
    const p = csp(html);
    expect(p.get('default-src')).toEqual(["'none'"]);
    expect(p.get('script-src')).toEqual(["'self'", "'wasm-unsafe-eval'"]);
    // Beside the app's own files, only the preview documents' sheets, by hash.
    const [self, ...hashes] = p.get('style-src') ?? [];
    expect(self).toBe("'self'");
    for (const h of hashes) expect(h).toMatch(/^'sha256-[A-Za-z0-9+/]{43}='$/);
    expect(p.get('object-src')).toEqual(["'none'"]);
    expect(p.get('base-uri')).toEqual(["'none'"]);
    expect(p.get('form-action')).toEqual(["'none'"]);
    // Only images may come from the web: mail shown in text-made frames (which inherit
    // this policy) loads the remote images the user allowed. A link in such a frame may
    // start a navigation of the frame, which the shell's navigation guard refuses and hands
    // to the desktop: no outside page is ever shown.
    expect(p.get('img-src')).toEqual(["'self'", 'data:', 'blob:', 'http:', 'https:']);
    expect(p.get('frame-src')).toEqual(["'self'", 'blob:', 'http:', 'https:', 'mailto:']);
    for (const [name, values] of p) {
      expect(values).not.toContain("'unsafe-eval'");
      if (name !== 'img-src' && name !== 'frame-src') expect(values.some((v) => /^https?:/.test(v) || v === '*'), name).toBe(false);
    }
  });
});
