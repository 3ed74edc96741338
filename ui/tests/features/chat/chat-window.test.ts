// @vitest-environment happy-dom
// The chat window's screens as mounted components over the fake bridge, service, key session
// and board tables.
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { BoardsContext } from '../../../src/features/chat/boards';
import { MAX_MESSAGE_BYTES, attachmentCacheKey, blockTarget, openBoardAttachment } from '../../../src/features/chat/chat';
import ChatView from '../../../src/features/chat/ChatView.svelte';
import Conversation from '../../../src/features/chat/Conversation.svelte';
import SendInChat from '../../../src/features/chat/SendInChat.svelte';
import StartChat from '../../../src/features/chat/StartChat.svelte';
import { base64ToBytes, bytesToBase64 } from '../../../src/lib/base64';
import { resetCryptoProvider } from '../../../src/lib/crypto/provider';
import type { BoardMessageRow, BoardRow } from '../../../src/lib/native/offline';
import { BOARDS_SYNCED, LOCK_STATE } from '../../../src/lib/native/events';
import { storeFileContentB64 } from '../../../src/lib/native/files';
import { online } from '../../../src/lib/service/connectivity';
import { setIdentity } from '../../../src/lib/service/identity';
import ChatWindow from '../../../src/windows/chat/ChatWindow.svelte';
import { FakeBridge } from '../../support/fake-bridge';
import { FakeBoardsStore } from '../../support/fake-boards-store';
import { FakeKeySession, seal } from '../../support/fake-key-session';
import { FakeService } from '../../support/fake-service';

const settle = async () => {
  for (let i = 0; i < 8; i++) await new Promise((r) => setTimeout(r, 0));
  flushSync();
};

let bridge: FakeBridge;
let svc: FakeService;
let store: FakeBoardsStore;
let target: HTMLElement;
let app: Record<string, unknown> | null = null;

const ctx: BoardsContext = {
  boardMutateCsrf: async () => 'BT',
  sharesMutateCsrf: async () => 'ST',
  getOutbox: async () => store.outbox,
  onChanged: () => {},
};

const HOUR = 3_600_000;
function row(o: { members?: Array<Record<string, unknown>>; createdByMe?: boolean; createdAt?: string; label?: string | null } = {}): BoardRow {
  return {
    id: 'b1',
    label: o.label ?? null,
    state: 'active',
    createdAt: o.createdAt ?? new Date(Date.now() - HOUR).toISOString(),
    lastMessageAt: null,
    unread: 0,
    membersJson: JSON.stringify({
      members: o.members ?? [
        { username: 'ann', state: 'active' },
        { username: 'bob', state: 'active', publicKeyArmored: 'KEY-bob', inContacts: true },
      ],
      __extras: { createdByMe: o.createdByMe ?? true, share: { id: 'sh1', version: 1, publicKeyArmored: 'SHARE' }, historyVisible: true },
    }),
  };
}

function message(id: string, o: Partial<BoardMessageRow> = {}): BoardMessageRow {
  return {
    id,
    boardId: 'b1',
    sender: 'bob',
    mine: false,
    date: '2026-12-02T09:00:00Z',
    createdAt: '2026-12-02T09:00:00Z',
    isRead: true,
    body: 'hi',
    forwardedFrom: null,
    attachmentsJson: '[]',
    readByJson: null,
    sigStatus: 'good',
    ...o,
  };
}

function render(component: unknown, props: Record<string, unknown>) {
  target = document.createElement('div');
  document.body.appendChild(target);
  app = mount(component as never, { target, props: props as never });
  flushSync();
}

// A files source with nothing in it, for chats that attach nothing from the drive.
const noFiles = { list: async () => ({ folders: [], files: [] }), read: async () => ({ bytes: new Uint8Array(), contentType: '' }) };

function conversation(b: BoardRow) {
  store.boards.set(b.id, b);
  render(Conversation, {
    board: b,
    boards: [b],
    me: 'ann',
    ctx,
    online: true,
    filesSource: noFiles,
    loadContacts: async () => [],
    onChanged: () => {},
    onGone: () => {},
  });
}

