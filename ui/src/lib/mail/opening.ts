// What the composer opens with, and what a reply, a reply to all or a forward is made from.
// The mail views gather a source from the open message; the composer's side turns it into
// an opening (features/compose/reply.ts). Both sides meet here.

export type ReplyKind = 'reply' | 'reply-all' | 'forward';

export interface OpeningAttachment {
  filename: string;
  contentType: string;
  bytes: Uint8Array;
  [k: string]: unknown;
}

/// What the composer opens with.
/// What the composer is given to start from. A draft's own Encrypt and Sign choices come
/// with it; a held message of the outbox opened again also brings its external account and
/// its outbox entry.
export interface ComposerPrefill {
  to: string;
  cc: string;
  bcc: string;
  subject: string;
  body: string;
  bodyHtml?: string;
  /// A draft's Encrypt and Sign choices, as it was saved with them.
  encrypt?: boolean;
  sign?: boolean;
  /// The external account a held message was queued from: it is the sender again.
  fromAccountId?: string;
  /// That account's address as the message was queued.
  fromAccountEmail?: string;
  /// The outbox entry of a held message opened again: removed once the composer sends the
  /// message or saves it as a draft, and kept when it is closed without either.
  outboxEntryId?: number;
}

export interface ComposerOpening {
  prefill: ComposerPrefill | null;
  attachments: OpeningAttachment[];
  senderMailboxId: string | null;
  origin: { id: string; kind: 'reply' | 'forward' } | null;
  thread: { inReplyTo: string; references: string[] } | null;
  draftId: string | null;
}

/// The open message as a reply or forward needs it.
export interface ReplySource {
  kind: ReplyKind;
  id: string;
  headers: Record<string, unknown>;
  body: string;
  /// The sanitised HTML, or null when there is none.
  html: string | null;
  /// The date shown in the attribution and the forwarded header, or null.
  date: string | null;
  own: ReadonlySet<string>;
  attachments: OpeningAttachment[];
  /// The HTML's inline images as base64: a forward leaves out the attachments they copy.
  inlineImagesB64?: readonly string[];
  senderMailboxId: string | null;
}

/// The own addresses: the identity's primary one and every account's, trimmed, lower case.
export function ownAddresses(primary: string, accountAddresses: readonly string[]): Set<string> {
  return new Set([primary, ...accountAddresses].map((e) => e.trim().toLowerCase()).filter((a) => a !== ''));
}
