// Service mail attachments: the service's encrypted copy fetched and decrypted, and the
// local cache of a message's attachments filled from it.
import { bytesToBase64 } from '../../lib/base64';
import { storeMessagesNeedingAttachments, storePutAttachments, type AttachmentInput } from '../../lib/native/store';
import { getAttachment } from '../../lib/service/mailbox';
import { getMessageHeaders, listCachedAttachments, type MessageHeaders } from './store';

import { decryptAttachmentAnswer, type DecryptedAttachment } from '../../lib/crypto/attachment';

export { decryptAttachmentAnswer, type DecryptedAttachment };

export interface HeaderAttachment {
  id: string;
  filename: string;
  contentType: string;
  sizeBytes: number;
}

/// The attachments a headers document lists (entries without an id are skipped).
export function headerAttachments(headers: MessageHeaders | null): HeaderAttachment[] {
  const list = headers?.attachments;
  if (!Array.isArray(list)) return [];
  const out: HeaderAttachment[] = [];
  for (const a of list) {
    if (!a || typeof a !== 'object') continue;
    const r = a as Record<string, unknown>;
    if (typeof r.id !== 'string' || r.id === '') continue;
    out.push({
      id: r.id,
      filename: typeof r.filename === 'string' ? r.filename : '',
      contentType: typeof r.contentType === 'string' ? r.contentType : '',
      sizeBytes: typeof r.sizeBytes === 'number' && Number.isFinite(r.sizeBytes) ? r.sizeBytes : 0,
    });
  }
  return out;
}

export async function fetchServiceAttachment(a: HeaderAttachment): Promise<DecryptedAttachment> {
  return decryptAttachmentAnswer(await getAttachment(a.id), a.filename || null, a.contentType || null);
}

/// Fetches and stores every attachment of a service message in one go; any failure stores
/// nothing. The answer is how many were stored.
export async function cacheMessageAttachments(messageId: string, headers: MessageHeaders): Promise<number> {
  const listed = headerAttachments(headers);
  const out: AttachmentInput[] = [];
  for (const a of listed) {
    const d = await fetchServiceAttachment(a);
    out.push({ filename: d.filename, mime: d.contentType, bytesB64: bytesToBase64(d.bytes) });
  }
  await storePutAttachments(messageId, out);
  return out.length;
}

/// Caches a message's attachments when none are cached yet; never fails.
export async function ensureAttachmentsCached(messageId: string): Promise<void> {
  try {
    let cached = 0;
    try {
      cached = (await listCachedAttachments(messageId)).length;
    } catch {
      // unknown counts as none cached: they are fetched
      cached = 0;
    }
    if (cached > 0) return;
    let headers: MessageHeaders | null = null;
    try {
      headers = await getMessageHeaders(messageId);
    } catch {
      // without headers the attachments are fetched by id alone
      headers = null;
    }
    if (headers) await cacheMessageAttachments(messageId, headers);
  } catch {
    // background work: the next open tries again
  }
}

/// One batch of the background filling: the service messages (newest first) marked as
/// having attachments with none cached; a message without headers, or whose fetch fails,
/// is skipped. The answer is how many attachments were stored.
export async function downloadAttachmentBatch(shouldContinue: () => boolean, limit = 25): Promise<number> {
  let stored = 0;
  for (const id of await storeMessagesNeedingAttachments(limit)) {
    if (!shouldContinue()) break;
    try {
      const headers = await getMessageHeaders(id);
      if (headers) stored += await cacheMessageAttachments(id, headers);
    } catch {
      // the next message still runs
    }
  }
  return stored;
}

let attachmentsUnderWay = false;

/// Batches of 25 while `shouldContinue` allows it, until one stores nothing. Single-flight.
export async function downloadMissingAttachments(shouldContinue: () => boolean): Promise<void> {
  if (attachmentsUnderWay) return;
  attachmentsUnderWay = true;
  try {
    while (shouldContinue()) {
      if ((await downloadAttachmentBatch(shouldContinue, 25)) === 0) return;
    }
  } finally {
    attachmentsUnderWay = false;
  }
}