const TEXT_LIMIT = 8 * 1024 * 1024;

async function waitFor(found: () => unknown) {
  await vi.waitFor(() => expect(found()).toBeTruthy(), { timeout: 20_000, interval: 10 });
  flushSync();
  expect(found()).toBeTruthy();
}

const q = (id: string) => target.querySelector(`[data-testid="${id}"]`) as HTMLElement | null;

beforeEach(() => {
  bridge = new FakeBridge().install();
  svc = new FakeService(bridge);
  new FakeKeySession(bridge);
  store = new FakeBoardsStore(bridge);
  resetCryptoProvider();
  online.set(true);
  setIdentity({
    username: 'ann',
    primaryEmail: '',
    primaryMailboxId: null,
    publicKeyArmored: 'KEY-ann',
    displayName: 'Ann',
    accountType: 'p',
    permissions: { boards: true },
    settings: { allowImagesInMail: false, composeRichDefault: false, mailViewHtml: false, autoSaveContacts: true, proxyRemoteImages: true },
  });
});
afterEach(() => {
  if (app) unmount(app);
  app = null;
  target?.remove();
});

describe('the conversation', () => {
  it('shows the closed note instead of the composer when the only other member left', async () => {
    conversation(row({ members: [{ username: 'ann', state: 'active' }, { username: 'bob', state: 'left' }] }));
    await settle();
    expect(q('chat-closed')?.textContent).toBe('This chat is closed. You left it or everyone else has.');
    expect(q('chat-draft')).toBeNull();
    expect(q('members-line')?.textContent).toBe('ann, bob (left)');
  });

  it('shows a body holding HTML as literal text', async () => {
    store.messages.set('m1', message('m1', { body: '<img src=x onerror=alert(1)><b>bold</b>' }));
    conversation(row());
    await settle();
    const body = q('message-body')!;
    expect(body.textContent).toBe('<img src=x onerror=alert(1)><b>bold</b>');
    expect(body.querySelector('img, b')).toBeNull();
  });

  it('previews an opened attachment, fetched once and then read from the cache, and saves it from the preview', async () => {
    const bytes = new TextEncoder().encode('attached');
    store.messages.set('m1', message('m1', { attachmentsJson: JSON.stringify([{ id: 'a1', filename: '../../etc/x.txt', contentType: 'text/plain', sizeBytes: 8 }]) }));
    svc.on('GET /api/boards/attachments/a1', {
      body: { format: 'binary', ciphertextBase64: bytesToBase64(new TextEncoder().encode(seal({ keys: ['SHARE'], signed: false, binary: true, text: 'attached' }))) },
    });
    const saved: string[] = [];
    bridge.on('plugin:dialog|save', (a) => {
      saved.push(a.defaultPath as string);
      return '/tmp/out.txt';
    });
    bridge.on('write_file', (a) => {
      expect(a.contentsB64).toBe(bytesToBase64(bytes));
      return null;
    });
    conversation(row());
    await settle();
    for (let i = 0; i < 2; i++) {
      q('attachment-chip')!.click();
      await waitFor(() => document.querySelector('[data-testid="attachment-preview"] pre'));
      const layer = document.querySelector('[data-testid="attachment-preview"]')!;
      expect(layer.querySelector('[data-testid="preview-name"]')!.textContent).toBe('../../etc/x.txt');
      expect(layer.querySelector('pre')!.textContent).toBe('attached');
      expect(bridge.callsOf('write_file')).toHaveLength(i);
      (layer.querySelector('[data-testid="preview-save"]') as HTMLElement).click();
      await settle();
      expect(bridge.callsOf('write_file')).toHaveLength(i + 1);
      // Close on the first round, Escape on the second.
      if (i === 0) (layer.querySelector('[data-testid="preview-close"]') as HTMLElement).click();
      else window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
      flushSync();
      expect(document.querySelector('[data-testid="attachment-preview"]')).toBeNull();
    }
    expect(svc.requests.filter((r) => r.path === '/api/boards/attachments/a1')).toHaveLength(1);
    // A received name reaches the save dialog as a plain base name.
    expect(saved).toEqual(['x.txt', 'x.txt']);
    expect(q('attachment-chip')!.textContent).toContain('8 B');
  });

  it('caches an attachment under its chat and id: the same id met in another chat never opens this file', async () => {
    const answer = (text: string) => ({
      body: { format: 'binary', ciphertextBase64: bytesToBase64(new TextEncoder().encode(seal({ keys: ['SHARE'], signed: false, binary: true, text }))) },
    });
    const a = { id: 'a1', filename: 'x.txt', contentType: 'text/plain', sizeBytes: 6 };
    const text = async (boardId: string) => new TextDecoder().decode((await openBoardAttachment(message(`m-${boardId}`, { boardId }), a)).bytes);
    svc.on('GET /api/boards/attachments/a1', answer('theirs'));
    expect(await text('b2')).toBe('theirs');
    svc.on('GET /api/boards/attachments/a1', answer('mine'));
    expect(await text('b1')).toBe('mine');
    // each chat's copy then comes from the cache
    expect([await text('b2'), await text('b1')]).toEqual(['theirs', 'mine']);
    expect(svc.requests.filter((r) => r.path === '/api/boards/attachments/a1')).toHaveLength(2);
    expect([...store.attachments.keys()]).toEqual([attachmentCacheKey('b2', 'a1'), attachmentCacheKey('b1', 'a1')]);
  });

  it.each([
    ['a text at the text limit previews', 'a.txt', 'text/plain', TEXT_LIMIT, 'preview'],
    ['a text one byte over the limit is saved at once', 'a.txt', 'text/plain', TEXT_LIMIT + 1, 'saved'],
    ['a type without a viewer opens the layer with its refusal', 'a.rtf', 'text/plain', 4, 'refused'],
  ])('%s', async (_what, filename, contentType, size, outcome) => {
    store.attachments.set(attachmentCacheKey('b1', 'a1'), { filename, mime: contentType, contentB64: bytesToBase64(new Uint8Array(size).fill(0x61)) });
    store.messages.set('m1', message('m1', { attachmentsJson: JSON.stringify([{ id: 'a1', filename, contentType, sizeBytes: size }]) }));
    bridge.on('plugin:dialog|save', () => '/tmp/out');
    bridge.on('write_file', () => null);
    conversation(row());
    await settle();
    q('attachment-chip')!.click();
    await settle();
    const layer = document.querySelector('[data-testid="attachment-preview"]');
    expect(layer === null).toBe(outcome === 'saved');
    expect(bridge.callsOf('write_file')).toHaveLength(outcome === 'saved' ? 1 : 0);
    if (outcome === 'refused') expect(layer!.querySelector('[data-testid="viewer-refusal"]')!.textContent).toContain('This file type can’t be previewed.');
    if (outcome === 'preview') expect(layer!.querySelector('[data-testid="file-viewer"]')!.getAttribute('data-kind')).toBe('text');
  });

  it.each([
    [MAX_MESSAGE_BYTES, false],
    [MAX_MESSAGE_BYTES + 1, true],
  ])('with %s bytes attached the limit line shows: %s', async (size, over) => {
    conversation(row());
    await settle();
    const input = q('chat-file-input') as HTMLInputElement;
    Object.defineProperty(input, 'files', { value: [new File([new Uint8Array(size)], 'big.bin')], configurable: true });
    input.dispatchEvent(new Event('change', { bubbles: true }));
    await vi.waitFor(() => expect(target.textContent).toContain('big.bin'), { timeout: 20_000, interval: 20 });
    flushSync();
    expect(q('over-limit')?.textContent ?? null).toBe(over ? 'Attachments exceed the 2 MB limit for one message.' : null);
    expect((q('chat-send') as HTMLButtonElement).disabled).toBe(over);
  });
});

