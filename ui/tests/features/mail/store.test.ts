import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MESSAGE_HANDLER, setBridge, webkitBridge, type ListMemo } from '../../../src/lib/native/bridge';
import {
  BODY_PLACEHOLDERS,
  deleteMessageForever,
  emptyExternalFolder,
  listFolderMessages,
  listMailAccounts,
  loadMessageBody,
  markMessageRead,
  markMessageUnread,
  moveMessage,
  restoreMessage,
  setMessageFlag,
  trashMessage,
  type MailAccount,
} from '../../../src/features/mail/store';
import { setClock } from '../../../src/lib/clock';
import { FakeBridge } from '../../support/fake-bridge';
import { FakeClock } from '../../support/fake-clock';
import { FakeService } from '../../support/fake-service';
import { NativeError } from '../../../src/lib/native/bridge';

let bridge: FakeBridge;
const order = () => bridge.calls.map((c) => c.cmd);

beforeEach(() => {
  bridge = new FakeBridge().install();
  for (const c of ['store_set_read', 'store_set_flag', 'store_set_deleted', 'store_set_folder', 'store_delete_message_local'])
    bridge.answer(c, null);
  bridge.answer('outbox_enqueue', 'op-1').answer('sync_push', { pushed: 1 });
  new FakeClock(Date.parse('2026-12-15T10:00:00.000Z')).install();
});
afterEach(() => {
  setBridge(null);
  setClock(null);
});

describe('mail changes', () => {
  it.each([
    ['read', () => markMessageRead('m1'), 'store_set_read', { id: 'm1', read: true }, 'mark_read', '{"id":"m1"}'],
    ['unread', () => markMessageUnread('m1'), 'store_set_read', { id: 'm1', read: false }, 'unread', '{"id":"m1"}'],
    ['flag null', () => setMessageFlag('m1', null), 'store_set_flag', { id: 'm1', flag: null }, 'flag', '{"id":"m1","flag":null}'],
    ['trash', () => trashMessage('m1'), 'store_set_deleted', { id: 'm1', deletedAt: '2026-12-15T10:00:00.000Z' }, 'trash', '{"id":"m1"}'],
    ['restore', () => restoreMessage('m1'), 'store_set_deleted', { id: 'm1', deletedAt: null }, 'restore', '{"id":"m1"}'],
    ['move', () => moveMessage('m1', 'acc:f1'), 'store_set_folder', { id: 'm1', parentId: 'acc:f1' }, 'move', '{"id":"m1","parentId":"acc:f1"}'],
    ['delete forever', () => deleteMessageForever('ext:a:INBOX:7'), 'store_delete_message_local', { id: 'ext:a:INBOX:7' }, 'delete_forever', '{"id":"ext:a:INBOX:7"}'],
  ] as const)('%s: store change, then outbox entry, then push', async (_n, run, cmd, args, kind, payloadJson) => {
    await run();
    expect(order()).toEqual([cmd, 'outbox_enqueue', 'sync_push']);
    expect(bridge.callsOf(cmd)[0]).toEqual(args);
    expect(bridge.callsOf('outbox_enqueue')[0]).toEqual({ kind, payloadJson });
  });

  it('emptying an external folder queues one entry with UID 0 and changes nothing locally', async () => {
    await emptyExternalFolder('acc', 'Trash');
    expect(order()).toEqual(['outbox_enqueue', 'sync_push']);
    expect(bridge.callsOf('outbox_enqueue')[0]).toEqual({ kind: 'empty_folder', payloadJson: '{"id":"ext:acc:Trash:0"}' });
  });

  it('a failing enqueue rejects but keeps the local change and starts no push', async () => {
    bridge.fail('outbox_enqueue', 'store not open');
    await expect(trashMessage('m1')).rejects.toEqual(new NativeError('store not open'));
    expect(order()).toEqual(['store_set_deleted', 'outbox_enqueue']);
  });

  it('a failing store step queues nothing; a failing push is ignored', async () => {
    bridge.fail('store_set_read', 'no such message');
    await expect(markMessageRead('m1')).rejects.toEqual(new NativeError('no such message'));
    expect(bridge.callsOf('outbox_enqueue')).toEqual([]);
    bridge.answer('store_set_read', null).fail('sync_push', 'offline');
    await expect(markMessageRead('m1')).resolves.toBeUndefined();
  });
});

