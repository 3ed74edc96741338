// The send pipeline over a provider that records who each message was sealed to.
import { beforeEach, describe, expect, it } from 'vitest';
import {
  ComposeError,
  buildMimeEntity,
  buildSendRequest,
  rawText,
  type ComposeInput,
  type RecipientLookup,
  type SendBuild,
} from '../../../src/lib/mail/send';
import { FakeSendCrypto, OWN, fixedEnv, message, open, user } from '../../support/fake-send-crypto';

function build(input: ComposeInput, lookup: RecipientLookup, over: Partial<SendBuild> = {}): SendBuild {
  return {
    input,
    lookup,
    from: 'me@quorvelle.com',
    ownPublicKey: OWN,
    displayName: 'Me',
    fromMailboxId: 'mbx-me',
    externalKeys: null,
    sign: false,
    bccOnlyUsernames: new Set(),
    mailboxKeys: [],
    ...over,
  };
}

let crypto: FakeSendCrypto;
beforeEach(() => {
  crypto = new FakeSendCrypto();
});

// Who can read a blob set: the keys of its three documents (always equal) and of its
// attachments, found through the blob keys.
function readers(set: { headersBlob: string; bodyBlob: string; rawBlob: string; attachments: Array<{ blobKey: string }> }, blobs: Record<string, Uint8Array>) {
  const docs = [set.headersBlob, set.bodyBlob, set.rawBlob].map((b) => open(b));
  expect(new Set(docs.map((d) => d.keys.join(',')))).toHaveProperty('size', 1);
  expect(docs.every((d) => d.sign)).toBe(true);
  return {
    keys: docs[0]!.keys,
    headers: JSON.parse(docs[0]!.text) as Record<string, unknown>,
    raw: docs[2]!.text,
    attachmentKeys: set.attachments.map((a) => open(blobs[a.blobKey]!).keys),
  };
}

