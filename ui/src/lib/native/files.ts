// Native commands of the encrypted files: the local file mirror and its content.
import { invoke } from './bridge';

export type FileDeleteReason = 'user_action' | 'replace' | 'share_left';

/// Deletes the file row and its blob file, logged with the reason (other reasons are
/// logged as an authoritative prune).
export const storeDeleteFile = (id: string, reason?: FileDeleteReason) =>
  invoke<null>('store_delete_file', reason === undefined ? { id } : { id, reason });
