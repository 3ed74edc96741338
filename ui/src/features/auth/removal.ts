// Removing the account from this computer: the texts of the two confirmations (the typed
// one when external mail would be destroyed, the native one otherwise).
import type { DriveStatus } from '../../lib/native/drive';

export const REMOVAL_TITLE = 'Remove account from this device';

/// The external accounts' protocols, upper-cased, "POP3" shown as "POP", without repeats.
export function removalProtocols(accounts: Array<{ protocol: string }>): string[] {
  const out: string[] = [];
  for (const a of accounts) {
    const p = a.protocol.toUpperCase() === 'POP3' ? 'POP' : a.protocol.toUpperCase();
    if (!out.includes(p)) out.push(p);
  }
  return out;
}

const nameOf = (username: string) => username || 'this account';

export function typedRemovalTexts(username: string): { before: string; after: string; detail: string } {
  return {
    before: 'Are you sure? You have ',
    after: ' mail data in your local storage. It will be destroyed.',
    detail: `Removing ${nameOf(username)} deletes the local encrypted vault from this computer: the downloaded external mail, the external account settings and passwords, and the stored key. Mail left on the external servers and your Quorvelle account on the server are unaffected, but anything that exists only in this local copy is gone forever.`,
  };
}

/// The typed confirmation accepts "YES" in any letter case, blanks around it ignored.
export const typedConfirmed = (typed: string): boolean => typed.trim().toUpperCase() === 'YES';

export function nativeRemovalMessage(username: string, drive: DriveStatus | null, unsent: string[]): string {
  let text =
    `Remove ${nameOf(username)} from this device?\n\n` +
    'Its local mailbox copy and stored key will be deleted from this computer. Your account and mail on the server are unaffected. You can sign in again to re-download.';
  if (drive && drive.copiesOnDisk && (drive.attached || drive.leftOnDisk)) {
    text += '\n\nThe Quorvelle drive is removed from this computer too.';
    if (unsent.length > 0)
      text += ` These files on it aren’t in Quorvelle yet and are kept on this computer: ${unsent.join(', ')}.`;
  }
  return text;
}
