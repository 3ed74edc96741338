// The client of the service's chat boards: boards with their members and share, message
// pages, posting (JSON, or multipart with the encrypted attachment blobs), read marks,
// labels, members, history visibility, leaving, deleting, attachments and blocks. What the
// service stores here (labels, headers, bodies, attachments) is ciphertext the page made.
//
// Every failure is a ServiceError: status 0 with the transport's text (or "network error")
// when no answer came, else the answer's status with the body text as message ("Boards API
// error ({status})" for an empty body) and the service's error word as code.
import { apiCall, type ApiCallOptions } from '../../lib/service/call';
import { ServiceError, unreadableAnswer } from '../../lib/service/error';
import type { ServiceAttachment } from '../../lib/service/mailbox';
import type { VersionWrap } from '../../lib/service/shares';
import type { NewShare } from '../../lib/shareKeys';

export interface BoardShare {
  id: string;
  version: number;
  publicKeyArmored: string;
  rotationPending?: boolean;
}

export interface BoardMember {
  username: string;
  state: string;
  [k: string]: unknown;
}

export interface ServiceBoard {
  id: string;
  labelBlob: string | null;
  state: string;
  createdAt: string;
  lastMessageAt: string | null;
  unread: number;
  members: BoardMember[];
  createdByMe: boolean;
  share: BoardShare | null;
  historyVisible?: boolean;
  [k: string]: unknown;
}

export interface ServiceBoardMessage {
  id: string;
  senderUsername: string | null;
  headersBlob: string;
  bodyBlob: string;
  attachments: Array<{ id: string; sizeBytes: number }>;
  keyVersion?: number | null;
  isRead: boolean;
  readBy: unknown;
  createdAt: string;
}

export interface MessagesPage {
  messages?: ServiceBoardMessage[];
  total?: number;
  pageSize?: number;
}

/// A built message as it is posted: the JSON part and the attachment blobs by key.
export interface BoardPost {
  keyVersion: number;
  message: {
    headersBlob: string;
    bodyBlob: string;
    attachments: Array<{ id: string; sizeBytes: number; blobKey: string }>;
  };
  blobs: Record<string, Uint8Array>;
}

export interface NewBoardMember {
  username: string;
  labelBlob?: string;
}

const seg = encodeURIComponent;

// The failures this client made, so that the boards flush can tell them from the shares'
// and the key lookups' (its table words only the boards' refusals).
const ours = new WeakSet<ServiceError>();
function mark(e: ServiceError): ServiceError {
  ours.add(e);
  return e;
}
export const isBoardsError = (e: unknown): e is ServiceError => e instanceof ServiceError && ours.has(e);

/// The refusal for a board the service no longer lists.
export const boardNotFound = (): ServiceError =>
  mark(new ServiceError(404, 'not_found', '{"error":"not_found"}', '{"error":"not_found"}'));

async function call(method: string, path: string, o: ApiCallOptions = {}): Promise<Response> {
  try {
    return await apiCall('Boards', method, path, o, (status, _code, body) => body || `Boards API error (${status})`);
  } catch (e) {
    throw e instanceof ServiceError ? mark(e) : e;
  }
}

async function json<T>(res: Response): Promise<T> {
  try {
    return (await res.json()) as T;
  } catch {
    throw mark(unreadableAnswer(res, 'Boards'));
  }
}

const isObj = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);

/// The boards answer; one without a `boards` list is refused, so that nothing is pruned
/// on the strength of an answer that listed nothing.
export async function listBoards(): Promise<ServiceBoard[]> {
  const res = await call('GET', '/api/boards');
  const doc = await json<unknown>(res);
  if (!isObj(doc) || !Array.isArray(doc.boards)) throw mark(unreadableAnswer(res, 'Boards'));
  return doc.boards.filter((b): b is ServiceBoard => isObj(b) && typeof b.id === 'string');
}

export async function createBoard(members: NewBoardMember[], labelBlob: string | null, token: string): Promise<ServiceBoard> {
  const body: Record<string, unknown> = { members };
  if (labelBlob !== null) body.labelBlob = labelBlob;
  return json<ServiceBoard>(await call('POST', '/api/boards', { token, json: body }));
}

