// @vitest-environment jsdom
// The mail views controller over the fake bridge: selection and keys, the list actions and
// their order, the next message after a removal, search, the move dialog and the reader bar.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setBridge } from '../../../src/lib/native/bridge';
import { setCsrfTokens } from '../../../src/lib/service/csrf';
import { setIdentity, type Identity } from '../../../src/lib/service/identity';
import type { MailAccount, MailFolder, MailMessage } from '../../../src/features/mail/store';
import { MailViews, SEARCH_DELAY_MS, type MailHost } from '../../../src/features/mail/mailViews';
import { setClock } from '../../../src/lib/clock';
import { FakeClock } from '../../support/fake-clock';
import { actionViews, folderViews, listHeading, moveCandidates, nextAfterRemoval, quotedHtml, readerBar } from '../../../src/features/mail/folderViews';
import { replyOpening } from '../../../src/features/compose/reply';
import type { ComposerOpening } from '../../../src/lib/mail/opening';
import { FakeBridge } from '../../support/fake-bridge';
import { FakeService } from '../../support/fake-service';

const folder = (id: string, over: Partial<MailFolder> = {}): MailFolder => ({
  id, name: id, glyph: 'folder', kind: 'system', parentId: null, unread: 0, ...over,
});
const account = (id: string, folders: MailFolder[], over: Partial<MailAccount> = {}): MailAccount => ({
  id, label: id, address: `${id}@q.test`, kind: 'quorvelle', locked: false, lockedUnread: 0, sharedWith: [],
  grantedBy: null, suspended: false, share: null, listed: true, holder: null, folders, ...over,
});
const msg = (id: string, over: Partial<MailMessage> = {}): MailMessage => ({
  id, accountId: 'mb', folderId: 'mb:inbox', from: { name: null, email: `${id}@x.test` }, subject: `S ${id}`,
  receivedAt: '2026-01-05T10:00:00Z', isRead: true, hasAttachments: false, encrypted: true, signedOk: false,
  sigStatus: 'none', preview: '', flag: null, answered: false, forwarded: false, serverPurgedAt: null, body: '', ...over,
});

const MB = account('mb', [
  folder('mb:inbox', { glyph: 'inbox' }),
  folder('mb:trash', { glyph: 'trash' }),
  folder('mb:flagged', { glyph: 'flag' }),
  folder('mb:p', { kind: 'custom', name: 'Projects' }),
  folder('mb:q', { kind: 'custom', name: 'Q1', parentId: 'mb:p' }),
  folder('mb:g', { kind: 'custom', name: ' [Gmail] ' }),
]);
const EXT = account('ext1', [folder('ext1:INBOX', { glyph: 'inbox' }), folder('ext1:Trash', { glyph: 'trash' })], {
  kind: 'external',
});

let bridge: FakeBridge;
let host: MailHost & { list: MailMessage[]; open: string | null; folder: string; acct: string; log: string[]; opened: ComposerOpening[] };
let mv: MailViews;
let clock: FakeClock;
let confirms: string[];
let confirmAnswer: boolean;

const done = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  bridge = new FakeBridge().install();
  for (const c of ['store_set_read', 'store_set_flag', 'store_set_deleted', 'store_set_folder', 'store_delete_message_local'])
    bridge.answer(c, null);
  bridge.answer('outbox_enqueue', 'op').answer('sync_push', { pushed: 1 }).answer('store_get_body', 'body');
  clock = new FakeClock().install();
  confirms = [];
  confirmAnswer = true;
  host = {
    list: ['a', 'b', 'c', 'd', 'e'].map((id) => msg(id)),
    open: null,
    folder: 'mb:inbox',
    acct: 'mb',
    log: [],
    opened: [],
    accounts: () => [MB, EXT],
    accountId: () => host.acct,
    folderId: () => host.folder,
    messages: () => host.list,
    setMessages: (l) => (host.list = l),
    openId: () => host.open,
    setOpenId: (id) => (host.open = id),
    online: () => true,
    reloadList: async () => void host.log.push('reloadList'),
    reloadAccounts: async () => void host.log.push('reloadAccounts'),
    forcedCycle: async () => void host.log.push('forcedCycle'),
    fullCycle: async () => void host.log.push('fullCycle'),
    structureRefresh: async () => void host.log.push('structureRefresh'),
    reportError: (m) => void host.log.push(`error: ${m}`),
    composer: {
      isOpen: () => false,
      unminimise: () => {},
      open: (o) => void host.opened.push(o),
      reply: (s) => void host.opened.push(replyOpening(s)),
    },
    defaultSender: () => null,
    rawHtml: async () => ({ html: null, cid: new Map(), inlineB64: [] }),
    pause: async () => {},
    confirm: async (title, message) => {
      confirms.push(`${title}: ${message}`);
      return confirmAnswer;
    },
  };
  mv = new MailViews(host);
});
afterEach(() => {
  setClock(null);
  setBridge(null);
  setCsrfTokens(null);
});

