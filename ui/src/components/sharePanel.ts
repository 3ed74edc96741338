// The share panel's texts.
import type { ServiceError } from '../lib/service/error';

/// A key fingerprint upper-cased in groups of four.
export const groupedFingerprint = (fp: string): string => (fp.toUpperCase().match(/.{1,4}/g) ?? []).join(' ');

const TEXTS: Readonly<Record<string, string>> = {
  already_member: 'They are already a member.',
  fingerprint_mismatch: 'Their key could not be confirmed. Please try again.',
  version_mismatch: 'The key changed meanwhile. Please try again.',
  member_unavailable: 'This account can’t join: it may not exist, or it may already hold a mailbox from a domain owner.',
};

/// The words for a refused share change: by the shares client's code, else the fallback.
export function shareErrorText(e: unknown, fromShares: boolean): string {
  return (fromShares && TEXTS[(e as ServiceError).code]) || 'Something went wrong. Please try again.';
}
