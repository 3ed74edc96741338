// The client of the service's mailbox API: mailboxes and aliases, per-mailbox settings,
// mail folders, messages with their raw text and attachments, sending and drafts, and
// public-key lookups. Every operation is one request through the service fetch; what the
// service stores here (headers, bodies, raw texts, folder names, signatures) is ciphertext
// the page made. Failures are always a ServiceError, never an empty answer; callers map
// the status and the code to a message.
import type { RelayInit } from './relay';
import { apiCall, type ApiCallOptions } from './call';
import { ServiceError, answerError, unreadableAnswer } from './error';
import { serviceFetch } from './fetch';

export interface MailboxShare {
  publicKeyArmored: string;
  [k: string]: unknown;
}

/// A mailbox of the overview, as the page reads it.
export interface Mailbox {
  id: string;
  email: string;
  isPrimary?: boolean;
  locked?: boolean;
  unread?: number;
  suspended?: boolean;
  listed?: boolean;
  sharedWith?: string[];
  grantedBy?: string | null;
  grantKind?: string | null;
  holder?: string | null;
  senderName?: string | null;
  signatureBlob?: string | null;
  share?: MailboxShare | null;
}

export interface MailboxSettings {
  senderName: string;
  signatureBlob: string | null;
  ooo: { enabled: boolean; subject: string; body: string };
}

export interface MailFolderRow {
  id: string;
  headersBlob: string;
  parentId: string | null;
}

export interface ServiceMessage {
  headersBlob: string;
  bodyBlob: string;
  attachments: Array<{ id: string; [k: string]: unknown }>;
  mailbox: unknown;
}

export interface ServiceAttachment {
  format: string;
  ciphertextBase64?: string;
  ciphertextBlob?: string;
}

/// What the send pipeline hands over: the ciphertext blobs by key, and the rest as JSON.
export interface SendRequest {
  blobs?: Record<string, Uint8Array | string>;
  [k: string]: unknown;
}

export interface DraftDocument {
  headersBlob: string;
  bodyBlob: string;
  rawBlob: string;
  attachments: Array<{ id: string; sizeBytes: number; ciphertextBlob: string }>;
}

export interface DraftSave {
  draft: DraftDocument;
  mailboxId: string | null;
  replaceId: string | null;
  keepAttachmentIds: string[];
}

const seg = encodeURIComponent;
const withMailbox = (path: string, mailboxId?: string | null): string =>
  mailboxId ? `${path}?mailbox=${seg(mailboxId)}` : path;

interface CallOptions extends ApiCallOptions {
  /// The failure message is the answer's body text.
  withText?: boolean;
}

const call = (method: string, path: string, o: CallOptions = {}): Promise<Response> =>
  apiCall('Mailbox', method, path, o, (status, _code, body) => (o.withText && body) || `Mailbox API error (${status})`);

async function json<T>(res: Response): Promise<T> {
  try {
    return (await res.json()) as T;
  } catch {
    throw unreadableAnswer(res, 'Mailbox');
  }
}

// Mailboxes and aliases.

export const listMailboxes = async () =>
  json<{ mailboxes: unknown[]; domains: unknown[] }>(await call('GET', '/api/mailboxes'));
export const mailboxOverview = async () => json<{ mailboxes: Mailbox[] }>(await call('GET', '/api/mailboxes/overview'));
export const createMailbox = async (domainId: string, localPart: string, token: string) =>
  json<unknown>(await call('POST', '/api/mailboxes', { token, json: { domainId, localPart }, withText: true }));
export const deleteMailbox = async (id: string, token: string): Promise<void> => {
  await call('DELETE', `/api/mailboxes/${seg(id)}`, { token, withText: true });
};
export const listAliases = async () => json<{ aliases: unknown[]; domains: unknown[] }>(await call('GET', '/api/aliases'));
export const createAlias = async (domainId: string, localPart: string, targetId: string, token: string) =>
  json<unknown>(await call('POST', '/api/aliases', { token, json: { domainId, localPart, targetId }, withText: true }));
export const deleteAlias = async (id: string, token: string): Promise<void> => {
  await call('DELETE', `/api/aliases/${seg(id)}`, { token });
};
export const saveMailboxSettings = async (id: string, settings: MailboxSettings, token: string) =>
  json<Mailbox>(await call('PUT', `/api/mailboxes/${seg(id)}/settings`, { token, json: settings, withText: true }));

// Mail folders.

export const listFolders = async (mailboxId?: string | null) =>
  json<{ rows: MailFolderRow[] }>(await call('GET', withMailbox('/api/mailbox/folders', mailboxId)));
export const createFolder = async (headersBlob: string, token: string, mailboxId?: string | null) =>
  json<unknown>(
    await call('POST', '/api/mailbox/folders', { token, json: mailboxId ? { headersBlob, mailboxId } : { headersBlob } }),
  );
export const renameFolder = async (id: string, headersBlob: string, token: string): Promise<void> => {
  await call('PATCH', `/api/mailbox/folders/${seg(id)}`, { token, json: { headersBlob } });
};
export const deleteFolder = async (id: string, token: string): Promise<void> => {
  await call('DELETE', `/api/mailbox/folders/${seg(id)}`, { token });
};

