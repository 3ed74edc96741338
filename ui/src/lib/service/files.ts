// The client of the service's file store: listings page by page, the files revision,
// uploads in one request or in resumable chunks, content replacement with a version check,
// moves, trash and deletion of files and folders, and sharing. Names never travel in
// clear: every file and folder carries its encrypted manifest (`headersBlob`), and the
// content is ciphertext the page or the native side made.
//
// Every failure is a ServiceError with the answer's status (0 when no answer came) and the
// service's `error` word as `code`; uploads and content replacement have the body text as
// message.
import { ServiceError, answerError, transportError, unreadableAnswer } from './error';
import { serviceFetch } from './fetch';
import type { RelayInit } from './relay';

export class FileVersionConflictError extends Error {
  override name = 'FileVersionConflictError';
  constructor(readonly currentVersion: number | null) {
    super('This file was changed somewhere else.');
  }
}

export interface FileRowDoc {
  id: string;
  parentId: string | null;
  headersBlob: string;
  sizeBytes: number;
  createdAt: string;
  version?: number;
  shareId?: string | null;
  owner?: string | null;
  writable?: boolean;
}

export interface FolderRowDoc {
  id: string;
  parentId: string | null;
  headersBlob: string;
  createdAt: string;
  shareId?: string | null;
  sharedWithMe?: boolean;
  sharedRoot?: boolean;
  owner?: string | null;
  writable?: boolean;
}

export interface ShareEntry {
  version: number;
  publicKeyArmored: string;
  [k: string]: unknown;
}

export interface Page<T> {
  rows: T[];
  total: number;
  pageSize: number;
}

/// The folders answer as the service sent it: `shares` and `sharedFiles` stay absent when
/// the service left them out (the walk tells "unknown" from "none").
export interface FoldersAnswer {
  rows: FolderRowDoc[];
  shares?: Record<string, ShareEntry>;
  sharedFiles?: FileRowDoc[];
}

export interface ServiceFile {
  headersBlob: string;
  ciphertextBlob: string;
  version?: number;
}

export type ListKind = 'active' | 'trash';

export const isVirtualRoot = (id: string | null | undefined): boolean =>
  id === 'shared-with-me' || id === 'shared-files';

/// A resumable upload's chunk size when the service names none (as the native upload).
export const DEFAULT_CHUNK = 4 * 1024 * 1024;
/// Answers in a row that don't move `receivedBytes` before a resumable upload gives up.
export const MAX_STALLED_ANSWERS = 8;

const enc = encodeURIComponent;
const isObj = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);

async function send(method: string, path: string, init: RelayInit = {}): Promise<Response> {
  try {
    return await serviceFetch(path, { ...init, method });
  } catch (e) {
    throw transportError(e);
  }
}

type Style = 'status' | 'code' | 'body';

async function check(res: Response, style: Style): Promise<Response> {
  if (res.status >= 200 && res.status < 300) return res;
  throw await answerError(res, 'Files', (status, _code, body) => (style === 'body' && body) || `Files API error (${status})`);
}

async function json<T>(res: Response): Promise<T> {
  try {
    return (await res.json()) as T;
  } catch {
    throw unreadableAnswer(res, 'Files');
  }
}

const tokenHeaders = (token: string): Record<string, string> => ({ 'X-CSRF-Token': token });

async function call(method: string, path: string, token?: string, style: Style = 'status'): Promise<Response> {
  return check(await send(method, path, token === undefined ? {} : { headers: tokenHeaders(token) }), style);
}

async function callJson(method: string, path: string, token: string, body: unknown): Promise<Response> {
  const headers = { ...tokenHeaders(token), 'Content-Type': 'application/json' };
  return check(await send(method, path, { headers, body: JSON.stringify(body) }), 'code');
}

function pageOf<T>(doc: unknown): Page<T> {
  const o = isObj(doc) ? doc : {};
  return {
    rows: Array.isArray(o.rows) ? (o.rows as T[]) : [],
    total: typeof o.total === 'number' ? o.total : 0,
    pageSize: typeof o.pageSize === 'number' ? o.pageSize : 0,
  };
}

// ---- files ----

/// The query of a listing: `page` only past the first page and never with `all`; the
/// folder only for the active list and never "root".
export function listQuery(list: ListKind, page = 1, folder?: string | null, all = false): string {
  const q = new URLSearchParams();
  if (page > 1 && !all) q.set('page', String(page));
  if (list === 'active' && folder && folder !== 'root') q.set('folder', folder);
  if (all) q.set('all', '1');
  const s = q.toString();
  return s ? `?${s}` : '';
}

