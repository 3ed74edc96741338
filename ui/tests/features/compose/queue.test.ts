// The compose queue over the fake outbox, the fake service and a recording provider: the
// drain rules, the lanes of the service and of each external account, the refusal texts
// and what a queued message becomes on the wire.
import { get } from 'svelte/store';
import { beforeEach, describe, expect, it } from 'vitest';
import { ComposeQueue, DELIVERED_KEY, composePayload, onBehalfLine, outboxOpening, sendFailureMessage } from '../../../src/features/compose/queue';
import { certificateFingerprint } from '../../../src/lib/mail/external';
import type { ComposeInput } from '../../../src/lib/mail/send';
import { setCsrfTokens } from '../../../src/lib/service/csrf';
import { ServiceError } from '../../../src/lib/service/error';
import { FakeAddressBook, OWN_KEY, signInAs } from '../../support/fake-address-book';
import { FakeBridge } from '../../support/fake-bridge';
import { FakeSendCrypto, fixedEnv, open } from '../../support/fake-send-crypto';
import { FakeService, type SeenRequest } from '../../support/fake-service';

let bridge: FakeBridge;
let svc: FakeService;
let book: FakeAddressBook;
let crypto: FakeSendCrypto;
let keys: Record<string, string>;
let smtp: Array<Record<string, unknown>>;
let smtpAnswer: (accountId: string) => void;
let queue: ComposeQueue;

const input = (over: Partial<ComposeInput> = {}): ComposeInput => ({
  to: ['bob@quorvelle.com'],
  cc: [],
  bcc: [],
  subject: 'Hi',
  body: 'Hello',
  attachments: [],
  ...over,
});

const payload = (over: Partial<ComposeInput> = {}, fromId = '', encrypt = false) =>
  composePayload(input(over), encrypt, fromId, false, fromId ? null : 'mbx-alice', fromId ? `${fromId}@own.example` : '');

const sends = (): SeenRequest[] => svc.requests.filter((r) => r.path === '/api/mailbox/send');
const subjectsSent = () => [
  ...sends().map((r) => `svc:${JSON.parse(open(JSON.parse(r.body!).selfCopy.headersBlob).text).subject}`),
  ...smtp.map((s) => `${s.accountId}:${s.subject}`),
];

beforeEach(() => {
  bridge = new FakeBridge().install();
  svc = new FakeService(bridge);
  book = new FakeAddressBook(bridge);
  crypto = new FakeSendCrypto();
  keys = {};
  smtp = [];
  smtpAnswer = () => {};
  bridge.on('smtp_send', (a) => {
    smtpAnswer(a.accountId as string);
    smtp.push(a);
    return null;
  });
  signInAs();
  setCsrfTokens({ mailboxMutate: 'MT' });
  svc.on('POST /api/keys/lookup', (r) => {
    const emails = [...new Set(JSON.parse(r.body!).emails as string[])];
    const internal = emails
      .filter((e) => e.endsWith('@quorvelle.com'))
      .map((e) => ({ username: e.split('@')[0], email: e, publicKeyArmored: `KEY-${e.split('@')[0]}` }));
    return { body: { internal, external: emails.filter((e) => !e.endsWith('@quorvelle.com')) } };
  });
  svc.on('GET /api/mailboxes/overview', { body: { mailboxes: [{ id: 'mbx-alice', email: 'alice@quorvelle.com' }] } });
  svc.on('POST /api/mailbox/send', { body: { ok: true } });
  unusable = new Set();
  queue = newQueue();
});

// A queue with nothing in memory, as after a restart of the app.
let unusable: Set<string> = new Set();
const newQueue = () =>
  new ComposeQueue({ keyForEmail: (e) => keys[e.trim().toLowerCase()] ?? null, keyCantEncrypt: (e) => unusable.has(e.trim().toLowerCase()), env: () => fixedEnv(crypto) });

// outbox_remove fails while `failing` says so.
function removals(failing: () => boolean): void {
  bridge.on('outbox_remove', ({ id }) => {
    if (failing()) throw 'database is locked';
    book.outbox = book.outbox.filter((e) => e.id !== id);
    return null;
  });
}

