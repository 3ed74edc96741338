// The rules of the Settings dialog's frame: which sections the rail shows, the texts of the
// Security page's "This device" block, and its single-flight connection check.
import { clearTimer, setTimer, type TimerId } from '../../lib/clock';
import type { IntegrityReport, UsageReport } from '../../lib/native/store';
import { deviceSizeText } from '../../lib/sizes';

export type SectionKey =
  | 'account'
  | 'mailboxes'
  | 'domains'
  | 'contact-form'
  | 'blocked-senders'
  | 'mail-behavior'
  | 'mail-accounts'
  | 'security'
  | 'drive'
  | 'drive-activity'
  | 'appearance'
  | 'about';

export interface RailSection {
  key: SectionKey;
  label: string;
  icon: string;
}

type Condition = (can: (permission: string) => boolean, driveSupported: boolean) => boolean;
const always: Condition = () => true;
const permitted =
  (p: string): Condition =>
  (can) =>
    can(p);
const drive: Condition = (can, supported) => supported && can('drive');

const SECTIONS: ReadonlyArray<RailSection & { shown: Condition }> = [
  { key: 'account', label: 'Account', icon: 'contacts', shown: always },
  { key: 'mailboxes', label: 'Mailboxes', icon: 'inbox', shown: always },
  { key: 'domains', label: 'Domains', icon: 'link', shown: always },
  { key: 'contact-form', label: 'Contact form', icon: 'chat', shown: always },
  { key: 'blocked-senders', label: 'Blocked senders', icon: 'junk', shown: permitted('blocked_senders') },
  { key: 'mail-behavior', label: 'Mail behavior', icon: 'settings', shown: always },
  { key: 'mail-accounts', label: 'Mail accounts', icon: 'envelope', shown: permitted('external_accounts') },
  { key: 'security', label: 'Security', icon: 'lock', shown: always },
  { key: 'drive', label: 'Drive', icon: 'drive', shown: drive },
  { key: 'drive-activity', label: 'Drive activity', icon: 'history', shown: drive },
  { key: 'appearance', label: 'Appearance', icon: 'settings', shown: always },
  { key: 'about', label: 'About', icon: 'file-text', shown: always },
];

/// The rail in its order, by the identity's permissions and the drive's support.
export function railSections(can: (permission: string) => boolean, driveSupported: boolean): RailSection[] {
  return SECTIONS.filter((s) => s.shown(can, driveSupported)).map(({ key, label, icon }) => ({ key, label, icon }));
}

/// The boundary's label for a section: its rail label, "Settings" for an unknown key.
export const sectionLabel = (key: string): string => SECTIONS.find((s) => s.key === key)?.label ?? 'Settings';

export const NO_PROBLEMS = 'No problems found.';

/// The store check's verdict: the first problem by weight (stranded rows, then the search
/// index, then the store's own words).
export function integrityText(r: IntegrityReport): string {
  if (r.ok) return NO_PROBLEMS;
  if (r.orphanRows > 0)
    return `${r.orphanRows} message(s) are filed under a folder that no longer exists, so they show in no view. Repairing puts them back in the inbox.`;
  if (r.searchIndexOk === false)
    return 'The search index no longer matches your mail, so searches can miss messages that are still here. Repairing rebuilds it. Your mail isn’t touched.';
  return `This device’s store is damaged: ${r.detail}`;
}

export interface UsageLine {
  text: string;
  /// The retained size, shown in bold on a line of its own; null when nothing is retained.
  retained: string | null;
  retainedRest: string;
}

export function usageLine(u: UsageReport): UsageLine {
  const text = `This device holds ${deviceSizeText(u.totalBytes)} (${deviceSizeText(u.fileBytes)} files, ${deviceSizeText(u.attachmentBytes)} attachments, ${deviceSizeText(u.messageBodyBytes)} messages).`;
  if (!(u.retainedBytes > 0)) return { text, retained: null, retainedRest: '' };
  return {
    text,
    retained: deviceSizeText(u.retainedBytes),
    retainedRest: ` of that (${u.retainedMessages} message(s), ${u.retainedFiles} file(s)) is no longer on the server. These are your only copies.`,
  };
}

/// A deletion's reason as words.
export const reasonText = (reason: string): string => reason.replace(/_/g, ' ');

export type ConnectionResult = 'connected' | 'offline' | null;

export const CONNECTION_RESULT_MS = 4000;

/// "Check connection": one check at a time; its result goes 4 s after it is shown.
export class ConnectionCheck {
  checking = false;
  result: ConnectionResult = null;
  private timer: TimerId | null = null;

  constructor(
    private readonly reachable: () => Promise<boolean>,
    private readonly changed: () => void,
  ) {}

  async run(): Promise<void> {
    if (this.checking) return;
    this.checking = true;
    this.result = null;
    clearTimer(this.timer);
    this.timer = null;
    this.changed();
    let ok = false;
    try {
      ok = await this.reachable();
    } catch {
      // a check that fails is an unreachable service
      ok = false;
    }
    this.checking = false;
    this.result = ok ? 'connected' : 'offline';
    this.changed();
    this.timer = setTimer(() => {
      this.timer = null;
      this.result = null;
      this.changed();
    }, CONNECTION_RESULT_MS);
  }

  dispose(): void {
    clearTimer(this.timer);
    this.timer = null;
  }
}
