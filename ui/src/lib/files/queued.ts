// A new file that has not reached the service yet: its queued upload is updated in place
// when the user saves it again, so a retried save never uploads a second file.
import { bytesToBase64 } from '../base64';
import { encryptJsonTo, type PickedFile, type UploadDocument } from '../crypto/blobs';
import { cryptoProvider } from '../crypto/provider';
import { nowIso } from '../clock';
import { storeFileSetHeaders, storeListFiles, storeReplaceFileContent } from '../native/files';
import { storeListOutbox } from '../native/offline';
import { ownKey } from './actions';
import { keyForFolder } from './keys';
import { OCTET_STREAM } from './local';
import { entriesFor, isLocalId, queueUpload, unqueue, UPLOAD_KIND } from './queue';

/// Replaces the content and manifest of a new file still only on this device (a local id
/// the store holds) and queues its upload again in place of any queued before; answers
/// false when there is no such file (sent, or never made).
export async function updateQueuedUpload(id: string, file: PickedFile): Promise<boolean> {
  if (!isLocalId(id)) return false;
  const row = (await storeListFiles(false)).find((f) => f.id === id);
  if (!row) return false;
  const parentId = row.parentId ?? null;
  const key = await keyForFolder(parentId, ownKey());
  const bytes = new Uint8Array(await file.arrayBuffer());
  const doc: UploadDocument = { filename: file.name, contentType: file.type || OCTET_STREAM, sizeBytes: bytes.length, uploadedAt: nowIso() };
  const [headersBlob, ciphertext] = await Promise.all([encryptJsonTo(doc, key), cryptoProvider().encryptToKeysBinary(bytes, [key])]);
  await storeReplaceFileContent(id, bytesToBase64(ciphertext), bytes.length);
  await storeFileSetHeaders(id, headersBlob);
  const old = entriesFor(await storeListOutbox(), [UPLOAD_KIND], id);
  // The new entry first: a failure between the two leaves the upload queued twice, and the
  // drain drops the second once the file has gone up. It keeps the first try's key, so a
  // try the service took without its answer arriving is not made a second time, and the
  // manifests the earlier entries went with, by which the walk knows the file such a try
  // made for this one.
  await queueUpload({ id, parentId, headersBlob, sizeBytes: bytes.length }, old);
  for (const e of old) await unqueue(e);
  return true;
}