describe('draining', () => {
  it('skips entries with three attempts and sends the rest in order with their operation ids', async () => {
    book.queue('compose', payload({ subject: 'stuck' }), 3);
    book.queue('flag', { id: 'm1' });
    book.queue('compose', payload({ subject: 'one' }));
    book.queue('compose', payload({ subject: 'two' }, 'acct-1'));
    const r = await queue.flushComposeQueue();
    expect(r.permanentFailures).toEqual([]);
    expect(subjectsSent()).toEqual(['svc:one', 'acct-1:two']);
    expect(sends().map((s) => svc.header(s, 'Idempotency-Key'))).toEqual(['op3']);
    expect(sends().map((s) => svc.header(s, 'X-CSRF-Token'))).toEqual(['MT']);
    expect(book.outbox.map((e) => [e.kind, e.attempts])).toEqual([['compose', 3], ['flag', 0]]);
  });

  it.each([
    {
      name: 'no connection holds both service messages, uncounted',
      fail: () => (svc.down = 'Could not reach Quorvelle. Check your connection and try again.'),
      left: [['first', 0], ['second', 0]],
      failures: [],
    },
    {
      name: 'a session that ends during the send (401) holds both, uncounted, for after the sign-in',
      fail: () => svc.on('POST /api/mailbox/send', { status: 401, body: { error: 'unauthenticated' } }),
      left: [['first', 0], ['second', 0]],
      failures: [],
    },
    {
      name: 'a 5xx is transient',
      fail: () => svc.on('POST /api/mailbox/send', { status: 503, body: 'busy' }),
      left: [['first', 0], ['second', 0]],
      failures: [],
    },
    {
      // No composer holds a message queued earlier: it stays, counted, and is reported.
      name: 'a 409 with an address keeps the message, counted and reported, and goes on',
      fail: () => svc.on('POST /api/mailbox/send', () => (sends().length === 1 ? { status: 409, body: { address: 'bob@quorvelle.com' } } : { body: {} })),
      left: [['first', 1]],
      failures: [{ opId: 'op1', message: 'bob@quorvelle.com can’t receive mail right now: their mailbox is full.' }],
      trouble: 'A queued message to bob@quorvelle.com wasn’t sent: bob@quorvelle.com can’t receive mail right now: their mailbox is full.',
    },
    {
      name: 'a 413 keeps the message, counted and reported',
      fail: () => svc.on('POST /api/mailbox/send', () => (sends().length === 1 ? { status: 413, body: 'too big' } : { body: {} })),
      left: [['first', 1]],
      failures: [{ opId: 'op1', message: 'The message is too large to send (attachments over the limit).' }],
      trouble: 'A queued message to bob@quorvelle.com wasn’t sent: The message is too large to send (attachments over the limit).',
    },
  ])('$name', async (c) => {
    book.queue('compose', payload({ subject: 'first' }));
    book.queue('compose', payload({ subject: 'second' }));
    c.fail();
    const r = await queue.flushComposeQueue();
    expect(r.permanentFailures).toEqual(c.failures);
    expect(book.outbox.map((e) => [JSON.parse(e.payloadJson).subject, e.attempts])).toEqual(c.left);
    expect(get(queue.trouble)).toBe(c.trouble ?? '');
  });

  it('a message whose answer was lost is sent again as the same operation, so the service keeps it once', async () => {
    book.queue('compose', payload({ subject: 'once' }));
    svc.on('POST /api/mailbox/send', () => (sends().length === 1 ? { status: 502, body: 'gateway' } : { body: { ok: true } }));
    await queue.flushComposeQueue();
    await queue.flushComposeQueue();
    expect(sends().map((s) => svc.header(s, 'Idempotency-Key'))).toEqual(['op1', 'op1']);
    expect(book.outbox).toEqual([]);
  });

  it('a token of an ended session ("csrf_failed") keeps the message; the next drain sends it with the new token', async () => {
    book.queue('compose', payload({ subject: 'kept' }));
    svc.on('GET /api/auth/csrf-token', { body: { mailboxMutate: 'NEW' } });
    svc.on('POST /api/mailbox/send', (r) =>
      svc.header(r, 'X-CSRF-Token') === 'NEW' ? { body: { ok: true } } : { status: 403, body: { error: 'csrf_failed' } },
    );
    expect((await queue.flushComposeQueue()).permanentFailures).toEqual([]);
    expect(book.outbox.map((e) => [JSON.parse(e.payloadJson).subject, e.attempts])).toEqual([['kept', 0]]);
    await queue.flushComposeQueue();
    expect(sends().map((s) => svc.header(s, 'X-CSRF-Token'))).toEqual(['MT', 'NEW']);
    expect(book.outbox).toEqual([]);
  });

  it('an entry whose payload is not JSON ends the drain and stays, uncounted, ahead of the rest', async () => {
    book.queue('compose', payload({ subject: 'before' }));
    book.queue('compose', '{"to": [');
    book.queue('compose', payload({ subject: 'after' }));
    const r = await queue.flushComposeQueue();
    expect(r.permanentFailures).toEqual([]);
    expect(subjectsSent()).toEqual(['svc:before']);
    expect(book.outbox.map((e) => [e.opId, e.attempts])).toEqual([['op2', 0], ['op3', 0]]);
  });

  it('a failing SMTP account holds back only its own messages and is reported', async () => {
    book.queue('compose', payload({ subject: 'a1' }, 'acct-a'));
    book.queue('compose', payload({ subject: 'b1' }, 'acct-b'));
    book.queue('compose', payload({ subject: 'a2' }, 'acct-a'));
    book.queue('compose', payload({ subject: 's1' }));
    smtpAnswer = (id) => {
      if (id === 'acct-a') throw 'smtp connect timed out after 30s';
    };
    await queue.flushComposeQueue();
    expect(subjectsSent()).toEqual(['svc:s1', 'acct-b:b1']);
    expect(book.outbox.map((e) => [JSON.parse(e.payloadJson).subject, e.attempts])).toEqual([['a1', 0], ['a2', 0]]);
    expect(get(queue.trouble)).toContain('acct-a@own.example');
    expect(get(queue.trouble)).toContain('smtp connect timed out after 30s');
    // Once the server answers again the next drain sends both, in order, and clears it.
    smtpAnswer = () => {};
    await queue.flushComposeQueue();
    expect(subjectsSent().slice(2)).toEqual(['acct-a:a1', 'acct-a:a2']);
    expect(get(queue.trouble)).toBe('');
  });

  it('an SMTP "permanent:" refusal counts an attempt and the drain goes on', async () => {
    book.queue('compose', payload({ subject: 'bad' }, 'acct-a'));
    book.queue('compose', payload({ subject: 'good' }, 'acct-a'));
    smtpAnswer = () => {
      if (smtp.length === 0) {
        smtp.push({});
        throw 'smtp: permanent: 550 mailbox unavailable';
      }
    };
    await queue.flushComposeQueue();
    expect(book.outbox.map((e) => [JSON.parse(e.payloadJson).subject, e.attempts])).toEqual([['bad', 1]]);
    expect(smtp.map((s) => s.subject)).toEqual([undefined, 'good']);
  });

  it.each([
    ['an external account', 'acct-a'],
    ['the service', ''],
  ])('a message delivered through %s whose removal failed is never sent again; only the removal is retried', async (_n, fromId) => {
    book.queue('compose', payload({ subject: 'once' }, fromId));
    let removals = 0;
    bridge.on('outbox_remove', ({ id }) => {
      if (removals++ === 0) throw 'store not open';
      book.outbox = book.outbox.filter((e) => e.id !== id);
      return null;
    });
    await queue.flushComposeQueue();
    expect(subjectsSent()).toEqual([fromId ? 'acct-a:once' : 'svc:once']);
    expect(book.outbox.map((e) => [JSON.parse(e.payloadJson).subject, e.attempts])).toEqual([['once', 0]]);
    await queue.flushComposeQueue();
    expect(subjectsSent()).toHaveLength(1);
    expect(book.outbox).toEqual([]);
  });

  it('a failed removal of a delivered message holds back nothing after it', async () => {
    book.queue('compose', payload({ subject: 'a1' }, 'acct-a'));
    book.queue('compose', payload({ subject: 'a2' }, 'acct-a'));
    bridge.on('outbox_remove', ({ id }) => {
      if (id === book.outbox[0]!.id) throw 'database is locked';
      book.outbox = book.outbox.filter((e) => e.id !== id);
      return null;
    });
    await queue.flushComposeQueue();
    expect(subjectsSent()).toEqual(['acct-a:a1', 'acct-a:a2']);
    expect(get(queue.trouble)).toBe('');
  });

  it.each([
    ['an external account', 'acct-a'],
    ['the service', ''],
  ])('a message delivered through %s whose removal failed is not sent again after a restart', async (_n, fromId) => {
    book.queue('compose', payload({ subject: 'once' }, fromId));
    let broken = true;
    removals(() => broken);
    await queue.flushComposeQueue();
    expect(bridge.kv.get(DELIVERED_KEY)).toBe('["op1"]');
    // Restarted twice: first with the removal still failing, then with it working.
    await newQueue().flushComposeQueue();
    expect(book.outbox.map((e) => e.opId)).toEqual(['op1']);
    broken = false;
    await newQueue().flushComposeQueue();
    expect(subjectsSent()).toEqual([fromId ? 'acct-a:once' : 'svc:once']);
    expect(book.outbox).toEqual([]);
    expect(bridge.kv.get(DELIVERED_KEY)).toBe('[]');
  });

  it('a record that could not be written is written by the next drain', async () => {
    book.queue('compose', payload({ subject: 'once' }, 'acct-a'));
    removals(() => true);
    const set = bridge.handlers.get('store_kv_set')!;
    bridge.fail('store_kv_set', 'disk I/O error');
    await queue.flushComposeQueue();
    expect(bridge.kv.has(DELIVERED_KEY)).toBe(false);
    bridge.on('store_kv_set', set);
    await queue.flushComposeQueue();
    await newQueue().flushComposeQueue();
    expect(smtp.map((s) => s.subject)).toEqual(['once']);
    expect(bridge.kv.get(DELIVERED_KEY)).toBe('["op1"]');
  });

  it('while the record cannot be read nothing is sent and nothing counts an attempt', async () => {
    book.queue('compose', payload({ subject: 'waits' }, 'acct-a'));
    bridge.fail('store_kv_get', 'disk I/O error');
    await expect(queue.queueCompose(input({ subject: 'queued' }), false, 'acct-a', false, null, '')).resolves.toBe(false);
    expect(smtp).toEqual([]);
    expect(book.outbox.map((e) => [JSON.parse(e.payloadJson).subject, e.attempts])).toEqual([['waits', 0], ['queued', 0]]);
  });

  it('Send succeeds once the message is queued, even when the drain after it fails', async () => {
    const list = bridge.invoke.bind(bridge);
    bridge.invoke = async (cmd, args) => {
      if (cmd === 'store_list_outbox') throw 'store not open';
      return list(cmd, args);
    };
    await expect(queue.queueCompose(input({ subject: 'queued' }), false, 'acct-a', false, null, '')).resolves.toBe(false);
    expect(book.outbox.map((e) => JSON.parse(e.payloadJson).subject)).toEqual(['queued']);
  });

  // What smtp_send answers: a 5xx reply, and the refusals of a message that no retry can
  // send, count an attempt and let the account's later mail go; the rest waits, uncounted.
  it.each([
    ['permanent: 550 5.1.1 no such user', [['bad', 1]], ['good']],
    ["invalid recipient 'bob': missing '@'", [['bad', 1]], ['good']],
    ["invalid Cc 'x@': empty domain", [['bad', 1]], ['good']],
    ["bad attachment 'a.txt': invalid base64", [['bad', 1]], ['good']],
    ['account not found', [['bad', 1]], ['good']],
    ['send failed: 451 4.3.0 try later', [['bad', 0], ['good', 0]], []],
    ['send failed: connect timed out after 60s', [['bad', 0], ['good', 0]], []],
    ["stored certificate for this account is unusable: not a DER X.509 certificate", [['bad', 0], ['good', 0]], []],
  ])('SMTP answer "%s"', async (answer, left, sent) => {
    book.queue('compose', payload({ subject: 'bad' }, 'acct-a'));
    book.queue('compose', payload({ subject: 'good' }, 'acct-a'));
    bridge.on('smtp_send', (a) => {
      if (a.subject === 'bad') throw answer;
      smtp.push(a);
      return null;
    });
    await queue.flushComposeQueue();
    expect(book.outbox.map((e) => [JSON.parse(e.payloadJson).subject, e.attempts])).toEqual(left);
    expect(smtp.map((s) => s.subject)).toEqual(sent);
    expect(get(queue.trouble)).toContain(answer);
  });

  it('a message that no retry can send fails its own Send and leaves the queue; a 5xx refusal waits', async () => {
    bridge.on('smtp_send', () => {
      throw "invalid recipient 'bob': missing '@'";
    });
    const err = await queue.queueCompose(input({ to: ['bob'] }), false, 'acct-a', false, null, '').catch((e) => e);
    expect(err.message).toBe("invalid recipient 'bob': missing '@'");
    expect(book.outbox).toEqual([]);
    bridge.on('smtp_send', () => {
      throw 'permanent: 550 5.1.1 no such user';
    });
    await queue.queueCompose(input(), false, 'acct-a', false, null, '');
    expect(book.outbox.map((e) => e.attempts)).toEqual([1]);
  });

  it('a message queued while a drain runs succeeds at once and waits for the next drain', async () => {
    book.queue('compose', payload({ subject: 'early' }));
    const sending = bridge.hold('http_request');
    const first = queue.flushComposeQueue();
    // not out yet: the composer says it is queued
    expect(await queue.queueCompose(input({ subject: 'late' }), false, '', false, null, '')).toBe(false);
    sending.release();
    await first;
    expect(book.outbox.map((e) => JSON.parse(e.payloadJson).subject)).toEqual(['late']);
  });

  it('puts a held message’s edits in its place, held as it was, once no drain runs', async () => {
    book.queue('compose', payload({ subject: 'early' }));
    book.queue('compose', payload({ subject: 'held' }), 4);
    const heldId = book.outbox[1]!.id;
    const sending = bridge.hold('http_request');
    const first = queue.flushComposeQueue();
    await sending.reached;
    const replaced = queue.replaceHeld(heldId, input({ subject: 'held, edited' }), true, '', false, 'mbx-alice', '', 'd-1');
    // a drain asked for meanwhile never sees the new entry before it is held
    void queue.flushComposeQueue();
    sending.release();
    const id = await replaced;
    await first;
    await queue.flushComposeQueue();
    expect(subjectsSent()).toEqual(['svc:early']);
    const left = book.outbox.map((e) => ({ id: e.id, attempts: e.attempts, ...JSON.parse(e.payloadJson) }));
    expect(left.map((e) => [e.id, e.subject, e.attempts, e.encrypt, e.draftId])).toEqual([[id, 'held, edited', 4, true, 'd-1']]);
  });

  it('deletes the draft a message was written in once that message has gone, not before', async () => {
    svc.on('DELETE /api/mailbox/draft/d-1', { status: 204 });
    svc.on('DELETE /api/mailbox/draft/d-2', { status: 204 });
    const deletes = () => svc.requests.filter((r) => r.method === 'DELETE').map((r) => r.path);
    // Offline: the message waits in the queue, and so does its draft on the service.
    svc.on('POST /api/mailbox/send', { status: 503, body: { error: 'unavailable' } });
    await queue.queueCompose(input({ subject: 'from a draft' }), false, '', false, 'mbx-alice', '', 'd-1');
    expect(book.outbox.map((e) => JSON.parse(e.payloadJson).draftId)).toEqual(['d-1']);
    expect(deletes()).toEqual([]);
    // Online again: the next drain sends it, then deletes the draft, once.
    svc.on('POST /api/mailbox/send', { body: { ok: true } });
    await queue.flushComposeQueue();
    await queue.flushComposeQueue();
    expect(book.outbox).toEqual([]);
    expect(deletes()).toEqual(['/api/mailbox/draft/d-1']);
    // From an external account the same, after the SMTP server took it.
    await queue.queueCompose(input({ subject: 'by smtp' }), false, 'acct-a', false, null, '', 'd-2');
    expect(smtp.map((s) => s.subject)).toEqual(['by smtp']);
    expect(deletes()).toEqual(['/api/mailbox/draft/d-1', '/api/mailbox/draft/d-2']);
  });
});

