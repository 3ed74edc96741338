// @vitest-environment happy-dom
// The message list and the folder tree as mounted components.
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, describe, expect, it } from 'vitest';
import FolderTree from '../../../src/features/mail/FolderTree.svelte';
import MessageList from '../../../src/features/mail/MessageList.svelte';
import { resetSidebarSections } from '../../../src/features/mail/sections';
import type { MailAccount, MailMessage } from '../../../src/features/mail/store';

let target: HTMLElement;
let app: Record<string, unknown> | null = null;
afterEach(() => {
  if (app) unmount(app);
  app = null;
  target?.remove();
});
function render(component: typeof MessageList | typeof FolderTree, props: Record<string, unknown>) {
  target = document.createElement('div');
  document.body.appendChild(target);
  app = mount(component as never, { target, props: props as never });
  flushSync();
}

const message = (i: number): MailMessage => ({
  id: `m${i}`, accountId: 'mb', folderId: 'mb:inbox', from: { name: i % 2 ? null : `Sender ${i}`, email: `s${i}@x.test` },
  subject: `Subject ${i}`, receivedAt: '2026-01-05T10:00:00Z', isRead: i % 3 !== 0, hasAttachments: false, encrypted: true,
  signedOk: false, sigStatus: 'none', preview: 'preview', flag: i === 1 ? 'red' : null, answered: false, forwarded: false,
  serverPurgedAt: i === 2 ? '2026-01-06T00:00:00Z' : null, body: '',
});

describe('MessageList', () => {
  it('renders only the rows in view of a long folder and reports click modifiers', () => {
    const clicks: Array<[string, { toggle: boolean; range: boolean }]> = [];
    render(MessageList, {
      items: Array.from({ length: 10000 }, (_, i) => message(i)),
      selectedId: null,
      selectedIds: new Set(['m1']),
      onSelect: (id: string, mods: { toggle: boolean; range: boolean }) => clicks.push([id, mods]),
    });
    const rows = target.querySelectorAll<HTMLElement>('[data-testid="message-row"]');
    expect(rows.length).toBeGreaterThan(0);
    expect(rows.length).toBeLessThan(40);
    expect(rows[0]!.querySelector('.from')!.textContent).toBe('Sender 0');
    expect(rows[1]!.querySelector('.from')!.textContent).toBe('s1@x.test');
    expect(rows[1]!.classList.contains('checked')).toBe(true);
    expect(rows[0]!.classList.contains('unread')).toBe(true);
    // The marks are in every row, shown for the row's own message only.
    const shown = (row: HTMLElement, title: string) => !row.querySelector<HTMLElement>(`[title="${title}"]`)!.hidden;
    expect([shown(rows[0]!, 'Flagged'), shown(rows[1]!, 'Flagged'), shown(rows[0]!, 'Unread'), shown(rows[1]!, 'Unread')]).toEqual([false, true, true, false]);
    expect(shown(rows[0]!, 'Encrypted') && !shown(rows[0]!, 'Has attachment')).toBe(true);
    expect(rows[2]!.querySelector('[title="Deleted on the server. This copy is kept on this device."]')).not.toBeNull();
    rows[2]!.dispatchEvent(new MouseEvent('click', { bubbles: true, shiftKey: true }));
    rows[3]!.dispatchEvent(new MouseEvent('click', { bubbles: true, metaKey: true }));
    rows[4]!.dispatchEvent(new MouseEvent('click', { bubbles: true }));
    expect(clicks).toEqual([
      ['m2', { toggle: false, range: true }],
      ['m3', { toggle: true, range: false }],
      ['m4', { toggle: false, range: false }],
    ]);

    // Scrolled on, the same row elements take later messages, with those messages' marks.
    const scroller = target.querySelector<HTMLElement>('[data-testid="message-list"]')!;
    scroller.scrollTop = 76 * 20;
    scroller.dispatchEvent(new Event('scroll'));
    flushSync();
    const after = [...target.querySelectorAll<HTMLElement>('[data-testid="message-row"]')];
    expect(after[0]).toBe(rows[0]);
    expect(after.map((r) => r.dataset.id).includes('m1')).toBe(false);
    for (const row of after) {
      const i = Number(row.dataset.id!.slice(1));
      expect([shown(row, 'Flagged'), shown(row, 'Unread')]).toEqual([false, i % 3 === 0]);
    }
  });

  it('shows a message of today by its two-digit hours and minutes, as All Inboxes does', () => {
    const now = new Date();
    now.setHours(16, 5, 0, 0);
    render(MessageList, { items: [{ ...message(1), receivedAt: now.toISOString() }], selectedId: null, selectedIds: new Set(), onSelect: () => {} });
    expect(target.querySelector('[data-testid="message-row"] .date')!.textContent!.trim()).toBe('16:05');
  });

  it('shows its empty text', () => {
    render(MessageList, { items: [], selectedId: null, selectedIds: new Set(), emptyText: 'Trash is empty.', onSelect: () => {} });
    expect(target.querySelector('[data-testid="list-empty"]')!.textContent).toContain('Trash is empty.');
  });
});

describe('FolderTree', () => {
  it('lists system and nested custom folders, collapses an account and selects a folder', () => {
    resetSidebarSections();
    const picked: string[] = [];
    const account: MailAccount = {
      id: 'mb', label: 'Me', address: 'me@q.test', kind: 'quorvelle', locked: false, lockedUnread: 0, sharedWith: [],
      grantedBy: null, suspended: false, share: null, listed: true, holder: null,
      folders: [
        { id: 'mb:inbox', name: 'Inbox', glyph: 'inbox', kind: 'system', parentId: null, unread: 2 },
        { id: 'mb:p', name: 'Projects', glyph: 'folder', kind: 'custom', parentId: null, unread: 0 },
        { id: 'mb:q', name: 'Q1', glyph: 'folder', kind: 'custom', parentId: 'mb:p', unread: 1 },
      ],
    };
    render(FolderTree, {
      accounts: [account], selectedAccountId: 'mb', selectedFolderId: 'mb:inbox',
      onSelect: (a: string, f: string) => picked.push(`${a}/${f}`), onSelectLocked: () => {},
    });
    const folders = () => [...target.querySelectorAll<HTMLElement>('[data-testid="folder"]')];
    expect(folders().map((f) => [f.dataset.folder, f.style.paddingLeft])).toEqual([
      ['mb:inbox', '8px'], ['mb:p', '28px'], ['mb:q', '48px'],
    ]);
    expect(folders()[0]!.classList.contains('active')).toBe(true);
    folders()[2]!.click();
    expect(picked).toEqual(['mb/mb:q']);
    (target.querySelector('[aria-expanded="true"]') as HTMLButtonElement).click();
    flushSync();
    expect(folders()).toEqual([]);
    expect(target.querySelector('.count-badge')!.textContent).toBe('3');
  });
});
