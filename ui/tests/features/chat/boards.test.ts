// The boards sync over the fake service, the fake key session and the fake board tables:
// how a message is built and posted, when a share is made or rotated, how the flush words
// and counts failures, and how the pull walks pages, checks senders and prunes.
import { beforeEach, describe, expect, it } from 'vitest';
import {
  classifySendFailure,
  contactsOnService,
  ensureBoardShare,
  flushBoardOutbox,
  pullBoards,
  queueBoardMessage,
  sendBoardMessage,
  type BoardsContext,
} from '../../../src/features/chat/boards';
import { buildBoardMessage } from '../../../src/features/chat/message';
import { BoardComposeError } from '../../../src/features/chat/boardRow';
import { resetCryptoProvider } from '../../../src/lib/crypto/provider';
import { online } from '../../../src/lib/service/connectivity';
import { setIdentity, type Identity } from '../../../src/lib/service/identity';
import { clearPublicKeyCache } from '../../../src/lib/service/mailbox';
import { FakeBridge } from '../../support/fake-bridge';
import { FakeBoardsStore } from '../../support/fake-boards-store';
import { FakeKeySession, seal, unseal } from '../../support/fake-key-session';
import { FakeService, type SeenRequest } from '../../support/fake-service';

const ME: Identity = {
  username: 'ann',
  primaryEmail: 'ann@quorvelle.com',
  primaryMailboxId: null,
  publicKeyArmored: 'KEY-ann',
  displayName: 'Ann',
  accountType: 'personal',
  permissions: { boards: true },
  settings: { allowImagesInMail: false, composeRichDefault: false, mailViewHtml: false, autoSaveContacts: true, proxyRemoteImages: true },
};
const SHARE = { id: 'sh1', version: 2, publicKeyArmored: 'SHARE-KEY' };

let bridge: FakeBridge;
let svc: FakeService;
let keys: FakeKeySession;
let store: FakeBoardsStore;
let changed: number;
let ctx: BoardsContext;

const board = (id: string, extra: Record<string, unknown> = {}) => ({
  id,
  labelBlob: null,
  state: 'active',
  createdAt: '2026-12-01T10:00:00Z',
  lastMessageAt: null,
  unread: 0,
  members: [
    { username: 'ann', state: 'active' },
    { username: 'bob', state: 'active' },
  ],
  createdByMe: true,
  share: SHARE,
  historyVisible: true,
  ...extra,
});

/// A message as the service lists it, sealed as the fake key session would have.
function serviceMessage(id: string, o: { sender?: string | null; claimed?: string; body?: string; keyVersion?: number | null; signed?: boolean } = {}) {
  const sender = o.sender === undefined ? 'bob' : o.sender;
  const headers = { sender: o.claimed ?? sender, date: '2026-12-02T09:00:00Z' };
  const m: Record<string, unknown> = {
    id,
    senderUsername: sender,
    headersBlob: seal({ keys: ['SHARE-KEY'], signed: o.signed ?? true, binary: false, text: JSON.stringify(headers) }),
    bodyBlob: seal({ keys: ['SHARE-KEY'], signed: o.signed ?? true, binary: false, text: o.body ?? `body of ${id}` }),
    attachments: [],
    isRead: false,
    readBy: null,
    createdAt: `2026-12-02T09:00:${id.slice(-2).padStart(2, '0')}Z`,
  };
  if (o.keyVersion !== null) m.keyVersion = o.keyVersion ?? 2;
  return m;
}

const posts = () => svc.requests.filter((r) => r.method === 'POST' && /\/api\/boards\/[^/]+\/messages$/.test(r.path));
const payloadOf = (r: SeenRequest) => JSON.parse(r.multipart ? r.fields!.find(([n]) => n === 'payload')![1] : r.body!);