describe('reading the store', () => {
  it('maps accounts, folders and messages from their rows', async () => {
    bridge.answer('store_list_accounts', [
      {
        id: 'mb1', label: 'Me', address: 'me@q.test', kind: 'quorvelle', locked: false, lockedUnread: 0,
        suspended: 'yes', listed: null,
        folders: [
          { id: 'mb1:inbox', name: 'Inbox', glyph: 'inbox', kind: 'system', parentId: null, unread: 3 },
          { id: 'mb1:trash', name: 'Trash', glyph: 'trash', kind: 'system', parentId: null, unread: 2 },
          { id: 'mb1:x', name: 'X', glyph: 'weird', kind: 'user', parentId: null, unread: 0 },
        ],
      },
      { id: 'ext1', label: 'Work', address: '', kind: 'imap', locked: false, lockedUnread: 0, listed: false, folders: [] },
    ]);
    const [mine, ext] = (await listMailAccounts()) as [MailAccount, MailAccount];
    expect(mine).toMatchObject({ kind: 'quorvelle', sharedWith: [], grantedBy: null, suspended: false, listed: true, share: null });
    expect(mine.folders.map((f) => [f.glyph, f.kind, f.unread])).toEqual([
      ['inbox', 'system', 3],
      ['trash', 'system', 0],
      ['folder', 'system', 0],
    ]);
    expect(ext).toMatchObject({ kind: 'external', listed: false });

    bridge.answer('store_list_folder', [
      { id: 'm1', accountId: 'mb1', folderId: 'mb1:inbox', fromName: '', fromEmail: 'a@x.test', subject: 'Hi', flag: 'purple', isRead: false, serverPurgedAt: null },
    ]);
    const [m] = await listFolderMessages('mb1', 'mb1:inbox');
    expect(m).toMatchObject({ from: { name: null, email: 'a@x.test' }, flag: null, isRead: false, body: '', sigStatus: 'none' });
    expect(bridge.callsOf('store_list_folder')[0]).toEqual({ accountId: 'mb1', folderId: 'mb1:inbox' });
  });

  it('a list answered unchanged gives back the same messages; the memo keeps them, not the rows', async () => {
    const row = (i: number) => ({ id: `m${i}`, accountId: 'mb1', folderId: 'mb1:inbox', fromEmail: 'a@x.test', subject: `S${i}`, isRead: true });
    let answer = JSON.stringify({ ok: [row(1), row(2)] });
    const firstTag = answer.length.toString();
    // As the shell answers a message with "tag": "same" for the answer the page holds.
    const post = vi.fn(async (m: { tag?: string }) => (m.tag === answer.length.toString() ? `{"same":"${m.tag}"}` : `${answer.slice(0, -1)},"tag":"${answer.length}"}`));
    setBridge(webkitBridge({ webkit: { messageHandlers: { [MESSAGE_HANDLER]: { postMessage: vi.fn(), postMessageText: post } } } } as unknown as Window));
    const memo: ListMemo = { tag: null, rows: null };
    const first = await listFolderMessages('mb1', 'mb1:inbox', () => {}, memo);
    expect(first.map((m) => m.subject)).toEqual(['S1', 'S2']);
    expect(memo.rows).toBe(first);
    expect(await listFolderMessages('mb1', 'mb1:inbox', () => {}, memo)).toBe(first);
    answer = JSON.stringify({ ok: [row(3)] });
    const changed = await listFolderMessages('mb1', 'mb1:inbox', () => {}, memo);
    expect(changed.map((m) => [m.subject, m.from.email])).toEqual([['S3', 'a@x.test']]);
    expect(memo.rows).toBe(changed);
    expect(post.mock.calls.map(([m]) => m.tag)).toEqual(['', firstTag, firstTag]);
  });

  it.each([
    ['cached', 'ext:a:I:1', 'Hello', null, true, 'Hello'],
    ['empty cache fetches over IMAP', 'ext:a:I:1', '', 'From IMAP', true, 'From IMAP'],
    ['IMAP fails online', 'ext:a:I:1', null, Error, true, BODY_PLACEHOLDERS.externalFailed],
    ['IMAP fails offline', 'ext:a:I:1', null, Error, false, BODY_PLACEHOLDERS.externalOffline],
    ['service fetch fails offline', 'm1', '', Error, false, BODY_PLACEHOLDERS.serviceOffline],
  ] as const)('loading a body: %s', async (_n, id, cached, imap, isOnline, want) => {
    bridge.answer('store_get_body', cached);
    if (imap === Error) bridge.fail('imap_fetch_body', 'connection refused');
    else bridge.answer('imap_fetch_body', imap);
    expect(await loadMessageBody(id, () => isOnline)).toBe(want);
    expect(bridge.callsOf('store_set_body')).toEqual([]);
  });

  it('a body the server renumbered away says what to do instead of the general placeholder', async () => {
    bridge.answer('store_get_body', null);
    bridge.fail('imap_fetch_body', "the server renumbered this folder's messages; refresh the folder to open them");
    expect(await loadMessageBody('ext:a:I:1', () => true)).toBe("(The server renumbered this folder's messages; refresh the folder to open them.)");
  });
});

