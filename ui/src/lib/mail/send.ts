// The send pipeline: one written message becomes the body of the service's send call.
// Every service recipient gets a delivery of its own (headers, body and raw text encrypted
// and signed to that recipient's keys), the sender a self copy, and outside recipients one
// form the service sends as ordinary mail (plain, signed, or encrypted to their keys).
// Attachments are encrypted once per set of readers and travel as binary blobs beside the
// JSON. The same pieces make the encrypted documents of a server-side draft, and one more
// routine reads a delivered service message with its sender's signature checked.
//
// All OpenPGP work goes through the crypto provider; nothing here holds a private key.
// Random ids, boundaries and times come from `SendEnv`, drawn when each copy is built.
import { bytesToBase64 } from '../base64';
import { now, today } from '../clock';
import { cryptoProvider, type CryptoProvider } from '../crypto/provider';
import { serviceFetch } from '../service/fetch';
import { answerError, transportError } from '../service/error';
import type { SendRequest as WireSendRequest } from '../service/mailbox';
import { bracketId, headerText, mailbox, oneLine, quotedFileName } from './headers';

// ---- types ---------------------------------------------------------------------------------

export interface OutgoingAttachment {
  filename: string;
  contentType: string;
  bytes: Uint8Array;
}

export interface MessageOrigin {
  id: string;
  kind: string;
}

export interface ThreadInfo {
  inReplyTo: unknown;
  references?: unknown;
}

export interface ComposeInput {
  to: string[];
  cc: string[];
  bcc: string[];
  subject: string;
  body: string;
  bodyHtml?: string;
  attachments: OutgoingAttachment[];
  origin?: MessageOrigin;
  thread?: ThreadInfo;
}

export interface InternalRecipient {
  username: string;
  email: string;
  addressId?: string;
  publicKeyArmored: string;
  memberKeys?: string[];
  signerKeys?: string[];
}

export interface RecipientLookup {
  internal: InternalRecipient[];
  external: string[];
}

export interface BlobSet {
  headersBlob: string;
  bodyBlob: string;
  rawBlob: string;
  attachments: Array<{ id: string; sizeBytes: number; blobKey: string }>;
}

export interface AttachmentBlob {
  blobKey: string;
  filename: string;
  contentType: string;
  sizeBytes: number;
  ciphertext: Uint8Array;
}

export interface InternalDelivery extends BlobSet {
  username: string;
  addressId?: string;
}

export interface SendRequest extends WireSendRequest {
  to: string[];
  cc: string[];
  bcc: string[];
  internalDeliveries: Array<{
    username: string;
    addressId?: string;
    headersBlob: string;
    bodyBlob: string;
    rawBlob: string;
    attachments: BlobSet['attachments'];
  }>;
  externalPlaintext: {
    subject: string;
    body: string;
    attachments: Array<{ filename: string; contentType: string; contentBase64: string }>;
    bodyHtml?: string;
  } | null;
  externalEncrypted: { subject: string; ciphertext: string } | null;
  externalSigned: { subject: string; signedContent: string; signature: string } | null;
  selfCopy: BlobSet;
  fromMailboxId: string | null;
  origin?: MessageOrigin;
  thread?: { inReplyTo: string; references: string[] };
  onBehalf?: boolean;
  blobs: Record<string, Uint8Array>;
}

export type ComposeErrorCode = 'no_primary_email' | 'no_recipients' | 'keyring_locked';

export class ComposeError extends Error {
  override name = 'ComposeError';
  constructor(readonly code: ComposeErrorCode) {
    super(code);
  }
}

export type SendCrypto = Pick<
  CryptoProvider,
  'isUnlocked' | 'encryptToKeys' | 'encryptToKeysBinary' | 'signDetachedText' | 'decryptText' | 'decryptTextVerified'
>;

/// The pipeline's sources of randomness (time comes from the page's clock).
export interface SendEnv {
  crypto: SendCrypto;
  uuid(): string;
  random(): number;
}

export const defaultEnv = (): SendEnv => ({
  crypto: cryptoProvider(),
  uuid: () => globalThis.crypto.randomUUID(),
  random: Math.random,
});

// ---- small helpers -------------------------------------------------------------------------

const CRLF = '\r\n';

/// Trimmed keys, each once, first occurrence kept.
export function dedupeKeys(keys: readonly string[]): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const k of keys) {
    const t = k.trim();
    if (t === '' || seen.has(t)) continue;
    seen.add(t);
    out.push(t);
  }
  return out;
}

