// The message reader's state and actions: what the open message shows (header lines,
// badges, attachments, plain, formatted or source view) and the one-message actions
// (flag, attachments, download, print). Everything the reader reaches outside itself comes
// in through ReaderDeps, so the rules are tested without a window.
//
// All state belongs to the open message and is reset when its id changes, except the
// image proxy, which is kept once fetched. Every load carries a load number: an answer
// for a message that is no longer open is dropped.
import { writable, type Readable } from 'svelte/store';
import { base64ToBytes, bytesToBase64 } from '../../lib/base64';
import { keyTextOfFile } from '../../lib/crypto/armor';
import { safeFileName } from '../../lib/fileName';
import { addressText, senderLabel } from '../../lib/mail/names';
import type { ParsedMessage } from '../../lib/html/message';
import { buildMessageFrameDocument, buildPrintDocument } from '../../lib/html/preview';
import { refersToContentIds } from '../../lib/html/references';
import type { ImageProxy } from '../../lib/html/proxy';
import { sanitizeMailHtmlBounded, type BoundedSanitized, type SanitizeOptions, type SanitizedHtml } from '../../lib/html/sanitize';
import type { AttachmentRow } from '../../lib/native/store';
import type { DecryptedAttachment, HeaderAttachment } from './attachments';
import { headerAttachments } from './attachments';
import { isExternalId, type FlagColour, type MailMessage, type MessageHeaders } from './store';

export type ReaderView = 'plain' | 'formatted' | 'source';

export interface Address {
  name: string | null;
  email: string;
}

export interface ReaderAttachment {
  id: string;
  filename: string;
  size: number;
  contentType: string;
}

export interface ReaderSettings {
  allowImagesInMail: boolean;
  mailViewHtml: boolean;
  proxyRemoteImages: boolean;
}

export interface AttachmentPreview {
  attachment: ReaderAttachment;
  bytes: Uint8Array;
}

export interface ReaderState {
  messageId: string | null;
  to: Address[];
  cc: Address[];
  source: string | null;
  senderVerified: boolean | null;
  attachments: ReaderAttachment[];
  html: string | null;
  cidImages: Map<string, string>;
  view: ReaderView;
  userChoseView: boolean;
  sourceText: string | null;
  showImages: boolean;
  proxy: ImageProxy | null;
  flag: FlagColour | null;
  savingId: string | null;
  openingId: string | null;
  attachmentStatus: string;
  emlStatus: string;
  preview: AttachmentPreview | null;
  printDocument: string | null;
  /// The formatted view of the HTML as last sanitised (it is made off the window's turn,
  /// so it follows html, showImages and proxy a moment later), or null until then.
  formatted: FormattedView | null;
  /// The HTML is past what the reader takes on: the text version is shown instead.
  tooComplex: boolean;
  keyBusy: boolean;
  keyStatus: string;
  blockOpen: boolean;
  blockAddress: boolean;
  blockDomain: boolean;
  blockBusy: boolean;
  blockStatus: string;
}

export interface ReaderDeps {
  settings(): ReaderSettings;
  getHeaders(id: string): Promise<MessageHeaders | null>;
  ensureAttachmentsCached(id: string): Promise<void>;
  /// The decrypted raw form of a service message.
  fetchRaw(id: string): Promise<string>;
  parseRaw(raw: string): Promise<ParsedMessage>;
  listCachedAttachments(id: string): Promise<AttachmentRow[]>;
  getCachedHtml(id: string): Promise<string | null>;
  getCachedRaw(id: string): Promise<string | null>;
  cachedAttachmentBase64(id: string): Promise<string>;
  fetchServiceAttachment(a: HeaderAttachment): Promise<DecryptedAttachment>;
  getImageProxy(): Promise<ImageProxy | null>;
  setFlag(id: string, flag: FlagColour | null): Promise<void>;
  /// The save dialog: a path, or null when cancelled.
  saveDialog(defaultName: string): Promise<string | null>;
  writeFile(path: string, contentsB64: string): Promise<void>;
  writeTextFile(path: string, contents: string): Promise<void>;
  /// Whether the preview layer can show this attachment (else clicking saves it).
  canPreview(a: ReaderAttachment): boolean;
  /// The bounded sanitiser (tests give it smaller limits).
  sanitize?(html: string, options: SanitizeOptions): Promise<BoundedSanitized>;
  locale?: string;
  /// Blocking senders; without it the reader offers no block.
  blocklist?: BlocklistAccess;
  /// Whether an address is the user's own (the Sent copy of a message): never offered for blocking.
  isOwnAddress?(email: string): boolean;
  /// Saving a sender's key to the contacts; without it the reader offers no key save.
  contactKeys?: ContactKeyAccess;
}

