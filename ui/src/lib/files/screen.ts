// What the screens that write files (notes, documents) share around the drains: the drains'
// context with the cached files token and the outbox, and a new file whose first upload
// failed written again in place, so that a second save never queues a second new file.
import type { PickedFile } from '../crypto/blobs';
import { driveHomeFolder } from '../native/drive';
import { storeListOutbox } from '../native/offline';
import { csrfTokens } from '../service/csrf';
import { uploadPickedFile } from './actions';
import type { DrainContext } from './drains';
import { updateQueuedUpload } from './queued';

/// The files token (fetched when not cached; "" without one), the outbox, the drive's home.
export function screenDrainContext(): DrainContext {
  return {
    filesMutateCsrf: async () => {
      const t = (await csrfTokens())?.filesMutate;
      return typeof t === 'string' ? t : '';
    },
    getOutbox: () => storeListOutbox(),
    // without the drive's home folder a kept copy goes to the top level
    homeFolder: () => driveHomeFolder().catch(() => null),
  };
}

/// Queues `file` as a new file in `parentId`; when `pendingId` names a new file of an earlier
/// try that is still on this device and not sent, that one takes the new name and content
/// instead. Answers the local id.
export async function uploadOrRequeue(file: PickedFile, parentId: string | null, pendingId: string | null): Promise<string> {
  if (pendingId !== null && (await updateQueuedUpload(pendingId, file))) return pendingId;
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
