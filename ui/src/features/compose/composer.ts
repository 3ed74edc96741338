// The composer's rules that need no screen: address fields and suggestions, the
// encryption verdict and the Encrypt toggle, ambiguous recipients, attachment sizes and
// the cap, signature blocks, the From choice, the message handed to the queue, what counts
// as content or a change (for autosave and closing), and the recipients offered for saving.
import { cleanComposedMail, htmlToPlainText, textOfPictures, withOwnDirections } from '../../lib/html/sanitize';
import { oneLine } from '../../lib/mail/headers';
import { isOneAddress, shownPersonName } from '../../lib/mail/names';
import type { FilesSource } from '../../components/filesPicker';
import type { ComposeQueue } from './queue';
import type { DraftAttachment } from './drafts';
import type { ComposeInput, MessageOrigin, OutgoingAttachment, RecipientLookup } from '../../lib/mail/send';

export const ATTACHMENT_CAP = 12 * 1024 * 1024;
export const CHECK_DELAY_MS = 400;
export const AUTOSAVE_MS = 60_000;
export const MAX_SUGGESTIONS = 6;
export const MAX_CONTACT_EMAILS = 5;

/// A contact as the composer sees it.
export interface ComposerContact {
  id: string;
  name: string;
  emails: string[];
  publicKeyArmored: string;
}

export type ComposerAttachment = OutgoingAttachment | DraftAttachment;
export const isDraftAttachment = (a: ComposerAttachment): a is DraftAttachment =>
  typeof (a as DraftAttachment).ciphertextBlob === 'string' && typeof (a as DraftAttachment).id === 'string';

const normal = (e: string): string => e.trim().toLowerCase();

// ---- address fields ------------------------------------------------------------------------

/// The field's text cut at the commas and semicolons outside double quotes, each run
/// trimmed, empty runs dropped.
function addressRuns(text: string): string[] {
  const runs: string[] = [];
  let run = '';
  let quoted = false;
  for (const ch of text) {
    if (ch === '"') quoted = !quoted;
    if (!quoted && (ch === ',' || ch === ';')) {
      runs.push(run);
      run = '';
    } else {
      run += ch;
    }
  }
  runs.push(run);
  return runs.map((r) => r.trim()).filter((r) => r !== '');
}

/// A name followed by an address in angle brackets: the name and the address.
const NAMED = /^(.*)<\s*([^<>\s]+)\s*>$/s;

/// The addresses of a field: split on runs of commas, semicolons and white space, except that
/// a name followed by an address in angle brackets (`Ann Lee <ann@x.example>`, `"Doe, John"
/// <j@x.example>`, as another mail program copies them) gives its address alone: the name's
/// words are no recipients, and a name that looks like an address is only a name.
export const splitAddresses = (text: string): string[] =>
  addressRuns(text).flatMap((run) => {
    const m = NAMED.exec(run);
    return m ? [m[2]!] : run.split(/[,;\s]+/).filter((p) => p !== '');
  });

/// The piece being typed: the text after the last comma, semicolon or white space.
export const lastPiece = (text: string): string => text.slice(Math.max(text.search(/[^,;\s]*$/), 0));

export interface Suggestion {
  email: string;
  label: string;
}

/// Every address of every contact that the field takes as one (trimmed), labelled with the
/// contact's shown name: a card made elsewhere may hold "a@x.example, m@evil.example" or a
/// name that turns the label around.
export function suggestionEntries(contacts: readonly ComposerContact[]): Suggestion[] {
  return contacts.flatMap((c) => {
    const name = shownPersonName(c.name);
    return c.emails
      .map((e) => e.trim())
      .filter(isOneAddress)
      .map((email) => ({ email, label: name ? `${name} <${email}>` : email }));
  });
}

export function suggestionsFor(text: string, entries: readonly Suggestion[]): Suggestion[] {
  const q = lastPiece(text).toLowerCase();
  if (q === '') return [];
  const present = new Set(splitAddresses(text).map(normal));
  return entries
    .filter((s) => !present.has(normal(s.email)) && (s.email.toLowerCase().includes(q) || s.label.toLowerCase().includes(q)))
    .slice(0, MAX_SUGGESTIONS);
}

/// The field's text with the last piece replaced by the address and ", ".
export function takeSuggestion(text: string, email: string): string {
  const before = text.slice(0, text.length - lastPiece(text).length);
  const sep = before === '' || /[,;\s]$/.test(before) ? '' : ', ';
  return `${before}${sep}${email}, `;
}

// ---- keys and the verdict ------------------------------------------------------------------

