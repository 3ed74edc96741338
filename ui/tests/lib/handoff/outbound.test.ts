// @vitest-environment jsdom
// Which files may leave as attachments and in which form, a document as a mail, and the
// hand-offs between windows.
import { describe, expect, it } from 'vitest';
import {
  DOCX_TYPE,
  NOT_READ_TEXT,
  chatAttachmentLimit,
  documentMailPrefill,
  mailAttachmentLimit,
  megabytesText,
  outboundRefusal,
  prepareOutboundFile,
  prepareOutboundFiles,
  safeDocxName,
  type FileRef,
} from '../../../src/lib/handoff/outbound';
import { handToChat, handToComposer, takeChatHandoff, takeComposeHandoff, type HandoffDeps } from '../../../src/lib/handoff/handoff';
import { newQvdoc, writeQvdoc, type QvdocModel } from '../../../src/lib/documents/qvdoc';

const MIB = 1024 * 1024;
const bytesOf = (n: number) => new Uint8Array(n);
const text = (s: string) => new TextEncoder().encode(s);

function doc(title: string, bodyHtml = '<p>Hello</p>', media: QvdocModel['media'] = []): QvdocModel {
  return { ...newQvdoc(title, '2026-12-01T09:00:00Z'), bodyHtml, media };
}
// A stand-in for the reader and writer where only the sizes matter.
const sized = (docxBytes: number, title = 'Report') => ({
  readQvdoc: () => ({ doc: doc(title) }),
  exportDocx: () => ({ bytes: bytesOf(docxBytes) }),
});

describe('outbound refusals before reading', () => {
  it.each<[string, number, number, string | null]>([
    ['Passwords.KDBX', 1024, mailAttachmentLimit, 'A password vault can’t be sent as an attachment.'],
    ['passwords.kdbx', 1024, chatAttachmentLimit, 'A password vault can’t be sent as an attachment.'],
    ['big note.md', 13 * MIB, mailAttachmentLimit, 'Over the 12 MB attachment limit.'],
    ['huge.qvdoc', 40 * MIB, mailAttachmentLimit, null],
    ['exactly.bin', 12 * MIB, mailAttachmentLimit, null],
    ['chat.bin', 2_097_152, chatAttachmentLimit, null],
    ['chat.bin', 2_097_153, chatAttachmentLimit, 'Over the 2 MB attachment limit.'],
  ])('%s of %i bytes under %i', (name, size, limit, want) => expect(outboundRefusal(name, size, limit)).toBe(want));

  it.each([
    [12 * MIB, '12 MB'],
    [2.5 * MIB, '2.5 MB'],
    [13 * MIB + 1, '13.0 MB'],
    [1024, '0.0 MB'],
  ])('%i bytes read %s', (n, want) => expect(megabytesText(n)).toBe(want));
});

describe('preparing one file', () => {
  it('converts a document to Word under its safe title', () => {
    const real = prepareOutboundFile('plan.qvdoc', 'application/vnd.quorvelle.qvdoc+xml', text(writeQvdoc(doc('Plan / Q1: draft?'))), mailAttachmentLimit);
    expect(real.ok).toBe(true);
    if (!real.ok) return;
    expect(real.converted).toBe(true);
    expect(real.attachment.filename).toBe('Plan Q1 draft.docx');
    expect(real.attachment.contentType).toBe(DOCX_TYPE);
    expect(Array.from(real.attachment.bytes.slice(0, 2))).toEqual([0x50, 0x4b]);
  });

  it.each<[string, string, Uint8Array, number, Parameters<typeof prepareOutboundFile>[4], string]>([
    ['a 20 MiB document whose Word file is 3 MiB', 'big.qvdoc', bytesOf(20 * MIB), mailAttachmentLimit, sized(3 * MIB), 'ok Report.docx'],
    ['one whose Word file is 13 MiB', 'big.qvdoc', bytesOf(20 * MIB), mailAttachmentLimit, sized(13 * MIB), 'too-large Converted to Word it is 13 MB, over the 12 MB attachment limit.'],
    ['a document over the reader’s cap', 'huge.qvdoc', new Uint8Array(25 * MIB + 1).fill(0x20), mailAttachmentLimit, {}, 'unreadable This document can’t be read, so it can’t be converted.'],
    ['a document that is no XML', 'bad.qvdoc', text('not a document'), mailAttachmentLimit, {}, 'unreadable This document can’t be read, so it can’t be converted.'],
    ['a document that is no UTF-8', 'bad.qvdoc', new Uint8Array([0x3c, 0xff, 0xfe]), mailAttachmentLimit, {}, 'unreadable This document can’t be read, so it can’t be converted.'],
    [
      'a writer that fails',
      'odd.qvdoc',
      bytesOf(10),
      mailAttachmentLimit,
      { readQvdoc: () => ({ doc: doc('x') }), exportDocx: () => { throw new Error('zip'); } },
      'unreadable This document can’t be converted.',
    ],
    ['a vault of 1 KiB', 'Team.KdBx', bytesOf(1024), chatAttachmentLimit, {}, 'vault A password vault can’t be sent as an attachment.'],
    ['any other file at the chat limit', 'photo.jpg', bytesOf(2_097_152), chatAttachmentLimit, {}, 'ok photo.jpg'],
    ['one byte more', 'photo.jpg', bytesOf(2_097_153), chatAttachmentLimit, {}, 'too-large Over the 2 MB attachment limit.'],
  ])('%s', (_name, filename, bytes, limit, deps, want) => {
    const p = prepareOutboundFile(filename, 'application/octet-stream', bytes, limit, deps);
    expect(p.ok ? `ok ${p.attachment.filename}` : `${p.reason} ${p.detail}`).toBe(want);
  });

  it.each([
    ['Plan / Q1: draft?', 'x.qvdoc', 'Plan Q1 draft.docx'],
    ['  ..Notes\tfor\u0001 you..  ', 'x.qvdoc', 'Notes for you.docx'],
    ['../..//', 'Budget.qvdoc', 'Budget.docx'],
    ['...', 'readme.MD', 'readme.docx'],
    ['', '.qvdoc', 'Document.docx'],
    ['x'.repeat(130), 'a.qvdoc', `${'x'.repeat(120)}.docx`],
  ])('safe name of %j from %s', (title, file, want) => expect(safeDocxName(title, file)).toBe(want));
});

