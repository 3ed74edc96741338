// The texts and rules of the mailboxes and domains screens.
import { now } from '../../lib/clock';
import { translate } from '../../lib/i18n/translate';
import { ServiceError, bodyMember } from '../../lib/service/error';
import { ownEntry } from '../../lib/ownEntry';

/// A removal lock's date: the local date of the time, the text itself when it is no time.
export function lockDate(value: string | null | undefined): string {
  if (!value) return '';
  const t = Date.parse(value);
  return Number.isNaN(t) ? value : new Date(t).toLocaleDateString();
}

/// Whether a removal lock still holds.
export function lockActive(removableFrom: string | null | undefined): boolean {
  if (!removableFrom) return false;
  const t = Date.parse(removableFrom);
  return Number.isNaN(t) || t > now();
}

export const removableFromText = (v: string | null | undefined) => translate('removeLock.removableFrom', { date: lockDate(v) });
export const mailboxLockedText = (v: string | null | undefined) => translate('removeLock.mailboxLocked', { date: lockDate(v) });
export const domainLockedText = (v: string | null | undefined) => translate('removeLock.domainLocked', { date: lockDate(v) });

/// The service's code inside a mailbox refusal (its body), or null.
export const mailboxErrorCode = (e: unknown): string | null => (e instanceof ServiceError ? (bodyMember(e.body, 'error') ?? null) : null);

const MAILBOX_TEXTS: Readonly<Record<string, string>> = {
  forbidden_name: 'That name isn’t allowed.',
  address_taken: 'That address is already taken.',
  limit_reached: 'You’ve reached the mailbox limit for that domain.',
  invalid_local_part: 'That isn’t a valid local part.',
  domain_not_ready: 'That domain isn’t verified yet.',
  invalid_settings: 'Out-of-office needs both a subject and a body.',
};

export function mailboxErrorText(e: unknown): string {
  const code = mailboxErrorCode(e);
  return ownEntry(MAILBOX_TEXTS, code) ?? 'Something went wrong. Please try again.';
}

/// A refused mailbox removal: the lock's text when the service names one.
export function mailboxRemoveText(e: unknown): string {
  if (mailboxErrorCode(e) === 'mailbox_locked' && e instanceof ServiceError) {
    const until = bodyMember(e.body, 'removableFrom');
    if (until !== undefined) return mailboxLockedText(until);
  }
  return mailboxErrorText(e);
}

const codeOf = (e: unknown) => (e instanceof ServiceError ? e.code : null);

export function domainAddText(e: unknown): string {
  if (!(e instanceof ServiceError)) return 'Could not add the domain.';
  const texts: Record<string, string> = {
    domain_taken: 'That domain is already registered.',
    domain_limit: "You've reached the maximum number of domains.",
    invalid_domain: 'That doesn’t look like a valid domain name.',
  };
  return ownEntry(texts, e.code) ?? 'Could not add the domain. Please try again.';
}

export function domainCheckText(e: unknown): string {
  const code = codeOf(e);
  if (code === 'too_soon') return 'You can re-check a domain every 5 minutes. Try again shortly.';
  if (code === 'daily_limit') return "You've used all of today's manual checks for this domain.";
  return 'Could not check the domain right now.';
}

export function domainRemoveText(e: unknown, removableFrom: string | null): string {
  return codeOf(e) === 'mailbox_locked' ? domainLockedText(removableFrom) : 'Could not remove the domain.';
}

const RECORD_LABELS: Readonly<Record<string, string>> = { mx: 'MX', spf: 'SPF', dkim: 'DKIM', ownership: 'Ownership', dmarc: 'DMARC (recommended)' };
export const recordLabel = (kind: string): string => ownEntry(RECORD_LABELS, kind) ?? kind;

/// At the limit when a limit is set and reached.
export const atDomainLimit = (count: number, maxPerUser: number): boolean => maxPerUser > 0 && count >= maxPerUser;
