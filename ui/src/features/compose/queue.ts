// The compose queue: every message the user sends is stored as an outbox entry of kind
// "compose" and then drained, here and by the sync run, either over an external account's
// SMTP server or through the send pipeline and the service's send call.
//
// The drain goes through the entries oldest first, one drain at a time. Messages leave in
// "lanes": the service is one lane, each external account another. A transient failure
// holds back the rest of its own lane for this drain (later messages never overtake it)
// while the other lanes go on; a failing SMTP account is reported through `trouble`, which
// the main window shows in its toolbar. A service refusal of a message no composer waits for
// (queued earlier, offline say) is reported there too, and the message stays in the outbox.
//
// A message that went out but whose entry could not be removed is never sent again: its
// operation id goes into the key-value entry "compose_delivered" (a JSON list), written
// before the drain reports the message as sent, so a restart before the removal succeeds
// only removes it. The entry keeps only ids whose outbox entries are still listed. From the
// SMTP server's acceptance until the first store write after smtp_send answers (the
// removal, else that entry; smtp_send files the Sent copy before it answers) the fact lives
// nowhere, and a crash just then sends the message once more. A service send is safe there,
// as it carries its operation id as Idempotency-Key.
import { writable, type Readable } from 'svelte/store';
import { base64ToBytes, bytesToBase64 } from '../../lib/base64';
import { describeError } from '../../lib/errors/describe';
import { sendViaSmtp } from '../../lib/mail/external';
import {
  buildSendRequest,
  cleanThread,
  defaultEnv,
  lookupRecipients,
  type ComposeInput,
  type MessageOrigin,
  type SendEnv,
} from '../../lib/mail/send';
import type { ComposerOpening } from '../../lib/mail/opening';
import { storeListOutbox, type OutboxEntry } from '../../lib/native/offline';
import { outboxBump, outboxEnqueue, outboxRemove } from '../../lib/native/net';
import { storeKvGet, storeKvSet } from '../../lib/native/store';
import { csrfTokens, loadCsrfTokens } from '../../lib/service/csrf';
import { currentIdentity, type Identity } from '../../lib/service/identity';
import { ServiceError, bodyMember } from '../../lib/service/error';
import {
  deleteDraft,
  mailboxKeysForOthers,
  mailboxOverview,
  sendMessage,
  type Mailbox,
} from '../../lib/service/mailbox';

export const COMPOSE_KIND = 'compose';
export const MAX_ATTEMPTS = 3;
export const DELIVERED_KEY = 'compose_delivered';

/// The queued message, members in their stored order.
export interface ComposePayload {
  fromId: string;
  to: string[];
  cc: string[];
  bcc: string[];
  subject: string;
  body: string;
  bodyHtml: string;
  attachments: Array<{ filename: string; contentType: string; bytesBase64: string }>;
  encrypt: boolean;
  sign: boolean;
  origin?: MessageOrigin;
  thread?: { inReplyTo: unknown; references?: unknown };
  fromMailboxId: string | null;
  fromEmail?: string;
  /// The service draft the message was written in: deleted once the message has gone.
  draftId?: string;
}

export interface PermanentFailure {
  opId: string;
  message: string;
}

export interface QueueDeps {
  /// The contact key of an address, or null (the address book).
  keyForEmail(email: string): string | null;
  /// Whether the address has a key, but none that can encrypt (expired, revoked, sign-only).
  keyCantEncrypt?(email: string): boolean;
  env?: () => SendEnv;
}

export function composePayload(
  m: ComposeInput,
  encrypt: boolean,
  fromId: string,
  sign: boolean,
  fromMailboxId: string | null,
  fromEmail: string,
  draftId: string | null = null,
): ComposePayload {
  const p = {
    fromId,
    to: m.to,
    cc: m.cc,
    bcc: m.bcc,
    subject: m.subject,
    body: m.body,
    bodyHtml: m.bodyHtml ?? '',
    attachments: m.attachments.map((a) => ({ filename: a.filename, contentType: a.contentType, bytesBase64: bytesToBase64(a.bytes) })),
    encrypt,
    sign,
  } as ComposePayload;
  if (m.origin) p.origin = m.origin;
  if (m.thread) p.thread = m.thread;
  p.fromMailboxId = fromMailboxId;
  if (fromEmail !== '') p.fromEmail = fromEmail;
  if (draftId) p.draftId = draftId;
  return p;
}