// The chat list shown offline, its one chat opened, with the service out of reach.
async function openOffline(context: BoardsContext) {
  render(ChatView, { ctx: context, me: { username: 'ann', publicKeyArmored: 'KEY-ann' }, online: false, filesSource: noFiles, onChanged: () => {} });
  await settle();
  q('chat-row')!.click();
  await settle();
  online.set(false);
  svc.down = 'Could not reach Quorvelle.';
}

describe('sending offline', () => {
  it('shows the queued note until nothing of the chat waits in the outbox', async () => {
    store.boards.set('b1', row());
    await openOffline(ctx);
    const draft = q('chat-draft') as HTMLTextAreaElement;
    draft.value = 'sent while offline';
    draft.dispatchEvent(new Event('input'));
    flushSync();
    q('chat-send')!.click();
    await settle();
    const note = () => q('conversation-note')?.textContent ?? null;
    expect(note()).toBe('Message queued. It sends when you’re back online.');
    expect(store.outbox.map((e) => e.kind)).toEqual(['board_send']);
    // A sync that could not send it keeps the note; once it has gone, the note goes.
    bridge.deliver(BOARDS_SYNCED);
    await settle();
    expect(note()).toBe('Message queued. It sends when you’re back online.');
    store.outbox.length = 0;
    bridge.deliver(BOARDS_SYNCED);
    await settle();
    expect(note()).toBeNull();
  });
});

