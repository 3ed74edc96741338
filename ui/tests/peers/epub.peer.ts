// @vitest-environment jsdom
// EPUB publications as epubcheck and pandoc read them.
import { existsSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { exportEpub } from '../../src/lib/documents/export/epub';
import { newQvdoc, type QvdocModel } from '../../src/lib/documents/qvdoc';
import { has, run, solidPng, workDir, writeBytes } from './tools';

const dir = workDir();
afterAll(() => rmSync(dir, { recursive: true, force: true }));

const sample = (type: 'image/png' | 'image/webp', data: string): QvdocModel => {
  const d = newQvdoc('Quarterly Report 2026', '2026-03-01T10:00:00.250+02:00');
  d.meta.language = 'en-GB';
  d.meta.author = 'Ann Lee';
  d.bodyHtml =
    '<h1 id="h-summary">Summary</h1><toc></toc><p>Text with <b>bold</b> and a <a href="#h-removed">link to a removed heading</a> and <a href="https://example.org/">the web</a>.</p>' +
    '<h2 id="h-figure">Figure</h2><figure data-width="50" data-align="center"><img data-ref="i1" alt="A blue square"><figcaption>The figure</figcaption></figure>' +
    '<ul data-tasks="1"><li data-checked="true">Done</li></ul><pagebreak></pagebreak><h3 id="h-end">End</h3><p>Last words.</p>';
  d.media = [{ id: 'i1', type, data }];
  return d;
};
const PNG = solidPng(80, 60, [37, 99, 235]);
// A lossless 1 by 1 WebP.
const WEBP = 'UklGRhoAAABXRUJQVlA4TA0AAAAvAAAAEAcQERGIiP4HAA==';

// Debian's /usr/bin/epubcheck is the jar itself (run through binfmt where that is set up):
// started with java directly.
const epubcheck = (file: string) => run('java', ['-jar', '/usr/share/java/epubcheck.jar', file]);
describe.skipIf(!existsSync('/usr/share/java/epubcheck.jar') || !has('java', ['-version']))('epubcheck', () => {
  it('passes a PNG-only sample with headings, a contents list, a figure and a link to a removed heading', () => {
    const file = writeBytes(dir, 'sample.epub', exportEpub(sample('image/png', PNG)).bytes);
    const r = epubcheck(file);
    expect(r.out).toMatch(/No errors or warnings detected/);
    expect(r.status, r.out).toBe(0);
  });

  it('reports on a WebP image as this version does (WebP is a core media type only since EPUB 3.3)', () => {
    const file = writeBytes(dir, 'webp.epub', exportEpub(sample('image/webp', WEBP)).bytes);
    const r = epubcheck(file);
    // Recorded, not required: Debian's epubcheck 4.2.6 knows the EPUB 3.2 core media types.
    console.log(`epubcheck on a WebP sample: status ${r.status}\n${r.out.split('\n').filter((l) => /ERROR|WARNING|Messages/.test(l)).join('\n')}`);
    expect([0, 1]).toContain(r.status);
  });
});

describe.skipIf(!has('pandoc'))('pandoc', () => {
  it('reads the publication: headings, text, the figure and the metadata', () => {
    const file = writeBytes(dir, 'read.epub', exportEpub(sample('image/png', PNG)).bytes);
    const md = run('pandoc', ['-f', 'epub', '-t', 'markdown', file]);
    expect(md.status, md.out).toBe(0);
    for (const t of ['Summary', 'Figure', 'End', 'Last words.', 'link to a removed heading', 'The figure', '☑ Done'])
      expect(md.out).toContain(t);
    expect(md.out).toContain('https://example.org/');
    const template = join(dir, 'meta.plain');
    writeFileSync(template, '$title$|$author$|$language$\n');
    const meta = run('pandoc', ['-f', 'epub', '-t', 'plain', '--standalone', '--template', template, file]);
    expect(meta.out.trim()).toBe('Quarterly Report 2026|Ann Lee|en-GB');
  });
});