/// A queued message's payload as far as it reads; null for another kind of entry or a
/// payload that is no JSON (it opens and tells nothing).
function queuedPayload(entry: Pick<OutboxEntry, 'kind' | 'payloadJson'>): Partial<ComposePayload> | null {
  if (entry.kind !== COMPOSE_KIND) return null;
  try {
    return JSON.parse(entry.payloadJson) as Partial<ComposePayload>;
  } catch {
    // a payload that is no JSON is no message to open or tell about
    return null;
  }
}

/// A held message of the outbox as the composer opens it again: recipients, subject, body,
/// attachments, the Encrypt and Sign choices, the sender, the thread and the draft it was
/// written in; null for another kind or a payload that can't be read.
export function outboxOpening(entry: Pick<OutboxEntry, 'id' | 'kind' | 'payloadJson'>): ComposerOpening | null {
  const p = queuedPayload(entry);
  if (!p) return null;
  const list = (v: unknown): string[] | null => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : null);
  const to = list(p?.to);
  if (!p || typeof p !== 'object' || to === null) return null;
  const text = (v: unknown): string => (typeof v === 'string' ? v : '');
  const prefill: NonNullable<ComposerOpening['prefill']> = {
    to: to.join(', '),
    cc: (list(p.cc) ?? []).join(', '),
    bcc: (list(p.bcc) ?? []).join(', '),
    subject: text(p.subject),
    body: text(p.body),
  };
  if (text(p.bodyHtml) !== '') prefill.bodyHtml = text(p.bodyHtml);
  prefill.encrypt = p.encrypt === true;
  prefill.sign = p.sign === true;
  if (text(p.fromId) !== '') {
    prefill.fromAccountId = text(p.fromId);
    if (text(p.fromEmail) !== '') prefill.fromAccountEmail = text(p.fromEmail);
  }
  prefill.outboxEntryId = entry.id;
  const kind: unknown = p.origin?.kind;
  const origin: ComposerOpening['origin'] = p.origin && typeof p.origin.id === 'string' && (kind === 'reply' || kind === 'forward') ? { id: p.origin.id, kind } : null;
  return {
    prefill,
    attachments: (Array.isArray(p.attachments) ? p.attachments : []).map((a) => ({
      filename: text(a?.filename),
      contentType: text(a?.contentType) || 'application/octet-stream',
      bytes: base64ToBytes(text(a?.bytesBase64)),
    })),
    senderMailboxId: text(p.fromMailboxId) || null,
    origin,
    thread: cleanThread(p.thread as Parameters<typeof cleanThread>[0]),
    draftId: text(p.draftId) || null,
  };
}

// ---- failures ------------------------------------------------------------------------------

/// The user's message for a final refusal of the service send; null: transient.
export function sendFailureMessage(e: unknown): string | null {
  if (!(e instanceof ServiceError)) return null;
  switch (e.status) {
    case 409: {
      const address = bodyMember(e.body, 'address');
      return address !== undefined
        ? `${address} can’t receive mail right now: their mailbox is full.`
        : 'A recipient can’t receive mail right now: their mailbox is full.';
    }
    case 403: {
      const error = bodyMember(e.body, 'error');
      // A token of a session that has ended: the service has not looked at the message.
      if (error === 'csrf_failed') return null;
      if (error === 'over_quota')
        return 'Your account is read-only: you’ve used your storage quota. Free up some space to send mail again.';
      if (error === 'frozen') return 'Your account is frozen and can’t send mail.';
      return 'The message was rejected.';
    }
    case 413:
      return 'The message is too large to send (attachments over the limit).';
    case 400: {
      const error = bodyMember(e.body, 'error');
      return error !== undefined ? `The message was rejected: ${error}.` : 'The message was rejected.';
    }
    default:
      return null;
  }
}

/// Recipients who would get mail they cannot read: with Encrypt on, every address that
/// has no key it can be encrypted to is refused before anything is sent. `unusable`: those
/// of them whose key can't encrypt (expired, revoked, sign-only), which a new key mends.
export class RecipientKeyError extends Error {
  override name = 'RecipientKeyError';
  constructor(
    readonly addresses: string[],
    unusable: ReadonlySet<string> = new Set(),
  ) {
    const none = addresses.filter((a) => !unusable.has(a));
    const old = addresses.filter((a) => unusable.has(a));
    const verb = (list: string[]) => `${list.join(', ')} ${list.length === 1 ? 'has' : 'have'}`;
    const parts = [
      ...(none.length > 0 ? [`${verb(none)} no encryption key`] : []),
      ...(old.length > 0 ? [`${verb(old)} a key that can’t encrypt (expired, revoked or without an encryption key)`] : []),
    ];
    super(`Not sent: ${parts.join('; ')}. Add ${old.length > 0 ? 'a current' : 'the'} key in Contacts or turn off Encrypt.`);
  }
}