beforeEach(() => {
  bridge = new FakeBridge().install();
  svc = new FakeService(bridge);
  keys = new FakeKeySession(bridge);
  store = new FakeBoardsStore(bridge);
  resetCryptoProvider();
  clearPublicKeyCache();
  setIdentity(ME);
  online.set(true);
  changed = 0;
  ctx = {
    boardMutateCsrf: async () => 'BT',
    sharesMutateCsrf: async () => 'ST',
    getOutbox: async () => store.outbox,
    onChanged: () => (changed += 1),
  };
  svc.onPrefix('GET /api/keys/', (r) => ({ body: { publicKeyArmored: `KEY-${r.path.split('/')[3]}` } }));
  svc.on('GET /api/boards', { body: { boards: [board('b1')] } });
  svc.on('POST /api/boards/b1/messages', { body: { id: 'm-new', createdAt: '2026-12-02T10:00:00Z' } });
  svc.on('GET /api/boards/b1/messages', { body: { messages: [], total: 0, pageSize: 50 } });
});

describe('building a message', () => {
  it('encrypts and signs headers and body to the share key, one binary blob per attachment', async () => {
    let n = 0;
    const post = await buildBoardMessage(
      'hello',
      [
        { filename: 'a.txt', contentType: 'text/plain', bytes: new TextEncoder().encode('AAA') },
        { filename: 'b.bin', contentType: 'application/octet-stream', bytes: new Uint8Array([66, 66]) },
      ],
      SHARE,
      'ann',
      'cy',
      () => `u${++n}`,
    );
    expect(post.keyVersion).toBe(2);
    const headers = unseal(post.message.headersBlob);
    const body = unseal(post.message.bodyBlob);
    expect([headers.keys, headers.signed, body.keys, body.signed, body.text]).toEqual([['SHARE-KEY'], true, ['SHARE-KEY'], true, 'hello']);
    const h = JSON.parse(headers.text);
    expect(h.sender).toBe('ann');
    expect(h.forwardedFrom).toBe('cy');
    expect(h.attachments).toEqual([
      { id: 'u3', filename: 'a.txt', contentType: 'text/plain', sizeBytes: 3 },
      { id: 'u4', filename: 'b.bin', contentType: 'application/octet-stream', sizeBytes: 2 },
    ]);
    expect(post.message.attachments).toEqual([
      { id: 'u3', sizeBytes: 3, blobKey: 'u1' },
      { id: 'u4', sizeBytes: 2, blobKey: 'u2' },
    ]);
    expect(Object.keys(post.blobs)).toEqual(['u1', 'u2']);
    expect(unseal(post.blobs.u1!)).toEqual({ keys: ['SHARE-KEY'], signed: false, binary: true, text: 'AAA' });
  });

  it('leaves attachments and forwardedFrom out of the headers when there are none', async () => {
    const h = JSON.parse(unseal((await buildBoardMessage('hi', [], SHARE, 'ann')).message.headersBlob).text);
    expect(Object.keys(h)).toEqual(['sender', 'date']);
  });

  it.each([
    ['an empty body without files', '  \n', true, 'empty_message'],
    ['a locked key session', 'hi', false, 'keyring_locked'],
  ])('refuses %s', async (_n, body, unlocked, code) => {
    keys.unlocked = unlocked;
    await expect(buildBoardMessage(body, [], SHARE, 'ann')).rejects.toMatchObject({ name: 'BoardComposeError', code });
  });

  it('posts JSON without attachments, multipart with "blobs[{blobKey}]" parts with them', async () => {
    const b = { id: 'b1', members: board('b1').members, share: SHARE, historyVisible: true };
    await sendBoardMessage(b, 'plain', [], ME, ctx, null, 'op-1');
    await sendBoardMessage(b, '', [{ filename: 'x.txt', contentType: 'text/plain', bytes: new Uint8Array([1]) }], ME, ctx, null, null);
    const [json, multi] = posts();
    expect(json!.multipart).toBe(false);
    expect(svc.header(json!, 'Idempotency-Key')).toBe('op-1');
    expect(Object.keys(payloadOf(json!))).toEqual(['keyVersion', 'message']);
    expect(multi!.multipart).toBe(true);
    const key = payloadOf(multi!).message.attachments[0].blobKey;
    expect(multi!.files!.map((f) => [f.name, f.filename, f.mime])).toEqual([[`blobs[${key}]`, `${key}.pgp`, 'application/octet-stream']]);
    expect(svc.header(multi!, 'Idempotency-Key')).toBeUndefined();
  });
});

