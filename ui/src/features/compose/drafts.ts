// Drafts kept on the service: the attachments encrypted to the user's own key once (a draft
// saved again does not upload them again), and the draft's headers, body and raw text, all
// signed and encrypted to the user alone.
import { bytesToBase64 } from '../../lib/base64';
import { today } from '../../lib/clock';
import {
  ComposeError,
  addresses,
  cleanThread,
  defaultEnv,
  domainOf,
  hasHtml,
  rawText,
  type ComposeInput,
  type OutgoingAttachment,
  type SendEnv,
} from '../../lib/mail/send';

export interface DraftAttachment extends OutgoingAttachment {
  id: string;
  sizeBytes: number;
  ciphertextBlob: string;
  stored: boolean;
}

export interface DraftResult {
  headersBlob: string;
  bodyBlob: string;
  rawBlob: string;
  attachments: Array<{ id: string; sizeBytes: number; ciphertextBlob: string }>;
}

/// What the pipeline needs of the crypto provider.
export async function encryptDraftAttachment(
  a: OutgoingAttachment,
  ownPublicKey: string,
  env: SendEnv = defaultEnv(),
): Promise<DraftAttachment> {
  if (!env.crypto.isUnlocked()) throw new ComposeError('keyring_locked');
  const doc = JSON.stringify({ filename: a.filename, contentType: a.contentType, contentBase64: bytesToBase64(a.bytes) });
  return {
    id: env.uuid(),
    filename: a.filename,
    contentType: a.contentType,
    bytes: a.bytes,
    sizeBytes: a.bytes.length,
    ciphertextBlob: await env.crypto.encryptToKeys(doc, [ownPublicKey], { sign: true }),
    stored: false,
  };
}

export const storedDraftAttachmentIds = (list: readonly DraftAttachment[]): string[] =>
  list.filter((a) => a.stored).map((a) => a.id);

export function markDraftAttachmentsStored(list: DraftAttachment[]): void {
  for (const a of list) a.stored = true;
}

export async function buildDraft(
  m: ComposeInput,
  from: string,
  ownPublicKey: string,
  displayName: string | null,
  attachments: readonly DraftAttachment[],
  toggles: { encrypt: boolean; sign: boolean } = { encrypt: false, sign: false },
  env: SendEnv = defaultEnv(),
): Promise<DraftResult> {
  if (!env.crypto.isUnlocked()) throw new ComposeError('keyring_locked');
  const thread = cleanThread(m.thread);
  const name = displayName?.trim() ? displayName.trim() : null;
  const doc: Record<string, unknown> = {
    from: [{ name, email: from }],
    to: addresses(m.to),
    cc: addresses(m.cc),
    bcc: addresses(m.bcc),
    subject: m.subject,
    date: today().toISOString(),
    messageId: `${env.uuid()}@${domainOf(from)}`,
    inReplyTo: thread ? thread.inReplyTo : null,
    references: thread ? thread.references : [],
  };
  if (hasHtml(m)) doc.bodyHtml = m.bodyHtml;
  if (m.origin) doc.origin = m.origin;
  if (attachments.length > 0) {
    doc.attachments = attachments.map((a) => ({ id: a.id, filename: a.filename, contentType: a.contentType, sizeBytes: a.sizeBytes }));
  }
  // The composer's choices, so the draft opens again with them (readers skip members they don't know).
  doc.encrypt = toggles.encrypt;
  doc.sign = toggles.sign;
  const raw = rawText(m, from, displayName, env);
  const keys = [ownPublicKey];
  const [headersBlob, bodyBlob, rawBlob] = await Promise.all([
    env.crypto.encryptToKeys(JSON.stringify(doc), keys, { sign: true }),
    env.crypto.encryptToKeys(m.body, keys, { sign: true }),
    env.crypto.encryptToKeys(raw, keys, { sign: true }),
  ]);
  return {
    headersBlob,
    bodyBlob,
    rawBlob,
    attachments: attachments.filter((a) => !a.stored).map((a) => ({ id: a.id, sizeBytes: a.sizeBytes, ciphertextBlob: a.ciphertextBlob })),
  };
}