export interface BlockEntry {
  type: 'address' | 'domain';
  value: string;
}
export interface BlocklistAccess {
  /// The user's public key and the blocklist token are at hand.
  ready(): boolean;
  add(entries: BlockEntry[]): Promise<void>;
}
export interface ContactKeyAccess {
  /// Rejects when the text is not a public key.
  checkPublicKey(armored: string): Promise<void>;
  /// Puts the key on the contact with this address (without case), or adds a contact; false
  /// when the contact holds a different key and the user chose to keep it.
  saveKey(sender: Address, armored: string): Promise<boolean>;
}

export const READER_TEXTS = {
  empty: 'Select a message to read it',
  blocked: 'Remote images are blocked.',
  showImages: 'Show images',
  emlFailed: 'Could not download the message. Check your connection and try again.',
  chooseBlock: 'Choose what to block.',
  sessionNotReady: 'Session not ready. Try again in a moment.',
  blocked_: 'Blocked. Future mail goes to your Blocked folder.',
  blockFailed: 'Could not update your blocklist. Please try again.',
  keySaved: 'Saved to contacts.',
  keyInvalid: 'That attachment isn’t a valid public key.',
  keyFailed: 'Could not save the key. Please try again.',
  keyKept: 'Key not saved. The contact keeps its key.',
  formFromVerified: 'Sent via your contact form. The sender confirmed their email.',
  formFromUnverified: 'Sent via your contact form. The sender’s email is unverified.',
  sigInvalidTip: "A signature was present but did not verify against this sender's key",
  tooComplex: 'This message is too large or too complex to show formatted, so its plain text is shown instead.',
} as const;

// ---- Pure helpers ----

export function initials(m: Pick<MailMessage, 'from'>): string {
  const t = senderLabel(m.from).trim().slice(0, 2).trim().toUpperCase();
  return t === '' ? '?' : t;
}

export const addressEntry = (a: Address): string => addressText(a);
export const addressLine = (list: readonly Address[]): string => list.map(addressEntry).join(', ');

export const fromLabel = (m: Pick<MailMessage, 'from'>): string => addressText(m.from);

export const senderDomain = (email: string): string => {
  const at = email.indexOf('@');
  return at < 0 ? '' : email.slice(at + 1);
};

export type Badge = { kind: 'encrypted' | 'signed' | 'invalid'; label: string; title?: string };

export function badgesOf(m: Pick<MailMessage, 'id' | 'encrypted' | 'signedOk' | 'sigStatus'>, source: string | null): Badge[] {
  const out: Badge[] = [];
  const plainSource = source === 'quorvelle' || source === 'smtp' || source === 'contact-form' || source === 'external';
  if (m.encrypted && !isExternalId(m.id) && !plainSource) out.push({ kind: 'encrypted', label: 'Encrypted' });
  if (m.signedOk) out.push({ kind: 'signed', label: 'Signed' });
  else if (m.sigStatus === 'failed') out.push({ kind: 'invalid', label: 'Signature invalid', title: READER_TEXTS.sigInvalidTip });
  return out;
}

export function contactFormBanner(source: string | null, verified: boolean | null): { text: string; unverified: boolean } | null {
  if (source !== 'contact-form') return null;
  return verified === true
    ? { text: READER_TEXTS.formFromVerified, unverified: false }
    : { text: READER_TEXTS.formFromUnverified, unverified: true };
}

/// The first attachment that looks like an OpenPGP key (service messages only).
export function keyAttachment(attachments: readonly ReaderAttachment[]): ReaderAttachment | null {
  return (
    attachments.find(
      (a) => a.contentType.toLowerCase() === 'application/pgp-keys' || /\.(asc|pgp|gpg|key)$/i.test(a.filename),
    ) ?? null
  );
}