describe('collapsed sidebar sections', () => {
  it('load once, ignore a broken value, save the whole set on every toggle', async () => {
    const { loadSidebarSections, resetSidebarSections, sidebarSections } = await import('../../../src/features/mail/sections');
    resetSidebarSections();
    bridge.kv.set('sidebar_collapsed', '{broken');
    await loadSidebarSections();
    expect(sidebarSections.isCollapsed('mbox:a')).toBe(false);
    resetSidebarSections();
    bridge.kv.set('sidebar_collapsed', '["mbox:a"]');
    await loadSidebarSections();
    bridge.kv.set('sidebar_collapsed', '["mbox:b"]');
    await loadSidebarSections();
    expect([sidebarSections.isCollapsed('mbox:a'), sidebarSections.isCollapsed('mbox:b')]).toEqual([true, false]);
    sidebarSections.toggle('folders:a');
    sidebarSections.toggle('mbox:a');
    await Promise.resolve();
    expect(bridge.kv.get('sidebar_collapsed')).toBe('["folders:a"]');
  });
});

describe('filling in missing bodies', () => {
  it('tries each message once per run, pauses between fetches, and ends when only failures are left', async () => {
    const { downloadMissingBodies } = await import('../../../src/features/mail/store');
    // The 25 newest keep failing; the older ones are never reached in this run.
    const missing = Array.from({ length: 30 }, (_, i) => `m${i}`);
    bridge.on('store_messages_needing_body', ({ limit }) => missing.slice(0, limit as number));
    bridge.on('store_get_body', () => '');
    bridge.fail('imap_fetch_body', 'unreachable');
    const pauses: number[] = [];
    await downloadMissingBodies(() => true, async (ms) => void pauses.push(ms));
    expect(bridge.callsOf('store_messages_needing_body')).toEqual([{ limit: 25 }, { limit: 25 }]);
    expect(bridge.callsOf('store_get_body').map((a) => a.id)).toEqual(missing.slice(0, 25));
    expect(pauses).toEqual(Array(24).fill(80));
  });

  it('pauses between the last fetch of a batch and the first of the next', async () => {
    const { downloadMissingBodies } = await import('../../../src/features/mail/store');
    const missing = Array.from({ length: 27 }, (_, i) => `m${i}`);
    bridge.on('store_messages_needing_body', ({ limit }) => missing.slice(0, limit as number));
    const log: string[] = [];
    bridge.on('store_get_body', ({ id }) => {
      log.push(id as string);
      missing.splice(missing.indexOf(id as string), 1);
      return 'text';
    });
    await downloadMissingBodies(() => true, async (ms) => void log.push(`pause ${ms}`));
    expect(bridge.callsOf('store_messages_needing_body')).toHaveLength(3);
    expect(log.slice(46, 51)).toEqual(['m23', 'pause 80', 'm24', 'pause 80', 'm25']);
    expect(log.filter((l) => l.startsWith('pause'))).toHaveLength(26);
    expect(log.at(-1)).toBe('m26');
  });

  it('is single-flight and stops within one message when it may no longer go on', async () => {
    const { downloadMissingBodies } = await import('../../../src/features/mail/store');
    bridge.on('store_messages_needing_body', () => ['a', 'b', 'c']);
    bridge.on('store_get_body', () => 'text');
    let allowed = 2;
    const run = downloadMissingBodies(() => allowed-- > 0, async () => {});
    await downloadMissingBodies(() => true);
    await run;
    expect(bridge.callsOf('store_get_body').map((a) => a.id)).toEqual(['a']);
  });
});

describe('filling in missing attachments', () => {
  it('a message listing none is recorded as having none; failing messages are skipped; an empty batch ends the loop', async () => {
    const { downloadMissingAttachments } = await import('../../../src/features/mail/attachments');
    const svc = new FakeService(bridge);
    const cipher = btoa('ciphertext');
    svc.on('GET /api/mailbox/attachments/att-1', { body: { format: 'binary', ciphertextBase64: cipher } });
    svc.on('GET /api/mailbox/attachments/att-2', { status: 500 });
    bridge.on('crypto_decrypt_binary_b64', () => btoa('hello'));
    const headers: Record<string, unknown> = {
      none: { subject: 'listed none' },
      one: { attachments: [{ id: 'att-1', filename: 'a.txt', contentType: 'text/plain', sizeBytes: 5 }] },
      broken: { attachments: [{ id: 'att-2', filename: 'b.bin' }] },
    };
    let needing = ['none', 'one', 'broken', 'gone'];
    bridge.on('store_messages_needing_attachments', () => needing);
    bridge.on('store_get_headers', ({ id }) => (headers[id as string] ? JSON.stringify(headers[id as string]) : null));
    bridge.on('store_put_attachments', ({ messageId }) => {
      needing = needing.filter((id) => id !== messageId);
      return null;
    });
    await downloadMissingAttachments(() => true);
    expect(bridge.callsOf('store_put_attachments')).toEqual([
      { messageId: 'none', attachments: [] },
      { messageId: 'one', attachments: [{ filename: 'a.txt', mime: 'text/plain', bytesB64: btoa('hello') }] },
    ]);
    // The second batch stored nothing (only the failing and the header-less one were left).
    expect(bridge.callsOf('store_messages_needing_attachments')).toEqual([{ limit: 25 }, { limit: 25 }]);
  });
});