describe('making sure a board has a share', () => {
  const ref = (share: unknown, members = board('b1').members) => ({ id: 'b1', members, share: share as never, historyVisible: true });

  it('makes a share for the active members when there is none and attaches it', async () => {
    svc.on('POST /api/boards/b1/share', (r) => ({ body: { share: { id: JSON.parse(r.body!).id, version: 1, publicKeyArmored: 'NEW' } } }));
    const members = [...board('b1').members, { username: 'dan', state: 'left' }];
    const share = await ensureBoardShare(ref(null, members), ME, ctx);
    const sent = JSON.parse(svc.requests.find((r) => r.path === '/api/boards/b1/share')!.body!);
    expect(sent.wraps.map((w: { member: string }) => w.member)).toEqual(['ann', 'bob']);
    expect(keys.refreshes).toBe(1);
    // The share is the one the service lists after the attach.
    expect(share).toEqual(SHARE);
  });

  it('uses the listed share when the service says one exists', async () => {
    svc.on('POST /api/boards/b1/share', { status: 409, body: { error: 'share_exists' } });
    expect(await ensureBoardShare(ref(null), ME, ctx)).toEqual(SHARE);
  });

  it('fails with no_recipients without active members', async () => {
    await expect(ensureBoardShare(ref(null, [{ username: 'bob', state: 'left' }]), ME, ctx)).rejects.toMatchObject({ code: 'no_recipients' });
  });

  it.each([
    ['rotates a share marked for rotation', 200, 1],
    ['only refreshes the keys when someone else rotated (409)', 409, 0],
  ])('%s', async (_n, status, rotations) => {
    svc.on('GET /api/shares/sh1', { body: { id: 'sh1', version: 2, kind: 'chat', members: [{ username: 'ann', role: 'owner', publicKeyArmored: 'KEY-ann' }] } });
    svc.on('POST /api/shares/sh1/rotate', { status, body: status === 409 ? { error: 'version_conflict' } : {} });
    await ensureBoardShare(ref({ ...SHARE, rotationPending: true }), ME, ctx);
    expect(keys.generated.filter((g) => g.version === 3)).toHaveLength(status === 409 ? 1 : rotations);
    expect(keys.refreshes).toBe(1);
    expect(svc.header(svc.requests.find((r) => r.path.endsWith('/rotate'))!, 'X-CSRF-Token')).toBe('ST');
  });

  it('fails with no_share when the service still lists none', async () => {
    svc.on('GET /api/boards', { body: { boards: [board('b1', { share: null })] } });
    await expect(ensureBoardShare(ref(SHARE), ME, ctx)).rejects.toMatchObject({ code: 'no_share' });
  });
});

describe('"version_mismatch"', () => {
  it('is retried exactly once after a key refresh', async () => {
    svc.on('POST /api/boards/b1/messages', { status: 409, body: { error: 'version_mismatch' } });
    const b = { id: 'b1', members: board('b1').members, share: SHARE, historyVisible: true };
    await expect(sendBoardMessage(b, 'x', [], ME, ctx, null, null)).rejects.toMatchObject({ status: 409, code: 'version_mismatch' });
    expect(posts()).toHaveLength(2);
    expect(keys.refreshes).toBe(1);
  });

  it('succeeds on the second try', async () => {
    let n = 0;
    svc.on('POST /api/boards/b1/messages', () => (++n === 1 ? { status: 409, body: { error: 'version_mismatch' } } : { body: { id: 'm2', createdAt: '' } }));
    const b = { id: 'b1', members: board('b1').members, share: SHARE, historyVisible: true };
    expect((await sendBoardMessage(b, 'x', [], ME, ctx, null, null)).id).toBe('m2');
  });
});

