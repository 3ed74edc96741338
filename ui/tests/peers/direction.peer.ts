// @vitest-environment jsdom
// Right-to-left paragraphs of a document as LibreOffice and pandoc read them from the exports.
import { readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { exportDocx } from '../../src/lib/documents/export/docx';
import { exportEpub } from '../../src/lib/documents/export/epub';
import { newQvdoc, type QvdocModel } from '../../src/lib/documents/qvdoc';
import { has, run, soffice, workDir, writeBytes } from './tools';

const dir = workDir();
afterAll(() => rmSync(dir, { recursive: true, force: true }));

// A document that mixes directions, and the direction each paragraph reads in: the first
// strong letter decides, in a heading, a list item and a quotation as in a paragraph.
const BODY =
  '<h1 id="h-a">דוח רבעוני</h1><p>Plain English paragraph.</p><p>שלום עולם, זו פסקה.</p><p>مرحبا بالعالم!</p>' +
  '<p>2026: Report on עברית</p><p>2026: דוח on English</p><p><b>שורה</b> ראשונה</p>' +
  '<ul><li>פריט ראשון</li><li>Second item</li></ul><ol><li>First</li><li>البند الثاني</li></ol><blockquote><p>ציטוט קצר</p></blockquote>';
const DIRECTIONS: Record<string, 'ltr' | 'rtl'> = {
  'דוח רבעוני': 'rtl',
  'Plain English paragraph.': 'ltr',
  'שלום עולם, זו פסקה.': 'rtl',
  'مرحبا بالعالم!': 'rtl',
  '2026: Report on עברית': 'ltr',
  '2026: דוח on English': 'rtl',
  'שורה ראשונה': 'rtl',
  'פריט ראשון': 'rtl',
  'Second item': 'ltr',
  First: 'ltr',
  'البند الثاني': 'rtl',
  'ציטוט קצר': 'rtl',
};
const fixture = (): QvdocModel => {
  const d = newQvdoc('Directions', '2026-03-01T08:00:00Z');
  d.bodyHtml = BODY;
  return d;
};

const TEXT = 'urn:oasis:names:tc:opendocument:xmlns:text:1.0';
const STYLE = 'urn:oasis:names:tc:opendocument:xmlns:style:1.0';
/// LibreOffice's flat ODT of a DOCX export, and what it printed.
function asFlatOdt(name: string, d: QvdocModel): { xml: Document; out: string } {
  const file = writeBytes(dir, `${name}.docx`, exportDocx(d).bytes);
  const r = soffice(dir, ['--convert-to', 'fodt', '--outdir', dir, file]);
  const xml = new DOMParser().parseFromString(readFileSync(join(dir, `${name}.fodt`), 'utf8'), 'application/xml');
  return { xml, out: r.out };
}

describe.skipIf(!has('soffice'))('LibreOffice', () => {
  it('lays out each paragraph of the DOCX export in the direction of its text', () => {
    const { xml, out } = asFlatOdt('directions', fixture());
    const modes = new Map<string, string>();
    for (const s of Array.from(xml.getElementsByTagNameNS(STYLE, 'style'))) {
      const props = s.getElementsByTagNameNS(STYLE, 'paragraph-properties')[0];
      const mode = props?.getAttributeNS(STYLE, 'writing-mode');
      if (mode) modes.set(s.getAttributeNS(STYLE, 'name') ?? '', mode);
    }
    const got = new Map<string, string>();
    for (const tag of ['p', 'h'])
      for (const p of Array.from(xml.getElementsByTagNameNS(TEXT, tag))) {
        const mode = modes.get(p.getAttributeNS(TEXT, 'style-name') ?? '') ?? 'lr-tb';
        got.set(p.textContent ?? '', mode.startsWith('rl') ? 'rtl' : 'ltr');
      }
    expect(Object.fromEntries(got), out).toEqual(DIRECTIONS);
  });

  it('shows bold and italic right-to-left words as bold and italic (the complex-script weight and posture)', () => {
    const d = fixture();
    d.bodyHtml = '<p><b>שורה</b> ראשונה <i>נטוי</i> and <b>bold</b></p>';
    const { xml, out } = asFlatOdt('weights', d);
    const looks = new Map<string, string>();
    for (const s of Array.from(xml.getElementsByTagNameNS(STYLE, 'style'))) {
      const props = s.getElementsByTagNameNS(STYLE, 'text-properties')[0];
      if (!props) continue;
      const weight = props.getAttributeNS(STYLE, 'font-weight-complex') ?? '';
      const posture = props.getAttributeNS(STYLE, 'font-style-complex') ?? '';
      looks.set(s.getAttributeNS(STYLE, 'name') ?? '', `${weight}/${posture}`);
    }
    const got: Record<string, string> = {};
    for (const span of Array.from(xml.getElementsByTagNameNS(TEXT, 'span')))
      got[span.textContent ?? ''] = looks.get(span.getAttributeNS(TEXT, 'style-name') ?? '') ?? '/';
    expect(got, out).toMatchObject({ שורה: 'bold/', נטוי: '/italic' });
  });
});

describe.skipIf(!has('pandoc'))('pandoc', () => {
  it('reads the EPUB export’s right-to-left heading with its direction, and the left-to-right one without', () => {
    const d = fixture();
    d.bodyHtml = '<h1 id="h-a">דוח רבעוני</h1><p>שלום</p><h2 id="h-b">Summary</h2><p>Text.</p>';
    const file = writeBytes(dir, 'directions.epub', exportEpub(d).bytes);
    const html = run('pandoc', ['-f', 'epub', '-t', 'html', file]).out;
    expect(html).toMatch(/<h1 dir="rtl"[^>]*>דוח רבעוני<\/h1>/);
    expect(html).toMatch(/<h2 id="[^"]*">Summary<\/h2>/);
  });
});