function addresses(v: unknown): Address[] {
  if (!Array.isArray(v)) return [];
  const out: Address[] = [];
  for (const a of v) {
    if (!a || typeof a !== 'object') continue;
    const r = a as Record<string, unknown>;
    if (typeof r.email !== 'string' || r.email === '') continue;
    out.push({ name: typeof r.name === 'string' && r.name !== '' ? r.name : null, email: r.email });
  }
  return out;
}

/// Remote images load only when shown and, with the proxy setting, only through a proxy.
export function allowRemoteOf(s: Pick<ReaderState, 'showImages' | 'proxy'>, useProxy: boolean): boolean {
  return s.showImages && (!useProxy || s.proxy !== null);
}

export interface FormattedView {
  sanitised: SanitizedHtml;
  document: string;
  /// The banner with "Show images" is shown.
  blockedBanner: boolean;
}

/// The formatted view as it stands: null while the HTML is being sanitised, when there is
/// none, or when it was too complex to show.
export function formattedView(s: Pick<ReaderState, 'html' | 'formatted' | 'tooComplex'>): FormattedView | null {
  if (s.html === null || s.tooComplex) return null;
  return s.formatted;
}

function viewOf(sanitised: SanitizedHtml, allowRemote: boolean, showImages: boolean): FormattedView {
  return {
    sanitised,
    document: buildMessageFrameDocument(sanitised.html, allowRemote),
    blockedBanner: sanitised.hadRemoteContent && !showImages,
  };
}

/// The views the menu offers for a message.
export function viewsOffered(s: Pick<ReaderState, 'html'>, external: boolean): ReaderView[] {
  const out: ReaderView[] = ['plain'];
  if (s.html !== null) out.push('formatted');
  if (external) out.push('source');
  return out;
}

const fileFailure = (verb: string, name: string, external: boolean) =>
  `Could not ${verb} "${name}".${external ? '' : ' Check your connection and try again.'}`;

function fresh(id: string | null, settings: ReaderSettings, proxy: ImageProxy | null, flag: FlagColour | null): ReaderState {
  return {
    messageId: id,
    to: [],
    cc: [],
    source: null,
    senderVerified: null,
    attachments: [],
    html: null,
    cidImages: new Map(),
    view: 'plain',
    userChoseView: false,
    sourceText: null,
    showImages: settings.allowImagesInMail,
    proxy,
    flag,
    savingId: null,
    openingId: null,
    attachmentStatus: '',
    emlStatus: '',
    preview: null,
    printDocument: null,
    formatted: null,
    tooComplex: false,
    keyBusy: false,
    keyStatus: '',
    blockOpen: false,
    blockAddress: true,
    blockDomain: false,
    blockBusy: false,
    blockStatus: '',
  };
}

export class MessageReader {
  private s: ReaderState;
  private readonly store;
  readonly state: Readable<ReaderState>;
  private load = 0;
  private externalLoaded = -1;
  private proxyFetch: Promise<void> | null = null;
  // The sanitising run for the current inputs: its number and what it was started for.
  private renderNo = 0;
  private renderKey = '';
  private rendering: Promise<void> = Promise.resolve();

  constructor(private readonly d: ReaderDeps) {
    this.s = fresh(null, { allowImagesInMail: false, mailViewHtml: false, proxyRemoteImages: false }, null, null);
    this.store = writable(this.s);
    this.state = { subscribe: this.store.subscribe };
  }

  get current(): ReaderState {
    return this.s;
  }

  private set(patch: Partial<ReaderState>): void {
    this.s = { ...this.s, ...patch };
    this.store.set(this.s);
    if ('html' in patch || 'showImages' in patch || 'proxy' in patch) this.render();
  }

