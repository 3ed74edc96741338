// Native commands of the encrypted files: the local file mirror and its content.
import { invoke } from './bridge';

export type FileDeleteReason = 'user_action' | 'replace' | 'share_left';

/// Deletes the file row and its blob file, logged with the reason (other reasons are
/// logged as an authoritative prune).
export const storeDeleteFile = (id: string, reason?: FileDeleteReason) =>
  invoke<null>('store_delete_file', reason === undefined ? { id } : { id, reason });

/// A file row of the local mirror; `name` and `contentType` are the cached manifest fields.
export interface FileRow {
  id: string;
  parentId: string | null;
  headersBlob: string;
  sizeBytes: number;
  createdAt: string;
  deletedAt: string | null;
  hasContent: boolean;
  version: number;
  serverPurgedAt: string | null;
  name: string | null;
  contentType: string | null;
  keep: boolean;
}
export interface FileFolderRow {
  id: string;
  parentId: string | null;
  headersBlob: string;
  createdAt: string;
  name: string | null;
  kind: string | null;
  keep: boolean;
}

export const storeListFiles = (trashed: boolean) => invoke<FileRow[]>('store_list_files', { trashed });
export const storeListFileFolders = () => invoke<FileFolderRow[]>('store_list_file_folders');
/// The file's ciphertext (a binary OpenPGP message) as base64.
export const storeFileContentB64 = (id: string) => invoke<string>('store_file_content_b64', { id });
