// The account overview's texts and checks.
import type { Profile, Quota } from '../../lib/service/settings';

/// The storage bar's fill in percent: 0 when there is no limit, at most 100.
export const quotaPercent = (q: Pick<Quota, 'usedBytes' | 'limitBytes'>): number =>
  q.limitBytes > 0 ? Math.min(100, Math.round((q.usedBytes / q.limitBytes) * 100)) : 0;

export const sendLimitsText = (l: Profile['sendLimits']): string =>
  l.daily === null || l.daily === undefined ? `${l.hourly} per hour, unlimited per day` : `${l.hourly} per hour, ${l.daily} per day`;

export const OOO_INCOMPLETE = 'Give the auto-reply a subject and a message.';

/// What an out-of-office save sends, or the local refusal.
export function outOfOfficeSave(enabled: boolean, subject: string, body: string): { subject: string | null; body: string | null } | string {
  const s = subject.trim();
  const b = body.trim();
  if (enabled && (s === '' || b === '')) return OOO_INCOMPLETE;
  return { subject: s === '' ? null : s, body: b === '' ? null : b };
}

export const NO_TOKEN_SET = 'Could not verify the request. Reconnect and try again.';
