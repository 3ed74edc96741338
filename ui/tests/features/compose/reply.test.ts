// Replies and forwards as the composer gets them: subjects, recipients, quoting, threads.
import { describe, expect, it } from 'vitest';
import {
  ownAddresses,
  prefixedSubject,
  replyAllRecipients,
  replyOpening,
  replyThread,
  withoutInlineCopies,
  type ReplySource,
} from '../../../src/features/compose/reply';

describe('subject prefixes', () => {
  it.each([
    ['  Lunch  ', 'Re:', 'Re: Lunch'],
    ['RE: Lunch', 'Re:', 'RE: Lunch'],
    ['re:Lunch', 'Re:', 're:Lunch'],
    ['Fw: Lunch', 'Fwd:', 'Fwd: Fw: Lunch'],
    ['FWD: Lunch', 'Fwd:', 'FWD: Lunch'],
    ['Fwd: Lunch', 'Re:', 'Re: Fwd: Lunch'],
    ['', 'Re:', 'Re: '],
  ] as const)('%j with %s gives %j', (subject, prefix, want) => {
    expect(prefixedSubject(subject, prefix)).toBe(want);
  });
});

describe('reply-all recipients', () => {
  const own = ownAddresses(' Me@Q.test ', ['work@corp.test', '']);
  const a = (email: string, name?: string) => ({ email, name: name ?? null });
  it.each([
    ['sent by me to A and B (B twice)', [a('me@q.test')], [a('A@x.test'), a('b@x.test')], [a('B@X.TEST')], 'A@x.test', 'b@x.test'],
    ['from someone, to me and C', [a('s@x.test')], [a('ME@q.test'), a('c@x.test')], [], 's@x.test', 'c@x.test'],
    ['sender repeated in cc', [a('s@x.test')], [a('S@x.test')], [a('d@x.test'), a('')], 's@x.test', 'd@x.test'],
    ['from another own account, only own recipients', [a('work@corp.test')], [a('me@q.test')], [], '', ''],
    ['empty sender', [a('')], [a('e@x.test')], [a('f@x.test')], 'e@x.test', 'f@x.test'],
  ] as const)('%s', (_n, from, to, cc, wantTo, wantCc) => {
    expect(replyAllRecipients(from, to, cc, own)).toEqual({ to: wantTo, cc: wantCc });
  });
});

describe('threads', () => {
  it('keeps the first and the last 19 of references plus the message id, each once', () => {
    const refs = Array.from({ length: 25 }, (_, i) => `r${i}@x`);
    const t = replyThread('m@x', [...refs, '', 7, 'r3@x'])!;
    expect(t.inReplyTo).toBe('m@x');
    expect(t.references).toHaveLength(20);
    expect(t.references[0]).toBe('r0@x');
    expect(t.references.slice(1)).toEqual([...refs.slice(7), 'm@x']);
  });
  it('has no thread without a message id, and no repeat of it', () => {
    expect(replyThread('', ['a'])).toBeNull();
    expect(replyThread(undefined, ['a'])).toBeNull();
    expect(replyThread('m', ['m', 'a', 'a'])!.references).toEqual(['m', 'a']);
  });
});