export type VerdictState = 'none' | 'unknown' | 'encrypted' | 'standard';
export interface Verdict {
  state: VerdictState;
  label: string;
}

export const VERDICTS = {
  none: { state: 'none', label: 'No recipients yet' },
  unknown: { state: 'unknown', label: 'Checking recipients…' },
  encrypted: { state: 'encrypted', label: 'Encrypted end-to-end.' },
  standard: { state: 'standard', label: 'Standard email.' },
} as const satisfies Record<string, Verdict>;

/// The verdict once the lookup answered (null: it failed).
export function verdictOf(lookup: RecipientLookup | null, encrypt: boolean, keyFor: (e: string) => string | null): Verdict {
  if (!lookup) return VERDICTS.unknown;
  if (lookup.external.length === 0) return VERDICTS.encrypted;
  if (encrypt && lookup.external.every((e) => keyFor(e) !== null)) return VERDICTS.encrypted;
  return VERDICTS.standard;
}

export function encryptToggle(addresses: readonly string[], keyFor: (e: string) => string | null) {
  const keyed = addresses.filter((a) => keyFor(a) !== null).length;
  return { shown: keyed > 0, enabled: addresses.length > 0 && keyed === addresses.length };
}

export const ENCRYPT_TITLE = { on: 'Encrypt', off: 'Encrypt: available when every recipient is a keyed contact' } as const;

/// Said when a draft or a held message that was to go encrypted finds recipients without a key.
export function encryptLostWarning(keyless: readonly string[]): string {
  const who = keyless.length === 0 ? 'A recipient' : keyless.join(', ');
  const verb = keyless.length > 1 ? 'have' : 'has';
  return `This message was to be sent encrypted, but ${who} ${verb} no encryption key now. Add the key in Contacts to send it encrypted, or send it as standard email.`;
}

/// Said when a held message's external account has been removed since it was queued.
export const senderGoneWarning = (email: string): string =>
  `The account this message was to be sent from${email ? ` (${email})` : ''} has been removed. Choose another sender in From.`;

/// Addresses that belong to more than one contact.
export function ambiguousAddresses(addresses: readonly string[], contacts: readonly ComposerContact[]): string[] {
  const out: string[] = [];
  const seen = new Set<string>();
  for (const a of addresses) {
    const n = normal(a);
    if (seen.has(n)) continue;
    seen.add(n);
    const holders = contacts.filter((c) => c.emails.some((e) => normal(e) === n)).length;
    if (holders > 1) out.push(a);
  }
  return out;
}

export const ambiguousWarning = (list: readonly string[]): string =>
  `Ambiguous recipient: ${list.join(', ')} is on more than one contact, so the right key can’t be chosen. Remove the duplicate in Contacts to send.`;

// ---- attachments ---------------------------------------------------------------------------

export const attachmentBytes = (a: ComposerAttachment): number => (isDraftAttachment(a) ? a.sizeBytes : a.bytes.length);
export const totalBytes = (list: readonly ComposerAttachment[]): number => list.reduce((n, a) => n + attachmentBytes(a), 0);

// ---- bodies and signatures -----------------------------------------------------------------

/// Plain text as HTML that shows it: entities for what opens markup, a line break for every
/// line feed, and a blank that HTML would not show (at a line's start or end, or after
/// another blank) as a non-breaking space, the way the editor keeps typed blanks, so that
/// indentation, aligned columns and the blank of the "-- " signature line stay.
export const plainToHtml = (text: string): string =>
  text
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .split('\n')
    .map((line) => line.replace(/ /g, (_, at: number) => (at === 0 || at === line.length - 1 || line[at - 1] === ' ' ? '&nbsp;' : ' ')))
    .join('<br>');

export const signatureBlock = (signature: string): string => (signature === '' ? '' : `\n\n-- \n${signature}`);

/// The body after swapping the old signature block for the new one; null: leave it.
export function swapSignature(body: string, oldBlock: string, newBlock: string): string | null {
  if (oldBlock === newBlock) return null;
  if (oldBlock === '') return body + newBlock;
  if (body.endsWith(oldBlock)) return body.slice(0, body.length - oldBlock.length) + newBlock;
  return null;
}

// ---- the From choice -----------------------------------------------------------------------

export const externalIdOf = (choice: string): string => (choice.startsWith('acct:') ? choice.slice(5) : '');
export const mailboxIdOf = (choice: string): string | null =>
  choice.startsWith('mbx:') && choice.length > 4 ? choice.slice(4) : null;

// ---- the message ---------------------------------------------------------------------------

