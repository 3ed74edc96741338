// How the mail lists show dates and group All Inboxes, the All Inboxes count and the card
// of a locked mailbox.
import { describe, expect, it } from 'vitest';
import type { AccountRow, UnreadRow } from '../../../src/lib/native/store';
import { groupUnread, lockedMailboxTexts, senderOf, shortDate } from '../../../src/features/mail/format';
import { allInboxesUnread } from '../../../src/features/mail/navigation';

describe('mail list texts', () => {
  it('All Inboxes counts the unread of inbox folders only', () => {
    const acc = (unread: number[], glyphs: string[]) =>
      ({ folders: unread.map((u, i) => ({ unread: u, glyph: glyphs[i] })) }) as unknown as AccountRow;
    expect(allInboxesUnread([acc([2, 5], ['inbox', 'sent']), acc([3], ['inbox'])])).toBe(5);
  });

  it('All Inboxes shows group headings only with two or more accounts', () => {
    const row = (id: string, accountId: string) =>
      ({ id, accountId, accountLabel: 'L' + accountId, accountAddress: accountId === 'b' ? '' : accountId + '@x' }) as UnreadRow;
    expect(groupUnread([row('1', 'a'), row('2', 'a')]).headings).toBe(false);
    const two = groupUnread([row('1', 'a'), row('2', 'b'), row('3', 'a')]);
    expect(two.headings).toBe(true);
    expect(two.groups.map((g) => [g.heading, g.rows.map((r) => r.id)])).toEqual([
      ['a@x', ['1', '3']],
      ['Lb', ['2']],
    ]);
  });

  it('All Inboxes names a sender as the message list does', () => {
    const row = (fromName: string, fromEmail: string) => senderOf({ fromName, fromEmail });
    expect([row('Ann \u202ELee', 'ann@x'), row('"a@b.example"', 'x@evil.example'), row('', 'bo@x')]).toEqual(['Ann Lee', 'x@evil.example', 'bo@x']);
  });

  it('dates: today as hours and minutes, earlier as month and day', () => {
    const now = new Date(2026, 11, 15, 18, 0);
    expect(shortDate(new Date(2026, 11, 15, 9, 5).toISOString(), now)).toBe('09:05');
    expect(shortDate(new Date(2026, 10, 3, 9, 5).toISOString(), now)).toBe('Nov 3');
  });

  it('locked mailbox texts', () => {
    const a = { address: 'team@x', grantedBy: 'bob', lockedUnread: 3, suspended: true } as AccountRow;
    expect(lockedMailboxTexts(a)).toEqual({
      title: 'team@x is suspended',
      text: 'bob has suspended this mailbox. Mail keeps arriving here (3 unread), and you can read it again once bob restores it.',
    });
    expect(lockedMailboxTexts({ ...a, suspended: false, lockedUnread: 0 }).text).toBe(
      'This mailbox comes from bob and is unavailable right now. Mail keeps arriving here.',
    );
  });
});