/// Each recipient once: the lookup answers every address it was asked for, so an address
/// given twice (in To and Cc, in another letter case) would make two deliveries. The same
/// user under another of their addresses (another addressId) stays a delivery of its own.
export function uniqueRecipients(list: readonly InternalRecipient[]): InternalRecipient[] {
  const seen = new Set<string>();
  return list.filter((r) => {
    const key = JSON.stringify([r.username, r.addressId ?? null]);
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
}

export function deliveryKeys(r: InternalRecipient): string[] {
  return Array.isArray(r.memberKeys) && r.memberKeys.length > 0 ? r.memberKeys : [r.publicKeyArmored];
}

export function signerKeys(r: InternalRecipient): string[] {
  if (Array.isArray(r.signerKeys) && r.signerKeys.length > 0) return r.signerKeys;
  if (Array.isArray(r.memberKeys) && r.memberKeys.length > 0) return r.memberKeys;
  return [r.publicKeyArmored];
}

/// The threading data that counts: a non-blank reply id and its non-blank references.
export function cleanThread(t: ThreadInfo | undefined): { inReplyTo: string; references: string[] } | null {
  if (!t || typeof t.inReplyTo !== 'string' || t.inReplyTo.trim() === '') return null;
  const refs = Array.isArray(t.references)
    ? t.references.filter((r): r is string => typeof r === 'string' && r.trim() !== '')
    : [];
  return { inReplyTo: t.inReplyTo, references: refs };
}

export const domainOf = (from: string): string => {
  const at = from.indexOf('@');
  return at < 0 ? from : from.slice(at + 1);
};

/// Standard base64 in lines of at most 76 characters joined by CRLF.
export function base64Lines(bytes: Uint8Array): string {
  const b64 = bytesToBase64(bytes);
  const lines: string[] = [];
  for (let i = 0; i < b64.length; i += 76) lines.push(b64.slice(i, i + 76));
  return lines.join(CRLF);
}

const utf8 = (s: string): Uint8Array => new TextEncoder().encode(s);
export const hasHtml = (m: ComposeInput): m is ComposeInput & { bodyHtml: string } =>
  typeof m.bodyHtml === 'string' && m.bodyHtml !== '';
export const addresses = (list: readonly string[]) => list.map((email) => ({ name: null, email }));

// ---- documents -----------------------------------------------------------------------------

interface HeaderOptions {
  from: string;
  displayName: string | null;
  bcc?: string[];
  attachments?: Array<{ id: string; filename: string; contentType: string; sizeBytes: number }>;
  source: 'quorvelle' | 'external';
}

/// The headers document of a delivery or the self copy, members in their fixed order.
export function headersDocument(m: ComposeInput, o: HeaderOptions, env: SendEnv): Record<string, unknown> {
  const thread = cleanThread(m.thread);
  const name = o.displayName?.trim() ? o.displayName.trim() : null;
  const doc: Record<string, unknown> = {
    from: [{ name, email: o.from }],
    to: addresses(m.to),
    cc: addresses(m.cc),
    subject: m.subject,
    date: today().toISOString(),
    messageId: `${env.uuid()}@${domainOf(o.from)}`,
    inReplyTo: thread ? thread.inReplyTo : null,
    references: thread ? thread.references : [],
  };
  if (o.bcc && o.bcc.length > 0) doc.bcc = addresses(o.bcc);
  if (o.attachments && o.attachments.length > 0) doc.attachments = o.attachments;
  doc.source = o.source;
  return doc;
}

/// The message as RFC 5322 text with CRLF line ends; Bcc never appears, attachments are
/// not part of it.
export function rawText(m: ComposeInput, from: string, displayName: string | null, env: SendEnv): string {
  const lines: string[] = [];
  lines.push(`From: ${mailbox(from, displayName)}`);
  lines.push(`To: ${m.to.map((a) => oneLine(a).trim()).join(', ')}`);
  if (m.cc.length > 0) lines.push(`Cc: ${m.cc.map((a) => oneLine(a).trim()).join(', ')}`);
  lines.push(`Subject: ${headerText(m.subject)}`);
  lines.push(`Date: ${today().toUTCString()}`);
  lines.push(`Message-ID: <${env.uuid()}@${oneLine(domainOf(from))}>`);
  const thread = cleanThread(m.thread);
  if (thread) {
    lines.push(`In-Reply-To: ${bracketId(thread.inReplyTo)}`);
    if (thread.references.length > 0) lines.push(`References: ${thread.references.map(bracketId).join(' ')}`);
  }
  if (!hasHtml(m)) {
    lines.push('Content-Type: text/plain; charset=utf-8', '', m.body);
    return lines.join(CRLF);
  }
  const boundary = `quorvelle-${env.uuid()}`;
  lines.push(`Content-Type: multipart/alternative; boundary="${boundary}"`, '');
  lines.push(`--${boundary}`, 'Content-Type: text/plain; charset=utf-8', '', m.body);
  lines.push(`--${boundary}`, 'Content-Type: text/html; charset=utf-8', '', m.bodyHtml);
  lines.push(`--${boundary}--`);
  return lines.join(CRLF);
}

const mimeBoundary = (prefix: string, env: SendEnv): string =>
  `${prefix}${env.random().toString(36).slice(2)}${now().toString(36)}`;

function textPart(type: 'plain' | 'html', text: string): string {
  return `Content-Type: text/${type}; charset=utf-8${CRLF}Content-Transfer-Encoding: base64${CRLF}${CRLF}${base64Lines(utf8(text))}`;
}

function filePart(name: string, contentType: string, bytes: Uint8Array): string {
  const q = quotedFileName(name);
  return [
    `Content-Type: ${oneLine(contentType)}; name=${q}`,
    'Content-Transfer-Encoding: base64',
    `Content-Disposition: attachment; filename=${q}`,
    '',
    base64Lines(bytes),
  ].join(CRLF);
}

/// The multipart/mixed entity for outside recipients: the text (or a nested alternative),
/// one part per attachment and the sender's public key last.
export function buildMimeEntity(m: ComposeInput, ownPublicKey: string, env: SendEnv): string {
  const boundary = mimeBoundary('qvl-', env);
  const parts: string[] = [];
  if (hasHtml(m)) {
    const alt = mimeBoundary('alt-', env);
    parts.push(
      [
        `Content-Type: multipart/alternative; boundary="${alt}"`,
        '',
        `--${alt}`,
        textPart('plain', m.body),
        `--${alt}`,
        textPart('html', m.bodyHtml),
        `--${alt}--`,
      ].join(CRLF),
    );
  } else {
    parts.push(textPart('plain', m.body));
  }
  for (const a of m.attachments) parts.push(filePart(a.filename, a.contentType, a.bytes));
  parts.push(filePart('publickey.asc', 'application/pgp-keys', utf8(ownPublicKey)));
  let out = `Content-Type: multipart/mixed; boundary="${boundary}"${CRLF}${CRLF}`;
  for (const p of parts) out += `--${boundary}${CRLF}${p}${CRLF}`;
  return `${out}--${boundary}--${CRLF}`;
}

// ---- encryption ----------------------------------------------------------------------------

async function attachmentSet(atts: readonly OutgoingAttachment[], keys: string[], env: SendEnv): Promise<AttachmentBlob[]> {
  return Promise.all(
    atts.map(async (a) => ({
      blobKey: env.uuid(),
      filename: a.filename,
      contentType: a.contentType,
      sizeBytes: a.bytes.length,
      ciphertext: await env.crypto.encryptToKeysBinary(a.bytes, keys),
    })),
  );
}

interface BlobSetOptions {
  from: string;
  keys: string[];
  set: AttachmentBlob[];
  displayName: string | null;
  source: 'quorvelle' | 'external';
  bcc?: string[];
}

export async function buildBlobSet(m: ComposeInput, o: BlobSetOptions, env: SendEnv): Promise<BlobSet> {
  const ids = o.set.map(() => env.uuid());
  const headers = headersDocument(
    m,
    {
      from: o.from,
      displayName: o.displayName,
      bcc: o.bcc,
      attachments: o.set.map((a, i) => ({ id: ids[i]!, filename: a.filename, contentType: a.contentType, sizeBytes: a.sizeBytes })),
      source: o.source,
    },
    env,
  );
  const raw = rawText(m, o.from, o.displayName, env);
  const [headersBlob, bodyBlob, rawBlob] = await Promise.all([
    env.crypto.encryptToKeys(JSON.stringify(headers), o.keys, { sign: true }),
    env.crypto.encryptToKeys(m.body, o.keys, { sign: true }),
    env.crypto.encryptToKeys(raw, o.keys, { sign: true }),
  ]);
  return {
    headersBlob,
    bodyBlob,
    rawBlob,
    attachments: o.set.map((a, i) => ({ id: ids[i]!, sizeBytes: a.sizeBytes, blobKey: a.blobKey })),
  };
}

// ---- the interfaces ------------------------------------------------------------------------

/// POST /api/keys/lookup for the non-empty trimmed addresses; none left: no request.
export async function lookupRecipients(emails: readonly string[]): Promise<RecipientLookup> {
  const list = emails.map((e) => e.trim()).filter((e) => e !== '');
  if (list.length === 0) return { internal: [], external: [] };
  let res: Response;
  try {
    res = await serviceFetch('/api/keys/lookup', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ emails: list }),
    });
  } catch (e) {
    throw transportError(e);
  }
  if (res.status < 200 || res.status >= 300) throw await answerError(res, 'Mailbox');
  const doc = (await res.json()) as Partial<RecipientLookup> | null;
  return {
    internal: Array.isArray(doc?.internal) ? doc.internal : [],
    external: Array.isArray(doc?.external) ? doc.external : [],
  };
}

