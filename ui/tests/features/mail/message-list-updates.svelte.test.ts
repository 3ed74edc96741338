// @vitest-environment happy-dom
// The message list's row elements, filled by hand, against changes of its props and of the
// scroll position: what a row shows always matches the message at its place.
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, expect, it } from 'vitest';
import MessageList from '../../../src/features/mail/MessageList.svelte';
import type { MailMessage } from '../../../src/features/mail/store';

let target: HTMLElement;
let app: Record<string, unknown> | null = null;
afterEach(() => {
  if (app) unmount(app);
  app = null;
  target?.remove();
});

const message = (i: number, over: Partial<MailMessage> = {}): MailMessage => ({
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

it('rows follow the messages, the selection and the scroll, and shrink and grow with the list', () => {
  const props = $state({
    items: Array.from({ length: 500 }, (_, i) => message(i)),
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
  props.items = [message(1), message(7, { isRead: true })];
  flushSync();
  check(0);
  props.items = Array.from({ length: 50 }, (_, i) => message(i + 10));
  flushSync();
  check(0);
  expect(seen().length).toBe(elements.length);
});