export async function listFilesPage(list: ListKind, page = 1, folder?: string | null, all = false): Promise<Page<FileRowDoc>> {
  const path = (list === 'trash' ? '/api/files/trash' : '/api/files') + listQuery(list, page, folder, all);
  return pageOf<FileRowDoc>(await json(await call('GET', path)));
}

export async function getFile(id: string): Promise<ServiceFile> {
  return json<ServiceFile>(await call('GET', `/api/files/${enc(id)}`));
}

/// The service's files revision; a non-number answer is a failure.
export async function getFilesRevision(): Promise<number> {
  const doc = await json<unknown>(await call('GET', '/api/files/revision'));
  const rev = isObj(doc) ? doc.revision : undefined;
  if (typeof rev !== 'number' || !Number.isFinite(rev)) throw new ServiceError(200, 'bad_answer', '', 'Files API error (bad revision)');
  return rev;
}

function created(doc: unknown, status: number): { id: string; [k: string]: unknown } {
  if (!isObj(doc) || typeof doc.id !== 'string' || doc.id === '') throw new ServiceError(status, 'bad_answer', '', `Files API error (${status})`);
  return doc as { id: string };
}

const octets = (bytes: Uint8Array): Blob => new Blob([bytes as BlobPart], { type: 'application/octet-stream' });

export async function uploadFile(
  headersBlob: string,
  ciphertext: Uint8Array,
  sizeBytes: number,
  token: string,
  parentId: string | null,
): Promise<{ id: string; [k: string]: unknown }> {
  const form = new FormData();
  form.append('headersBlob', headersBlob);
  form.append('sizeBytes', String(sizeBytes));
  if (parentId !== null) form.append('parentId', parentId);
  form.append('ciphertext', new File([octets(ciphertext)], 'ciphertext.pgp', { type: 'application/octet-stream' }));
  const res = await check(await send('POST', '/api/files', { headers: tokenHeaders(token), body: form }), 'body');
  return created(await json(res), res.status);
}

/// The upload in a session of chunks; the service may move the offset (409) forwards or
/// back. Gives up after MAX_STALLED_ANSWERS answers in a row that don't move it.
export async function uploadFileResumable(
  headersBlob: string,
  ciphertext: Uint8Array,
  sizeBytes: number,
  token: string,
  parentId: string | null,
): Promise<{ id: string; [k: string]: unknown }> {
  const start: Record<string, unknown> = { headersBlob, sizeBytes };
  if (parentId !== null) start.parentId = parentId;
  const headers = { ...tokenHeaders(token), 'Content-Type': 'application/json' };
  const opened = await check(await send('POST', '/api/files/uploads', { headers, body: JSON.stringify(start) }), 'body');
  const session = await json<Record<string, unknown>>(opened);
  const id = created(session, opened.status).id;
  const chunk = typeof session.chunkSize === 'number' && session.chunkSize > 0 ? session.chunkSize : DEFAULT_CHUNK;
  let received = typeof session.receivedBytes === 'number' ? session.receivedBytes : 0;
  let stalled = 0;
  while (received < ciphertext.length) {
    const res = await send('PUT', `/api/files/uploads/${enc(id)}/chunk?offset=${received}`, {
      headers: { ...tokenHeaders(token), 'Content-Type': 'application/octet-stream' },
      body: ciphertext.slice(received, received + chunk),
    });
    if (res.status !== 409) await check(res, 'body');
    const doc = await json<Record<string, unknown>>(res);
    const next = typeof doc.receivedBytes === 'number' ? doc.receivedBytes : received;
    stalled = next === received ? stalled + 1 : 0;
    if (stalled >= MAX_STALLED_ANSWERS) throw new ServiceError(res.status, 'stalled', '', 'Upload stalled');
    received = next;
  }
  const done = await check(await send('POST', `/api/files/uploads/${enc(id)}/complete`, { headers: tokenHeaders(token) }), 'body');
  return created(await json(done), done.status);
}

