import { describe, expect, it } from 'vitest';
import { MAX_NAME_BYTES, safeFileName, shownName, singleFileName } from '../../src/lib/fileName';

const bytes = (s: string) => new TextEncoder().encode(s).length;
const long = 'a'.repeat(300);

describe('a name from elsewhere proposed in a save dialog', () => {
  it.each([
    ['/home/user/.config/autostart/x.desktop', 'x.desktop'],
    ['../../etc/passwd', 'passwd'],
    ['C:\\Users\\x\\evil.exe', 'evil.exe'],
    ['..', 'attachment'],
    ['.', 'attachment'],
    ['a/..', 'attachment'],
    ['...', 'attachment'],
    ['dir/', 'attachment'],
    ['', 'attachment'],
    ['  ', 'attachment'],
    ['re\u0000port\u001b.pdf', 'report.pdf'],
    ['report.pdf\u0000.desktop', 'report.pdf.desktop'],
    ['two\r\nlines.txt', 'twolines.txt'],
    ['invoice\u202Efdp.exe', 'invoicefdp.exe'],
    ['\u2067x\u2069\u200f\u061c.txt', 'x.txt'],
    ['\u0085next\u009b.txt', 'next.txt'],
    ['.bashrc', '.bashrc'],
    ['Q3 plan (final).docx', 'Q3 plan (final).docx'],
    ['Über straße 日本.pdf', 'Über straße 日本.pdf'],
    [`${long}.pdf`, `${'a'.repeat(MAX_NAME_BYTES - 4)}.pdf`],
    [long, 'a'.repeat(MAX_NAME_BYTES)],
    [`${long}.${long}`, 'a'.repeat(MAX_NAME_BYTES)],
    ['.'.repeat(300), 'attachment'],
  ])('safeFileName(%j) = %j', (input, want) => {
    expect(safeFileName(input)).toBe(want);
  });

  it('cuts a long name at whole characters within the byte bound', () => {
    const name = safeFileName(`${'日'.repeat(100)}😀.txt`);
    expect(bytes(name)).toBeLessThanOrEqual(MAX_NAME_BYTES);
    expect(name).toBe(`${'日'.repeat(83)}.txt`);
    const emoji = safeFileName('😀'.repeat(100));
    expect(emoji).toBe('😀'.repeat(63));
  });

  it('takes the fallback it is given', () => {
    expect(safeFileName('/', 'file')).toBe('file');
  });
});

describe('a name the page makes from a title', () => {
  it.each([
    ['../../x.qvdoc', '..-..-x.qvdoc'],
    ['a/b\\c.md', 'a-b-c.md'],
    ['..', 'Untitled.qvdoc'],
    ['\u202e.\u0000', 'Untitled.qvdoc'],
    ['\u200f\u200e.qvdoc', 'Untitled.qvdoc'],
    [' .md', 'Untitled.qvdoc'],
    [`${long}.qvdoc`, `${'a'.repeat(MAX_NAME_BYTES - 6)}.qvdoc`],
    ['Plan.qvdoc', 'Plan.qvdoc'],
  ])('singleFileName(%j) = %j', (input, want) => {
    expect(singleFileName(input, 'Untitled.qvdoc')).toBe(want);
  });
});

describe('a name from elsewhere as a list shows it', () => {
  it.each([
    ['invoice\u202Efdp.exe', 'invoicefdp.exe'],
    ['\u2067x\u2069\u200f\u061c.txt', 'x.txt'],
    ['two\r\nlines.txt', 'twolines.txt'],
    // paths and dots stay as given: only a save takes the last segment
    ['../../etc/x.txt', '../../etc/x.txt'],
    ['..', '..'],
    ['Über straße 日本.pdf', 'Über straße 日本.pdf'],
  ])('shownName(%j) = %j', (input, want) => {
    expect(shownName(input)).toBe(want);
  });
});
