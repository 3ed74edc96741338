// Which screen and layout the main window shows, its small derived texts, and the icon set.
import { describe, expect, it } from 'vitest';
import { FOLDER_GLYPH_ICONS, ICONS } from '../../../src/components/icons';
import type { AccountRow, UnreadRow } from '../../../src/lib/native/store';
import { groupUnread, shortDate } from '../../../src/windows/main/format';
import { lockedMailboxTexts, paneMode, screenFor } from '../../../src/windows/main/layout';
import { nativeRemovalMessage, removalProtocols, typedConfirmed, typedRemovalTexts } from '../../../src/windows/main/removal';
import { allInboxesUnread, settingsInitials } from '../../../src/windows/main/session';

const verdict = (severity: 'critical' | 'recommended') => ({ severity, latest: 1, version: 'R1', url: 'https://quorvelle.com/' });

describe('main window layout', () => {
  it.each([
    { v: verdict('critical'), ready: false, screen: 'update-required' },
    { v: verdict('critical'), ready: true, screen: 'update-required' },
    { v: verdict('recommended'), ready: false, screen: 'signin' },
    { v: null, ready: true, screen: 'main' },
  ])('verdict $v.severity, ready $ready → $screen', ({ v, ready, screen }) => {
    expect(screenFor(v, ready)).toBe(screen);
  });

  it.each([
    [true, true, 'side', 'all-inboxes'],
    [false, true, 'bottom', 'focus'],
    [false, false, 'bottom', 'bottom'],
    [false, false, 'side', 'side'],
  ] as const)('all inboxes %s, focus %s, layout %s → %s', (all, focus, layout, mode) => {
    expect(paneMode(all, focus, layout)).toBe(mode);
  });

  it('settings initials, All Inboxes count', () => {
    expect([settingsInitials('a'), settingsInitials('alice'), settingsInitials('')]).toEqual(['A', 'AL', '·']);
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

  it('the icon set has its 64 drawings and every folder glyph has one', () => {
    expect(Object.keys(ICONS)).toHaveLength(64);
    for (const markup of Object.values(ICONS)) expect(markup).toMatch(/^<(path|circle|rect)[^>]*\/>/);
    for (const icon of Object.values(FOLDER_GLYPH_ICONS)) expect(ICONS).toHaveProperty(icon);
  });
});

describe('removal texts', () => {
  it('names IMAP and POP once each; "yes " in lower case confirms', () => {
    expect(removalProtocols([{ protocol: 'imap' }, { protocol: 'pop3' }, { protocol: 'IMAP' }])).toEqual(['IMAP', 'POP']);
    expect([typedConfirmed('yes '), typedConfirmed(' YES'), typedConfirmed('ye'), typedConfirmed('yes!')]).toEqual([true, true, false, false]);
    expect(typedRemovalTexts('').detail).toMatch(/^Removing this account deletes/);
  });

  it('the native confirmation mentions the drive only when it keeps copies here', () => {
    const drive = { supported: true, attached: true, mountpoint: '/m', warned: true, copiesOnDisk: true, leftOnDisk: false };
    expect(nativeRemovalMessage('ann', { ...drive, copiesOnDisk: false }, ['a'])).not.toContain('drive');
    expect(nativeRemovalMessage('ann', drive, ['a.txt', 'b.txt'])).toMatch(
      /\n\nThe Quorvelle drive is removed from this computer too\. These files on it aren’t in Quorvelle yet and are kept on this computer: a\.txt, b\.txt\.$/,
    );
  });
});