/// The new content; answers the service's new version (null without a usable header).
export async function replaceFileContent(
  id: string,
  ciphertext: Uint8Array,
  sizeBytes: number,
  token: string,
  headersBlob?: string | null,
  expectedVersion?: number | null,
): Promise<number | null> {
  const form = new FormData();
  form.append('sizeBytes', String(sizeBytes));
  if (expectedVersion !== undefined && expectedVersion !== null) form.append('expectedVersion', String(expectedVersion));
  if (headersBlob !== undefined && headersBlob !== null) form.append('headersBlob', headersBlob);
  form.append('ciphertext', new File([octets(ciphertext)], 'ciphertext.pgp', { type: 'application/octet-stream' }));
  const res = await send('PATCH', `/api/files/${enc(id)}/blob`, { headers: tokenHeaders(token), body: form });
  if (res.status === 409) {
    let current: number | null = null;
    try {
      const doc: unknown = await res.json();
      if (isObj(doc) && typeof doc.currentVersion === 'number') current = doc.currentVersion;
    } catch {
      // no version in the answer
    }
    throw new FileVersionConflictError(current);
  }
  await check(res, 'body');
  const v = Number(res.headers.get('X-File-Version') ?? NaN);
  return res.headers.has('X-File-Version') && Number.isInteger(v) ? v : null;
}

export async function moveFile(id: string, parentId: string | null, token: string): Promise<void> {
  await callJson('PATCH', `/api/files/${enc(id)}`, token, { parentId });
}
export async function trashFile(id: string, token: string): Promise<void> {
  await call('DELETE', `/api/files/${enc(id)}`, token);
}
export async function deleteFilePermanently(id: string, token: string): Promise<void> {
  await call('DELETE', `/api/files/${enc(id)}/permanent`, token);
}
export async function emptyFilesTrash(token: string): Promise<void> {
  await call('DELETE', '/api/files/trash', token);
}
export async function shareFile(id: string, body: unknown, token: string): Promise<unknown> {
  const doc = await json<unknown>(await callJson('POST', `/api/files/${enc(id)}/share`, token, body));
  return isObj(doc) ? doc.share : undefined;
}
export async function unshareFile(id: string, token: string): Promise<void> {
  await call('DELETE', `/api/files/${enc(id)}/share`, token, 'code');
}

// ---- folders ----

/// The folders answer; `rows` that is not a list is a failure, not an empty tree.
export async function listFolders(): Promise<FoldersAnswer> {
  const res = await call('GET', '/api/folders');
  const doc = await json<unknown>(res);
  if (!isObj(doc) || !Array.isArray(doc.rows)) throw new ServiceError(res.status, 'bad_answer', '', 'Files API error (no folder rows)');
  const out: FoldersAnswer = { rows: doc.rows as FolderRowDoc[] };
  if (isObj(doc.shares)) out.shares = doc.shares as Record<string, ShareEntry>;
  if (Array.isArray(doc.sharedFiles)) out.sharedFiles = doc.sharedFiles as FileRowDoc[];
  return out;
}

export async function listFolderTrashPage(page = 1): Promise<Page<FolderRowDoc>> {
  return pageOf<FolderRowDoc>(await json(await call('GET', '/api/folders/trash' + (page > 1 ? `?page=${page}` : ''))));
}

export async function createFolder(parentId: string | null, headersBlob: string, token: string): Promise<{ id: string; [k: string]: unknown }> {
  const res = await callJson('POST', '/api/folders', token, { parentId, headersBlob });
  return created(await json(res), res.status);
}
export async function renameFolder(id: string, headersBlob: string, token: string): Promise<void> {
  await callJson('PATCH', `/api/folders/${enc(id)}`, token, { headersBlob });
}
export async function moveFolder(id: string, parentId: string | null, token: string): Promise<void> {
  await callJson('PATCH', `/api/folders/${enc(id)}`, token, { parentId });
}
export async function trashFolder(id: string, token: string): Promise<void> {
  await call('DELETE', `/api/folders/${enc(id)}`, token);
}
export async function deleteFolderPermanently(id: string, token: string): Promise<void> {
  await call('DELETE', `/api/folders/${enc(id)}/permanent`, token);
}
export async function shareFolder(id: string, body: unknown, token: string): Promise<unknown> {
  const doc = await json<unknown>(await callJson('POST', `/api/files/folders/${enc(id)}/share`, token, body));
  return isObj(doc) ? doc.share : undefined;
}
export async function unshareFolder(id: string, token: string): Promise<void> {
  await call('DELETE', `/api/files/folders/${enc(id)}/share`, token, 'code');
}