/// What smtp_send answers when the message itself can't be sent (a recipient that is no
/// bare address, an attachment that doesn't decode, an account that no longer exists): no
/// retry would send it, so it must not hold back the account's later mail.
const UNSENDABLE = ["invalid recipient '", "invalid Cc '", "bad attachment '", 'add at least one recipient', 'account not found'];
const unsendable = (text: string): boolean => UNSENDABLE.some((p) => text.startsWith(p));

// ---- on behalf of a shared mailbox ---------------------------------------------------------

export function onBehalfLine(
  mailbox: Pick<Mailbox, 'grantKind' | 'holder' | 'senderName' | 'email'> | null | undefined,
  user: Pick<Identity, 'username' | 'displayName' | 'primaryEmail'> | null | undefined,
): string | null {
  if (!mailbox || !user || mailbox.grantKind !== 'shared') return null;
  if (typeof mailbox.holder !== 'string' || mailbox.holder === '' || mailbox.holder === user.username) return null;
  const sender = user.displayName.trim() || user.primaryEmail;
  const name = (mailbox.senderName ?? '').trim() || mailbox.email;
  return `Sent by ${sender} on behalf of ${name}`;
}

const entities = (s: string): string =>
  s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

// ---- the queue -----------------------------------------------------------------------------

const normal = (e: string): string => e.trim().toLowerCase();

/// The draft a delivered message was written in goes from Drafts. One that can't be deleted
/// now (the session's tokens gone) stays there for the user to delete.
async function dropSentDraft(id: string): Promise<void> {
  try {
    const token = (await csrfTokens())?.mailboxMutate;
    if (typeof token === 'string' && token !== '') await deleteDraft(id, token);
  } catch {
    // as above
  }
}

/// The operation ids the key-value entry holds; an unreadable value holds none.
async function readDelivered(): Promise<Set<string>> {
  const text = await storeKvGet(DELIVERED_KEY);
  if (text === null || text === '') return new Set();
  try {
    const list: unknown = JSON.parse(text);
    return new Set(Array.isArray(list) ? list.filter((x): x is string => typeof x === 'string') : []);
  } catch {
    // a list that is no JSON starts empty
    return new Set();
  }
}

const sameIds = (a: ReadonlySet<string>, b: ReadonlySet<string>): boolean =>
  a.size === b.size && [...a].every((x) => b.has(x));

export class ComposeQueue {
  private draining = false;
  /// Settles when the drain under way ends (`draining` is then false).
  private drainEnd: Promise<void> = Promise.resolve();
  /// Operation ids of messages that went out but whose outbox entry could not be removed:
  /// later drains retry only the removal, never the send. The store's entry holds them too
  /// once it could be written (`recorded`: what it holds, as of this drain).
  private readonly delivered = new Set<string>();
  private recorded = new Set<string>();
  private readonly troubleStore = writable('');
  /// What the toolbar shows of the last drain: external accounts that could not send.
  readonly trouble: Readable<string> = { subscribe: this.troubleStore.subscribe };

  constructor(private readonly d: QueueDeps) {}

  private env(): SendEnv {
    return this.d.env ? this.d.env() : defaultEnv();
  }

