// What the screens that write files (notes, documents) share around the drains: the drains'
// context with the cached files token and the outbox, and a new file whose first upload
// failed written again in place, so that a second save never queues a second new file.
import type { PickedFile, UploadDocument } from '../crypto/blobs';
import { encryptJsonTo } from '../crypto/blobs';
import { cryptoProvider } from '../crypto/provider';
import { bytesToBase64 } from '../base64';
import { nowIso } from '../clock';
import { outboxEnqueue, outboxRemove } from '../native/net';
import { storeFileSetHeaders, storeListFiles, storeReplaceFileContent } from '../native/files';
import { driveHomeFolder } from '../native/drive';
import { storeListOutbox } from '../native/offline';
import { csrfTokens } from '../service/csrf';
import { ownKey, parsePayload, UPLOAD_KIND, uploadPickedFile, type UploadPayload } from './actions';
import type { DrainContext } from './drains';
import { keyForFolder } from './keys';
import { OCTET_STREAM } from './local';

/// The files token (fetched when not cached; "" without one), the outbox, the drive's home.
export function screenDrainContext(): DrainContext {
  return {
    filesMutateCsrf: async () => {
      const t = (await csrfTokens())?.filesMutate;
      return typeof t === 'string' ? t : '';
    },
    getOutbox: () => storeListOutbox(),
    homeFolder: () => driveHomeFolder().catch(() => null),
  };
}

/// Queues `file` as a new file in `parentId`; when `pendingId` names a new file of an earlier
/// try that is still on this device and not sent, that one takes the new name and content
/// and its queued upload is written again. Answers the local id.
export async function uploadOrRequeue(file: PickedFile, parentId: string | null, pendingId: string | null): Promise<string> {
  if (pendingId !== null && pendingId.startsWith('local:')) {
    const row = (await storeListFiles(false)).find((f) => f.id === pendingId);
    if (row) {
      const key = await keyForFolder(row.parentId ?? null, ownKey());
      const bytes = new Uint8Array(await file.arrayBuffer());
      const doc: UploadDocument = { filename: file.name, contentType: file.type || OCTET_STREAM, sizeBytes: bytes.length, uploadedAt: nowIso() };
      const [headersBlob, ciphertext] = await Promise.all([encryptJsonTo(doc, key), cryptoProvider().encryptToKeysBinary(bytes, [key])]);
      await storeReplaceFileContent(pendingId, bytesToBase64(ciphertext), bytes.length);
      await storeFileSetHeaders(pendingId, headersBlob);
      const old = (await storeListOutbox()).filter((e) => e.kind === UPLOAD_KIND && parsePayload<UploadPayload>(e)?.id === pendingId);
      const payload: UploadPayload = { id: pendingId, parentId: row.parentId ?? null, headersBlob, sizeBytes: bytes.length };
      await outboxEnqueue(UPLOAD_KIND, JSON.stringify(payload));
      for (const e of old) await outboxRemove(e.id);
      return pendingId;
    }
  }
  return uploadPickedFile(file, parentId);
}

/// A file made in memory, as the upload takes it.
export function bytesFile(name: string, type: string, bytes: Uint8Array): PickedFile {
  return {
    name,
    type,
    arrayBuffer: async () => bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer,
  };
}
