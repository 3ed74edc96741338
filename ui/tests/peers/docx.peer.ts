// @vitest-environment jsdom
// DOCX packages as LibreOffice and python-docx read them.
import { existsSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { exportDocx } from '../../src/lib/documents/export/docx';
import { newQvdoc, type QvdocModel } from '../../src/lib/documents/qvdoc';
import { has, run, soffice, solidPng, workDir, writeBytes } from './tools';

const dir = workDir();
afterAll(() => rmSync(dir, { recursive: true, force: true }));

const fixture = (): QvdocModel => {
  const d = newQvdoc('Quarterly report', '2026-03-01T08:00:00Z');
  d.meta.author = 'Ann Lee';
  d.meta.language = 'en-GB';
  d.meta.page = { size: 'letter', marginMm: 25, numbering: true };
  d.bodyHtml =
    '<h1 id="h-summary">Summary</h1><toc></toc><p>Plain <b>bold</b> and <i>italic</i> and a <a href="https://example.org/report">link</a>.</p>' +
    '<h2 id="h-lists">Lists</h2><ul><li>First bullet<ul><li>Nested bullet</li></ul></li><li>Second bullet</li></ul>' +
    '<ol style="list-style-type: lower-roman"><li>Numbered one</li><li>Numbered two</li></ol>' +
    '<ul data-tasks="1"><li data-checked="true">Done task</li><li data-checked="false">Open task</li></ul>' +
    '<figure data-width="50" data-align="center"><img data-ref="i1" alt="Blue square"><figcaption>Figure one</figcaption></figure>' +
    '<blockquote><p>Quoted text</p></blockquote><pagebreak></pagebreak><h2 id="h-next">Next steps</h2><p>Second page.</p>' +
    '<ol style="list-style-type: lower-roman"><li>Numbered again</li></ol><ul><li>Bullet<ol><li>Sub one</li><li>Sub two</li></ol></li><li>Bullet<ol><li>Sub again</li></ol></li></ul>';
  d.media = [{ id: 'i1', type: 'image/png', data: solidPng(80, 60, [37, 99, 235]) }];
  return d;
};

describe.skipIf(!has('soffice'))('LibreOffice', () => {
  it('converts the package to PDF with every text, two pages and their numbers', () => {
    const file = writeBytes(dir, 'report.docx', exportDocx(fixture()).bytes);
    const r = soffice(dir, ['--convert-to', 'pdf', '--outdir', dir, file]);
    const pdf = join(dir, 'report.pdf');
    expect(existsSync(pdf), r.out).toBe(true);
    expect(run('pdfinfo', [pdf]).out).toMatch(/Pages:\s+2\b[\s\S]*Page size:\s+612 x 792 pts/);
    const [one = '', two = ''] = [1, 2].map((p) => run('pdftotext', ['-layout', '-f', String(p), '-l', String(p), pdf, '-']).out);
    for (const t of ['Summary', 'Plain bold and italic and a link.', 'Lists', 'Nested bullet', 'Numbered one', '☑ Done task', '☐ Open task', 'Figure one', 'Quoted text'])
      expect(one!).toContain(t);
    expect(one!).toMatch(/\bi\.\s+Numbered one/);
    expect(two!).toContain('Next steps');
    // Every list counts from its own start, also a list nested under a later item.
    expect(two!).toMatch(/\bi\.\s+Numbered again/);
    expect(two!).toMatch(/\bb\.\s+Sub two/);
    expect(two!).toMatch(/\ba\.\s+Sub again/);
    // The footer's page numbers, centred at the foot.
    expect(one!.trim().split('\n').pop()?.trim()).toBe('1');
    expect(two!.trim().split('\n').pop()?.trim()).toBe('2');
  });
});

describe.skipIf(!has('/usr/bin/python3', ['-c', 'import docx']))('python-docx', () => {
  it('reads the paragraphs with their styles, the core properties and the picture', () => {
    const file = writeBytes(dir, 'read.docx', exportDocx(fixture()).bytes);
    const script = [
      'import docx, json, sys',
      'd = docx.Document(sys.argv[1])',
      'print(json.dumps({',
      ' "paragraphs": [[p.style.name, p.text] for p in d.paragraphs if p.text.strip()],',
      ' "title": d.core_properties.title, "author": d.core_properties.author, "language": d.core_properties.language,',
      ' "created": d.core_properties.created.isoformat(),',
      ' "shapes": [[s.width, s.height] for s in d.inline_shapes],',
      ' "section": [d.sections[0].page_width, d.sections[0].top_margin],',
      '}))',
    ].join('\n');
    const r = run('/usr/bin/python3', ['-c', script, file]);
    expect(r.status, r.out).toBe(0);
    const got = JSON.parse(r.out) as {
      paragraphs: Array<[string, string]>;
      title: string;
      author: string;
      language: string;
      created: string;
      shapes: Array<[number, number]>;
      section: [number, number];
    };
    expect(got.paragraphs.filter(([s]) => s.startsWith('Heading'))).toEqual([
      ['Heading 1', 'Summary'],
      ['Heading 2', 'Lists'],
      ['Heading 2', 'Next steps'],
    ]);
    const texts = got.paragraphs.map(([, t]) => t);
    // This python-docx leaves the runs inside hyperlinks (the link, the contents entries) out of a paragraph's text.
    expect(texts).toEqual(expect.arrayContaining(['Plain bold and italic and a .', 'First bullet', 'Nested bullet', '☑ Done task', 'Figure one', 'Quoted text', 'Second page.']));
    expect(got).toMatchObject({ title: 'Quarterly report', author: 'Ann Lee', language: 'en-GB' });
    expect(got.created.startsWith('2026-03-01T08:00:00')).toBe(true);
    // Half the usable letter width (12240 − 2 × 1417 twips), in EMU; 80 by 60 proportions.
    const cx = Math.round(((12240 - 2 * 1417) / 2) * 635);
    expect(got.shapes).toEqual([[cx, Math.round((cx * 60) / 80)]]);
    expect(got.section).toEqual([12240 * 635, 1417 * 635]);
  });
});
