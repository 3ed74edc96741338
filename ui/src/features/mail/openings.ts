// What the mail views hand the composer: the open message as a reply or forward source
// (its quotable HTML, its attachments decrypted for a forward) and a service draft read back
// into a composer opening. The composer's side (features/compose/reply.ts) makes the reply
// itself; the window passes it in.
import { base64ToBytes } from '../../lib/base64';
import { cryptoProvider } from '../../lib/crypto/provider';
import { parseRawMessage } from '../../lib/html/message';
import { refersToContentIds } from '../../lib/html/references';
import type { ComposerOpening, OpeningAttachment } from '../../lib/mail/opening';
import { threadIdsOfSource } from '../../lib/mail/threadIds';
import * as api from '../../lib/service/mailbox';
import { decryptAttachmentAnswer } from './attachments';
import { cachedAttachmentBase64, getCachedHtml, getCachedRaw, isExternalId, listCachedAttachments } from './store';

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => v !== null && typeof v === 'object' && !Array.isArray(v);
const text = (v: unknown, fallback = ''): string => (typeof v === 'string' ? v : fallback);

export interface RawHtml {
  html: string | null;
  /// Inline images by content id, as data URLs.
  cid: ReadonlyMap<string, string>;
  /// The inline images' bytes as base64.
  inlineB64: string[];
}
export const NO_HTML: RawHtml = { html: null, cid: new Map(), inlineB64: [] };

const rawHtmlOf = (parsed: { html: string | null; cidImages: Map<string, string> }): RawHtml => ({
  html: parsed.html,
  cid: parsed.cidImages,
  inlineB64: [...parsed.cidImages.values()].map((url) => url.slice(url.indexOf(',') + 1)),
});

/// A service message's raw form decrypted and parsed: its HTML and inline images.
export async function serviceRawHtml(id: string): Promise<RawHtml> {
  const { rawBlob } = await api.getRawMessage(id);
  return rawHtmlOf(await parseRawMessage(await cryptoProvider().decryptText(rawBlob)));
}

/// An external message's cached HTML, with the pictures it shows by Content-ID read from
/// the cached source (they are not among its cached attachments).
async function externalHtml(id: string): Promise<RawHtml> {
  const html = (await getCachedHtml(id)) || null;
  if (!html || !refersToContentIds(html)) return { ...NO_HTML, html };
  try {
    const raw = await getCachedRaw(id);
    if (raw) return { ...rawHtmlOf(await parseRawMessage(raw)), html };
  } catch {
    // a source that can't be read or parsed: the HTML goes without its pictures
  }
  return { ...NO_HTML, html };
}

/// The message's HTML for quoting: cached for external mail, else (online only) from
/// the service's raw message; none when there is none or it can't be had.
export async function quotableHtml(id: string, online: boolean, raw: (id: string) => Promise<RawHtml>): Promise<RawHtml> {
  try {
    if (isExternalId(id)) return await externalHtml(id);
    if (!online) return NO_HTML;
    return await raw(id);
  } catch {
    // a body that can't be read shows the text one
    return NO_HTML;
  }
}

/// The headers a reply is made from, with the thread ids the message names itself: an
/// external message's kept headers carry none, so its Message-ID and References are read
/// from the source kept with it. Headers that carry a message id, or a source that can't be
/// had, are left as they are.
export async function withSourceThread(id: string, headers: Obj): Promise<Obj> {
  if (!isExternalId(id) || (typeof headers.messageId === 'string' && headers.messageId !== '')) return headers;
  try {
    const raw = await getCachedRaw(id);
    if (!raw) return headers;
    const t = threadIdsOfSource(raw);
    return t.messageId ? { ...headers, messageId: t.messageId, references: t.references } : headers;
  } catch {
    // no source kept: the reply goes without thread headers
    return headers;
  }
}

/// The attachments a forward carries, decrypted; none when they can't be had.
export async function forwardAttachments(id: string, headers: Obj): Promise<OpeningAttachment[]> {
  try {
    const out: OpeningAttachment[] = [];
    if (isExternalId(id)) {
      for (const a of await listCachedAttachments(id))
        out.push({
          filename: a.filename,
          contentType: a.mime || 'application/octet-stream',
          bytes: base64ToBytes(await cachedAttachmentBase64(a.id)),
        });
    } else {
      const list = Array.isArray(headers.attachments) ? headers.attachments.filter(isObj) : [];
      for (const a of list) out.push((await serviceAttachment(text(a.id), text(a.filename), text(a.contentType))).file);
    }
    return out;
  } catch {
    // attachments that can't be listed show none
    return [];
  }
}