  /// Sanitises the HTML for the current image choice, off the window's turn; the result
  /// is applied only while it still matches what the message shows.
  private render(): void {
    const s = this.s;
    if (s.html === null) return;
    const useProxy = this.useProxy();
    const allowRemote = allowRemoteOf(s, useProxy);
    const proxy = useProxy ? s.proxy : null;
    const key = `${this.load}\n${allowRemote}\n${s.showImages}\n${proxy ? `${proxy.endpoint}\n${proxy.token}` : ''}`;
    if (key === this.renderKey && (s.formatted || s.tooComplex)) return;
    this.renderKey = key;
    const n = ++this.renderNo;
    const html = s.html;
    const showImages = s.showImages;
    const run = this.d.sanitize ?? sanitizeMailHtmlBounded;
    this.rendering = run(html, { allowRemote, cidImages: s.cidImages, proxy })
      // a body that can't be cleaned is 'too complex': the text view shows
      .catch(() => null)
      .then((r) => {
        if (n !== this.renderNo || this.s.html !== html) return;
        if (!r || !r.ok) this.set({ formatted: null, tooComplex: true });
        else this.set({ formatted: viewOf(r.result, allowRemote, showImages), tooComplex: false });
      });
  }

  /// Runs `apply` only while load `n` is still the open message's latest.
  private latest(n: number, apply: () => void): void {
    if (n === this.load) apply();
  }

  private useProxy(): boolean {
    return this.d.settings().proxyRemoteImages;
  }

  /// A message was opened (or closed, with null). Same id again: nothing is reset.
  open(item: MailMessage | null): void {
    const id = item?.id ?? null;
    if (id === this.s.messageId) return;
    const n = ++this.load;
    const settings = this.d.settings();
    this.s = fresh(id, settings, this.s.proxy, item?.flag ?? null);
    this.store.set(this.s);
    if (!item) return;
    this.wantProxy();
    const external = isExternalId(item.id);
    void this.d
      .getHeaders(item.id)
      // without headers the reader shows the list's
      .catch(() => null)
      .then((h) => {
        if (!h) return;
        this.latest(n, () =>
          this.set({
            to: addresses(h.to),
            cc: addresses(h.cc),
            source: typeof h.source === 'string' ? h.source : null,
            senderVerified: typeof h.senderVerified === 'boolean' ? h.senderVerified : null,
          }),
        );
        if (external) return;
        const listed = headerAttachments(h);
        this.latest(n, () =>
          this.set({ attachments: listed.map((a) => ({ id: a.id, filename: a.filename, size: a.sizeBytes, contentType: a.contentType })) }),
        );
        // attachments not cached now are fetched when opened
        if (listed.length > 0) void this.d.ensureAttachmentsCached(item.id).catch(() => {});
      });
    if (!external) {
      void this.d
        .fetchRaw(item.id)
        .then((raw) => this.d.parseRaw(raw))
        .then((parsed) => {
          if (parsed.html) this.latest(n, () => this.gotHtml(parsed.html!, parsed.cidImages));
        })
        .catch(() => {
          // offline or unreadable: the plain view stays
        });
    }
    if (external && item.body) this.bodyLoaded(item);
  }

  /// An external message's body has arrived: its cached attachments and HTML can be read.
  bodyLoaded(item: MailMessage): void {
    if (item.id !== this.s.messageId || !isExternalId(item.id) || !item.body) return;
    const n = this.load;
    if (this.externalLoaded === n) return;
    this.externalLoaded = n;
    void Promise.all([
      // nothing cached: no attachments listed
      this.d.listCachedAttachments(item.id).catch(() => [] as AttachmentRow[]),
      // nothing cached: the text body shows
      this.d.getCachedHtml(item.id).catch(() => null),
    ]).then(async ([rows, html]) => {
      const cid = html && refersToContentIds(html) ? await this.cachedInlineImages(item.id) : new Map<string, string>();
      this.latest(n, () => {
        this.set({ attachments: rows.map((r) => ({ id: r.id, filename: r.filename, size: r.size, contentType: r.mime })) });
        if (html) this.gotHtml(html, cid);
      });
    });
  }

  /// The pictures an external message's HTML shows by Content-ID: they are not among its
  /// cached attachments, only in the source kept with it.
  private async cachedInlineImages(id: string): Promise<Map<string, string>> {
    try {
      const raw = await this.d.getCachedRaw(id);
      return raw ? (await this.d.parseRaw(raw)).cidImages : new Map();
    } catch {
      // no source kept, or one that doesn't parse: the pictures stay blank as before
      return new Map();
    }
  }