describe('sending', () => {
  it('keeps what was typed and attached while the message was on its way', async () => {
    store.boards.set('b1', row());
    let typing: (() => void) | null = null;
    // The outbox is read by the flush while the send runs: the user goes on typing then.
    const slow: BoardsContext = { ...ctx, getOutbox: async () => (typing?.(), (typing = null), store.outbox) };
    await openOffline(slow);
    const draft = q('chat-draft') as HTMLTextAreaElement;
    const type = (text: string) => {
      draft.value = text;
      draft.dispatchEvent(new Event('input'));
      flushSync();
    };
    const attach = (name: string) => {
      const input = q('chat-file-input') as HTMLInputElement;
      Object.defineProperty(input, 'files', { configurable: true, value: [new File(['x'], name, { type: 'text/plain' })] });
      input.dispatchEvent(new Event('change', { bubbles: true }));
    };
    type('first');
    attach('a.txt');
    await settle();
    typing = () => {
      type('first\nand the next one');
      attach('b.txt');
    };
    q('chat-send')!.click();
    await settle();
    const sent = JSON.parse(store.outbox[0]!.payloadJson);
    expect([sent.body, sent.attachments.map((a: { filename: string }) => a.filename)]).toEqual(['first', ['a.txt']]);
    expect(draft.value).toBe('and the next one');
    expect(target.querySelector('.pending')?.textContent).toContain('b.txt');
    expect(target.querySelector('.pending')?.textContent).not.toContain('a.txt');
  });
});