/// A service draft read back: its recipients, subject, body, attachments (kept as the
/// service holds them), origin and thread.
/// A draft's body text from its decrypted body: the text itself, as this app writes it; a
/// JSON object with a text (or else body) member is read as that member. Any other text is
/// kept whole, JSON or not: a draft that is a JSON snippet keeps it.
export function draftBody(raw: string): string {
  try {
    const doc: unknown = JSON.parse(raw);
    if (isObj(doc)) {
      if (typeof doc.text === 'string') return doc.text;
      if (typeof doc.body === 'string') return doc.body;
    }
  } catch {
    // a body that is no JSON is the text itself
  }
  return raw;
}

/// The Encrypt and Sign choices a draft was saved with; a draft without them (saved before
/// they were kept, or by another client) has none and opens with the composer's defaults.
export function draftToggles(h: Record<string, unknown>): { encrypt?: boolean; sign?: boolean } {
  const out: { encrypt?: boolean; sign?: boolean } = {};
  if (typeof h.encrypt === 'boolean') out.encrypt = h.encrypt;
  if (typeof h.sign === 'boolean') out.sign = h.sign;
  return out;
}

export async function draftOpening(id: string, defaultSender: string | null): Promise<ComposerOpening> {
  const msg = await api.getMessage(id);
  const p = cryptoProvider();
  const headers: unknown = JSON.parse(await p.decryptText(msg.headersBlob));
  const h: Obj = isObj(headers) ? headers : {};
  const body = msg.bodyBlob ? draftBody(await p.decryptText(msg.bodyBlob)) : '';
  const list = (v: unknown) =>
    (Array.isArray(v) ? v : [])
      .map((a) => (isObj(a) ? text(a.email) : ''))
      .filter((e) => e !== '')
      .join(', ');
  const attachments: OpeningAttachment[] = [];
  for (const a of msg.attachments ?? []) {
    const info = (Array.isArray(h.attachments) ? h.attachments.filter(isObj) : []).find((x) => x.id === a.id) ?? {};
    const got = await serviceAttachment(a.id, text(info.filename), text(info.contentType));
    // Kept as the service holds it, so the composer need not upload it again.
    if (got.armoured) attachments.push({ ...got.file, id: a.id, sizeBytes: got.file.bytes.length, ciphertextBlob: got.armoured, stored: true });
    else attachments.push(got.file);
  }
  const origin = isObj(h.origin) && typeof h.origin.id === 'string' ? (h.origin as ComposerOpening['origin']) : null;
  const inReplyTo = text(h.inReplyTo);
  const prefill: NonNullable<ComposerOpening['prefill']> = {
    to: list(h.to),
    cc: list(h.cc),
    bcc: list(h.bcc),
    subject: text(h.subject),
    body,
  };
  if (text(h.bodyHtml)) prefill.bodyHtml = text(h.bodyHtml);
  Object.assign(prefill, draftToggles(h));
  const mailbox = isObj(msg.mailbox) ? text(msg.mailbox.id) : text(msg.mailbox);
  return {
    prefill,
    attachments,
    senderMailboxId: mailbox || defaultSender,
    origin,
    thread: inReplyTo
      ? { inReplyTo, references: (Array.isArray(h.references) ? h.references : []).filter((r): r is string => typeof r === 'string' && r !== '') }
      : null,
    draftId: id,
  };
}

/// A service attachment fetched and decrypted; `armoured` is the service's armoured copy
/// when it keeps one (a draft can then reuse it without uploading again).
async function serviceAttachment(
  id: string,
  filename: string,
  contentType: string,
): Promise<{ file: OpeningAttachment; armoured: string | null }> {
  const answer = await api.getAttachment(id);
  const file: OpeningAttachment = { ...(await decryptAttachmentAnswer(answer, filename || null, contentType || null)) };
  return { file, armoured: answer.format === 'binary' ? null : (answer.ciphertextBlob ?? null) };
}