export interface ComposerFields {
  to: string;
  cc: string;
  bcc: string;
  subject: string;
  body: string;
  bodyHtml: string;
  rich: boolean;
  attachments: ComposerAttachment[];
  /// The Encrypt and Sign toggles: a draft keeps them.
  encrypt?: boolean;
  sign?: boolean;
}

export interface MessageExtras {
  origin: MessageOrigin | null;
  thread: { inReplyTo: string; references: string[] } | null;
  external: boolean;
}

export function composeInput(f: ComposerFields, x: MessageExtras): ComposeInput {
  let body = f.body;
  let bodyHtml: string | undefined;
  if (f.rich) {
    const clean = cleanComposedMail(f.bodyHtml);
    const text = htmlToPlainText(clean);
    // A body of pictures alone goes as its HTML too, their texts as its plain alternative;
    // only HTML that shows nothing leaves the plain body to go instead.
    const pictures = text.trim() === '' ? textOfPictures(clean) : null;
    if (text.trim() !== '' || pictures !== null) {
      bodyHtml = withOwnDirections(clean);
      body = pictures ?? text;
    }
  }
  const m: ComposeInput = {
    to: splitAddresses(f.to),
    cc: splitAddresses(f.cc),
    bcc: splitAddresses(f.bcc),
    // A pasted or quoted subject never carries a line break into a header.
    subject: oneLine(f.subject).trim(),
    body,
    attachments: f.attachments.map((a) => ({ filename: a.filename, contentType: a.contentType, bytes: a.bytes })),
  };
  if (bodyHtml !== undefined) m.bodyHtml = bodyHtml;
  if (x.origin && !x.external) m.origin = x.origin;
  if (x.thread) m.thread = x.thread;
  return m;
}

export function hasContent(f: ComposerFields): boolean {
  return (
    splitAddresses(f.to).length + splitAddresses(f.cc).length + splitAddresses(f.bcc).length > 0 ||
    f.subject.trim() !== '' ||
    f.body.trim() !== '' ||
    f.bodyHtml.trim() !== '' ||
    f.attachments.length > 0
  );
}

export function isChanged(f: ComposerFields, initial: ComposerFields): boolean {
  return (
    f.to !== initial.to ||
    f.cc !== initial.cc ||
    f.bcc !== initial.bcc ||
    f.subject !== initial.subject ||
    f.body !== initial.body ||
    f.bodyHtml !== initial.bodyHtml ||
    f.attachments.length !== initial.attachments.length ||
    (f.encrypt ?? false) !== (initial.encrypt ?? false) ||
    (f.sign ?? false) !== (initial.sign ?? false)
  );
}

export const snapshot = (f: ComposerFields): string =>
  JSON.stringify([f.to, f.cc, f.bcc, f.subject, f.body, f.bodyHtml, f.rich, f.attachments.map((a) => `${a.filename}:${attachmentBytes(a)}`), f.encrypt ?? false, f.sign ?? false]);

// ---- recipients offered for saving ---------------------------------------------------------

export function nameFromAddress(email: string): string {
  const local = email.split('@')[0] ?? '';
  return local
    .split(/[._-]+/)
    .filter((p) => p !== '')
    .map((p) => p.charAt(0).toUpperCase() + p.slice(1))
    .join(' ');
}

const stripQuotes = (s: string): string => s.trim().replace(/^["']/, '').replace(/["']$/, '').trim();

/// The To pieces that no contact holds: "Name <address>" or a bare address.
export function newRecipients(toText: string, known: (email: string) => boolean): Array<{ name: string; email: string }> {
  const out: Array<{ name: string; email: string }> = [];
  const seen = new Set<string>();
  for (const t of addressRuns(toText)) {
    const m = NAMED.exec(t);
    const pieces = m ? [{ name: stripQuotes(m[1]!), email: m[2]!.toLowerCase() }] : splitAddresses(t).map((e) => ({ name: '', email: e.toLowerCase() }));
    for (const p of pieces) {
      if (!p.email.includes('@') || seen.has(p.email) || known(p.email)) continue;
      seen.add(p.email);
      out.push({ name: p.name || nameFromAddress(p.email), email: p.email });
    }
  }
  return out;
}

// ---- what the composer is given ------------------------------------------------------------

export type { ComposerPrefill } from '../../lib/mail/opening';

/// What the main window lends the composer: its compose queue, its address book and,
/// when the files area offers it, the source of the Files picker.
export interface ComposerDeps {
  queue: ComposeQueue;
  contacts(): ComposerContact[];
  keyForEmail(email: string): string | null;
  loadContacts(): Promise<void>;
  addContact(r: { name: string; emails: string[] }): Promise<void>;
  addEmailToContact(id: string, email: string): Promise<void>;
  filesSource?: FilesSource | null;
}
