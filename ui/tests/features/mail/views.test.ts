import { describe, expect, it } from 'vitest';
import type { MailAccount, MailFolder } from '../../../src/features/mail/store';
import {
  NO_SELECTION,
  arrowMove,
  clickRow,
  collapsedUnread,
  customFolderRows,
  escapeSelection,
  folderDisplayName,
  isContainer,
  pruneSelection,
  rowWindow,
  shownAccounts,
  systemFolders,
  type Selection,
} from '../../../src/features/mail/views';

const folder = (id: string, over: Partial<MailFolder> = {}): MailFolder => ({
  id, name: id, glyph: 'folder', kind: 'custom', parentId: null, unread: 0, ...over,
});
const account = (id: string, folders: MailFolder[], over: Partial<MailAccount> = {}): MailAccount => ({
  id, label: id, address: `${id}@q.test`, kind: 'quorvelle', locked: false, lockedUnread: 0, sharedWith: [],
  grantedBy: null, suspended: false, share: null, listed: true, holder: null, folders, ...over,
});
const sel = (openId: string | null, ids: string[], anchorId: string | null = openId): Selection => ({
  openId, selectedIds: new Set(ids), anchorId,
});
const ids = ['a', 'b', 'c', 'd', 'e'];

describe('folder tree', () => {
  it('hides containers and shows prefixed names by their rest', () => {
    expect(isContainer(' [Gmail] ')).toBe(true);
    expect(isContainer('[a]b]')).toBe(false);
    expect(isContainer('[Gmail]/Sent')).toBe(false);
    expect(folderDisplayName('[Gmail]/Sent')).toBe('Sent');
    expect(folderDisplayName('Projects/2026')).toBe('Projects/2026');
  });

  it('nests custom folders sorted by name and drops orphans; no group when there are none', () => {
    const a = account('mb', [
      folder('mb:inbox', { kind: 'system', glyph: 'inbox' }),
      folder('mb:blocked', { kind: 'system', glyph: 'blocked' }),
      folder('z', { name: 'Zeta' }),
      folder('w', { name: 'Work' }),
      folder('w2', { name: 'Beta', parentId: 'w' }),
      folder('w1', { name: 'Alpha', parentId: 'w' }),
      folder('o', { name: 'Orphan', parentId: 'gone' }),
    ]);
    expect(customFolderRows(a).map((r) => `${r.depth}:${r.folder.name}`)).toEqual(['0:Work', '1:Alpha', '1:Beta', '0:Zeta']);
    expect(systemFolders(a, false).map((f) => f.id)).toEqual(['mb:inbox']);
    expect(systemFolders(a, true).map((f) => f.id)).toEqual(['mb:inbox', 'mb:blocked']);
    const onlySystem = account('x', [folder('[Gmail]', { kind: 'custom' }), folder('x:inbox', { kind: 'system' })]);
    expect(customFolderRows(onlySystem)).toEqual([]);
  });

  it('leaves the placeholder and unlisted accounts out, and counts no trash in a collapsed badge', () => {
    const accounts = [account('quorvelle', []), account('mb1', []), account('ext', [], { kind: 'external', listed: false })];
    expect(shownAccounts(accounts).map((a) => a.id)).toEqual(['mb1']);
    expect(shownAccounts([account('quorvelle', [])]).map((a) => a.id)).toEqual(['quorvelle']);
    const trashOnly = account('mb', [folder('t', { glyph: 'trash', unread: 0 }), folder('u', { glyph: 'unread', unread: 4 })]);
    expect(collapsedUnread(trashOnly)).toBe(0);
  });
});

describe('message list window', () => {
  it.each([
    [0, 0, 600, { start: 0, end: 0 }],
    [10000, 0, 600, { start: 0, end: 22 }],
    [10000, 72 * 5000, 600, { start: 4994, end: 5016 }],
    [10000, 72 * 10000, 600, { start: 9978, end: 10000 }],
    [10000, -500, 600, { start: 0, end: 22 }],
    [5, 72 * 3, 600, { start: 0, end: 5 }],
  ])('%i rows at %i px render only the rows in view, always as many', (count, top, height, want) => {
    expect(rowWindow(count, top, height, 72)).toEqual(want);
  });
});