  private gotHtml(html: string, cidImages: Map<string, string>): void {
    const switchView = !this.s.userChoseView && this.d.settings().mailViewHtml;
    this.set({ html, cidImages, ...(switchView ? { view: 'formatted' as const } : {}) });
  }

  chooseView(view: ReaderView): void {
    this.set({ view, userChoseView: true });
    if (view === 'source' && this.s.sourceText === null && this.s.messageId && isExternalId(this.s.messageId)) {
      const n = this.load;
      void this.d
        .getCachedRaw(this.s.messageId)
        // no source kept: the source view is empty
        .catch(() => null)
        .then((raw) => this.latest(n, () => this.set({ sourceText: raw ?? '' })));
    }
  }

  showImages(): void {
    this.set({ showImages: true });
    this.wantProxy();
  }

  /// With images shown and the proxy setting, the proxy is fetched once; until it is
  /// there (or when it can't be had) remote images stay blocked.
  private wantProxy(): void {
    if (!this.s.showImages || !this.useProxy() || this.s.proxy || this.proxyFetch) return;
    this.proxyFetch = this.d
      .getImageProxy()
      // without a proxy remote images stay blocked
      .catch(() => null)
      .then((proxy) => {
        if (proxy) this.set({ proxy });
      })
      .finally(() => {
        this.proxyFetch = null;
      });
  }

  /// Waits for a running proxy fetch and the sanitising it leads to (tests and the
  /// component's first paint).
  async settled(): Promise<void> {
    await this.proxyFetch;
    await this.rendering;
  }

  async changeFlag(item: MailMessage, flag: FlagColour | null): Promise<boolean> {
    const before = this.s.flag;
    if (flag === before) return true;
    this.set({ flag });
    try {
      await this.d.setFlag(item.id, flag);
      return true;
    } catch {
      // the flag goes back; the caller hears false
      if (this.s.messageId === item.id) this.set({ flag: before });
      return false;
    }
  }

  private async bytesOf(messageId: string, a: ReaderAttachment): Promise<Uint8Array> {
    if (isExternalId(messageId)) return base64ToBytes(await this.d.cachedAttachmentBase64(a.id));
    const index = this.s.attachments.findIndex((x) => x.id === a.id);
    try {
      return base64ToBytes(await this.d.cachedAttachmentBase64(`${messageId}#${index}`));
    } catch {
      // not cached here: fetched from the service below
      const got = await this.d.fetchServiceAttachment({ id: a.id, filename: a.filename, contentType: a.contentType, sizeBytes: a.size });
      return got.bytes;
    }
  }

  private busy(): boolean {
    return this.s.savingId !== null || this.s.openingId !== null;
  }

  /// A click on an attachment: preview when it can be shown, else save.
  async clickAttachment(a: ReaderAttachment): Promise<void> {
    if (this.busy() || !this.s.messageId) return;
    if (!this.d.canPreview(a)) return this.saveAttachment(a);
    const id = this.s.messageId;
    this.set({ openingId: a.id, attachmentStatus: '' });
    try {
      const bytes = await this.bytesOf(id, a);
      if (this.s.messageId === id) this.set({ preview: { attachment: a, bytes } });
    } catch {
      if (this.s.messageId === id) this.set({ attachmentStatus: fileFailure('open', a.filename, isExternalId(id)) });
    } finally {
      if (this.s.messageId === id) this.set({ openingId: null });
    }
  }

  async saveAttachment(a: ReaderAttachment, bytes?: Uint8Array): Promise<void> {
    if (this.busy() || !this.s.messageId) return;
    const id = this.s.messageId;
    this.set({ savingId: a.id, attachmentStatus: '' });
    try {
      const path = await this.d.saveDialog(safeFileName(a.filename));
      if (path === null) return;
      const data = bytes ?? (await this.bytesOf(id, a));
      await this.d.writeFile(path, bytesToBase64(data));
    } catch {
      if (this.s.messageId === id) this.set({ attachmentStatus: fileFailure('save', a.filename, isExternalId(id)) });
    } finally {
      if (this.s.messageId === id) this.set({ savingId: null });
    }
  }

  closePreview(): void {
    this.set({ preview: null });
  }