describe('buildSendRequest: the recipient mix', () => {
  const bob = user('bob');
  const carol = user('carol', { memberKeys: ['KEY-carol-1', 'KEY-carol-2'] });
  it.each([
    {
      name: 'outside only',
      input: message({ to: ['x@outside.example'] }),
      lookup: { internal: [], external: ['x@outside.example'] },
      bccOnly: [],
      deliveries: [],
      self: { keys: [OWN], attachments: [[OWN]], source: 'external', bcc: false },
      outside: 'externalPlaintext',
      blobCount: 1,
    },
    {
      name: 'service only, member keys of a group',
      input: message({ to: ['bob@quorvelle.com'], cc: ['carol@quorvelle.com'] }),
      lookup: { internal: [bob, carol], external: [] },
      bccOnly: [],
      deliveries: [
        { username: 'bob', keys: ['KEY-bob'], attachments: [['KEY-bob', 'KEY-carol-1', 'KEY-carol-2', OWN]] },
        { username: 'carol', keys: ['KEY-carol-1', 'KEY-carol-2'], attachments: [['KEY-bob', 'KEY-carol-1', 'KEY-carol-2', OWN]] },
      ],
      self: { keys: [OWN], attachments: [['KEY-bob', 'KEY-carol-1', 'KEY-carol-2', OWN]], source: 'quorvelle', bcc: false },
      outside: null,
      blobCount: 1,
    },
    {
      name: 'the same user in To and in Bcc reads the shared set',
      input: message({ to: ['bob@quorvelle.com'], bcc: ['bob@quorvelle.com'] }),
      lookup: { internal: [bob], external: [] },
      bccOnly: [],
      deliveries: [{ username: 'bob', keys: ['KEY-bob'], attachments: [['KEY-bob', OWN]] }],
      self: { keys: [OWN], attachments: [['KEY-bob', OWN]], source: 'quorvelle', bcc: true },
      outside: null,
      blobCount: 1,
    },
    {
      // The lookup answers each address asked for, an address given twice twice.
      name: 'the same address twice, in To and in Cc in another case, is one delivery',
      input: message({ to: ['bob@quorvelle.com'], cc: ['Bob@Quorvelle.com'] }),
      lookup: { internal: [bob, { ...bob, email: 'Bob@Quorvelle.com' }], external: [] },
      bccOnly: [],
      deliveries: [{ username: 'bob', keys: ['KEY-bob'], attachments: [['KEY-bob', OWN]] }],
      self: { keys: [OWN], attachments: [['KEY-bob', OWN]], source: 'quorvelle', bcc: false },
      outside: null,
      blobCount: 1,
    },
    {
      name: 'a Bcc-only user gets a set of its own; the shared set never names its key',
      input: message({ to: ['bob@quorvelle.com'], bcc: ['carol@quorvelle.com'] }),
      lookup: { internal: [bob, carol], external: [] },
      bccOnly: ['carol'],
      deliveries: [
        { username: 'bob', keys: ['KEY-bob'], attachments: [['KEY-bob', OWN]] },
        { username: 'carol', keys: ['KEY-carol-1', 'KEY-carol-2'], attachments: [['KEY-carol-1', 'KEY-carol-2', OWN]] },
      ],
      self: { keys: [OWN], attachments: [['KEY-bob', OWN]], source: 'quorvelle', bcc: true },
      outside: null,
      blobCount: 2,
    },
    {
      name: 'Bcc only',
      input: message({ bcc: ['bob@quorvelle.com'] }),
      lookup: { internal: [bob], external: [] },
      bccOnly: ['bob'],
      deliveries: [{ username: 'bob', keys: ['KEY-bob'], attachments: [['KEY-bob', OWN]] }],
      self: { keys: [OWN], attachments: [[OWN]], source: 'quorvelle', bcc: true },
      outside: null,
      blobCount: 2,
    },
  ])('$name', async (c) => {
    const env = fixedEnv(crypto);
    const req = await buildSendRequest(build(c.input, c.lookup, { bccOnlyUsernames: new Set(c.bccOnly) }), env);
    expect(req.internalDeliveries.map((d) => d.username)).toEqual(c.deliveries.map((d) => d.username));
    req.internalDeliveries.forEach((d, i) => {
      const r = readers(d, req.blobs);
      expect(r.keys).toEqual(c.deliveries[i]!.keys);
      expect(r.attachmentKeys).toEqual(c.deliveries[i]!.attachments);
      // The Bcc list stands in the self copy only, never in a delivery or any raw text.
      expect(r.headers).not.toHaveProperty('bcc');
      expect(r.headers.source).toBe('quorvelle');
      expect(r.raw).not.toMatch(/^Bcc:/im);
    });
    const self = readers(req.selfCopy, req.blobs);
    expect(self.keys).toEqual(c.self.keys);
    expect(self.attachmentKeys).toEqual(c.self.attachments);
    expect(self.headers.source).toBe(c.self.source);
    expect('bcc' in self.headers).toBe(c.self.bcc);
    expect(self.raw).not.toMatch(/^Bcc:/im);
    const forms = { externalPlaintext: req.externalPlaintext, externalEncrypted: req.externalEncrypted, externalSigned: req.externalSigned };
    expect(Object.entries(forms).filter(([, v]) => v !== null).map(([k]) => k)).toEqual(c.outside ? [c.outside] : []);
    expect(Object.keys(req.blobs)).toHaveLength(c.blobCount);
    // Every copy draws its own attachment ids.
    const ids = [...req.internalDeliveries, req.selfCopy].flatMap((s) => s.attachments.map((a) => a.id));
    expect(new Set(ids).size).toBe(ids.length);
  });

  it('picks the outside form by the keys and the sign flag; empty keys count as none', async () => {
    const lookup = { internal: [], external: ['x@outside.example'] };
    const enc = await buildSendRequest(build(message({ to: ['x@outside.example'] }), lookup, { externalKeys: ['KEY-x'], sign: true }), fixedEnv(crypto));
    const sealed = open(enc.externalEncrypted!.ciphertext);
    expect(sealed).toMatchObject({ keys: ['KEY-x'], wildcard: true, sign: true, binary: true });
    expect(sealed.text).toMatch(/^Content-Type: multipart\/mixed; boundary="qvl-/);
    const signed = await buildSendRequest(build(message({ to: ['x@outside.example'] }), lookup, { externalKeys: [], sign: true }), fixedEnv(crypto));
    expect(signed.externalSigned?.signature).toBe(`SIG(${signed.externalSigned!.signedContent.length})`);
    expect(signed.externalEncrypted).toBeNull();
    const plain = await buildSendRequest(build(message({ to: ['x@outside.example'], bodyHtml: '<p>Hi</p>' }), lookup), fixedEnv(crypto));
    expect(plain.externalPlaintext).toEqual({
      subject: 'Plans',
      body: 'See attached.',
      attachments: [{ filename: 'a.txt', contentType: 'text/plain', contentBase64: 'aGVsbG8=' }],
      bodyHtml: '<p>Hi</p>',
    });
  });

  it('keeps the member order of the send call and leaves the blobs out of the JSON', async () => {
    const req = await buildSendRequest(
      build(message({ to: ['bob@quorvelle.com'], attachments: [], origin: { id: 'm1', kind: 'reply' }, thread: { inReplyTo: 'a@b', references: [' ', 'r@b'] } }), {
        internal: [user('bob', { addressId: 'addr-1' })],
        external: [],
      }),
      fixedEnv(crypto),
    );
    expect(Object.keys(req)).toEqual([
      'to', 'cc', 'bcc', 'internalDeliveries', 'externalPlaintext', 'externalEncrypted', 'externalSigned',
      'selfCopy', 'fromMailboxId', 'origin', 'thread', 'blobs',
    ]);
    expect(Object.keys(req.internalDeliveries[0]!)).toEqual(['username', 'addressId', 'headersBlob', 'bodyBlob', 'rawBlob', 'attachments']);
    expect(req.thread).toEqual({ inReplyTo: 'a@b', references: ['r@b'] });
    expect(req.blobs).toEqual({});
    const headers = JSON.parse(open(req.selfCopy.headersBlob).text);
    expect(Object.keys(headers)).toEqual(['from', 'to', 'cc', 'subject', 'date', 'messageId', 'inReplyTo', 'references', 'source']);
  });

  it.each([
    ['a blank From', { from: '  ' }, { internal: [user('bob')], external: [] }, true, 'no_primary_email'],
    ['no recipients', {}, { internal: [], external: [] }, true, 'no_recipients'],
    ['a locked key', {}, { internal: [user('bob')], external: [] }, false, 'keyring_locked'],
  ])('refuses %s before any encryption', async (_n, over, lookup, unlocked, code) => {
    crypto.unlocked = unlocked;
    const err = await buildSendRequest(build(message({ to: ['bob@quorvelle.com'] }), lookup, over), fixedEnv(crypto)).catch((e) => e);
    expect(err).toBeInstanceOf(ComposeError);
    expect(err).toMatchObject({ name: 'ComposeError', code, message: code });
    expect(crypto.sealed).toEqual([]);
  });
});

describe('raw text', () => {
  it('is the golden plain message with threading', () => {
    const raw = rawText(
      message({ to: ['a@x.example', 'b@x.example'], cc: ['c@x.example'], bcc: ['d@x.example'], thread: { inReplyTo: ' <one@x> ', references: ['one@x', '<two@x>', ''] } }),
      'me@quorvelle.com',
      'Me Myself',
      fixedEnv(crypto),
    );
    expect(raw).toBe(
      [
        'From: "Me Myself" <me@quorvelle.com>',
        'To: a@x.example, b@x.example',
        'Cc: c@x.example',
        'Subject: Plans',
        'Date: Wed, 04 Mar 2026 05:06:07 GMT',
        'Message-ID: <00000000-0000-4000-8000-000000000001@quorvelle.com>',
        'In-Reply-To: <one@x>',
        'References: <one@x> <two@x>',
        'Content-Type: text/plain; charset=utf-8',
        '',
        'See attached.',
      ].join('\r\n'),
    );
  });

  it('is the golden alternative with an HTML body; no name, no "@" and a blank reply id give no extras', () => {
    const raw = rawText(message({ to: ['a@x.example'], bodyHtml: '<p>Hi</p>', thread: { inReplyTo: '  ' } }), 'local-only', ' ', fixedEnv(crypto));
    expect(raw).toBe(
      [
        'From: local-only',
        'To: a@x.example',
        'Subject: Plans',
        'Date: Wed, 04 Mar 2026 05:06:07 GMT',
        'Message-ID: <00000000-0000-4000-8000-000000000001@local-only>',
        'Content-Type: multipart/alternative; boundary="quorvelle-00000000-0000-4000-8000-000000000002"',
        '',
        '--quorvelle-00000000-0000-4000-8000-000000000002',
        'Content-Type: text/plain; charset=utf-8',
        '',
        'See attached.',
        '--quorvelle-00000000-0000-4000-8000-000000000002',
        'Content-Type: text/html; charset=utf-8',
        '',
        '<p>Hi</p>',
        '--quorvelle-00000000-0000-4000-8000-000000000002--',
      ].join('\r\n'),
    );
  });

  it.each([
    ['a quote and a backslash in the name', 'Ann "the \\ boss"', 'Plans', 'From: "Ann \\"the \\\\ boss\\"" <me@q.example>', 'Subject: Plans'],
    ['a name and a subject that are not ASCII', 'Zoë', 'Grüße', 'From: =?UTF-8?B?Wm/Dqw==?= <me@q.example>', 'Subject: =?UTF-8?B?R3LDvMOfZQ==?='],
    ['CR and LF in the name and the subject', 'Eve\r\nBcc: x@evil', 'Hi\r\nBcc: y@evil', 'From: "Eve Bcc: x@evil" <me@q.example>', 'Subject: Hi Bcc: y@evil'],
    // Text shaped like an encoded word would read as another text once decoded.
    ['a subject shaped like an encoded word', 'Ann', 'Re: =?UTF-8?B?SGk=?=', 'From: "Ann" <me@q.example>', 'Subject: =?UTF-8?B?UmU6ID0/VVRGLTg/Qj9TR2s9Pz0=?='],
  ])('writes headers safely: %s', (_n, name, subject, fromLine, subjectLine) => {
    const raw = rawText(message({ to: ['a@x.example'], subject }), 'me@q.example', name, fixedEnv(crypto));
    const head = raw.split('\r\n\r\n')[0]!.split('\r\n');
    expect(head).toContain(fromLine);
    expect(head).toContain(subjectLine);
    expect(head.filter((l) => /^bcc:/i.test(l))).toEqual([]);
  });

  it('folds a long subject that is not ASCII into encoded words of at most 75 characters', () => {
    const raw = rawText(message({ to: ['a@x.example'], subject: 'Ünïcødé '.repeat(12) }), 'me@q.example', null, fixedEnv(crypto));
    const subject = raw.slice(raw.indexOf('Subject: ') + 9, raw.indexOf('\r\nDate:'));
    const words = subject.split('\r\n ');
    expect(words.length).toBeGreaterThan(1);
    for (const w of words) expect(w.length).toBeLessThanOrEqual(75);
    const decoded = words.map((w) => new TextDecoder().decode(Uint8Array.from(atob(w.slice(10, -2)), (ch) => ch.charCodeAt(0)))).join('');
    expect(decoded).toBe('Ünïcødé '.repeat(12));
  });
});

describe('MIME entity', () => {
  it('is the golden multipart with the file part and the own key', () => {
    const env = fixedEnv(crypto);
    const entity = buildMimeEntity(
      message({ body: 'Hi', attachments: [{ filename: 'q"u\\o\r\nte.txt', contentType: 'text/plain', bytes: new Uint8Array([104, 105]) }] }),
      'PUB',
      env,
    );
    const b = `qvl-i${new Date('2026-03-04T05:06:07.089Z').getTime().toString(36)}`;
    expect(entity).toBe(
      [
        `Content-Type: multipart/mixed; boundary="${b}"`,
        '',
        `--${b}`,
        'Content-Type: text/plain; charset=utf-8',
        'Content-Transfer-Encoding: base64',
        '',
        'SGk=',
        `--${b}`,
        'Content-Type: text/plain; name="q_u_o__te.txt"',
        'Content-Transfer-Encoding: base64',
        'Content-Disposition: attachment; filename="q_u_o__te.txt"',
        '',
        'aGk=',
        `--${b}`,
        'Content-Type: application/pgp-keys; name="publickey.asc"',
        'Content-Transfer-Encoding: base64',
        'Content-Disposition: attachment; filename="publickey.asc"',
        '',
        'UFVC',
        `--${b}--`,
        '',
      ].join('\r\n'),
    );
  });

  it('nests an alternative for an HTML body and cuts base64 into 76-character lines', () => {
    const entity = buildMimeEntity(message({ body: 'x'.repeat(100), bodyHtml: '<b>y</b>', attachments: [] }), 'PUB', fixedEnv(crypto));
    expect(entity).toMatch(/\r\n--qvl-\w+\r\nContent-Type: multipart\/alternative; boundary="alt-\w+"\r\n\r\n--alt-/);
    expect(entity).toMatch(/\r\n--alt-\w+--\r\n--qvl-/);
    const lines = entity.split('\r\n');
    expect(lines).toContain('eHh4'.repeat(19));
    expect(Math.max(...lines.map((l) => l.length))).toBeLessThanOrEqual(76);
  });
});