describe('what Send answers', () => {
  it.each([
    { name: 'a message the service takes went out', fail: () => {}, out: true },
    { name: 'a busy service leaves it queued', fail: () => svc.on('POST /api/mailbox/send', { status: 503, body: 'busy' }), out: false },
    { name: 'no connection leaves it queued', fail: () => (svc.down = 'Could not reach Quorvelle. Check your connection and try again.'), out: false },
  ])('$name', async (c) => {
    c.fail();
    expect(await queue.queueCompose(input({ subject: 'now' }), false, '', false, null, '')).toBe(c.out);
    expect(book.outbox.length).toBe(c.out ? 0 : 1);
  });
});

describe('what a queued message becomes', () => {
  it('an external-account message carries Bcc and the keys of every recipient', async () => {
    keys = { 'a@x.example': 'KEY-a', 'b@x.example': 'KEY-b', 'c@x.example': 'KEY-c' };
    await queue.queueCompose(input({ to: ['a@x.example'], cc: ['b@x.example'], bcc: ['c@x.example'] }), true, 'acct-1', true, null, 'me@own.example');
    expect(smtp).toEqual([
      {
        accountId: 'acct-1',
        to: ['a@x.example'],
        cc: ['b@x.example'],
        subject: 'Hi',
        body: 'Hello',
        encryptTo: ['KEY-a', 'KEY-b', 'KEY-c'],
        bodyHtml: '',
        attachments: [],
        bcc: ['c@x.example'],
      },
    ]);
  });

  it('a reply from an external account names the message it answers; a blank thread names none', async () => {
    const thread = { inReplyTo: 'm2@x.example', references: ['m1@x.example', '', 'm2@x.example'] };
    await queue.queueCompose(input({ subject: 'Re: Hi', thread }), false, 'acct-1', false, null, 'me@own.example');
    await queue.queueCompose(input({ subject: 'Re: blank', thread: { inReplyTo: ' ', references: ['m1@x.example'] } }), false, 'acct-1', false, null, 'me@own.example');
    expect(smtp.map((s) => [s.subject, s.inReplyTo, s.references])).toEqual([
      ['Re: Hi', 'm2@x.example', ['m1@x.example', 'm2@x.example']],
      ['Re: blank', undefined, undefined],
    ]);
  });

  it.each([
    ['external account', 'acct-1', ['a@x.example', 'c@x.example']],
    ['service', '', ['c@x.example']],
  ])('with Encrypt on, recipients without a key are refused before sending (%s)', async (_n, fromId, missing) => {
    keys = { 'b@x.example': 'KEY-b' };
    const err = await queue
      .queueCompose(input({ to: ['a@x.example', 'bob@quorvelle.com'], bcc: ['b@x.example', 'c@x.example'] }), true, fromId, false, null, '')
      .catch((e) => e);
    if (fromId) missing.splice(1, 0, 'bob@quorvelle.com');
    else missing.unshift('a@x.example');
    expect(err.message).toBe(`Not sent: ${missing.join(', ')} have no encryption key. Add the key in Contacts or turn off Encrypt.`);
    expect(smtp).toEqual([]);
    expect(sends()).toEqual([]);
    expect(book.outbox).toEqual([]);
  });

  it.each([
    [['old@x.example'], 'Not sent: old@x.example has a key that can’t encrypt (expired, revoked or without an encryption key). Add a current key in Contacts or turn off Encrypt.'],
    [
      ['old@x.example', 'gone@x.example', 'older@x.example'],
      'Not sent: gone@x.example has no encryption key; old@x.example, older@x.example have a key that can’t encrypt (expired, revoked or without an encryption key). Add a current key in Contacts or turn off Encrypt.',
    ],
  ])('with Encrypt on, a recipient whose key can\'t encrypt is told so (%j)', async (to, text) => {
    unusable = new Set(['old@x.example', 'older@x.example']);
    for (const fromId of ['acct-1', '']) {
      const err = await queue.queueCompose(input({ to }), true, fromId, false, null, '').catch((e) => e);
      expect(err.message).toBe(text);
      expect(queue.whyNotSent({ kind: 'compose', payloadJson: JSON.stringify(payload({ to }, 'acct-1', true)) })).toBe(text);
    }
    expect(smtp).toEqual([]);
    expect(sends()).toEqual([]);
  });

  it('a service message: Bcc-only users from the separate lookups, outside keys, and the shared mailbox line', async () => {
    keys = { 'x@out.example': 'KEY-x' };
    svc.on('GET /api/mailboxes/overview', {
      body: { mailboxes: [{ id: 'mbx-team', email: 'team@quorvelle.com', grantKind: 'shared', holder: 'carol', senderName: ' Team ', share: { publicKeyArmored: 'KEY-team' } }] },
    });
    await queue.queueCompose(
      input({ to: ['bob@quorvelle.com', 'x@out.example'], bcc: ['dan@quorvelle.com', 'bob@quorvelle.com'], bodyHtml: '<p>Hello</p>' }),
      true,
      '',
      false,
      'mbx-team',
      'team@quorvelle.com',
    );
    const body = JSON.parse(sends()[0]!.body!);
    expect(body.onBehalf).toBe(true);
    expect(body.internalDeliveries.map((d: { username: string }) => d.username)).toEqual(['bob', 'dan']);
    expect(open(body.selfCopy.bodyBlob)).toMatchObject({ keys: [OWN_KEY, 'KEY-team'], text: 'Sent by Alice on behalf of Team\n\nHello' });
    expect(open(body.externalEncrypted.ciphertext).keys).toEqual(['KEY-x']);
    expect(open(body.selfCopy.rawBlob).text).toContain('<p>Sent by Alice on behalf of Team</p><p>Hello</p>');
    expect(JSON.parse(open(body.selfCopy.headersBlob).text).from).toEqual([{ name: 'Alice', email: 'team@quorvelle.com' }]);
  });

  it('keeps the stored member order of the payload', () => {
    const p = composePayload(
      { ...input(), attachments: [{ filename: 'f', contentType: 't', bytes: new Uint8Array([255]) }], origin: { id: 'm', kind: 'reply' }, thread: { inReplyTo: 'x', references: [] } },
      false,
      '',
      true,
      null,
      'me@q.example',
    );
    expect(Object.keys(p)).toEqual(['fromId', 'to', 'cc', 'bcc', 'subject', 'body', 'bodyHtml', 'attachments', 'encrypt', 'sign', 'origin', 'thread', 'fromMailboxId', 'fromEmail']);
    expect(p.attachments).toEqual([{ filename: 'f', contentType: 't', bytesBase64: '/w==' }]);
  });
});

