// @vitest-environment jsdom
// Rich-text notes as LibreOffice and pandoc read them, and an RTF that LibreOffice made.
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { readOwnRtf, richHtmlToRtf, rtfToRichHtml } from '../../src/lib/documents/rtf';
import { cleanRichText } from '../../src/lib/html/sanitize';
import { has, run, soffice, workDir } from './tools';

const dir = workDir();
afterAll(() => rmSync(dir, { recursive: true, force: true }));
const NOTE = '<h2>Shopping</h2><p>Café <b>bold</b> and <i>italic</i> and <a href="https://example.org/">a link</a>.</p><ul><li>Bread</li><li>Milk</li></ul>';

describe.skipIf(!has('soffice'))('LibreOffice', () => {
  it('reads the text of our RTF', async () => {
    const file = join(dir, 'note.rtf');
    writeFileSync(file, await richHtmlToRtf(NOTE));
    const r = soffice(dir, ['--convert-to', 'txt:Text (encoded):UTF8', '--outdir', dir, file]);
    const txt = join(dir, 'note.txt');
    expect(existsSync(txt), r.out).toBe(true);
    const text = readFileSync(txt, 'utf8');
    for (const t of ['Shopping', 'Café bold and italic and a link.', 'Bread', 'Milk']) expect(text).toContain(t);
    // None of the private copy shows.
    expect(text).not.toMatch(/quorvelle|[0-9a-f]{64}/);
  });

  it('makes an RTF from HTML that reads as foreign, with its text kept', async () => {
    const html = join(dir, 'small.html');
    writeFileSync(html, '<html><body><p>Hello <b>bold</b> world</p><p style="text-align:center">Centred é</p></body></html>');
    const r = soffice(dir, ['--convert-to', 'rtf:Rich Text Format', '--outdir', dir, html]);
    const file = join(dir, 'small.rtf');
    expect(existsSync(file), r.out).toBe(true);
    const rtf = readFileSync(file, 'latin1');
    expect(await readOwnRtf(rtf)).toEqual({ kind: 'foreign' });
    const got = cleanRichText(rtfToRichHtml(rtf));
    expect(got).toContain('<strong>bold</strong>');
    expect(got.replace(/<[^>]+>/g, '')).toContain('Hello bold world');
    expect(got.replace(/<[^>]+>/g, '')).toContain('Centred é');
  });
});

describe.skipIf(!has('pandoc'))('pandoc', () => {
  it('reads the text of our RTF', async () => {
    const file = join(dir, 'pandoc.rtf');
    writeFileSync(file, await richHtmlToRtf(NOTE));
    const r = run('pandoc', ['-f', 'rtf', '-t', 'plain', file]);
    expect(r.status, r.out).toBe(0);
    // Debian's pandoc drops the blank that follows a \u escape and its fallback "?" (LibreOffice keeps it).
    for (const t of ['Shopping', 'Café', 'bold and italic and a link.', 'Bread', 'Milk']) expect(r.out.replace(/\s+/g, ' ')).toContain(t);
    expect(r.out).not.toMatch(/quorvelle|[0-9a-f]{64}/);
  });
});