describe('the flush', () => {
  it.each([
    [409, { error: 'version_mismatch' }, null],
    [409, { error: 'wraps_incomplete' }, null],
    [409, { error: 'share_exists' }, null],
    [409, { error: 'recipient_over_quota', username: 'bob' }, 'bob has no storage space left, so this chat can’t receive messages right now.'],
    [409, { error: 'other' }, 'A member can’t receive messages right now.'],
    [403, { error: 'over_quota' }, 'Your account is read-only: you’ve used your storage quota.'],
    [403, { error: 'frozen' }, 'Your account can’t send messages right now.'],
    [403, { error: 'not_active' }, 'You are no longer an active member of this chat.'],
    [403, { error: 'nope' }, 'The message was rejected.'],
    [413, '', 'The attachments are over the 2 MB limit for one message.'],
    [400, { error: 'bad_members' }, 'The member list changed. Refresh the chat and try again.'],
    [404, { error: 'not_found' }, 'This chat no longer exists.'],
    [500, '', null],
    [429, { error: 'slow_down' }, null],
  ])('a board refusal %s %j → %s', async (status, body, message) => {
    svc.on('POST /api/boards/b1/messages', { status, body });
    const e = await sendBoardMessage({ id: 'b1', members: [], share: SHARE, historyVisible: true }, 'x', [], ME, ctx, null, null).catch((x) => x);
    expect(classifySendFailure(e)).toBe(message);
  });

  it.each([
    [403, 'You are no longer in this chat.'],
    [404, 'You are no longer in this chat.'],
    [500, null],
  ])('a shares refusal %s → %s', async (status, message) => {
    svc.on('GET /api/shares/sh1', { status, body: { error: 'x' } });
    const e = await ensureBoardShare({ id: 'b1', members: [], share: { ...SHARE, rotationPending: true }, historyVisible: true }, ME, ctx).catch((x) => x);
    expect(classifySendFailure(e)).toBe(message);
    expect(classifySendFailure(new Error('decrypt failed'))).toBeNull();
  });

  const queue = async (attempts = 0) => {
    await bridge.invoke('outbox_enqueue', { kind: 'board_send', payloadJson: JSON.stringify({ boardId: 'b1', body: 'hi', attachments: [], forwardedFrom: null }) });
    store.outbox[store.outbox.length - 1]!.attempts = attempts;
  };

  it.each([
    ['a transient refusal raises the attempts and keeps the entry', () => svc.on('POST /api/boards/b1/messages', { status: 503 }), 1],
    ['a network failure keeps the entry without raising them', () => (svc.down = 'Could not reach Quorvelle.'), 0],
  ])('%s', async (_n, fault, attempts) => {
    await queue();
    fault();
    expect((await flushBoardOutbox(ctx)).permanentFailures).toEqual([]);
    expect(store.outbox.map((e) => e.attempts)).toEqual([attempts]);
  });

  it('skips entries with three attempts unless the run is forced', async () => {
    await queue(3);
    await flushBoardOutbox(ctx);
    expect(posts()).toHaveLength(0);
    expect(store.outbox).toHaveLength(1);
    await flushBoardOutbox({ ...ctx, force: true });
    expect(posts()).toHaveLength(1);
    expect(store.outbox).toHaveLength(0);
  });

  it('removes a permanently refused entry and reports it to the caller that queued it', async () => {
    svc.on('POST /api/boards/b1/messages', { status: 413, body: '' });
    await expect(queueBoardMessage(ctx, 'b1', 'big', [])).rejects.toThrow('The attachments are over the 2 MB limit for one message.');
    expect(store.outbox).toEqual([]);
  });

  it('sends, removes the entry and stores the sent message from the first page', async () => {
    const sent = { ...serviceMessage('m-new', { sender: 'ann' }) };
    svc.on('GET /api/boards/b1/messages', { body: { messages: [sent], total: 1, pageSize: 50 } });
    await queueBoardMessage(ctx, 'b1', 'hi', []);
    expect(store.outbox).toEqual([]);
    expect(store.messages.get('m-new')).toMatchObject({ mine: true, sender: 'ann', sigStatus: 'good' });
    expect(changed).toBe(1);
  });

  it('marks boards read first; a 404 removes the mark, another failure keeps it', async () => {
    await bridge.invoke('outbox_enqueue', { kind: 'board_mark_read', payloadJson: '{"boardId":"gone"}' });
    await bridge.invoke('outbox_enqueue', { kind: 'board_mark_read', payloadJson: '{"boardId":"b1"}' });
    await bridge.invoke('outbox_enqueue', { kind: 'board_mark_read', payloadJson: 'not json' });
    svc.on('POST /api/boards/b1/read', { status: 500 });
    await flushBoardOutbox(ctx);
    expect(store.outbox.map((e) => e.payloadJson)).toEqual(['{"boardId":"b1"}', 'not json']);
  });

  it('leaves the entry while the key session is locked', async () => {
    await queue();
    keys.unlocked = false;
    await flushBoardOutbox(ctx);
    expect(store.outbox.map((e) => e.attempts)).toEqual([0]);
    expect(new BoardComposeError('keyring_locked').message).toBe('keyring_locked');
  });
});