const selected = () => [...mv.current.selectedIds].sort();

describe('selection and keys', () => {
  // Each row: what was open and selected before, the input, then the open message and the
  // selection after it.
  it.each([
    ['plain click', null, [], { click: 'c' }, 'c', ['c']],
    ['ctrl-click adds and opens', 'a', ['a'], { click: 'c', toggle: true }, 'c', ['a', 'c']],
    ['ctrl-click on the last one closes the reader', 'a', ['a'], { click: 'a', toggle: true }, null, []],
    ['shift-click selects the range from the anchor', 'b', ['b'], { click: 'd', range: true }, 'd', ['b', 'c', 'd']],
    ['shift wins over ctrl', 'b', ['b'], { click: 'd', range: true, toggle: true }, 'd', ['b', 'c', 'd']],
    ['down with nothing open opens the first', null, [], { key: 'ArrowDown' }, 'a', ['a']],
    ['up with nothing open opens the last', null, [], { key: 'ArrowUp' }, 'e', ['e']],
    ['shift+down with nothing open selects the first', null, [], { key: 'ArrowDown', shift: true }, 'a', ['a']],
    ['shift+down extends the range', 'b', ['b'], { key: 'ArrowDown', shift: true }, 'c', ['b', 'c']],
    ['down past the end does nothing', 'e', ['e'], { key: 'ArrowDown' }, 'e', ['e']],
    ['escape collapses to the open message', 'c', ['b', 'c', 'd'], { key: 'Escape' }, 'c', ['c']],
    ['escape with one selected does nothing', 'c', ['c'], { key: 'Escape' }, 'c', ['c']],
  ] as const)('%s', async (_n, open, sel, input, wantOpen, wantSel) => {
    host.open = open;
    (mv as unknown as { set(p: object): void }).set({ selectedIds: new Set(sel), anchorId: open });
    if ('click' in input) mv.click(input.click, { toggle: 'toggle' in input, range: 'range' in input });
    else mv.key({ key: input.key, shiftKey: 'shift' in input, preventDefault: () => {} });
    await done();
    expect(host.open).toBe(wantOpen);
    expect(selected()).toEqual(wantSel);
  });

  it('a shift-click under the flag filter selects only the rows the filter shows', async () => {
    host.folder = 'mb:flagged';
    host.list = [msg('a', { flag: 'red' }), msg('b', { flag: 'blue' }), msg('c', { flag: 'red' }), msg('d', { flag: 'red' })];
    mv.setFlagFilter('red');
    mv.click('a', { toggle: false, range: false });
    mv.click('d', { toggle: false, range: true });
    await done();
    expect(selected()).toEqual(['a', 'c', 'd']);
    await mv.deleteTargets();
    expect(bridge.callsOf('store_set_deleted').map((a) => a.id)).toEqual(['a', 'c', 'd']);
  });

  it('a draft clicked while the composer is open brings that composer back and opens nothing over it', async () => {
    const svc = new FakeService(bridge);
    let unfolded = 0;
    host.composer = { ...host.composer, isOpen: () => true, unminimise: () => void unfolded++ };
    host.folder = 'mb:drafts';
    host.list = [msg('d1', { folderId: 'mb:drafts' })];
    mv.click('d1', { toggle: false, range: false });
    await done();
    expect(unfolded).toBe(1);
    expect(host.opened).toEqual([]);
    expect(svc.requests).toEqual([]);
  });

  it('in the drafts view a search hit that is no draft opens in the reader, and is never deleted as a draft', async () => {
    const svc = new FakeService(bridge);
    setCsrfTokens({ mailboxMutate: 'tok' });
    host.folder = 'mb:drafts';
    host.list = [msg('d1', { folderId: 'mb:drafts' })];
    bridge.answer('store_search_messages', [{ id: 'a', accountId: 'mb', folderId: 'mb:inbox', fromEmail: 'a@x.test' }]);
    mv.setSearch('plan');
    clock.advance(SEARCH_DELAY_MS);
    await done();
    mv.click('a', { toggle: false, range: false });
    await done();
    expect(host.open).toBe('a');
    expect(mv.current.openBody).toBe('body');
    await mv.deleteDraft('a');
    expect(confirms).toEqual([]);
    expect(svc.requests).toEqual([]);
    expect(host.log.filter((l) => l.startsWith('error:'))).toEqual([]);
  });

  it('opening an unread message shows it read at once, then store, outbox, push', async () => {
    host.list = [msg('a', { isRead: false })];
    mv.click('a', { toggle: false, range: false });
    expect(host.list[0]!.isRead).toBe(true);
    await done();
    expect(bridge.calls.map((c) => c.cmd)).toEqual(['store_get_body', 'store_set_read', 'outbox_enqueue', 'sync_push']);
    expect(mv.current.openBody).toBe('body');
  });

  it('keys move through the search hits while searching, and select all takes the visible list', async () => {
    bridge.answer('store_search_messages', [{ id: 'x', fromEmail: 'x@x.test' }, { id: 'y', fromEmail: 'y@x.test' }]);
    mv.setSearch('  hello ');
    expect(mv.current.searching).toBe(true);
    clock.advance(SEARCH_DELAY_MS);
    await done();
    expect(bridge.callsOf('store_search_messages')).toEqual([{ query: 'hello', limit: 200 }]);
    mv.key({ key: 'ArrowUp', shiftKey: false, preventDefault: () => {} });
    expect(host.open).toBe('y');
    mv.selectAll();
    expect(selected()).toEqual(['x', 'y']);
    mv.clearSearch();
    expect(mv.current.searchResults).toEqual([]);
  });

  it('rows the list stops showing leave the selection, so a following delete reaches only rows in sight', async () => {
    // Hits selected, then the search cleared: the folder's rows are shown, the hits are not.
    bridge.answer('store_search_messages', [{ id: 'x', fromEmail: 'x@x.test' }, { id: 'b', fromEmail: 'b@x.test' }]);
    mv.setSearch('plan');
    clock.advance(SEARCH_DELAY_MS);
    await done();
    mv.selectAll();
    mv.clearSearch();
    expect(selected()).toEqual(['b']);
    // Rows selected, then a search answered: only the hits among them stay.
    (mv as unknown as { set(p: object): void }).set({ selectedIds: new Set(['a', 'b', 'c']) });
    mv.setSearch('plan');
    clock.advance(SEARCH_DELAY_MS);
    await done();
    expect(selected()).toEqual(['b']);
    mv.clearSearch();
    // Under the flag filter: another colour hides the rows selected under the first.
    host.folder = 'mb:flagged';
    host.list = [msg('r1', { flag: 'red' }), msg('r2', { flag: 'red' }), msg('u', { flag: 'blue' })];
    mv.setFlagFilter('red');
    mv.selectAll();
    mv.setFlagFilter('blue');
    expect(selected()).toEqual([]);
    await mv.deleteTargets();
    expect(bridge.callsOf('store_set_deleted')).toEqual([]);
  });
});

