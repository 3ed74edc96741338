// How a reply, a reply to all and a forward are made from the open message: the subject
// with its prefix, the recipients, the quoted text and HTML, the forwarded attachments and
// the thread headers. Pure functions; the mail views gather the inputs (lib/mail/opening)
// and the window opens the composer with what these give.
import { bytesToBase64 } from '../../lib/base64';
import { safeFileName } from '../../lib/fileName';
import type { ComposerOpening, OpeningAttachment, ReplySource } from '../../lib/mail/opening';
import { oneLine } from '../../lib/mail/headers';
import { addressText as shownAddress, isOneAddress } from '../../lib/mail/names';

export type { ComposerOpening, ReplyKind, ReplySource } from '../../lib/mail/opening';
export { ownAddresses } from '../../lib/mail/opening';

export interface Address {
  name?: string | null;
  email: string;
}

const isText = (v: unknown): v is string => typeof v === 'string';

/// The address lists of a headers member: entries with a text email, others skipped.
export function addressList(v: unknown): Address[] {
  if (!Array.isArray(v)) return [];
  const out: Address[] = [];
  for (const a of v) {
    if (!a || typeof a !== 'object') continue;
    const o = a as Record<string, unknown>;
    if (!isText(o.email)) continue;
    out.push({ name: isText(o.name) ? o.name : null, email: o.email });
  }
  return out;
}

/// "Name <address>" when there is a name, else the address alone; the name on one line and
/// without the characters that turn text around, as the reader shows it.
export const addressText = (a: Address): string => shownAddress(a);

