// What the Settings dialog gets from the main window: the blocked senders list, which the
// mail feature keeps, whether this device has the drive (asked each time it opens) and the
// drive's own sections.
import type { Component } from 'svelte';
import { readonly, writable, type Readable } from 'svelte/store';
import DriveActivityList from '../../features/drive/DriveActivityList.svelte';
import DriveSettings from '../../features/drive/DriveSettings.svelte';
import { listBlockedSenders, normaliseBlockedValue, saveBlockedSenders } from '../../features/mail/blocklist';
import type { BlockedSendersAccess } from '../../features/settings/blocked';
import { driveStatus } from '../../lib/native/drive';

export interface SettingsAccess {
  readonly blocked: BlockedSendersAccess;
  /// The last answer of the drive; false until one came.
  readonly driveSupported: Readable<boolean>;
  /// The Drive and Drive activity sections, which the drive feature draws.
  readonly driveSections: { settings: Component; activity: Component };
  /// Opens the dialog (through `show`) and asks the drive again.
  open(): void;
}

export function settingsAccess(show: () => void): SettingsAccess {
  const driveSupported = writable(false);
  return {
    blocked: { list: () => listBlockedSenders(), save: (l, k, t) => saveBlockedSenders(l, k, t), normalise: normaliseBlockedValue },
    driveSupported: readonly(driveSupported),
    driveSections: { settings: DriveSettings, activity: DriveActivityList },
    open() {
      show();
      driveStatus().then((d) => driveSupported.set(d.supported), () => {});
    },
  };
}
