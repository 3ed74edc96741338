// Which screen and which pane layout the main window shows.
import type { PaneMode } from '../../features/mail/views';
import type { AccountRow } from '../../lib/native/store';
import type { UpdateVerdict } from '../../lib/service/version';

export type Screen = 'update-required' | 'signin' | 'main';

/// First match wins: a critical update, then not ready, then the main layout.
export function screenFor(verdict: UpdateVerdict | null, ready: boolean): Screen {
  if (verdict?.severity === 'critical') return 'update-required';
  return ready ? 'main' : 'signin';
}

/// All Inboxes wins over focus; focus over the reading layout.
export function paneMode(allInboxes: boolean, focusReading: boolean, readingLayout: 'side' | 'bottom'): PaneMode {
  if (allInboxes) return 'all-inboxes';
  if (focusReading) return 'focus';
  return readingLayout;
}

/// The card of an account granted by someone else that is locked now.
export function isLockedGrant(a: AccountRow | undefined, username: string): boolean {
  return !!a && a.locked && !!a.grantedBy && a.grantedBy !== username;
}