describe('selection and keys', () => {
  it.each([
    ['plain click', sel('a', ['a']), 'c', { toggle: false, range: false }, 'c', ['c'], 'c', 'c'],
    ['toggle adds and opens', sel('a', ['a']), 'c', { toggle: true, range: false }, 'c', ['a', 'c'], 'c', 'c'],
    ['toggle removes, reader stays', sel('c', ['a', 'c']), 'a', { toggle: true, range: false }, 'c', ['c'], 'a', null],
    ['range from the anchor', sel('b', ['b']), 'd', { toggle: false, range: true }, 'd', ['b', 'c', 'd'], 'b', 'd'],
    ['range wins over toggle', sel('d', ['d']), 'b', { toggle: true, range: true }, 'b', ['b', 'c', 'd'], 'd', 'b'],
    ['range with the anchor gone', sel('x', ['x']), 'b', { toggle: false, range: true }, 'b', ['b'], 'x', 'b'],
  ] as const)('%s', (_n, from, id, mods, openId, selected, anchor, open) => {
    const r = clickRow(from, id, mods, ids);
    expect(r.sel.openId).toBe(openId);
    expect([...r.sel.selectedIds].sort()).toEqual(selected);
    expect(r.sel.anchorId).toBe(anchor);
    expect(r.open).toBe(open);
  });

  it('toggling the last selected message off closes the reader', () => {
    const r = clickRow(sel('a', ['a']), 'a', { toggle: true, range: false }, ids);
    expect(r).toMatchObject({ close: true, open: null, sel: { openId: null } });
  });

  it.each([
    ['down with nothing open opens the first', NO_SELECTION, 1, false, 'a', ['a']],
    ['up with nothing open opens the last', NO_SELECTION, -1, false, 'e', ['e']],
    ['shift+down with nothing open selects the first', NO_SELECTION, 1, true, 'a', ['a']],
    ['down moves by one', sel('b', ['b']), 1, false, 'c', ['c']],
    ['shift+down extends the range', sel('b', ['b']), 1, true, 'c', ['b', 'c']],
    ['past the end nothing happens', sel('e', ['e']), 1, false, null, null],
    ['before the start nothing happens', sel('a', ['a']), -1, false, null, null],
  ] as const)('%s', (_n, from, step, shift, openId, selected) => {
    const r = arrowMove(from, step, shift, ids);
    if (openId === null) return expect(r).toBeNull();
    expect(r!.sel.openId).toBe(openId);
    expect([...r!.sel.selectedIds].sort()).toEqual(selected);
  });

  it('escape collapses two or more to the open message, and does nothing with one', () => {
    expect(escapeSelection(sel('b', ['b']))).toBeNull();
    expect([...escapeSelection(sel('b', ['a', 'b', 'c']))!.selectedIds]).toEqual(['b']);
    expect(escapeSelection(sel(null, ['a', 'b']))!.selectedIds.size).toBe(0);
  });

  it('ids that left the list leave the selection', () => {
    expect([...pruneSelection(sel('a', ['a', 'z']), ids).selectedIds]).toEqual(['a']);
  });
});

describe('list heading', async () => {
  const { folderHeading } = await import('../../../src/features/mail/views');
  it.each([
    ['inbox', 'Inbox', { title: 'Inbox', context: 'mb@q.test · 2 unread', emptyText: 'No messages. New mail lands here.' }],
    ['trash', 'Trash', { title: 'Trash', context: 'mb@q.test · 2 unread', emptyText: 'Trash is empty.' }],
    ['sent', '[Gmail]/Sent Mail', { title: 'Sent Mail', context: 'mb@q.test · 2 unread', emptyText: 'Nothing sent yet.' }],
  ] as const)('%s', (glyph, name, want) => {
    const f = folder('f', { glyph, name, unread: 2 });
    expect(folderHeading(account('mb', [f]), f)).toEqual(want);
  });
  it('no folder is "Mail"', () => expect(folderHeading(undefined, undefined).title).toBe('Mail'));
});
