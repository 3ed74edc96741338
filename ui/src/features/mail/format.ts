// How the mail lists show senders and dates, how All Inboxes groups its rows, and what the
// card of a locked mailbox says.
import { today } from '../../lib/clock';
import type { AccountRow, UnreadRow } from '../../lib/native/store';
import { senderLabel } from '../../lib/mail/names';

const two = (n: number) => String(n).padStart(2, '0');
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

/// Today: local hours and minutes; earlier: short month and day.
export function shortDate(iso: string, now: Date = today()): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return '';
  const sameDay = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
  return sameDay ? `${two(d.getHours())}:${two(d.getMinutes())}` : `${MONTHS[d.getMonth()]} ${d.getDate()}`;
}

export const senderOf = (r: { fromName: string; fromEmail: string }): string => senderLabel({ name: r.fromName, email: r.fromEmail });

export interface UnreadGroup {
  accountId: string;
  heading: string;
  title: string;
  rows: UnreadRow[];
}

/// Groups in the order first met; headings only when there are two or more.
export function groupUnread(rows: UnreadRow[]): { groups: UnreadGroup[]; headings: boolean } {
  const groups: UnreadGroup[] = [];
  const byId = new Map<string, UnreadGroup>();
  for (const r of rows) {
    let g = byId.get(r.accountId);
    if (!g) {
      g = { accountId: r.accountId, heading: r.accountAddress || r.accountLabel, title: r.accountAddress, rows: [] };
      byId.set(r.accountId, g);
      groups.push(g);
    }
    g.rows.push(r);
  }
  return { groups, headings: groups.length >= 2 };
}

export function lockedMailboxTexts(a: AccountRow): { title: string; text: string } {
  const by = a.grantedBy ?? '';
  const unread = a.lockedUnread > 0 ? ` (${a.lockedUnread} unread)` : '';
  if (a.suspended)
    return {
      title: `${a.address} is suspended`,
      text: `${by} has suspended this mailbox. Mail keeps arriving here${unread}, and you can read it again once ${by} restores it.`,
    };
  return {
    title: `${a.address} is unavailable`,
    text: `This mailbox comes from ${by} and is unavailable right now. Mail keeps arriving here${unread}.`,
  };
}