describe('removing messages', () => {
  it.each([
    ['the next after the last removed', ['a', 'b', 'c', 'd'], ['b', 'c'], 'd'],
    ['the last of the list: the one before', ['a', 'b', 'c'], ['c'], 'b'],
    ['gaps: after the last removed position', ['a', 'b', 'c', 'd', 'e'], ['a', 'c'], 'd'],
    ['everything', ['a', 'b'], ['a', 'b'], null],
  ] as const)('%s', (_n, list, removed, want) => {
    expect(nextAfterRemoval(list, new Set(removed))).toBe(want);
  });

  it('delete takes the targets out at once, trashes them one by one in list order, then opens the next', async () => {
    host.open = 'd';
    (mv as unknown as { set(p: object): void }).set({ selectedIds: new Set(['d', 'b']) });
    const run = mv.deleteTargets();
    expect(host.list.map((m) => m.id)).toEqual(['a', 'c', 'e']);
    expect(mv.current.selectedIds.size).toBe(0);
    await run;
    await done();
    expect(bridge.callsOf('store_set_deleted').map((a) => a.id)).toEqual(['b', 'd']);
    expect(bridge.callsOf('outbox_enqueue').map((a) => a.kind)).toEqual(['trash', 'trash']);
    expect(host.open).toBe('e');
    expect(host.log).toContain('reloadAccounts');
  });

  it('after a removal the next message opens only while the user has not gone elsewhere', async () => {
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const invoke = bridge.invoke.bind(bridge);
    bridge.invoke = async (cmd, args) => {
      if (cmd === 'store_set_deleted') await held;
      return invoke(cmd, args);
    };
    host.open = 'b';
    const run = mv.deleteTargets();
    await done();
    host.folder = 'mb:p';
    host.list = [msg('p1', { folderId: 'mb:p' })];
    mv.folderChanged();
    mv.click('p1', { toggle: false, range: false });
    release();
    await run;
    await done();
    expect(bridge.callsOf('store_set_deleted').map((a) => a.id)).toEqual(['b']);
    expect(host.open).toBe('p1');
  });

  it('a failing store step ends the action; what was handled keeps its state', async () => {
    let n = 0;
    bridge.on('store_set_deleted', () => {
      if (++n === 2) throw 'no such message';
      return null;
    });
    (mv as unknown as { set(p: object): void }).set({ selectedIds: new Set(['a', 'b', 'c']) });
    await mv.deleteTargets();
    expect(bridge.callsOf('store_set_deleted').map((a) => a.id)).toEqual(['a', 'b']);
    expect(bridge.callsOf('outbox_enqueue')).toHaveLength(1);
  });

  it('moving out of the service trash restores first, then moves', async () => {
    host.folder = 'mb:trash';
    host.open = 'b';
    await mv.moveTargets('mb:p');
    expect(bridge.calls.map((c) => c.cmd).slice(0, 6)).toEqual([
      'store_set_deleted', 'outbox_enqueue', 'sync_push', 'store_set_folder', 'outbox_enqueue', 'sync_push',
    ]);
    expect(bridge.callsOf('outbox_enqueue').map((a) => a.payloadJson)).toEqual(['{"id":"b"}', '{"id":"b","parentId":"mb:p"}']);
  });

  it('Delete in an external trash deletes forever after confirming', async () => {
    host.acct = 'ext1';
    host.folder = 'ext1:Trash';
    host.list = [msg('ext:ext1:Trash:1'), msg('ext:ext1:Trash:2')];
    host.open = 'ext:ext1:Trash:2';
    await mv.deleteTargets();
    expect(confirms).toEqual(['Delete forever: Permanently delete this message? This cannot be undone.']);
    expect(bridge.callsOf('outbox_enqueue')).toEqual([{ kind: 'delete_forever', payloadJson: '{"id":"ext:ext1:Trash:2"}' }]);
    expect(bridge.callsOf('store_set_deleted')).toEqual([]);
    expect(host.open).toBe('ext:ext1:Trash:1');
  });

  it('deleting service messages forever goes to the service, then one forced cycle', async () => {
    const svc = new FakeService(bridge);
    svc.on('DELETE /api/mailbox/messages/a%2F1/permanent', { status: 204 });
    svc.on('DELETE /api/mailbox/messages/b/permanent', { status: 204 });
    setCsrfTokens({ mailboxMutate: 'tok' });
    host.folder = 'mb:trash';
    host.list = [msg('a/1'), msg('b')];
    (mv as unknown as { set(p: object): void }).set({ selectedIds: new Set(['a/1', 'b']) });
    await mv.deleteForever();
    expect(confirms).toEqual(['Delete forever: Permanently delete 2 messages? This cannot be undone.']);
    expect(svc.requests.map((r) => [r.method, r.path, svc.header(r, 'X-CSRF-Token')])).toEqual([
      ['DELETE', '/api/mailbox/messages/a%2F1/permanent', 'tok'],
      ['DELETE', '/api/mailbox/messages/b/permanent', 'tok'],
    ]);
    expect(host.log.filter((l) => l === 'forcedCycle')).toHaveLength(1);
  });

  it('emptying an external trash queues one entry and deletes the local copies', async () => {
    host.acct = 'ext1';
    host.folder = 'ext1:Trash';
    host.list = [msg('ext:ext1:Trash:1'), msg('ext:ext1:Trash:2')];
    await mv.emptyExternalTrash();
    expect(confirms[0]).toBe(
      'Empty this account’s trash: Permanently delete ALL messages in “ext1:Trash” on ext1@q.test?\n\nThis deletes them from that server. It cannot be undone.',
    );
    expect(bridge.callsOf('outbox_enqueue')).toEqual([{ kind: 'empty_folder', payloadJson: '{"id":"ext:ext1:Trash:0"}' }]);
    expect(bridge.callsOf('store_delete_message_local').map((a) => a.id)).toEqual(['ext:ext1:Trash:1', 'ext:ext1:Trash:2']);
    expect(host.list).toEqual([]);
  });

  it('a search hit marked unread or flagged shows it in the hits', async () => {
    bridge.answer('store_search_messages', [{ id: 'x', accountId: 'mb', folderId: 'mb:inbox', fromEmail: 'x@x.test', isRead: true }]);
    mv.setSearch('plan');
    clock.advance(SEARCH_DELAY_MS);
    await done();
    mv.click('x', { toggle: false, range: false });
    await done();
    await mv.markTargetsUnread();
    mv.flagChanged('x', 'red');
    expect(mv.current.searchResults.map((m) => [m.id, m.isRead, m.flag])).toEqual([['x', false, 'red']]);
    expect(bridge.callsOf('outbox_enqueue').map((a) => a.kind)).toEqual(['unread']);
  });

  it('mark unread of a multi-selection shows it at once and clears the selection', async () => {
    (mv as unknown as { set(p: object): void }).set({ selectedIds: new Set(['a', 'c']) });
    const run = mv.markTargetsUnread();
    expect(host.list.filter((m) => !m.isRead).map((m) => m.id)).toEqual(['a', 'c']);
    expect(mv.current.selectedIds.size).toBe(0);
    await run;
    expect(bridge.callsOf('outbox_enqueue').map((a) => a.kind)).toEqual(['unread', 'unread']);
  });
});