export async function listBoardMessages(boardId: string, page = 1): Promise<MessagesPage> {
  const q = page > 1 ? `?page=${page}` : '';
  const doc = await json<unknown>(await call('GET', `/api/boards/${seg(boardId)}/messages${q}`));
  return isObj(doc) ? (doc as MessagesPage) : {};
}

/// Posts a message; without blobs as JSON, with them as a multipart form of the JSON text
/// in "payload" and one file "blobs[{blobKey}]" ("{blobKey}.pgp") per blob.
export async function postBoardMessage(
  boardId: string,
  post: BoardPost,
  token: string,
  idempotencyKey?: string | null,
): Promise<{ id: string; createdAt: string }> {
  const headers: Record<string, string> = {};
  if (idempotencyKey) headers['Idempotency-Key'] = idempotencyKey;
  const payload = { keyVersion: post.keyVersion, message: post.message };
  const keys = Object.keys(post.blobs);
  const path = `/api/boards/${seg(boardId)}/messages`;
  let res: Response;
  if (keys.length === 0) {
    res = await call('POST', path, { token, headers, json: payload });
  } else {
    const form = new FormData();
    form.append('payload', JSON.stringify(payload));
    for (const key of keys) {
      form.append(`blobs[${key}]`, new Blob([post.blobs[key]! as BlobPart], { type: 'application/octet-stream' }), `${key}.pgp`);
    }
    res = await call('POST', path, { token, headers, body: form });
  }
  if (res.status === 204) return { id: '', createdAt: '' };
  const doc = await json<unknown>(res);
  return {
    id: isObj(doc) && typeof doc.id === 'string' ? doc.id : '',
    createdAt: isObj(doc) && typeof doc.createdAt === 'string' ? doc.createdAt : '',
  };
}

export async function markBoardRead(boardId: string, token: string): Promise<void> {
  await call('POST', `/api/boards/${seg(boardId)}/read`, { token });
}

export async function setBoardLabel(boardId: string, labelBlob: string | null, token: string): Promise<void> {
  await call('PATCH', `/api/boards/${seg(boardId)}/label`, { token, json: { labelBlob } });
}

export async function addBoardMember(
  boardId: string,
  username: string,
  labelBlob: string | null,
  token: string,
  wraps: VersionWrap[] | null,
): Promise<BoardMember[]> {
  const body: Record<string, unknown> = { username };
  if (labelBlob !== null) body.labelBlob = labelBlob;
  if (wraps !== null) body.wraps = wraps;
  const doc = await json<unknown>(await call('POST', `/api/boards/${seg(boardId)}/members`, { token, json: body }));
  return isObj(doc) && Array.isArray(doc.members) ? (doc.members as BoardMember[]) : [];
}

export async function attachBoardShare(boardId: string, share: NewShare, token: string): Promise<BoardShare | null> {
  const doc = await json<unknown>(await call('POST', `/api/boards/${seg(boardId)}/share`, { token, json: share }));
  return isObj(doc) && isObj(doc.share) ? (doc.share as unknown as BoardShare) : null;
}

export async function setBoardHistory(boardId: string, historyVisible: boolean, token: string): Promise<void> {
  await call('PATCH', `/api/boards/${seg(boardId)}/settings`, { token, json: { historyVisible } });
}

export async function leaveBoard(boardId: string, token: string): Promise<void> {
  await call('POST', `/api/boards/${seg(boardId)}/leave`, { token });
}

export async function deleteBoard(boardId: string, token: string): Promise<void> {
  await call('DELETE', `/api/boards/${seg(boardId)}`, { token });
}

export async function getBoardAttachment(id: string): Promise<ServiceAttachment> {
  return json<ServiceAttachment>(await call('GET', `/api/boards/attachments/${seg(id)}`));
}

export async function blockBoardUser(username: string, token: string): Promise<void> {
  await call('POST', '/api/boards/blocks', { token, json: { username } });
}

/// A user's armoured public key, looked up afresh.
export async function getPublicKey(username: string): Promise<string> {
  const doc = await json<unknown>(await call('GET', `/api/keys/${seg(username)}/public`));
  const key = isObj(doc) ? doc.publicKeyArmored : undefined;
  if (typeof key !== 'string' || key === '') throw new ServiceError(404, 'no_public_key', '', `no public key for ${username}`);
  return key;
}