describe('preparing referenced files', () => {
  it('reads each in turn, collects refusals, and goes on past one that cannot be read', async () => {
    const refs: FileRef[] = [
      { id: 'a', headersBlob: '{"filename":"notes.txt","contentType":""}' },
      { id: 'gone', headersBlob: '{"filename":"lost.txt"}' },
      { id: 'v', headersBlob: '{"filename":"team.kdbx","contentType":"application/x-keepass2"}' },
      { id: 'b', headersBlob: 'not readable' },
    ];
    const seen: Array<[string, string]> = [];
    const got = await prepareOutboundFiles(refs, mailAttachmentLimit, {
      headers: async (blob) => JSON.parse(blob),
      content: async (id, m) => {
        seen.push([id, m.contentType]);
        if (id === 'gone') throw new Error('no content');
        return { bytes: text(`content of ${id}`) };
      },
    });
    expect(got.attachments).toEqual([{ filename: 'notes.txt', contentType: 'application/octet-stream', bytes: text('content of a') }]);
    expect(got.refused).toEqual([NOT_READ_TEXT, 'team.kdbx: A password vault can’t be sent as an attachment.', NOT_READ_TEXT]);
    expect(seen[0]).toEqual(['a', 'application/octet-stream']);
  });
});

describe('a document as a mail', () => {
  it('puts its images inline, drops images it does not hold, and takes its title', () => {
    const d = doc('  Trip report ', '<p>See <b>this</b>:</p><figure><img data-ref="i1" alt="map"><img data-ref="i9" alt="gone"></figure>', [
      { id: 'i1', type: 'image/png', data: 'AAAA' },
    ]);
    const m = documentMailPrefill(d);
    expect(m.subject).toBe('Trip report');
    expect(m.bodyHtml).toBe('<p>See <b>this</b>:</p><figure><img alt="map" src="data:image/png;base64,AAAA"></figure>');
    expect(m.body).toContain('See this:');
    expect('subject' in documentMailPrefill(doc('   '))).toBe(false);
  });
});

describe('hand-offs', () => {
  function nativeMap() {
    const map = new Map<string, string>();
    const calls: string[] = [];
    const d: HandoffDeps = {
      set: async (k, v) => (calls.push(`set ${k}`), map.set(k, v)),
      take: async (k) => {
        calls.push(`take ${k}`);
        const v = map.get(k) ?? null;
        map.delete(k);
        return v;
      },
      emit: async (e) => void calls.push(`emit ${e}`),
      openChat: async () => calls.push('open chat'),
    };
    return { map, calls, d };
  }

  it('stores before it wakes the receiver, and a hand-off is taken once', async () => {
    const n = nativeMap();
    const files = [{ id: 'f1', headersBlob: 'h' }];
    await handToComposer({ files, prefill: { subject: 'Hi', body: 'x' } }, n.d);
    await handToChat(files, n.d);
    expect(n.calls).toEqual(['set compose-with', 'emit quorvelle://compose-with', 'set chat-send', 'open chat', 'emit quorvelle://chat-send']);
    expect(await takeComposeHandoff(n.d)).toEqual({ files, prefill: { subject: 'Hi', body: 'x' } });
    expect(await takeComposeHandoff(n.d)).toBeNull();
    expect(await takeChatHandoff(n.d)).toEqual({ files });
  });

  it.each(['', 'not json', '[]', '{"files":"f"}', '{"prefill":{}}', 'null'])('drops %j', async (value) => {
    const n = nativeMap();
    n.map.set('compose-with', value);
    expect(await takeComposeHandoff(n.d)).toBeNull();
  });
});