// Messages.

export const getMessage = async (id: string) => json<ServiceMessage>(await call('GET', `/api/mailbox/messages/${seg(id)}`));
export const getRawMessage = async (id: string) =>
  json<{ rawBlob: string }>(await call('GET', `/api/mailbox/messages/${seg(id)}/raw`));
export const getAttachment = async (id: string) =>
  json<ServiceAttachment>(await call('GET', `/api/mailbox/attachments/${seg(id)}`));
export const unblockMessage = async (id: string, token: string): Promise<void> => {
  await call('POST', `/api/mailbox/messages/${seg(id)}/unblock`, { token });
};
export const deleteMessageForever = async (id: string, token: string): Promise<void> => {
  await call('DELETE', `/api/mailbox/messages/${seg(id)}/permanent`, { token });
};
export const emptyTrash = async (token: string, mailboxId?: string | null): Promise<void> => {
  await call('DELETE', withMailbox('/api/mailbox/trash', mailboxId), { token });
};

/// Sends as JSON without blobs; with blobs as a multipart form of the JSON text in
/// "payload" and one file "blobs[{key}]" ("{key}.pgp") per blob.
export async function sendMessage(request: SendRequest, token: string, idempotencyKey?: string | null): Promise<void> {
  const { blobs = {}, ...rest } = request;
  const headers: Record<string, string> = {};
  if (idempotencyKey) headers['Idempotency-Key'] = idempotencyKey;
  const keys = Object.keys(blobs);
  if (keys.length === 0) {
    await call('POST', '/api/mailbox/send', { token, headers, json: rest, withText: true });
    return;
  }
  const form = new FormData();
  form.append('payload', JSON.stringify(rest));
  for (const key of keys) {
    const data = blobs[key]!;
    const part = typeof data === 'string' ? new TextEncoder().encode(data) : data;
    form.append(`blobs[${key}]`, new Blob([part as BlobPart], { type: 'application/octet-stream' }), `${key}.pgp`);
  }
  await call('POST', '/api/mailbox/send', { token, headers, body: form, withText: true });
}

/// Saves a draft; answers the new draft's id.
export async function saveDraft(save: DraftSave, token: string): Promise<string> {
  const r = await json<{ id: string }>(await call('POST', '/api/mailbox/draft', { token, json: save, withText: true }));
  return r.id;
}
export const deleteDraft = async (id: string, token: string): Promise<void> => {
  await call('DELETE', `/api/mailbox/draft/${seg(id)}`, { token });
};

// Public keys.

const publicKeys = new Map<string, string>();

/// A user's armoured public key; cached for the page's life once found.
export async function publicKeyOf(username: string): Promise<string> {
  const known = publicKeys.get(username);
  if (known !== undefined) return known;
  // A request that does not complete rejects with the transport's own error.
  const res = await serviceFetch(`/api/keys/${seg(username)}/public`);
  if (res.status < 200 || res.status >= 300) {
    throw await answerError(res, 'Public key', (status) => `public key lookup failed (${status}) for ${username}`);
  }
  let key: unknown;
  try {
    key = ((await res.json()) as { publicKeyArmored?: unknown } | null)?.publicKeyArmored;
  } catch {
    // an answer that is no JSON has no key
    key = undefined;
  }
  if (typeof key !== 'string' || key === '') throw new ServiceError(404, 'no_public_key', '', `no public key for ${username}`);
  publicKeys.set(username, key);
  return key;
}

/// Forgets the looked-up keys (tests).
export function clearPublicKeyCache(): void {
  publicKeys.clear();
}

const distinctNames = (names: readonly unknown[] | undefined, except?: string): string[] =>
  [...new Set((names ?? []).filter((n): n is string => typeof n === 'string' && n !== '' && n !== except))];

/// The keys the other members of a mailbox read with: its share key when it has one,
/// else the keys of everyone it is shared with but oneself.
export async function mailboxKeysForOthers(mailbox: Mailbox | null, ownUsername: string): Promise<string[]> {
  if (mailbox?.share?.publicKeyArmored) return [mailbox.share.publicKeyArmored];
  return Promise.all(distinctNames(mailbox?.sharedWith, ownUsername).map(publicKeyOf));
}

/// The keys a mailbox's members and oneself read with: its share key alone when it has
/// one, else one's own key and the keys of everyone it is shared with; trimmed, each once.
export async function mailboxKeysWithSelf(mailbox: Mailbox | null, ownKey: string): Promise<string[]> {
  if (mailbox?.share?.publicKeyArmored) return [mailbox.share.publicKeyArmored.trim()];
  const others = await Promise.all(distinctNames(mailbox?.sharedWith).map(publicKeyOf));
  return [...new Set([ownKey, ...others].map((k) => k.trim()).filter((k) => k !== ''))];
}

export { cachedCsrfTokens, csrfTokens, loadCsrfTokens, type CsrfTokens } from './csrf';