describe('openings', () => {
  const source = (over: Partial<ReplySource>): ReplySource => ({
    kind: 'reply',
    id: 'm1',
    headers: {
      from: [{ name: 'Maya <Ops>', email: 'maya@x.test' }],
      to: [{ email: 'me@q.test' }, { name: 'Bo', email: 'bo@x.test' }],
      cc: [{ email: 'cy@x.test' }],
      subject: 'Plan',
      messageId: 'id-1@x',
      references: ['id-0@x'],
    },
    body: 'line one\nline two',
    html: null,
    date: 'Jan 5, 2026',
    own: new Set(['me@q.test']),
    attachments: [],
    senderMailboxId: 'mbx-1',
    ...over,
  });

  it('a reply quotes the text under the attribution and carries the thread', () => {
    const o = replyOpening(source({}));
    expect(o.prefill).toEqual({
      to: 'maya@x.test',
      cc: '',
      bcc: '',
      subject: 'Re: Plan',
      body: '\n\nOn Jan 5, 2026, Maya <Ops> <maya@x.test> wrote:\n> line one\n> line two',
    });
    expect(o).toMatchObject({ origin: { id: 'm1', kind: 'reply' }, thread: { inReplyTo: 'id-1@x', references: ['id-0@x', 'id-1@x'] } });
    expect(o.draftId).toBeNull();
  });

  it.each([
    ['CR LF', 'line one\r\nline two\r\n'],
    ['lone CR', 'line one\rline two\r'],
    ['mixed', 'line one\r\nline two\n'],
  ])('a reply to a body with %s line ends quotes lines without carriage returns', (_name, body) => {
    expect(replyOpening(source({ body, date: null })).prefill!.body).toBe(
      '\n\nMaya <Ops> <maya@x.test> wrote:\n> line one\n> line two\n> ',
    );
  });

  it('a reply with HTML quotes it in a blockquote with the attribution escaped', () => {
    const o = replyOpening(source({ kind: 'reply-all', html: '<p>Hi</p>', date: null }));
    expect(o.prefill).toMatchObject({ to: 'maya@x.test', cc: 'bo@x.test, cy@x.test' });
    expect(o.prefill!.bodyHtml).toBe(
      '<p><br></p><p><br></p><p>Maya &lt;Ops&gt; &lt;maya@x.test&gt; wrote:</p><blockquote><p>Hi</p></blockquote>',
    );
  });

  it('a forward lists the headers, keeps the attachments and has no thread; external mail has no origin', () => {
    const file = { filename: 'a.txt', contentType: 'text/plain', bytes: new Uint8Array([1, 2]) };
    const o = replyOpening(source({ kind: 'forward', id: 'ext:a:INBOX:4', html: '<b>x</b>', attachments: [file] }));
    expect(o.prefill!.subject).toBe('Fwd: Plan');
    expect(o.prefill!.to).toBe('');
    expect(o.prefill!.body).toBe(
      [
        '---- Forwarded message ----',
        'From: Maya <Ops> <maya@x.test>',
        'To: me@q.test, Bo <bo@x.test>',
        'Cc: cy@x.test',
        'Date: Jan 5, 2026',
        'Subject: Plan',
        '',
        'line one\nline two',
      ].join('\n'),
    );
    expect(o.prefill!.bodyHtml).toBe(
      '<p>---- Forwarded message ----<br>From: Maya &lt;Ops&gt; &lt;maya@x.test&gt;<br>To: me@q.test, Bo &lt;bo@x.test&gt;<br>' +
        'Cc: cy@x.test<br>Date: Jan 5, 2026<br>Subject: Plan</p><div><b>x</b></div>',
    );
    expect(o).toMatchObject({ attachments: [file], origin: null, thread: null });
  });

  it('a forward and an attribution name everyone on their own line, without what turns text around', () => {
    // A name or a subject with a line break would write header lines of its own into the quote.
    const headers = {
      from: [{ name: 'Maya\r\nTo: boss@corp.test', email: 'maya@x.test' }],
      to: [{ name: '\u202EBo', email: 'bo@x.test' }],
      subject: 'Plan\nCc: all@corp.test',
    };
    const o = replyOpening(source({ kind: 'forward', headers }));
    expect(o.prefill!.body.split('\n').slice(0, 4)).toEqual([
      '---- Forwarded message ----',
      'From: Maya To: boss@corp.test <maya@x.test>',
      'To: Bo <bo@x.test>',
      'Date: Jan 5, 2026',
    ]);
    expect(o.prefill!.body).toContain('\nSubject: Plan Cc: all@corp.test\n');
    expect(replyOpening(source({ headers })).prefill!.body).toContain('\nOn Jan 5, 2026, Maya To: boss@corp.test <maya@x.test> wrote:\n> line one');
  });

  it('a reply leaves out an address that the address field would read as several, and a group name', () => {
    // A quoted local part with a blank or a comma: in the To field its pieces become
    // recipients of their own, one of them another address.
    const hidden = '"bo evil@attacker.test"@x.test';
    const headers = {
      from: [{ name: 'Bo', email: hidden }],
      // An IMAP envelope lists a group's name ("undisclosed-recipients:;") as an address.
      to: [
        { email: 'me@q.test' },
        { email: '"cy,eve@attacker.test"@x.test' },
        { email: 'undisclosed-recipients' },
        // shown in the field, the override turns the address around
        { email: '\u202Etset.x@eef' },
        { email: 'dee@x.test' },
      ],
    };
    expect(replyOpening(source({ headers })).prefill).toMatchObject({ to: '', cc: '' });
    expect(replyOpening(source({ kind: 'reply-all', headers })).prefill).toMatchObject({ to: 'dee@x.test', cc: '' });
  });

  it('a forward carries its files under the names the reader shows', () => {
    const named = (filename: string) => ({ filename, contentType: 'application/octet-stream', bytes: new Uint8Array([1]) });
    const o = replyOpening(source({ kind: 'forward', attachments: [named('invoice\u202Efdp.exe'), named('a/b\\c.txt'), named('\u200e')] }));
    expect(o.attachments.map((a) => a.filename)).toEqual(['invoicefdp.exe', 'c.txt', 'attachment']);
  });

  it('a message without a sender has no attribution line', () => {
    const o = replyOpening(source({ headers: { subject: 'x' } }));
    expect(o.prefill!.body).toBe('\n\n> line one\n> line two');
    expect(o.prefill!.to).toBe('');
  });
});

it('forwarded attachments drop the copies of inline images', () => {
  const att = (bytes: number[]) => ({ filename: 'f', contentType: 'image/png', bytes: new Uint8Array(bytes) });
  const kept = withoutInlineCopies([att([1, 2, 3]), att([1, 2, 4]), att([9])], ['AQID', 'AQ']);
  expect(kept.map((a) => [...a.bytes])).toEqual([[1, 2, 4], [9]]);
});