describe('attaching', () => {
  // The file is still being read when the user leaves for another chat.
  const slowPicks: Array<[string, (release: Promise<void>) => Promise<void>]> = [
    [
      'from this device',
      async (release) => {
        const file = new File(['report'], 'report.txt', { type: 'text/plain' });
        const read = file.arrayBuffer.bind(file);
        let reached!: () => void;
        const reading = new Promise<void>((r) => (reached = r));
        file.arrayBuffer = async () => (reached(), await release, read());
        const input = q('chat-file-input') as HTMLInputElement;
        Object.defineProperty(input, 'files', { configurable: true, value: [file] });
        input.dispatchEvent(new Event('change', { bubbles: true }));
        await reading;
      },
    ],
    [
      'from Files',
      async (release) => {
        const held = bridge.hold('store_file_content_b64');
        void release.then(() => held.release());
        (target.querySelector('[aria-label="Attach from your Files"]') as HTMLElement).click();
        await settle();
        (document.querySelector('[data-testid="picker-file"] button') as HTMLElement).click();
        await held.reached;
        // "Done" while the file is read: the picker goes, the read goes on.
        [...document.querySelectorAll<HTMLElement>('[data-testid="files-picker"] button')].find((b) => b.textContent === 'Done')!.click();
        flushSync();
      },
    ],
  ];

  it.each(slowPicks)('a file picked %s just before another chat is opened is not attached there', async (_from, pick) => {
    store.boards.set('b1', row());
    store.boards.set('b2', { ...row(), id: 'b2', label: 'Other' });
    bridge.answer('store_file_content_b64', bytesToBase64(new TextEncoder().encode('report')));
    const filesSource = {
      listFolders: async () => [],
      listFiles: async () => [{ id: 'f1', name: 'report.txt', size: 6, folderId: null }],
      read: async (f: { id: string }) => ({ contentType: 'text/plain', bytes: base64ToBytes(await storeFileContentB64(f.id)) }),
    };
    render(ChatView, { ctx, me: { username: 'ann', publicKeyArmored: 'KEY-ann' }, online: true, filesSource, onChanged: () => {} });
    await settle();
    const rowOf = (name: string) => [...target.querySelectorAll<HTMLElement>('[data-testid="chat-row"]')].find((r) => r.textContent?.includes(name))!;
    rowOf('bob').click();
    await settle();
    let release!: () => void;
    await pick(new Promise<void>((r) => (release = r)));
    rowOf('Other').click();
    await settle();
    release();
    await settle();
    expect(q('conversation-title')?.textContent).toBe('Other');
    expect(target.querySelector('.pending')).toBeNull();
    expect((q('chat-send') as HTMLButtonElement).disabled).toBe(true);
  });
});

describe('the block offer', () => {
  const stranger = { username: 'bob', state: 'active', inContacts: false, blockWindowOpen: true, blockedByMe: false };
  const now = Date.parse('2026-12-10T12:00:00Z');
  const at = (hoursAgo: number) => new Date(now - hoursAgo * HOUR).toISOString();
  it.each([
    ['a new chat from a stranger', 'bob', {}],
    ['a chat I created', null, { createdByMe: true }],
    ['24 hours old', null, { createdAt: at(24) }],
    ['two other active members', null, { members: [stranger, { ...stranger, username: 'cy' }] }],
    ['a member in my contacts', null, { members: [{ ...stranger, inContacts: true }] }],
    ['contacts unknown', null, { members: [{ ...stranger, inContacts: null }] }],
    ['the service\'s window closed', null, { members: [{ ...stranger, blockWindowOpen: false }] }],
    ['already blocked', null, { members: [{ ...stranger, blockedByMe: true }] }],
  ])('%s → %s', (_n, who, o) => {
    const b = row({ createdByMe: false, createdAt: at(2), members: [{ username: 'ann', state: 'active' }, stranger], ...o } as never);
    expect(blockTarget(b, 'ann', now)).toBe(who);
  });

  it('is a link in the header', async () => {
    conversation(row({ createdByMe: false, members: [{ username: 'ann', state: 'active' }, stranger] }));
    await settle();
    expect(q('block-link')?.textContent).toBe('Block bob');
  });

  it('blocks and removes the chat it was started on when another chat is picked while the service answers', async () => {
    store.boards.set('b1', row({ createdByMe: false, members: [{ username: 'ann', state: 'active' }, stranger] }));
    store.boards.set('b2', { ...row(), id: 'b2', label: 'Other' });
    bridge.answer('native_confirm', true);
    const rowOf = (id: string) => [...target.querySelectorAll<HTMLElement>('[data-testid="chat-row"]')].find((r) => r.textContent?.includes(id === 'b2' ? 'Other' : 'bob'))!;
    svc.on('POST /api/boards/blocks', () => {
      // The user picks the other chat before the answer arrives.
      rowOf('b2').click();
      flushSync();
      return { status: 200, body: {} };
    });
    svc.on('DELETE /api/boards/b1', { status: 200, body: {} });
    svc.on('DELETE /api/boards/b2', { status: 200, body: {} });
    render(ChatView, { ctx, me: { username: 'ann', publicKeyArmored: 'KEY-ann' }, online: true, filesSource: noFiles, onChanged: () => {} });
    await settle();
    rowOf('b1').click();
    await settle();
    q('block-link')!.click();
    await settle();
    expect(svc.requests.filter((r) => r.method === 'DELETE').map((r) => r.path)).toEqual(['/api/boards/b1']);
    expect([...store.boards.keys()]).toEqual(['b2']);
    // The chat picked meanwhile stays open.
    expect(q('conversation-title')?.textContent).toBe('Other');
  });
});