describe('the pull', () => {
  const pages = (byPage: Record<number, unknown[]>, total: number, pageSize = 2) => (r: SeenRequest) => {
    const page = Number(new URL(`https://x${r.path}`).searchParams.get('page') ?? '1');
    return { body: { messages: byPage[page] ?? [], total, pageSize } };
  };
  const messagesRoute = (route: (r: SeenRequest) => { body: unknown }) => {
    svc.on('GET /api/boards/b1/messages', route);
    svc.onPrefix('GET /api/boards/b1/messages?', route);
  };
  const pagesAsked = () => svc.requests.filter((r) => r.path.startsWith('/api/boards/b1/messages')).length;

  beforeEach(() => {
    svc.on('GET /api/contacts', { body: { contacts: [] } });
  });

  it('stops after a page that holds a known message', async () => {
    store.messages.set('m03', { id: 'm03', boardId: 'b1' } as never);
    messagesRoute(pages({ 1: [serviceMessage('m01'), serviceMessage('m02')], 2: [serviceMessage('m03'), serviceMessage('m04')], 3: [serviceMessage('m05')] }, 5));
    await pullBoards(ctx);
    expect(pagesAsked()).toBe(2);
    expect([...store.messages.keys()].sort()).toEqual(['m01', 'm02', 'm03', 'm04']);
    expect(changed).toBe(1);
  });

  it('stores a walk\'s new messages only once it found them all, oldest first: a walk cut off misses nothing the next time', async () => {
    store.messages.set('m01', { id: 'm01', boardId: 'b1' } as never);
    const byPage = { 1: [serviceMessage('m05'), serviceMessage('m04')], 2: [serviceMessage('m03'), serviceMessage('m02')], 3: [serviceMessage('m01')] };
    let cut = true;
    messagesRoute((r) => (cut && r.path.includes('page=2') ? { status: 503, body: '' } : pages(byPage, 5)(r)) as { body: unknown });
    await expect(pullBoards(ctx)).rejects.toBeTruthy();
    expect([...store.messages.keys()]).toEqual(['m01']);
    cut = false;
    await pullBoards(ctx);
    expect([...store.messages.keys()]).toEqual(['m01', 'm02', 'm03', 'm04', 'm05']);
  });

  it('leaves a sent message to the pull while older ones are not fetched yet, so the pull still reaches them', async () => {
    store.messages.set('m01', { id: 'm01', boardId: 'b1' } as never);
    messagesRoute(pages({ 1: [serviceMessage('m-new', { sender: 'ann' }), serviceMessage('m04')], 2: [serviceMessage('m03'), serviceMessage('m02')], 3: [serviceMessage('m01')] }, 5));
    await queueBoardMessage(ctx, 'b1', 'back again', []);
    expect(store.messages.has('m-new')).toBe(false);
    await pullBoards(ctx);
    expect([...store.messages.keys()].sort()).toEqual(['m-new', 'm01', 'm02', 'm03', 'm04']);
  });

  it('walks at most 20 pages', async () => {
    messagesRoute((r) => {
      const page = Number(new URL(`https://x${r.path}`).searchParams.get('page') ?? '1');
      return { body: { messages: [serviceMessage(`p${page}`)], total: 1000, pageSize: 1 } };
    });
    await pullBoards(ctx);
    expect(pagesAsked()).toBe(20);
  });

  it('ends a board\'s walk at a page without messages, and the pull completes', async () => {
    store.boards.set('old', { id: 'old', label: null, state: 'active', createdAt: '', lastMessageAt: null, unread: 0, membersJson: '{}' });
    messagesRoute(() => ({ body: { total: 40, pageSize: 2 } }));
    await pullBoards(ctx);
    expect(pagesAsked()).toBe(1);
    expect([...store.boards.keys()]).toEqual(['b1']);
  });

  it('checks senders: a claimed sender that differs fails even with good signatures', async () => {
    messagesRoute(pages({ 1: [
      serviceMessage('m01'),
      serviceMessage('m02', { claimed: 'mallory' }),
      serviceMessage('m03', { signed: false }),
      serviceMessage('m04', { sender: null }),
    ] }, 4, 50));
    await pullBoards(ctx);
    expect(['m01', 'm02', 'm03', 'm04'].map((id) => store.messages.get(id)?.sigStatus)).toEqual(['good', 'failed', 'none', 'none']);
    expect(store.messages.get('m02')!.sender).toBe('bob');
  });

  it('a message the service names no sender for is never the user\'s own, whatever its headers claim', async () => {
    messagesRoute(pages({ 1: [serviceMessage('m01', { sender: null, claimed: 'ann' }), serviceMessage('m02', { sender: 'ann' })] }, 2, 50));
    await pullBoards(ctx);
    expect(store.messages.get('m01')).toMatchObject({ mine: false, sigStatus: 'none' });
    expect(store.messages.get('m02')).toMatchObject({ mine: true, sender: 'ann' });
  });

  it('does not store an unreadable message that names a key version; one without is stored empty', async () => {
    keys.undecryptable = 'secret';
    messagesRoute(pages({ 1: [
      serviceMessage('m01', { body: 'secret' }),
      serviceMessage('m02', { body: 'secret', keyVersion: null }),
    ] }, 2, 50));
    await pullBoards(ctx);
    expect(store.messages.has('m01')).toBe(false);
    expect(store.messages.get('m02')).toMatchObject({ body: '', sender: 'bob', sigStatus: 'none' });
    // The next pull meets it again, once its key is there.
    keys.undecryptable = '\u0000none';
    await pullBoards(ctx);
    expect(store.messages.get('m01')!.body).toBe('secret');
  });

  it('prunes only after a complete pull', async () => {
    store.boards.set('old', { id: 'old', label: null, state: 'active', createdAt: '', lastMessageAt: null, unread: 0, membersJson: '{}' });
    svc.on('GET /api/boards', { body: { boards: [board('b1'), board('b2')] } });
    svc.on('GET /api/boards/b2/messages', { status: 500 });
    await expect(pullBoards(ctx)).rejects.toBeTruthy();
    expect([...store.boards.keys()].sort()).toEqual(['b1', 'b2', 'old']);
    svc.on('GET /api/boards/b2/messages', { body: { messages: [] } });
    await pullBoards(ctx);
    expect([...store.boards.keys()].sort()).toEqual(['b1', 'b2']);
  });

  it('fails before storing or pruning anything when the answer lists no boards', async () => {
    store.boards.set('old', { id: 'old', label: null, state: 'active', createdAt: '', lastMessageAt: null, unread: 0, membersJson: '{}' });
    svc.on('GET /api/boards', { body: { error: 'maintenance' } });
    await expect(pullBoards(ctx)).rejects.toBeTruthy();
    expect([...store.boards.keys()]).toEqual(['old']);
  });

  it('stores the board with its members\' keys and extras', async () => {
    await pullBoards(ctx);
    const row = store.boards.get('b1')!;
    const doc = JSON.parse(row.membersJson);
    expect(doc.members.map((m: { username: string; publicKeyArmored: string }) => [m.username, m.publicKeyArmored])).toEqual([
      ['ann', 'KEY-ann'],
      ['bob', 'KEY-bob'],
    ]);
    expect(doc.__extras).toEqual({ createdByMe: true, share: SHARE, historyVisible: true });
  });

  it('does nothing without the boards permission', async () => {
    setIdentity({ ...ME, permissions: {} });
    await pullBoards(ctx);
    expect(svc.requests).toEqual([]);
  });
});

describe('contacts on the service', () => {
  it('names each by its card without what turns the name around, else by the username', async () => {
    const card = (name: string, email: string) => ({ id: email, updatedAt: '', blob: seal({ keys: ['KEY-ann'], signed: false, binary: false, text: JSON.stringify({ name, emails: [email] }) }) });
    svc.on('GET /api/contacts', { body: { contacts: [card('Bob \u202Eeeb', 'bob@q.example'), card('\u2066', 'cy@q.example')] } });
    svc.on('POST /api/keys/lookup', {
      body: { internal: [{ email: 'bob@q.example', username: 'bob', publicKeyArmored: 'K' }, { email: 'cy@q.example', username: 'cy', publicKeyArmored: 'K' }], external: [] },
    });
    expect((await contactsOnService('ann')).map((c) => c.name)).toEqual(['Bob eeb', 'cy']);
  });
});