  /// Queues the message and drains at once; fails only when this very message was
  /// finally refused (or, with Encrypt on, has recipients without a key). Answers whether
  /// it went out now; false: it waits in the outbox (no connection, a busy service).
  /// `draftId`, the service draft it was written in, is deleted once the message has gone,
  /// by whichever drain sends it (a message queued offline leaves its draft until then).
  async queueCompose(
    m: ComposeInput,
    encrypt: boolean,
    fromId: string,
    sign: boolean,
    fromMailboxId: string | null,
    fromEmail: string,
    draftId: string | null = null,
  ): Promise<boolean> {
    if (encrypt && fromId !== '') {
      const missing = this.missingKeys([...m.to, ...m.cc, ...m.bcc]);
      if (missing.length > 0) throw this.keyError(missing);
    }
    const payload = composePayload(m, encrypt, fromId, sign, fromMailboxId, fromEmail, draftId);
    const opId = await outboxEnqueue(COMPOSE_KIND, JSON.stringify(payload));
    // From here on the message is on its way: only its own final refusal fails the send.
    // A drain that cannot run now (the outbox unreadable) leaves it queued for the next
    // one; failing the send would have the user send it again.
    let permanentFailures: PermanentFailure[];
    let sent: ReadonlySet<string>;
    try {
      ({ permanentFailures, sent } = await this.drain(opId));
    } catch {
      // as above: the message stays queued for the next drain
      return false;
    }
    const mine = permanentFailures.find((f) => f.opId === opId);
    if (mine) throw new Error(mine.message);
    return sent.has(opId);
  }

  /// Puts the edits of a held message in its entry's place (the composer could not keep them
  /// as a draft): a new entry with the message as it now stands, held as the old one was, so
  /// the drains go on skipping it until the user sends it; then the old entry goes. No drain
  /// runs meanwhile: one that listed the new entry before it was held would send it. Answers
  /// the new entry's row id.
  async replaceHeld(
    heldId: number,
    m: ComposeInput,
    encrypt: boolean,
    fromId: string,
    sign: boolean,
    fromMailboxId: string | null,
    fromEmail: string,
    draftId: string | null,
  ): Promise<number> {
    while (this.draining) await this.drainEnd;
    const ended = this.begin();
    try {
      const before = await storeListOutbox();
      const old = before.find((e) => e.id === heldId);
      const payload = composePayload(m, encrypt, fromId, sign, fromMailboxId, fromEmail, draftId);
      const opId = await outboxEnqueue(COMPOSE_KIND, JSON.stringify(payload));
      const entry = (await storeListOutbox()).find((e) => e.opId === opId);
      if (!entry) throw new Error('the kept message is not in the outbox');
      for (let i = 0; i < Math.max(old?.attempts ?? 0, MAX_ATTEMPTS); i++) await outboxBump(entry.id);
      if (old) await outboxRemove(old.id);
      return entry.id;
    } finally {
      ended();
    }
  }

  /// Marks a drain (or a held message's replacement) under way; the answer ends it.
  private begin(): () => void {
    this.draining = true;
    let settle = () => {};
    this.drainEnd = new Promise((r) => (settle = r));
    return () => {
      this.draining = false;
      settle();
    };
  }

  /// A held message as the composer opens it again (`outboxOpening`).
  opening(entry: Pick<OutboxEntry, 'id' | 'kind' | 'payloadJson'>): ComposerOpening | null {
    return outboxOpening(entry);
  }

