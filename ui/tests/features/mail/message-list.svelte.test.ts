// @vitest-environment happy-dom
// The message list and the folder tree as mounted components; the list's row elements,
// filled by hand, against changes of its props and of the scroll position.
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

  it('lists a sender by a name without direction overrides, and by the address when the name holds another one', () => {
    const from = (name: string | null, email: string) => ({ ...message(0), id: email, from: { name, email } });
    render(MessageList, {
      items: [
        from('"a@b.example"', 'x@evil.example'),
        from('Support \u202Eelpmaxe.knab@troppus', 'y@evil.example'),
        from('Help\uFF20bank.example', 'z@evil.example'),
        from('Ann \u202ELee\u2066', 'ann@x.example'),
        from('Ann <ANN@x.example>', 'ann@x.example'),
        from('\u202E', 'blank@x.example'),
        // An address can carry the override too (in a quoted local part).
        from(null, '"\u202Eelpmaxe.knab"@x.example'),
        // Without an address there is nothing else to show.
        from('Team a@b.example', ''),
      ],
      selectedId: null,
      selectedIds: new Set(),
      onSelect: () => {},
    });
    const shown = [...target.querySelectorAll<HTMLElement>('[data-testid="message-row"] .from')].map((e) => e.textContent);
    expect(shown).toEqual(['x@evil.example', 'y@evil.example', 'z@evil.example', 'Ann Lee', 'Ann <ANN@x.example>', 'blank@x.example', '"elpmaxe.knab"@x.example', 'Team a@b.example']);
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

const plainMessage = (i: number, over: Partial<MailMessage> = {}): MailMessage => ({
  id: `m${i}`, accountId: 'mb', folderId: 'mb:inbox', from: { name: `Sender ${i}`, email: `s${i}@x.test` },
  subject: `Subject ${i}`, receivedAt: '2026-01-05T10:00:00Z', isRead: false, hasAttachments: false, encrypted: false,
  signedOk: false, sigStatus: 'none', preview: `preview ${i}`, flag: null, answered: false, forwarded: false,
  serverPurgedAt: i === 1 ? '2026-01-06T00:00:00Z' : null, body: '', ...over,
});

// The flag mark's colour, as written or as an engine gives it back.
const flagOf = (el: HTMLElement) => (el.hidden ? null : el.style.color.replace('rgb(220, 38, 38)', '#dc2626'));

/// Each row as the user sees it: its message, texts, marks and state.
const seen = () =>
  [...target.querySelectorAll<HTMLElement>('[data-testid="message-row"]')].map((r) => ({
    id: r.dataset.id,
    top: r.style.top,
    from: r.querySelector('.from')!.textContent,
    subject: r.querySelector('.subject')!.textContent!.replace(/\s+/g, ' ').trim(),
    preview: r.querySelector('.preview')!.textContent,
    unread: r.classList.contains('unread') && !r.querySelector<HTMLElement>('.dot')!.hidden,
    flag: flagOf(r.querySelector<HTMLElement>('[title="Flagged"]')!),
    active: r.classList.contains('active'),
    checked: r.classList.contains('checked') && r.getAttribute('aria-selected') === 'true',
  }));

const expected = (m: MailMessage, i: number, selectedId: string | null, selectedIds: ReadonlySet<string>) => ({
  id: m.id,
  top: `${i * 76}px`,
  from: m.from.name,
  subject: m.serverPurgedAt ? `${m.subject} only on this device` : m.subject,
  preview: m.preview,
  unread: !m.isRead,
  flag: m.flag ? '#dc2626' : null,
  active: m.id === selectedId,
  checked: selectedIds.has(m.id),
});

describe('MessageList rows, filled by hand', () => {
  it('rows follow the messages, the selection and the scroll, and shrink and grow with the list', () => {
    const props = $state({
      items: Array.from({ length: 500 }, (_, i) => plainMessage(i)),
      selectedId: 'm3' as string | null,
      selectedIds: new Set(['m3']) as ReadonlySet<string>,
      onSelect: () => {},
    });
    target = document.createElement('div');
    document.body.appendChild(target);
    app = mount(MessageList, { target, props });
    flushSync();
    const scroller = target.querySelector<HTMLElement>('[data-testid="message-list"]')!;
    const check = (start: number) => {
      const rows = seen();
      expect(rows.length).toBeGreaterThan(0);
      expect(rows).toEqual(rows.map((_, k) => expected(props.items[start + k]!, start + k, props.selectedId, props.selectedIds)));
    };
    check(0);
    const elements = [...target.querySelectorAll('[data-testid="message-row"]')];

    // A message read and flagged comes as a new object; the selection moves and grows.
    props.items = props.items.map((m, i) => (i === 2 ? { ...m, isRead: true, flag: 'red' } : m));
    props.selectedId = 'm4';
    props.selectedIds = new Set(['m4', 'm5']);
    flushSync();
    check(0);

    // Scrolled on and back: the same elements, the badge gone from the row that had it and back.
    scroller.scrollTop = 76 * 100;
    scroller.dispatchEvent(new Event('scroll'));
    check(97);
    expect([...target.querySelectorAll('[data-testid="message-row"]')]).toEqual(elements);
    expect(target.querySelectorAll('.local').length).toBe(0);
    scroller.scrollTop = 0;
    scroller.dispatchEvent(new Event('scroll'));
    check(0);

    // A short list keeps only as many rows as it has messages; a long one gets them back.
    props.items = [plainMessage(1), plainMessage(7, { isRead: true })];
    flushSync();
    check(0);
    props.items = Array.from({ length: 50 }, (_, i) => plainMessage(i + 10));
    flushSync();
    check(0);
    expect(seen().length).toBe(elements.length);
  });
});
