// The share panel's texts.
import type { ServiceError } from '../lib/service/error';
import { ownEntry } from '../lib/ownEntry';

/// A key fingerprint upper-cased in groups of four.
export const groupedFingerprint = (fp: string): string => (fp.toUpperCase().match(/.{1,4}/g) ?? []).join(' ');

/// What a share holds: a shared mailbox (the settings' mailboxes), or a folder or a single
/// file (the files window's share dialog). The panel words itself after it.
export type SharedKind = 'mailbox' | 'folder' | 'file';

const TEXTS: Readonly<Record<string, string>> = {
  already_member: 'They are already a member.',
  fingerprint_mismatch: 'Their key could not be confirmed. Please try again.',
  version_mismatch: 'The key changed meanwhile. Please try again.',
  member_unavailable: 'This account can’t join: it may not exist, or it may already hold a mailbox from a domain owner.',
};

/// A folder or file share has no domain owner's mailboxes in the way: the share dialog's
/// own words for an account that can't join.
const ITEM_MEMBER_UNAVAILABLE = 'This account can’t join: it may not exist or may not allow it.';

/// The words for a refused share change: by the shares client's code, else the fallback.
export function shareErrorText(e: unknown, fromShares: boolean, kind: SharedKind = 'mailbox'): string {
  const code = fromShares ? (e as ServiceError).code : undefined;
  if (code === 'member_unavailable' && kind !== 'mailbox') return ITEM_MEMBER_UNAVAILABLE;
  return ownEntry(TEXTS, code) ?? 'Something went wrong. Please try again.';
}

/// The alert when this device could not confirm the share's key.
export const unconfirmedKeyText = (owner: string, kind: SharedKind = 'mailbox'): string =>
  `This device could not confirm the shared key. Ask ${owner} to share the ${kind} again.`;