describe('views, bar, heading and the move dialog', () => {
  it('names the views of a folder', () => {
    const f = (a: MailAccount, id: string) => folderViews(a, a.folders.find((x) => x.id === id), id);
    expect(f(MB, 'mb:trash')).toMatchObject({ trash: true, externalTrash: false, anyTrash: true });
    expect(f(EXT, 'ext1:Trash')).toMatchObject({ trash: false, externalTrash: true, external: true });
    expect(f(MB, 'mb:blocked')).toMatchObject({ blocked: true });
    expect(f(EXT, 'ext1:blocked')).toMatchObject({ blocked: false });
    expect(f(MB, 'mb:flagged')).toMatchObject({ flag: true });
  });

  const labels = (items: ReturnType<typeof readerBar>) =>
    items.map((i) => (i === 'separator' ? '|' : 'text' in i ? i.text : i.label));
  const none = { selectedIds: new Set<string>(), emptyingTrash: false, emptyingLocalTrash: false, unblocking: false, deletingForever: false };
  it.each([
    ['inbox, one open', folderViews(MB, MB.folders[0], 'mb:inbox'), none, true, ['Reply', 'Reply all', 'Forward', '|', 'Mark as unread', 'Move to a folder', 'Move to Trash', 'Focus']],
    ['trash, one open', folderViews(MB, MB.folders[1], 'mb:trash'), none, true, ['Restore', 'Delete forever', 'Empty trash', 'Empty local trash', 'Focus']],
    ['trash, two selected', folderViews(MB, MB.folders[1], 'mb:trash'), { ...none, selectedIds: new Set(['a', 'b']) }, true, ['2 selected', 'Restore', 'Delete forever', 'Cancel', 'Empty trash', 'Empty local trash', 'Focus']],
    ['inbox, three selected', folderViews(MB, MB.folders[0], 'mb:inbox'), { ...none, selectedIds: new Set(['a', 'b', 'c']) }, true, ['3 selected', 'Move', 'Unread', 'Delete', 'Cancel', 'Focus']],
    ['external trash', folderViews(EXT, EXT.folders[1], 'ext1:Trash'), { ...none, emptyingTrash: true }, true, ['Delete forever', 'Emptying…', 'Focus']],
    ['blocked', folderViews(MB, undefined, 'mb:blocked'), { ...none, unblocking: true }, true, ['Unblocking…', 'Move to Trash', 'Focus']],
    // A search shows mail of every folder but the trash: its hits get the actions of ordinary mail.
    ['a search hit in the trash view', actionViews(folderViews(MB, MB.folders[1], 'mb:trash'), 'plan'), none, true, ['Reply', 'Reply all', 'Forward', '|', 'Mark as unread', 'Move to a folder', 'Move to Trash', 'Focus']],
    ['search hits selected in the trash view', actionViews(folderViews(MB, MB.folders[1], 'mb:trash'), 'plan'), { ...none, selectedIds: new Set(['a', 'b']) }, true, ['2 selected', 'Move', 'Unread', 'Delete', 'Cancel', 'Focus']],
    ['a search hit in the external trash view', actionViews(folderViews(EXT, EXT.folders[1], 'ext1:Trash'), 'plan'), none, true, ['Reply', 'Reply all', 'Forward', '|', 'Mark as unread', 'Move to a folder', 'Move to Trash', 'Focus']],
    ['a search hit in the blocked view', actionViews(folderViews(MB, undefined, 'mb:blocked'), 'plan'), none, true, ['Reply', 'Reply all', 'Forward', '|', 'Mark as unread', 'Move to a folder', 'Move to Trash', 'Focus']],
    ['a blank search in the trash view', actionViews(folderViews(MB, MB.folders[1], 'mb:trash'), '  '), none, true, ['Restore', 'Delete forever', 'Empty trash', 'Empty local trash', 'Focus']],
  ] as const)('reader bar: %s', (_n, v, s, open, want) => {
    expect(labels(readerBar(v, s, open, false, false))).toEqual(want);
  });

  it('in a trash view a search hit is deleted and moved as the live mail it is, never deleted for good nor restored', async () => {
    host.folder = 'ext1:Trash';
    host.acct = 'ext1';
    host.list = [msg('ext:ext1:Trash:1', { accountId: 'ext1', folderId: 'ext1:Trash' })];
    bridge.answer('store_search_messages', [
      { id: 'ext:ext1:INBOX:7', accountId: 'ext1', folderId: 'ext1:INBOX', fromEmail: 'x@x.test' },
    ]);
    mv.setSearch('plan');
    clock.advance(SEARCH_DELAY_MS);
    await done();
    mv.click('ext:ext1:INBOX:7', { toggle: false, range: false });
    await done();
    await mv.deleteTargets();
    expect(confirms).toEqual([]);
    expect(bridge.callsOf('store_delete_message_local')).toEqual([]);
    const kinds = () => bridge.callsOf('outbox_enqueue').map((a) => a.kind).filter((k) => k !== 'mark_read');
    expect(kinds()).toEqual(['trash']);
    // The service trash: a move of a hit does not restore it first.
    bridge.calls.length = 0;
    host.folder = 'mb:trash';
    host.acct = 'mb';
    bridge.answer('store_search_messages', [{ id: 'a', accountId: 'mb', folderId: 'mb:inbox', fromEmail: 'a@x.test' }]);
    mv.setSearch('plans');
    clock.advance(SEARCH_DELAY_MS);
    await done();
    mv.click('a', { toggle: false, range: false });
    await done();
    await mv.moveTargets('mb:p');
    expect(kinds()).toEqual(['move']);
  });

  it('heads a search with its count and notes', () => {
    const s = { searchText: ' plan ', searchResults: [msg('a')], searching: false };
    expect(listHeading(MB, MB.folders[0], s)).toEqual({
      title: 'Search: plan',
      context: '1 result · this device only · external mail matches on subject and sender only · trash excluded',
      emptyText: 'No messages match. Only mail stored on this device is searched.',
    });
    expect(listHeading(MB, MB.folders[0], { ...s, searching: true }).context.startsWith('Searching · ')).toBe(true);
  });

  it('offers custom folders nested, never the current one or a container', () => {
    expect(moveCandidates(MB, 'mb:p').map((r) => [r.id, r.depth])).toEqual([[null, 0], ['mb:q', 1]]);
    expect(moveCandidates(EXT, 'ext1:INBOX').map((r) => r.id)).toEqual(['ext1:Trash']);
  });

  it('the move dialog offers the folders of the account the messages are in, also for search hits of another one', async () => {
    bridge.answer('store_search_messages', [
      { id: 'ext:ext1:INBOX:7', accountId: 'ext1', folderId: 'ext1:INBOX', fromEmail: 'x@x.test' },
      { id: 'a', accountId: 'mb', folderId: 'mb:inbox', fromEmail: 'a@x.test' },
    ]);
    mv.setSearch('plan');
    clock.advance(SEARCH_DELAY_MS);
    await done();
    mv.click('ext:ext1:INBOX:7', { toggle: false, range: false });
    await done();
    mv.openMove();
    expect(mv.current.moveOpen).toBe(true);
    const dialog = mv.moveDialog()!;
    expect([dialog.account.id, dialog.current]).toEqual(['ext1', 'ext1:INBOX']);
    await mv.moveTargets('ext1:Trash');
    expect(bridge.callsOf('store_set_folder')).toEqual([{ id: 'ext:ext1:INBOX:7', parentId: 'ext1:Trash' }]);
    // Messages of two accounts have no folder in common: no dialog.
    mv.setSearch('plan');
    clock.advance(SEARCH_DELAY_MS);
    await done();
    mv.selectAll();
    expect(mv.moveDialog()).toBeNull();
    mv.openMove();
    expect(mv.current.moveOpen).toBe(false);
  });

  it('the flag filter toggles and leaves outside the flag view', () => {
    host.folder = 'mb:flagged';
    host.list = [msg('a', { flag: 'red' }), msg('b', { flag: 'blue' })];
    mv.setFlagFilter('red');
    expect(mv.visible().map((m) => m.id)).toEqual(['a']);
    mv.setFlagFilter('red');
    expect(mv.current.flagFilter).toBeNull();
    mv.setFlagFilter('blue');
    host.folder = 'mb:inbox';
    mv.folderChanged();
    expect(mv.current.flagFilter).toBeNull();
  });
});