describe('a held message opened again', () => {
  it('gives the composer what was queued, with the entry to drop once it is sent or saved; nothing for what it can\'t read', () => {
    const m = input({
      to: ['a@x.example', 'b@x.example'],
      cc: ['c@x.example'],
      subject: 'Re: plan',
      body: 'B',
      bodyHtml: '<p>B</p>',
      attachments: [{ filename: 'f.txt', contentType: 'text/plain', bytes: new Uint8Array([1, 2]) }],
      origin: { id: 'm1', kind: 'reply' },
      thread: { inReplyTo: '<m1@x>', references: ['<m0@x>'] },
    });
    const entry = (p: unknown, kind = 'compose') => ({ id: 5, kind, payloadJson: typeof p === 'string' ? p : JSON.stringify(p) });
    expect(outboxOpening(entry(composePayload(m, true, '', true, 'mbx-team', 'team@quorvelle.com', 'd-7')))).toEqual({
      prefill: { to: 'a@x.example, b@x.example', cc: 'c@x.example', bcc: '', subject: 'Re: plan', body: 'B', bodyHtml: '<p>B</p>', encrypt: true, sign: true, outboxEntryId: 5 },
      attachments: [{ filename: 'f.txt', contentType: 'text/plain', bytes: new Uint8Array([1, 2]) }],
      senderMailboxId: 'mbx-team',
      origin: { id: 'm1', kind: 'reply' },
      thread: { inReplyTo: '<m1@x>', references: ['<m0@x>'] },
      draftId: 'd-7',
    });
    // From an external account: that account is the sender again; plain text has no HTML.
    const ext = outboxOpening(entry(composePayload(input({ bodyHtml: '' }), false, 'acct-1', false, null, 'me@own.example')));
    expect(ext).toMatchObject({ prefill: { to: 'bob@quorvelle.com', fromAccountId: 'acct-1', fromAccountEmail: 'me@own.example', encrypt: false, sign: false }, senderMailboxId: null, origin: null, thread: null, draftId: null });
    expect(ext!.prefill).not.toHaveProperty('bodyHtml');
    expect(outboxOpening(entry('{not json'))).toBeNull();
    expect(outboxOpening(entry({ to: 'a@x.example' }))).toBeNull();
    expect(outboxOpening(entry(composePayload(m, false, '', false, null, ''), 'flag'))).toBeNull();
  });
});