describe('dialog validation', () => {
  const contacts = [
    { username: 'bob', name: 'Bob', publicKeyArmored: 'KEY-bob' },
    { username: 'cy', name: 'Cy', publicKeyArmored: 'KEY-cy' },
  ];
  const check = (i: number) => {
    const boxes = target.querySelectorAll<HTMLInputElement>('[data-testid="contact-choices"] input[type="checkbox"]');
    boxes[i]!.click();
    flushSync();
  };

  it('"Start a chat" needs someone picked, and a name for a group', async () => {
    let started = 0;
    render(StartChat, { online: true, load: async () => contacts, start: async () => 'new', onStarted: () => started++, onClose: () => {} });
    await settle();
    const go = q('start-chat-go') as HTMLButtonElement;
    expect(go.disabled).toBe(true);
    check(0);
    check(1);
    expect((q('chat-name') as HTMLInputElement).placeholder).toBe('Name this group chat (required)');
    go.click();
    await settle();
    expect(q('start-chat-error')?.textContent).toBe('A group chat needs a name.');
    expect(started).toBe(0);
  });

  it('"Start a chat" offline is disabled with its reason', async () => {
    render(StartChat, { online: false, load: async () => Promise.reject(new Error('offline')), start: async () => 'x', onStarted: () => {}, onClose: () => {} });
    await settle();
    expect(q('contacts-error')?.textContent).toBe('Starting a chat needs a connection. You appear to be offline.');
    expect(q('start-chat-go')!.title).toBe('Starting a chat needs a connection');
  });

  it('"Send in chat" names what is missing on its send button', async () => {
    render(SendInChat, { filename: 'report.pdf', boards: [row()], online: true, load: async () => contacts, send: async () => 'b1', onSent: () => {}, onClose: () => {} });
    await settle();
    const go = () => q('send-in-chat-go') as HTMLButtonElement;
    expect(target.textContent).toContain('report.pdf goes out as a message with one attachment, encrypted to everyone in the chat you pick.');
    expect([go().title, go().disabled]).toEqual(['Pick a chat.', true]);
    (target.querySelector('input[type="radio"]') as HTMLInputElement).click();
    flushSync();
    expect([go().title, go().disabled]).toEqual(['', false]);
    (target.querySelectorAll('[role="tab"]')[1] as HTMLElement).click();
    await settle();
    expect(go().title).toBe('Pick at least one person.');
    check(0);
    check(1);
    expect(go().title).toBe('A group chat needs a name.');
    const name = q('chat-name') as HTMLInputElement;
    name.value = 'Team';
    name.dispatchEvent(new Event('input'));
    flushSync();
    expect(go().title).toBe('');
  });
});

