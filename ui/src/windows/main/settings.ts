// What the Settings dialog gets from the main window: the blocked senders list, which the
// mail feature keeps, and whether this device has the drive, asked each time it opens.
import { readonly, writable, type Readable } from 'svelte/store';
import { listBlockedSenders, normaliseBlockedValue, saveBlockedSenders } from '../../features/mail/blocklist';
import type { BlockedSendersAccess } from '../../features/settings/blocked';
import { driveStatus } from '../../lib/native/drive';

export interface SettingsAccess {
  readonly blocked: BlockedSendersAccess;
  /// The last answer of the drive; false until one came.
  readonly driveSupported: Readable<boolean>;
  /// Opens the dialog (through `show`) and asks the drive again.
  open(): void;
}

export function settingsAccess(show: () => void): SettingsAccess {
  const driveSupported = writable(false);
  return {
    blocked: { list: () => listBlockedSenders(), save: (l, k, t) => saveBlockedSenders(l, k, t), normalise: normaliseBlockedValue },
    driveSupported: readonly(driveSupported),
    open() {
      show();
      driveStatus().then((d) => driveSupported.set(d.supported), () => {});
    },
  };
}