describe('why a queued message is not sent', () => {
  it('names the recipients an encrypted SMTP message has no key for; nothing for what it can\'t tell', () => {
    keys = { 'b@x.example': 'KEY-b' };
    const why = (kind: string, p: unknown) => queue.whyNotSent({ kind, payloadJson: typeof p === 'string' ? p : JSON.stringify(p) });
    expect(why('compose', { fromId: 'ext-1', encrypt: true, to: ['a@x.example', 'b@x.example'], cc: [], bcc: ['c@x.example'] })).toBe(
      'Not sent: a@x.example, c@x.example have no encryption key. Add the key in Contacts or turn off Encrypt.',
    );
    expect(why('compose', { fromId: 'ext-1', encrypt: true, to: ['b@x.example'] })).toBeNull();
    expect(why('compose', { fromId: 'ext-1', encrypt: false, to: ['a@x.example'] })).toBeNull();
    expect(why('compose', { fromId: '', encrypt: true, to: ['a@x.example'] })).toBeNull();
    expect(why('compose', '{not json')).toBeNull();
    expect(why('contact_update', { fromId: 'ext-1', encrypt: true, to: ['a@x.example'] })).toBeNull();
  });
});

describe('refusal texts and helpers', () => {
  it.each([
    [409, '{"address":"a@b"}', 'a@b can’t receive mail right now: their mailbox is full.'],
    [409, 'not json', 'A recipient can’t receive mail right now: their mailbox is full.'],
    [403, '{"error":"over_quota"}', 'Your account is read-only: you’ve used your storage quota. Free up some space to send mail again.'],
    [403, '{"error":"frozen"}', 'Your account is frozen and can’t send mail.'],
    [403, '{"error":7}', 'The message was rejected.'],
    [403, '{"error":"csrf_failed"}', null],
    [413, '', 'The message is too large to send (attachments over the limit).'],
    [400, '{"error":"bad_recipient"}', 'The message was rejected: bad_recipient.'],
    [400, '{}', 'The message was rejected.'],
    [500, '{"error":"x"}', null],
    [0, 'network error', null],
  ])('status %i with %s', (status, text, message) => {
    expect(sendFailureMessage(new ServiceError(status, `http_${status}`, text, `Mailbox API error (${status})`))).toBe(message);
  });

  it('writes the on-behalf line only for a mailbox another user holds', () => {
    const me = { username: 'alice', displayName: '  ', primaryEmail: 'alice@quorvelle.com' };
    expect(onBehalfLine({ grantKind: 'shared', holder: 'carol', senderName: '', email: 'team@q' }, me)).toBe('Sent by alice@quorvelle.com on behalf of team@q');
    expect(onBehalfLine({ grantKind: 'shared', holder: 'alice', email: 'team@q' }, me)).toBeNull();
    expect(onBehalfLine({ grantKind: 'delegated', holder: 'carol', email: 'team@q' }, me)).toBeNull();
  });

  it('writes the certificate fingerprint as upper-case pairs', async () => {
    // SHA-256("abc") begins with 0xba 0x78 … and ends with … 0x15 0xad.
    const fp = await certificateFingerprint(new TextEncoder().encode('abc'));
    expect(fp).toHaveLength(95);
    expect(fp.startsWith('BA:78:16:BF')).toBe(true);
    expect(fp.endsWith('F2:00:15:AD')).toBe(true);
  });
});
