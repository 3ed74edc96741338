// The texts of the "This device" block.
import { describe, expect, it } from 'vitest';
import { integrityText, usageLine } from '../../../src/features/settings/deviceTexts';
import { deviceSizeText as localSizeText } from '../../../src/lib/sizes';

describe('this device', () => {
  it.each([
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [10 * 1024, '10 KB'],
    [3 * 1024 * 1024 + 300 * 1024, '3.3 MB'],
    [5 * 1024 ** 5, '5,120 TB'],
  ])('local size of %d bytes is %s', (n, text) => {
    expect(localSizeText(n)).toBe(text);
  });

  it.each([
    ['sound', { ok: true, orphanRows: 0, searchIndexOk: true, detail: '' }, 'No problems found.'],
    ['orphan rows win over the index', { ok: false, orphanRows: 3, searchIndexOk: false, detail: 'x' }, '3 message(s) are filed under a folder that no longer exists'],
    ['the index', { ok: false, orphanRows: 0, searchIndexOk: false, detail: 'x' }, 'The search index no longer matches your mail'],
    ['anything else', { ok: false, orphanRows: 0, searchIndexOk: true, detail: 'page 7 unreadable' }, 'This device’s store is damaged: page 7 unreadable'],
  ])('integrity: %s', (_, report, start) => {
    const text = integrityText(report);
    expect(text.startsWith(start)).toBe(true);
    if (report.orphanRows > 0) expect(text).not.toContain('search index');
  });

  it('words the usage, with the retained part only when something is retained', () => {
    const u = { totalBytes: 2048, fileBytes: 1024, attachmentBytes: 512, messageBodyBytes: 512, boardBytes: 0, retainedBytes: 0, retainedMessages: 0, retainedFiles: 0 };
    expect(usageLine(u)).toEqual({ text: 'This device holds 2.0 KB (1.0 KB files, 512 B attachments, 512 B messages).', retained: null, retainedRest: '' });
    const r = usageLine({ ...u, retainedBytes: 1536, retainedMessages: 2, retainedFiles: 1 });
    expect(r.retained).toBe('1.5 KB');
    expect(r.retainedRest).toBe(' of that (2 message(s), 1 file(s)) is no longer on the server. These are your only copies.');
  });
});