  async downloadEml(item: MailMessage): Promise<void> {
    this.set({ emlStatus: '' });
    try {
      const raw = await this.d.fetchRaw(item.id);
      const path = await this.d.saveDialog('message.eml');
      if (path === null) return;
      await this.d.writeTextFile(path, raw);
    } catch {
      if (this.s.messageId === item.id) this.set({ emlStatus: READER_TEXTS.emlFailed });
    }
  }

  openPrint(item: MailMessage, body: string): void {
    const view = formattedView(this.s);
    const when = receivedText(item.receivedAt, this.d.locale);
    const doc = buildPrintDocument(
      { subject: item.subject, fromLabel: fromLabel(item), toLabel: addressLine(this.s.to), date: when },
      { html: view ? view.sanitised.html : null, text: body },
      this.s.showImages,
    );
    this.set({ printDocument: doc });
  }

  closePrint(): void {
    this.set({ printDocument: null });
  }

  /// What the reader offers for the sender of a service message.
  offers(
    item: MailMessage,
    permissions: { blockedSenders: boolean; contacts: boolean },
    s: Pick<ReaderState, 'attachments'> = this.s,
  ): { block: boolean; key: ReaderAttachment | null } {
    const service = !isExternalId(item.id) && item.from.email !== '';
    const key = service && permissions.contacts && this.d.contactKeys ? keyAttachment(s.attachments) : null;
    const own = this.d.isOwnAddress?.(item.from.email) === true;
    return { block: service && !own && permissions.blockedSenders && this.d.blocklist !== undefined, key };
  }

  openBlock(): void {
    this.set({ blockOpen: true, blockAddress: true, blockDomain: false, blockStatus: '' });
  }
  closeBlock(): void {
    this.set({ blockOpen: false });
  }
  setBlockChoice(choice: { address?: boolean; domain?: boolean }): void {
    this.set({
      ...(choice.address !== undefined ? { blockAddress: choice.address } : {}),
      ...(choice.domain !== undefined ? { blockDomain: choice.domain } : {}),
    });
  }

  async block(item: MailMessage): Promise<void> {
    const access = this.d.blocklist;
    if (!access || this.s.blockBusy) return;
    const domain = senderDomain(item.from.email);
    const entries: BlockEntry[] = [];
    if (this.s.blockAddress) entries.push({ type: 'address', value: item.from.email });
    if (this.s.blockDomain && domain) entries.push({ type: 'domain', value: domain });
    if (entries.length === 0) return this.set({ blockStatus: READER_TEXTS.chooseBlock });
    if (!access.ready()) return this.set({ blockStatus: READER_TEXTS.sessionNotReady });
    this.set({ blockBusy: true, blockStatus: '' });
    try {
      await access.add(entries);
      if (this.s.messageId === item.id) this.set({ blockStatus: READER_TEXTS.blocked_, blockOpen: false });
    } catch {
      if (this.s.messageId === item.id) this.set({ blockStatus: READER_TEXTS.blockFailed });
    } finally {
      if (this.s.messageId === item.id) this.set({ blockBusy: false });
    }
  }

  async saveSenderKey(item: MailMessage, key: ReaderAttachment): Promise<void> {
    const access = this.d.contactKeys;
    if (!access || this.s.keyBusy) return;
    const id = item.id;
    this.set({ keyBusy: true, keyStatus: '' });
    let status: string = READER_TEXTS.keySaved;
    try {
      // A binary key (what "gpg --export" writes) is armoured as the contacts form does.
      const text = keyTextOfFile(await this.bytesOf(id, key));
      try {
        if (text === null) throw new Error('neither a key nor text');
        await access.checkPublicKey(text);
      } catch {
        status = READER_TEXTS.keyInvalid;
      }
      if (text !== null && status === READER_TEXTS.keySaved && !(await access.saveKey(item.from, text)))
        status = READER_TEXTS.keyKept;
    } catch {
      status = READER_TEXTS.keyFailed;
    }
    if (this.s.messageId === id) this.set({ keyBusy: false, keyStatus: status });
  }
}

export function receivedText(iso: string, locale?: string): string {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? '' : d.toLocaleString(locale, { dateStyle: 'medium', timeStyle: 'short' });
}
