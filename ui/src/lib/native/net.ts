// Native commands of the service client: the request relay, uploads from the store, the
// service base, the cookie session, sync and the outbox.
import { invoke } from './bridge';

export type HeaderPair = [string, string];

/// What the native side answers for every status; only transport faults are rejections.
export interface NativeHttpResponse {
  status: number;
  headers: HeaderPair[];
  body: string;
}
export interface NativeHttpRequest {
  method: string;
  url: string;
  headers: HeaderPair[];
  body?: string;
  bodyB64?: string;
}
export interface NativeFilePart {
  name: string;
  filename: string;
  mime: string;
  dataB64: string;
}
export interface NativeMultipartRequest {
  method: string;
  url: string;
  headers: HeaderPair[];
  fields: HeaderPair[];
  files: NativeFilePart[];
}
export interface UploadRequest {
  url: string;
  csrf: string;
  parentId?: string;
  headersBlob: string;
  sizeBytes: number;
  opId?: string;
}
export interface BlobReplaceRequest {
  url: string;
  csrf: string;
  sizeBytes: number;
  headersBlob?: string;
  expectedVersion?: number;
}
export interface PullSummary {
  changes: number;
  tombstones: number;
}
export interface PushSummary {
  pushed: number;
  dropped: number;
  failed: number;
  lastError: string | null;
}

export const httpRequest = (req: NativeHttpRequest) => invoke<NativeHttpResponse>('http_request', { req });
export const httpRequestMultipart = (req: NativeMultipartRequest) =>
  invoke<NativeHttpResponse>('http_request_multipart', { req });
export const httpUploadFileFromStore = (req: UploadRequest, fileId: string) =>
  invoke<NativeHttpResponse>('http_upload_file_from_store', { req, fileId });
export const httpBlobReplaceFromStore = (req: BlobReplaceRequest, fileId: string) =>
  invoke<NativeHttpResponse>('http_blob_replace_from_store', { req, fileId });
export const fetchUpdateManifest = () => invoke<string>('fetch_update_manifest');

export const netSetBase = (base: string) => invoke<null>('net_set_base', { base });
export const persistSessionNative = () => invoke<null>('persist_session');
export const signOut = () => invoke<null>('sign_out');

export const syncPull = () => invoke<PullSummary>('sync_pull');
export const syncPush = () => invoke<PushSummary>('sync_push');

export const outboxEnqueue = (kind: string, payloadJson: string) =>
  invoke<string>('outbox_enqueue', { kind, payloadJson });
export const outboxBump = (id: number) => invoke<null>('outbox_bump', { id });
export const outboxRemove = (id: number) => invoke<null>('outbox_remove', { id });