  /// Why a queued message can't go, when this page can tell: with Encrypt on, an SMTP
  /// message to recipients without a key (their contact deleted, say) is refused at every
  /// drain. Null for anything else.
  whyNotSent(entry: Pick<OutboxEntry, 'kind' | 'payloadJson'>): string | null {
    const p = queuedPayload(entry);
    if (!p || p.encrypt !== true || typeof p.fromId !== 'string' || p.fromId === '') return null;
    const list = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);
    const missing = this.missingKeys([...list(p.to), ...list(p.cc), ...list(p.bcc)]);
    return missing.length > 0 ? this.keyError(missing).message : null;
  }

  private keyError(missing: string[]): RecipientKeyError {
    return new RecipientKeyError(missing, new Set(missing.filter((a) => this.d.keyCantEncrypt?.(a) === true)));
  }

  private missingKeys(addresses: readonly string[]): string[] {
    const seen = new Set<string>();
    const out: string[] = [];
    for (const a of addresses) {
      const n = normal(a);
      if (n === '' || seen.has(n)) continue;
      seen.add(n);
      if (!this.d.keyForEmail(a)) out.push(a.trim());
    }
    return out;
  }

  async flushComposeQueue(): Promise<{ permanentFailures: PermanentFailure[] }> {
    const { permanentFailures } = await this.drain(null);
    return { permanentFailures };
  }

  // `own` is the entry the composer just queued: a recipient without a key, or a message
  // the SMTP side can't send at all, refuses it (the composer still holds the message);
  // other entries count an attempt instead.
  // `sent`: the operation ids of the messages this drain delivered.
  private async drain(own: string | null): Promise<{ permanentFailures: PermanentFailure[]; sent: Set<string> }> {
    const permanentFailures: PermanentFailure[] = [];
    const sent = new Set<string>();
    if (this.draining) return { permanentFailures, sent };
    const ended = this.begin();
    const trouble: string[] = [];
    try {
      const entries = (await storeListOutbox()).filter((e) => e.kind === COMPOSE_KIND);
      // Unread, the record could let a delivered message go out again: no drain then.
      this.recorded = await readDelivered();
      for (const opId of this.recorded) this.delivered.add(opId);
      const listed = new Set(entries.map((e) => e.opId));
      for (const opId of this.delivered) if (!listed.has(opId)) this.delivered.delete(opId);
      await this.writeDelivered();
      const held = new Set<string>();
      for (const entry of entries) {
        if (this.delivered.has(entry.opId)) {
          await this.removeDelivered(entry);
          continue;
        }
        if (entry.attempts >= MAX_ATTEMPTS) continue;
        let payload: ComposePayload;
        try {
          payload = JSON.parse(entry.payloadJson) as ComposePayload;
        } catch {
          // An entry that can't be read ends the drain, as any unexplained failure does:
          // it stays first in the outbox, where the user sees it, and nothing overtakes it.
          break;
        }
        const lane = typeof payload.fromId === 'string' ? payload.fromId : '';
        if (held.has(lane)) continue;
        try {
          await this.sendOne(entry, payload);
        } catch (e) {
          const final = sendFailureMessage(e);
          if (final !== null && entry.opId === own) {
            // the message is already reported as failed; an entry left behind is sent to the same end
            await outboxRemove(entry.id).catch(() => {});
            permanentFailures.push({ opId: entry.opId, message: final });
            continue;
          }
          if (final !== null) {
            // No composer holds this message any more (it was queued earlier, or a drain
            // already running took it): removed, it would be gone unseen. It stays in the
            // outbox as a refused SMTP message does, an attempt counted, and is reported.
            await outboxBump(entry.id).catch(() => {});
            permanentFailures.push({ opId: entry.opId, message: final });
            const to = Array.isArray(payload.to) ? payload.to.join(', ') : '';
            trouble.push(`A queued message${to ? ` to ${to}` : ''} wasn’t sent: ${final}`);
            continue;
          }
          const text = describeError(e);
          const from = payload.fromEmail ?? lane;
          const refused = e instanceof RecipientKeyError || (lane !== '' && unsendable(text));
          if (refused && entry.opId === own) {
            // the message is already reported as refused; an entry left behind is refused again
            await outboxRemove(entry.id).catch(() => {});
            permanentFailures.push({ opId: entry.opId, message: text });
            continue;
          }
          if (refused || text.includes('permanent:')) {
            // the refusal is reported below; a failed bump only delays the count
            await outboxBump(entry.id).catch(() => {});
            if (lane !== '') trouble.push(`A message from ${from} was refused: ${text}`);
            continue;
          }
          // Transient: this lane waits for the next drain; the others go on.
          held.add(lane);
          if (lane !== '') trouble.push(`Mail from ${from} couldn’t be sent yet and will be retried: ${text}`);
          continue;
        }
        // Delivered: nothing may send it again, whether or not the entry goes now.
        sent.add(entry.opId);
        await this.removeDelivered(entry);
        if (typeof payload.draftId === 'string' && payload.draftId !== '') await dropSentDraft(payload.draftId);
      }
      await this.writeDelivered();
    } finally {
      ended();
      this.troubleStore.set(trouble.join(' '));
    }
    return { permanentFailures, sent };
  }

  private async removeDelivered(entry: OutboxEntry): Promise<void> {
    try {
      await outboxRemove(entry.id);
      this.delivered.delete(entry.opId);
    } catch {
      // sent but not removed: it is kept as delivered so it isn't sent twice
      this.delivered.add(entry.opId);
      await this.writeDelivered();
    }
  }

  /// Brings the store's entry in line with `delivered` when they differ. A failed write
  /// leaves the fact in memory; the next drain writes it again.
  private async writeDelivered(): Promise<void> {
    if (sameIds(this.recorded, this.delivered)) return;
    const ids = new Set(this.delivered);
    try {
      await storeKvSet(DELIVERED_KEY, JSON.stringify([...ids]));
      this.recorded = ids;
    } catch {
      // kept in memory
    }
  }

  private async sendOne(entry: OutboxEntry, p: ComposePayload): Promise<void> {
    if (typeof p.fromId === 'string' && p.fromId !== '') {
      let encryptTo: string[] = [];
      if (p.encrypt) {
        // To, then Cc, then Bcc: smtp_send delivers to the Bcc addresses too (it takes the
        // list), so an encrypted message must open for them as well.
        const all = [...(p.to ?? []), ...(p.cc ?? []), ...(p.bcc ?? [])];
        const missing = this.missingKeys(all);
        if (missing.length > 0) throw this.keyError(missing);
        encryptTo = [...new Set(all.map((a) => this.d.keyForEmail(a)).filter((k): k is string => !!k))];
      }
      await sendViaSmtp(p.fromId, {
        to: p.to ?? [],
        cc: p.cc ?? [],
        bcc: p.bcc ?? [],
        subject: p.subject ?? '',
        body: p.body ?? '',
        encryptTo,
        bodyHtml: p.bodyHtml ?? '',
        attachments: p.attachments ?? [],
        thread: cleanThread(p.thread),
      });
      return;
    }
    const tokens = await csrfTokens();
    const token = tokens?.mailboxMutate;
    if (typeof token !== 'string' || token === '') throw new Error('csrf not loaded');
    try {
      await this.serviceSend(entry, p, token);
    } catch (e) {
      // The next drain sends the message with the tokens of the current session.
      if (e instanceof ServiceError && e.status === 403 && bodyMember(e.body, 'error') === 'csrf_failed') await loadCsrfTokens();
      throw e;
    }
  }

  private async serviceSend(entry: OutboxEntry, p: ComposePayload, token: string): Promise<void> {
    const identity = currentIdentity();
    if (!identity || identity.primaryEmail === '') throw new Error('identity not loaded');
    const from = p.fromEmail || identity.primaryEmail;
    const to = p.to ?? [];
    const cc = p.cc ?? [];
    const bcc = p.bcc ?? [];
    const combined = await lookupRecipients([...to, ...cc, ...bcc]);
    const [bccLookup, openLookup] = await Promise.all([lookupRecipients(bcc), lookupRecipients([...to, ...cc])]);
    const openNames = new Set(openLookup.internal.map((r) => r.username));
    const bccOnly = new Set(bccLookup.internal.map((r) => r.username).filter((u) => !openNames.has(u)));

    let externalKeys: string[] | null = null;
    if (p.encrypt && combined.external.length > 0) {
      const missing = this.missingKeys(combined.external);
      if (missing.length > 0) throw this.keyError(missing);
      externalKeys = combined.external.map((a) => this.d.keyForEmail(a)).filter((k): k is string => !!k);
    }

    let mailbox: Mailbox | null = null;
    if (p.fromMailboxId) {
      const overview = await mailboxOverview();
      const found = (Array.isArray(overview?.mailboxes) ? overview.mailboxes : []).find((mb) => mb.id === p.fromMailboxId);
      mailbox = found && found.locked !== true ? found : null;
    }
    const mailboxKeys = mailbox ? await mailboxKeysForOthers(mailbox, identity.username) : [];
    const line = onBehalfLine(mailbox, identity);

    const input: ComposeInput = {
      to,
      cc,
      bcc,
      subject: p.subject ?? '',
      body: p.body ?? '',
      attachments: (p.attachments ?? []).map((a) => ({ filename: a.filename, contentType: a.contentType, bytes: base64ToBytes(a.bytesBase64) })),
    };
    if (p.bodyHtml) input.bodyHtml = p.bodyHtml;
    if (p.origin) input.origin = p.origin;
    if (p.thread) input.thread = p.thread;
    if (line) {
      input.body = `${line}\n\n${input.body}`;
      if (input.bodyHtml) input.bodyHtml = `<p>${entities(line)}</p>${input.bodyHtml}`;
    }
    const request = await buildSendRequest(
      {
        input,
        lookup: combined,
        from,
        ownPublicKey: identity.publicKeyArmored,
        displayName: identity.displayName,
        fromMailboxId: p.fromMailboxId || null,
        externalKeys,
        sign: p.sign === true,
        bccOnlyUsernames: bccOnly,
        mailboxKeys,
      },
      this.env(),
    );
    if (line) request.onBehalf = true;
    await sendMessage(request, token, entry.opId);
  }
}
