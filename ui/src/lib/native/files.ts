// Native commands of the encrypted files: the local file mirror, its content, and the
// preparation of local paths for upload. Every one answers "store not open" while the
// store is closed; the decrypting ones "locked" while the key is.
import { invoke } from './bridge';

export type FileDeleteReason = 'user_action' | 'replace' | 'share_left';

/// A file row of the local mirror; `name` and `contentType` are the cached manifest fields.
export interface FileRow {
  id: string;
  parentId: string | null;
  headersBlob: string;
  sizeBytes: number;
  createdAt: string;
  deletedAt: string | null;
  hasContent: boolean;
  version: number | null;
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

/// A file row as the walk writes it.
export interface FileUpsert {
  id: string;
  parentId: string | null;
  headersBlob: string;
  sizeBytes: number;
  createdAt: string;
  deletedAt: string | null;
  version: number | null;
}
export interface FolderUpsert {
  id: string;
  parentId: string | null;
  headersBlob: string;
  createdAt: string;
  deletedAt: string | null;
}
/// What a purged file's clone for a new upload carries (the payload of its "file_upload").
export interface ClonedUpload {
  id: string;
  parentId: string | null;
  headersBlob: string;
  sizeBytes: number;
}
export interface UploadPath {
  path: string;
  relPath: string;
  sizeBytes: number;
}

// ---- rows ----

export const storeListFiles = (trashed: boolean) => invoke<FileRow[]>('store_list_files', { trashed });
export const storeListFileFolders = () => invoke<FileFolderRow[]>('store_list_file_folders');
export const storeUpsertFile = (f: FileUpsert) => invoke<null>('store_upsert_file', { ...f });
export const storeUpsertFileFolder = (f: FolderUpsert) => invoke<null>('store_upsert_file_folder', { ...f });
export const storeSetFileName = (id: string, name: string, contentType: string) =>
  invoke<null>('store_set_file_name', { id, name, contentType });
export const storeSetFileFolderName = (id: string, name: string, kind: string | null) =>
  invoke<null>('store_set_file_folder_name', { id, name, kind });
export const storeFileSetParent = (id: string, parentId: string | null) =>
  invoke<null>('store_file_set_parent', { id, parentId });
export const storeFileSetDeleted = (id: string, deletedAt: string | null) =>
  invoke<null>('store_file_set_deleted', { id, deletedAt });
export const storeFileFolderSetDeleted = (id: string, deletedAt: string | null) =>
  invoke<null>('store_file_folder_set_deleted', { id, deletedAt });
export const storeFileSetHeaders = (id: string, headersBlob: string) =>
  invoke<null>('store_file_set_headers', { id, headersBlob });
export const storeSetFileVersion = (id: string, version: number) => invoke<null>('store_set_file_version', { id, version });
export const storeMarkFileServerPurged = (id: string) => invoke<null>('store_mark_file_server_purged', { id });

/// Deletes the file row and its blob file, logged with the reason (other reasons are
/// logged as an authoritative prune).
export const storeDeleteFile = (id: string, reason?: FileDeleteReason) =>
  invoke<null>('store_delete_file', reason === undefined ? { id } : { id, reason });
export const storeDeleteFileFolder = (id: string) => invoke<null>('store_delete_file_folder', { id });
export const storeEmptyLocalFileTrash = () => invoke<null>('store_empty_local_file_trash');

/// A file not on the service yet, with its ciphertext (base64).
export const storeInsertLocalFile = (f: Omit<FileUpsert, 'deletedAt' | 'version'> & { contentB64: string }) =>
  invoke<null>('store_insert_local_file', { ...f });
export const storeInsertLocalFileFolder = (f: Omit<FolderUpsert, 'deletedAt'>) =>
  invoke<null>('store_insert_local_file_folder', { ...f });
/// Encrypts the file at `path` to the recipients and inserts it as a local file; answers
/// the plaintext size.
export const storeEncryptInsertUpload = (a: {
  id: string;
  parentId: string | null;
  headersBlob: string;
  createdAt: string;
  path: string;
  recipients: string[];
}) => invoke<number>('store_encrypt_insert_upload', { ...a });
export const storeClonePurgedFileForReupload = (id: string, newId: string) =>
  invoke<ClonedUpload>('store_clone_purged_file_for_reupload', { id, newId });
export const walkUploadPaths = (paths: string[]) => invoke<UploadPath[]>('walk_upload_paths', { paths });

// ---- content ----

/// The file's ciphertext (a binary OpenPGP message) as base64.
export const storeFileContentB64 = (id: string) => invoke<string>('store_file_content_b64', { id });
export const storeFileHasContent = (id: string) => invoke<boolean>('store_file_has_content', { id });
export const storeSetFileContent = (id: string, contentB64: string) =>
  invoke<null>('store_set_file_content', { id, contentB64 });
export const storeReplaceFileContent = (id: string, contentB64: string, sizeBytes: number) =>
  invoke<null>('store_replace_file_content', { id, contentB64, sizeBytes });
export const storeClearFileContent = (id: string) => invoke<null>('store_clear_file_content', { id });
export const storeCopyFileContent = (fromId: string, toId: string) =>
  invoke<null>('store_copy_file_content', { fromId, toId });
/// Downloads the file's ciphertext from the service into the store.
export const storeFetchFileContent = (id: string) => invoke<null>('store_fetch_file_content', { id });
export const storeFileDecryptBin = (id: string) => invoke<number[]>('store_file_decrypt_bin', { id });
export const storeFileDecryptToPath = (id: string, path: string) =>
  invoke<null>('store_file_decrypt_to_path', { id, path });
export const storeFilesNeedingContent = (limit: number, keptOnly: boolean) =>
  invoke<string[]>('store_files_needing_content', { limit, keptOnly });

// ---- keep offline ----

export const storeSetFileKeep = (id: string, keep: boolean) => invoke<null>('store_set_file_keep', { id, keep });
export const storeSetFolderKeep = (id: string, keep: boolean) => invoke<null>('store_set_folder_keep', { id, keep });
export const storeSetDownloadAll = (on: boolean) => invoke<null>('store_set_download_all', { on });
export const storeDropUnkeptContent = () => invoke<unknown>('store_drop_unkept_content');