describe('folder actions and replies', () => {
  it('a blank new folder name does nothing; a service folder action without a token is not ready', async () => {
    const first = mv.folders.newFolder('mb');
    await mv.answerPrompt('   ');
    await first;
    expect(host.log).toEqual([]);
    expect(mv.current.prompt).toBeNull();
    const second = mv.folders.newFolder('mb');
    await mv.answerPrompt('Receipts');
    expect(mv.current.prompt).toMatchObject({ title: 'New folder name', value: 'Receipts', error: 'Not ready. Please sign in again.', busy: false });
    expect(host.log).toEqual(['error: Not ready. Please sign in again.']);
    await mv.answerPrompt(null);
    await second;
    expect(mv.current.prompt).toBeNull();
  });

  it('a failed folder action is shown where it was asked for: in its name dialog, or at the folder deleted', async () => {
    // A new folder the server refuses: the dialog stays with the name and the server's
    // text, waits while the next answer is acted on, and closes once one succeeds.
    bridge.fail('imap_create_folder', 'NO [ALREADYEXISTS] Mailbox exists');
    const made = mv.folders.newFolder('ext1');
    await mv.answerPrompt('Receipts');
    expect(mv.current.prompt).toMatchObject({ value: 'Receipts', error: 'NO [ALREADYEXISTS] Mailbox exists', busy: false });
    let release!: () => void;
    for (const c of ['imap_create_folder', 'imap_fetch']) bridge.answer(c, null);
    host.reloadAccounts = () => new Promise<void>((r) => (release = r));
    const second = mv.answerPrompt('Receipts 2');
    await done();
    expect(mv.current.prompt).toMatchObject({ value: 'Receipts 2', error: null, busy: true });
    await mv.answerPrompt(null); // no cancel while it runs
    expect(mv.current.prompt?.busy).toBe(true);
    release();
    await second;
    await made;
    expect(mv.current.prompt).toBeNull();
    expect(bridge.callsOf('imap_create_folder').map((a) => a.name)).toEqual(['Receipts', 'Receipts 2']);

    // A rename that fails, then is given up.
    bridge.fail('imap_rename_folder', 'NO Permission denied');
    const renamed = mv.folders.renameFolder('ext1:Work', 'Work');
    await mv.answerPrompt('Play');
    expect(mv.current.prompt).toMatchObject({ title: 'Rename folder', value: 'Play', error: 'NO Permission denied' });
    await mv.answerPrompt(null);
    await renamed;

    // A delete: its failure goes to the folder's row, until the next folder action.
    bridge.fail('imap_delete_folder', '');
    await mv.folders.deleteFolder('ext1:Work', 'Work');
    expect(mv.current.folderError).toEqual({ folderId: 'ext1:Work', message: 'Folder action failed' });
    expect(host.log.filter((l) => l.startsWith('error:'))).toEqual([
      'error: NO [ALREADYEXISTS] Mailbox exists',
      'error: NO Permission denied',
      'error: Folder action failed',
    ]);
    const next = mv.folders.newFolder('ext1');
    expect(mv.current.folderError).toBeNull();
    await mv.answerPrompt(null);
    await next;
    await mv.folders.deleteFolder('ext1:Work', 'Work');
    mv.dismissFolderError();
    expect(mv.current.folderError).toBeNull();
  });

  it('a service folder is made with its name encrypted to the mailbox; an external one is renamed on the server', async () => {
    const svc = new FakeService(bridge);
    svc.on('POST /api/mailbox/folders', { body: { id: 'f1' } });
    setCsrfTokens({ mailboxMutate: 'tok' });
    setIdentity({ username: 'me', publicKeyArmored: 'OWN', primaryEmail: 'me@q.test' } as Identity);
    bridge.on('crypto_encrypt', ({ plaintext, recipients }) => `enc[${(recipients as string[]).join()}]${plaintext}`);
    const made = mv.folders.newFolder('mb');
    void mv.answerPrompt(' Receipts ');
    await made;
    const body = JSON.parse(svc.requests[0]!.body!);
    expect(body.mailboxId).toBe('mb');
    expect(body.headersBlob).toMatch(/^enc\[OWN\]\{"name":"Receipts","createdAt":"\d{4}-/);
    expect(host.log).toEqual(['structureRefresh', 'reloadAccounts']);

    for (const c of ['imap_rename_folder', 'store_forget_folder', 'imap_fetch']) bridge.answer(c, null);
    const renamed = mv.folders.renameFolder('ext1:Work/Old', 'Work/Old');
    void mv.answerPrompt('Work/New');
    await renamed;
    expect(bridge.calls.slice(-3).map((c) => [c.cmd, c.args])).toEqual([
      ['imap_rename_folder', { accountId: 'ext1', from: 'Work/Old', to: 'Work/New' }],
      ['store_forget_folder', { folderId: 'ext1:Work/Old' }],
      ['imap_fetch', { id: 'ext1' }],
    ]);
    setIdentity(null);
  });

  it('reply reads the headers and opens the composer from the account of the message', async () => {
    bridge.answer('store_get_headers', JSON.stringify({ from: [{ email: 'a@x.test' }], subject: 'Hi', messageId: 'm@x' }));
    host.open = 'a';
    await mv.reply('reply');
    expect(host.opened).toHaveLength(1);
    expect(host.opened[0]).toMatchObject({
      prefill: { to: 'a@x.test', subject: 'Re: Hi' },
      senderMailboxId: 'mb',
      thread: { inReplyTo: 'm@x', references: ['m@x'] },
    });
  });

  it('a body fetched from its server reads the list again, so its marks follow what the body told the store; a cached one does not', async () => {
    const ext = 'ext:ext1:INBOX:7';
    host.list = [msg(ext, { accountId: 'ext1', folderId: 'ext1:INBOX', encrypted: false, hasAttachments: false })];
    bridge.answer('store_get_body', null).answer('imap_fetch_body', 'Fetched text');
    // What the fetch told the store, as the list reads it now.
    host.reloadList = async () => {
      host.log.push('reloadList');
      if (bridge.callsOf('imap_fetch_body').length > 0) host.list = [msg(ext, { accountId: 'ext1', folderId: 'ext1:INBOX', encrypted: true, hasAttachments: true })];
    };
    await mv.open(ext);
    expect(mv.current.openBody).toBe('Fetched text');
    expect(host.list[0]).toMatchObject({ encrypted: true, hasAttachments: true });
    expect(host.log.filter((l) => l === 'reloadList')).toHaveLength(2);
    host.log = [];
    bridge.answer('store_get_body', 'Kept text');
    await mv.open(ext);
    expect(host.log.filter((l) => l === 'reloadList')).toHaveLength(1);
  });

  it('a reply quotes the message it was asked for, also when another one opens meanwhile', async () => {
    bridge.on('store_get_body', ({ id }) => `Text of ${id}`);
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const invoke = bridge.invoke.bind(bridge);
    bridge.invoke = async (cmd, args) => {
      if (cmd === 'store_get_headers') await held;
      return invoke(cmd, args);
    };
    bridge.on('store_get_headers', ({ id }) => JSON.stringify({ from: [{ email: `${id}@x.test` }], subject: `S ${id}` }));
    await mv.open('a');
    await done();
    const replying = mv.reply('reply');
    await mv.open('b');
    await done();
    expect(mv.current.openBody).toBe('Text of b');
    release();
    await replying;
    expect(host.opened[0]!.prefill).toMatchObject({ to: 'a@x.test', subject: 'Re: S a' });
    expect(host.opened[0]!.prefill!.body).toMatch(/a@x\.test wrote:\n> Text of a$/);
  });
});

describe('quoted HTML', () => {
  const html = '<p>Hi<img src="https://t.example/p.png"><img src="cid:Logo"></p><script>x()</script>';
  const cid = new Map([['logo', 'data:image/png;base64,AQID']]);
  it.each([
    ['reply, remote blocked', false, false, []],
    ['reply, remote allowed', false, true, ['https://t.example/p.png']],
    ['forward, remote blocked', true, false, ['data:image/png;base64,AQID']],
    ['forward, remote allowed', true, true, ['https://t.example/p.png', 'data:image/png;base64,AQID']],
  ] as const)('%s', async (_n, forward, allowRemote, srcs) => {
    const out = (await quotedHtml(html, forward, allowRemote, cid, async () => {}))!;
    const doc = new DOMParser().parseFromString(out, 'text/html');
    expect([...doc.querySelectorAll('img')].map((i) => i.getAttribute('src')).filter((v) => v)).toEqual(srcs);
    expect(out).not.toContain('script');
  });
  it('nothing left is no HTML', async () =>
    expect(await quotedHtml('<script>x()</script>', false, false, new Map(), async () => {})).toBeNull());

  // Messages built to drown the sanitiser: each is past one of the reader's bounds.
  const HOSTILE = [
    ['elements', '<b>x</b>'.repeat(16_000)],
    ['depth', '<div>'.repeat(300) + 'deep' + '</div>'.repeat(300)],
    ['attributes on one element', `<p ${Array.from({ length: 300 }, (_, i) => `data-a${i}="v"`).join(' ')}>many</p>`],
    ['length', `<p>${'A'.repeat(4 * 1024 * 1024 + 1)}</p>`],
  ] as const;
  it.each(HOSTILE)('past the bound for %s it quotes nothing', async (_n, hostile) =>
    expect(await quotedHtml(hostile, false, true, new Map(), async () => {})).toBeNull());

  it('a reply to a message past the bounds quotes its text instead', async () => {
    bridge.answer('store_get_headers', JSON.stringify({ from: [{ email: 'a@x.test' }], subject: 'Hi' }));
    bridge.answer('store_get_html', '<div>'.repeat(300) + 'deep' + '</div>'.repeat(300));
    bridge.answer('store_get_body', 'The text version.');
    host.list = [msg('ext:a:I:1')];
    host.open = 'ext:a:I:1';
    await mv.reply('reply');
    expect(host.opened[0]!.prefill!.bodyHtml).toBeUndefined();
    expect(host.opened[0]!.prefill!.body).toContain('> The text version.');
  });

  it('a reply quotes with the choice made for its message', async () => {
    bridge.answer('store_get_headers', JSON.stringify({ from: [{ email: 'a@x.test' }], subject: 'Hi' }));
    bridge.answer('store_get_html', '<p>x</p><img src="https://img.test/a.png">');
    host.list = [msg('ext:a:I:1'), msg('ext:a:I:2')];
    host.open = 'ext:a:I:1';
    mv.remoteChoice('ext:a:I:1', true);
    await mv.reply('forward');
    expect(host.opened[0]!.prefill!.bodyHtml).toContain('<div><p>x</p><img src="https://img.test/a.png"></div>');
    // Another message, no choice reported: the setting (off here) holds.
    host.open = 'ext:a:I:2';
    await mv.reply('forward');
    expect(host.opened[1]!.prefill!.bodyHtml).toContain('<div><p>x</p>');
    expect(host.opened[1]!.prefill!.bodyHtml).not.toContain('img.test');
  });
});