export function escapeHtml(s: string): string {
  return s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

/// "On {date}, Name <address> wrote:"; null without a sender.
export function attributionLine(from: readonly Address[], date: string | null): string | null {
  const first = from[0];
  if (!first) return null;
  return `${date ? `On ${date}, ` : ''}${addressText(first)} wrote:`;
}

/// The trimmed subject with "Re:" or "Fwd:" and a blank in front, unless it already
/// begins with that prefix in any letter case.
export function prefixedSubject(subject: string, prefix: 'Re:' | 'Fwd:'): string {
  const s = subject.trim();
  return s.toLowerCase().startsWith(prefix.toLowerCase()) ? s : `${prefix} ${s}`;
}

const norm = (email: string) => email.trim().toLowerCase();

/// The address as a reply puts it in an address field: trimmed, or "" when it is no address
/// (a group's name an IMAP envelope lists, "undisclosed-recipients") or the field would read
/// it as several (a quoted local part with a blank, a comma or a semicolon, such as
/// "bo evil@attacker.example"@x.example, would send to evil@attacker.example too).
export const replyAddress = (email: string): string => {
  const e = email.trim();
  return isOneAddress(e) ? e : '';
};

/// To: the first sender unless it is empty or one's own, then the first other address of
/// To and Cc; Cc: every other address of To and Cc, each once (case-insensitive), in order.
export function replyAllRecipients(
  from: readonly Address[],
  to: readonly Address[],
  cc: readonly Address[],
  own: ReadonlySet<string>,
): { to: string; cc: string } {
  const candidates = [...to, ...cc].map((a) => replyAddress(a.email)).filter((e) => e !== '' && !own.has(norm(e)));
  const sender = replyAddress(from[0]?.email ?? '');
  const chosen = sender !== '' && !own.has(norm(sender)) ? sender : (candidates[0] ?? '');
  const seen = new Set<string>([norm(chosen)]);
  const copies: string[] = [];
  for (const e of candidates) {
    if (seen.has(norm(e))) continue;
    seen.add(norm(e));
    copies.push(e);
  }
  return { to: chosen, cc: copies.join(', ') };
}

/// The thread of a reply: the message's id as inReplyTo, its references followed by its
/// id, each once; past 20 the first one and the last 19. Null without a message id.
export function replyThread(messageId: unknown, references: unknown): { inReplyTo: string; references: string[] } | null {
  if (!isText(messageId) || messageId === '') return null;
  const refs = Array.isArray(references) ? references.filter((r): r is string => isText(r) && r !== '') : [];
  const all = [...new Set([...refs, messageId])];
  return { inReplyTo: messageId, references: all.length > 20 ? [all[0]!, ...all.slice(-19)] : all };
}

/// The body quoted line by line; CR LF and a lone CR end a line as LF does, so that no
/// carriage return stays inside a quoted line.
export function replyText(body: string, attribution: string | null): string {
  const quoted = body
    .split(/\r\n|\r|\n/)
    .map((l) => `> ${l}`)
    .join('\n');
  return `\n\n${attribution ? `${attribution}\n` : ''}${quoted}`;
}

export function replyHtml(html: string, attribution: string | null): string {
  return `<p><br></p><p><br></p>${attribution ? `<p>${escapeHtml(attribution)}</p>` : ''}<blockquote>${html}</blockquote>`;
}

export interface ForwardHeaders {
  from: readonly Address[];
  to: readonly Address[];
  cc: readonly Address[];
  date: string | null;
  subject: string;
}

function forwardLines(h: ForwardHeaders): string[] {
  const list = (l: readonly Address[]) => l.map(addressText).join(', ');
  const lines = ['---- Forwarded message ----', `From: ${list(h.from)}`, `To: ${list(h.to)}`];
  if (h.cc.length > 0) lines.push(`Cc: ${list(h.cc)}`);
  if (h.date) lines.push(`Date: ${h.date}`);
  lines.push(`Subject: ${oneLine(h.subject)}`);
  return lines;
}

export const forwardText = (h: ForwardHeaders, body: string): string => [...forwardLines(h), '', body].join('\n');

export const forwardHtml = (h: ForwardHeaders, html: string): string =>
  `<p>${forwardLines(h).map(escapeHtml).join('<br>')}</p><div>${html}</div>`;

/// Forwarded attachments without those that are the HTML's inline images (by decoded
/// length first, then by their base64 text).
export function withoutInlineCopies(
  attachments: readonly OpeningAttachment[],
  inlineImagesB64: readonly string[],
): OpeningAttachment[] {
  if (inlineImagesB64.length === 0) return [...attachments];
  const decodedLength = (b64: string) => {
    const clean = b64.replace(/\s+/g, '');
    const pad = clean.endsWith('==') ? 2 : clean.endsWith('=') ? 1 : 0;
    return Math.floor((clean.length * 3) / 4) - pad;
  };
  const inline = inlineImagesB64.map((b) => ({ len: decodedLength(b), b64: b.replace(/\s+/g, '') }));
  return attachments.filter((a) => {
    const same = inline.filter((i) => i.len === a.bytes.length);
    if (same.length === 0) return true;
    const mine = bytesToBase64(a.bytes);
    return !same.some((i) => i.b64 === mine);
  });
}

/// The composer opening of a reply, a reply to all or a forward.
export function replyOpening(s: ReplySource): ComposerOpening {
  const from = addressList(s.headers.from);
  const to = addressList(s.headers.to);
  const cc = addressList(s.headers.cc);
  const subject = isText(s.headers.subject) ? s.headers.subject : '';
  const external = s.id.startsWith('ext:');
  const forward = s.kind === 'forward';
  const attribution = attributionLine(from, s.date);
  let prefill: NonNullable<ComposerOpening['prefill']>;
  if (forward) {
    const h: ForwardHeaders = { from, to, cc, date: s.date, subject };
    prefill = { to: '', cc: '', bcc: '', subject: prefixedSubject(subject, 'Fwd:'), body: forwardText(h, s.body) };
    if (s.html) prefill.bodyHtml = forwardHtml(h, s.html);
  } else {
    const rcpt =
      s.kind === 'reply-all' ? replyAllRecipients(from, to, cc, s.own) : { to: replyAddress(from[0]?.email ?? ''), cc: '' };
    prefill = { to: rcpt.to, cc: rcpt.cc, bcc: '', subject: prefixedSubject(subject, 'Re:'), body: replyText(s.body, attribution) };
    if (s.html) prefill.bodyHtml = replyHtml(s.html, attribution);
  }
  return {
    prefill,
    // A forwarded file goes on under the name the reader shows and saves it by, never one
    // whose hidden characters turn its extension round.
    attachments: forward ? withoutInlineCopies(s.attachments, s.inlineImagesB64 ?? []).map((a) => ({ ...a, filename: safeFileName(a.filename) })) : [],
    senderMailboxId: s.senderMailboxId,
    origin: external ? null : { id: s.id, kind: forward ? 'forward' : 'reply' },
    thread: forward ? null : replyThread(s.headers.messageId, s.headers.references),
    draftId: null,
  };
}