describe('"Send in chat" to a new chat', () => {
  it('starts the chat once: a retry after the new chat was not found yet sends to that chat', async () => {
    const bobCard = seal({ keys: ['KEY-ann'], signed: false, binary: false, text: JSON.stringify({ name: 'Bob', emails: ['bob@q.example'] }) });
    svc.on('GET /api/contacts', { body: { contacts: [{ id: 'c1', blob: bobCard, updatedAt: '' }] } });
    svc.on('POST /api/keys/lookup', { body: { internal: [{ email: 'bob@q.example', username: 'bob', publicKeyArmored: 'KEY-bob' }], external: [] } });
    svc.on('POST /api/boards', { body: { id: 'b9', members: [] } });
    // The service doesn't list the new chat at first.
    svc.on('GET /api/boards', { body: { boards: [] } });
    render(ChatView, {
      ctx,
      me: { username: 'ann', publicKeyArmored: 'KEY-ann' },
      online: true,
      filesSource: noFiles,
      handoff: { filename: 'notes.txt', contentType: 'text/plain', bytes: new Uint8Array([104, 105]) },
      onChanged: () => {},
    });
    await settle();
    (target.querySelectorAll('[role="tab"]')[1] as HTMLElement).click();
    await settle();
    target.querySelector<HTMLInputElement>('[data-testid="contact-choices"] input[type="checkbox"]')!.click();
    flushSync();
    q('send-in-chat-go')!.click();
    await settle();
    expect(q('send-in-chat-error')?.textContent).toBe('The new chat could not be found on this device yet. Try again.');
    store.boards.set('b9', { ...row(), id: 'b9' });
    q('send-in-chat-go')!.click();
    await settle();
    expect(svc.requests.filter((r) => r.method === 'POST' && r.path === '/api/boards')).toHaveLength(1);
    const queued = bridge.calls.filter((c) => c.cmd === 'outbox_enqueue').map((c) => JSON.parse(c.args.payloadJson as string).boardId);
    expect(queued).toEqual(['b9']);
  });
});

describe('the window', () => {
  it('starts a boards pull when the app is unlocked in the main window', async () => {
    let unlocked = false;
    bridge.on('crypto_is_unlocked', () => unlocked);
    svc.on('GET /api/auth/csrf-token', { body: { boardMutate: 'BT' } });
    svc.on('GET /api/auth/me', { body: { username: 'ann', publicKeyArmored: 'KEY-ann', permissions: { boards: true } } });
    svc.on('GET /api/boards', { body: { boards: [] } });
    svc.on('GET /api/contacts', { body: { contacts: [] } });
    render(ChatWindow, {});
    await settle();
    expect(q('window-locked')).not.toBeNull();
    expect(svc.requests.some((r) => r.path === '/api/boards')).toBe(false);
    unlocked = true;
    bridge.deliver(LOCK_STATE, false);
    await settle();
    expect(svc.requests.some((r) => r.path === '/api/boards')).toBe(true);
    expect(q('no-chats')?.textContent).toBe('No chats yet. Start one with a contact.');
  });

  it('opens "Send in chat" with a handed-over file and shows the refusals of the others', async () => {
    bridge.on('crypto_is_unlocked', () => true);
    svc.on('GET /api/auth/csrf-token', { body: { boardMutate: 'BT' } });
    svc.on('GET /api/auth/me', { body: { username: 'ann', publicKeyArmored: 'KEY-ann', permissions: { boards: true } } });
    svc.on('GET /api/boards', { body: { boards: [] } });
    svc.on('GET /api/contacts', { body: { contacts: [] } });
    const headers = (filename: string) => seal({ keys: ['KEY-ann'], signed: false, binary: false, text: JSON.stringify({ filename, contentType: 'text/plain' }) });
    let handoff: string | null = JSON.stringify({ files: [{ id: 'f1', headersBlob: headers('notes.txt') }, { id: 'f2', headersBlob: headers('big.bin') }] });
    bridge.on('handoff_take', ({ key }) => {
      expect(key).toBe('chat-send');
      const v = handoff;
      handoff = null;
      return v;
    });
    bridge.on('store_file_decrypt_bin', ({ id }) => (id === 'f1' ? [104, 105] : Array.from({ length: 2 * 1024 * 1024 + 1 }, () => 0)));
    render(ChatWindow, {});
    await settle();
    await settle();
    expect(target.textContent).toContain('notes.txt goes out as a message with one attachment');
    expect(q('handoff-refusal')?.textContent).toMatch(/^big\.bin: /);
  });
});
