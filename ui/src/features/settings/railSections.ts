// The Settings dialog's rail: which sections it shows, in their order, by the identity's
// permissions and the drive's support, and the label of each.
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
