// The mail behaviour overrides as the screen edits them: numbers as texts, yes/no values
// as three-way choices, image privacy as on or off.
import type { MailOverrides } from '../../lib/service/settings';

export type Choice = 'default' | 'on' | 'off';

export const NUMBER_FIELDS = [
  { key: 'itemsPerPage', label: 'Messages per page', min: 10, max: 200 },
  { key: 'sessionTimeoutMinutes', label: 'Web session timeout, minutes', min: 5, max: 1440 },
] as const;

export const CHOICE_FIELDS = [
  { key: 'emailNotifications', label: 'Email notifications' },
  { key: 'allowImagesInMail', label: 'Allow remote images in mail' },
  { key: 'autoSaveContacts', label: 'Offer to save new recipients' },
  { key: 'composeRichDefault', label: 'Compose in rich text by default' },
  { key: 'mailViewHtml', label: 'Show HTML mail by default' },
] as const;

export type NumberKey = (typeof NUMBER_FIELDS)[number]['key'];
export type ChoiceKey = (typeof CHOICE_FIELDS)[number]['key'];

export interface BehaviourForm {
  /// As typed: a number field's binding gives numbers, or null when it is blank.
  numbers: Record<NumberKey, string | number | null>;
  choices: Record<ChoiceKey, Choice>;
  proxyRemoteImages: boolean;
}

const choiceOf = (v: unknown): Choice => (v === true ? 'on' : v === false ? 'off' : 'default');

export function formFrom(overrides: Partial<Record<string, unknown>> | undefined): BehaviourForm {
  const o = overrides ?? {};
  const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? String(v) : '');
  return {
    numbers: { itemsPerPage: num(o.itemsPerPage), sessionTimeoutMinutes: num(o.sessionTimeoutMinutes) },
    choices: {
      emailNotifications: choiceOf(o.emailNotifications),
      allowImagesInMail: choiceOf(o.allowImagesInMail),
      autoSaveContacts: choiceOf(o.autoSaveContacts),
      composeRichDefault: choiceOf(o.composeRichDefault),
      mailViewHtml: choiceOf(o.mailViewHtml),
    },
    proxyRemoteImages: o.proxyRemoteImages !== false,
  };
}

export function overridesOf(f: BehaviourForm): MailOverrides {
  const num = (t: string | number | null | undefined) => {
    const text = t === null || t === undefined ? '' : String(t).trim();
    const n = Number(text);
    return text === '' || !Number.isFinite(n) ? null : n;
  };
  const yes = (c: Choice) => (c === 'on' ? true : c === 'off' ? false : null);
  return {
    itemsPerPage: num(f.numbers.itemsPerPage),
    sessionTimeoutMinutes: num(f.numbers.sessionTimeoutMinutes),
    emailNotifications: yes(f.choices.emailNotifications),
    allowImagesInMail: yes(f.choices.allowImagesInMail),
    autoSaveContacts: yes(f.choices.autoSaveContacts),
    composeRichDefault: yes(f.choices.composeRichDefault),
    mailViewHtml: yes(f.choices.mailViewHtml),
    proxyRemoteImages: f.proxyRemoteImages,
  };
}

/// "(default on)", "(default off)", "(default none)", "(default 50)".
export function defaultText(v: unknown): string {
  const shown = v === true ? 'on' : v === false ? 'off' : v === undefined || v === null ? 'none' : String(v);
  return `(default ${shown})`;
}