export interface SendBuild {
  input: ComposeInput;
  lookup: RecipientLookup;
  from: string;
  ownPublicKey: string;
  displayName: string | null;
  fromMailboxId: string | null;
  externalKeys: string[] | null;
  sign: boolean;
  bccOnlyUsernames: ReadonlySet<string>;
  mailboxKeys: string[];
}

export async function buildSendRequest(b: SendBuild, env: SendEnv = defaultEnv()): Promise<SendRequest> {
  const { input: m } = b;
  const lookup: RecipientLookup = { internal: uniqueRecipients(b.lookup.internal), external: b.lookup.external };
  if (b.from.trim() === '') throw new ComposeError('no_primary_email');
  if (lookup.internal.length === 0 && lookup.external.length === 0) throw new ComposeError('no_recipients');
  if (!env.crypto.isUnlocked()) throw new ComposeError('keyring_locked');

  const isBccOnly = (r: InternalRecipient) => b.bccOnlyUsernames.has(r.username);
  const selfKeys = dedupeKeys([b.ownPublicKey, ...b.mailboxKeys]);
  const sharedKeys = dedupeKeys([...lookup.internal.filter((r) => !isBccOnly(r)).flatMap(deliveryKeys), ...selfKeys]);

  const bccOnly = new Map<string, Promise<AttachmentBlob[]>>();
  const shared = attachmentSet(m.attachments, sharedKeys, env);
  for (const r of lookup.internal) {
    if (isBccOnly(r) && !bccOnly.has(r.username)) {
      bccOnly.set(r.username, attachmentSet(m.attachments, dedupeKeys([...deliveryKeys(r), b.ownPublicKey]), env));
    }
  }
  const sharedSet = await shared;
  const bccSets = new Map<string, AttachmentBlob[]>();
  for (const [u, p] of bccOnly) bccSets.set(u, await p);

  const deliveries = Promise.all(
    lookup.internal.map(async (r) => {
      const set = await buildBlobSet(
        m,
        { from: b.from, keys: deliveryKeys(r), set: bccSets.get(r.username) ?? sharedSet, displayName: b.displayName, source: 'quorvelle' },
        env,
      );
      const entry: { username: string; addressId?: string } = { username: r.username };
      if (typeof r.addressId === 'string') entry.addressId = r.addressId;
      return { ...entry, ...set } as InternalDelivery;
    }),
  );
  const hasExternal = lookup.external.length > 0;
  const selfCopy = buildBlobSet(
    m,
    { from: b.from, keys: selfKeys, set: sharedSet, displayName: b.displayName, source: hasExternal ? 'external' : 'quorvelle', bcc: m.bcc },
    env,
  );

  let externalPlaintext: SendRequest['externalPlaintext'] = null;
  let externalEncrypted: SendRequest['externalEncrypted'] = null;
  let externalSigned: SendRequest['externalSigned'] = null;
  if (hasExternal) {
    if (b.externalKeys && b.externalKeys.length > 0) {
      const entity = buildMimeEntity(m, b.ownPublicKey, env);
      externalEncrypted = {
        subject: m.subject,
        ciphertext: await env.crypto.encryptToKeys(utf8(entity), b.externalKeys, { wildcard: true, sign: b.sign }),
      };
    } else if (b.sign) {
      const entity = buildMimeEntity(m, b.ownPublicKey, env);
      externalSigned = { subject: m.subject, signedContent: entity, signature: await env.crypto.signDetachedText(entity) };
    } else {
      externalPlaintext = {
        subject: m.subject,
        body: m.body,
        attachments: m.attachments.map((a) => ({ filename: a.filename, contentType: a.contentType, contentBase64: bytesToBase64(a.bytes) })),
      };
      if (hasHtml(m)) externalPlaintext.bodyHtml = m.bodyHtml;
    }
  }

  const blobs: Record<string, Uint8Array> = {};
  for (const a of sharedSet) blobs[a.blobKey] = a.ciphertext;
  for (const set of bccSets.values()) for (const a of set) blobs[a.blobKey] = a.ciphertext;

  const request: SendRequest = {
    to: m.to,
    cc: m.cc,
    bcc: m.bcc,
    internalDeliveries: await deliveries,
    externalPlaintext,
    externalEncrypted,
    externalSigned,
    selfCopy: await selfCopy,
    fromMailboxId: b.fromMailboxId,
    blobs,
  };
  if (m.origin) request.origin = m.origin;
  const thread = cleanThread(m.thread);
  if (thread) request.thread = thread;
  // `blobs` stays last among the members; it never goes into the JSON text.
  const { blobs: kept, ...rest } = request;
  return { ...rest, blobs: kept } as SendRequest;
}
