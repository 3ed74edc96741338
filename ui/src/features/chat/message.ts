// One chat message built for the board's share key, and one received message decrypted,
// checked and stored. Headers and body are each encrypted to the share key and signed by
// the user; attachments are binary messages to the share key, posted as blobs.
import { base64ToBytes, bytesToBase64 } from '../../lib/base64';
import { nowIso } from '../../lib/clock';
import { cryptoProvider, type Verdict } from '../../lib/crypto/provider';
import { storeUpsertBoardMessage, type BoardMessageRow } from '../../lib/native/offline';
import type { BoardPost, BoardShare, ServiceBoardMessage } from './boardsApi';
import { randomUuid } from '../../lib/shareKeys';
import { BoardComposeError } from './boardRow';

export interface OutgoingFile {
  filename: string;
  contentType: string;
  bytes: Uint8Array;
}

export interface StoredAttachment {
  id: string;
  filename: string;
  contentType: string;
  sizeBytes: number;
}

/// The post of a message: headers {sender, date, attachments?, forwardedFrom?} and the body
/// encrypted to the share key and signed, and one blob per file.
export async function buildBoardMessage(
  body: string,
  files: readonly OutgoingFile[],
  share: Pick<BoardShare, 'version' | 'publicKeyArmored'>,
  sender: string,
  forwardedFrom: string | null = null,
  uuid: () => string = randomUuid,
): Promise<BoardPost> {
  if (body.trim() === '' && files.length === 0) throw new BoardComposeError('empty_message');
  const p = cryptoProvider();
  // a key state that can't be read counts as locked
  if (!(await p.syncUnlocked().catch(() => false))) throw new BoardComposeError('keyring_locked');
  const key = [share.publicKeyArmored];
  const blobs: Record<string, Uint8Array> = {};
  const parts = await Promise.all(
    files.map(async (f) => {
      const blobKey = uuid();
      blobs[blobKey] = await p.encryptToKeysBinary(f.bytes, key);
      return { blobKey, file: f };
    }),
  );
  const listed = parts.map(({ blobKey, file }) => ({
    id: uuid(),
    blobKey,
    filename: file.filename,
    contentType: file.contentType,
    sizeBytes: file.bytes.length,
  }));
  const headers: Record<string, unknown> = { sender, date: nowIso() };
  if (listed.length > 0) {
    headers.attachments = listed.map(({ id, filename, contentType, sizeBytes }) => ({ id, filename, contentType, sizeBytes }));
  }
  if (forwardedFrom) headers.forwardedFrom = forwardedFrom;
  const [headersBlob, bodyBlob] = await Promise.all([
    p.encryptToKeys(JSON.stringify(headers), key, { sign: true }),
    p.encryptToKeys(body, key, { sign: true }),
  ]);
  return {
    keyVersion: share.version,
    message: { headersBlob, bodyBlob, attachments: listed.map(({ id, sizeBytes, blobKey }) => ({ id, sizeBytes, blobKey })) },
    blobs,
  };
}

const isObj = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);

/// The date the headers give, when it is one; else the service's time of the message.
const dateOf = (headers: Record<string, unknown> | null, m: ServiceBoardMessage): string =>
  headers && typeof headers.date === 'string' && !Number.isNaN(Date.parse(headers.date)) ? headers.date : m.createdAt;

function sigStatusOf(claimed: unknown, senderUsername: string | null, verdicts: Verdict[]): BoardMessageRow['sigStatus'] {
  if (!senderUsername) return 'none';
  if (claimed !== senderUsername || verdicts.includes('invalid')) return 'failed';
  return verdicts.every((v) => v === 'valid') ? 'good' : 'none';
}

/// The row of a received message, or null when it can't be read yet and names a key
/// version (a later pull tries again, after that key arrives).
export async function readBoardMessage(
  boardId: string,
  m: ServiceBoardMessage,
  me: string,
  ownKey: string,
  keys: ReadonlyMap<string, string>,
): Promise<BoardMessageRow | null> {
  const sender = m.senderUsername || null;
  const signer = sender === null ? null : sender === me ? ownKey : (keys.get(sender) ?? null);
  const p = cryptoProvider();
  const readByJson = m.readBy === null || m.readBy === undefined ? null : JSON.stringify(m.readBy);
  const base = { id: m.id, boardId, isRead: m.isRead === true, createdAt: m.createdAt, readByJson };
  // Only the service makes a message the user's own: a name the headers claim is unchecked
  // without a sender (an account deleted since), and may be the user's.
  const mine = sender !== null && sender === me;
  let headers: Record<string, unknown> | null = null;
  let headerVerdict: Verdict = 'unchecked';
  try {
    const h = await p.decryptTextVerified(m.headersBlob, signer);
    const doc: unknown = JSON.parse(h.text);
    headers = isObj(doc) ? doc : {};
    headerVerdict = h.signature;
    const b = await p.decryptTextVerified(m.bodyBlob, signer);
    const who = sender ?? (typeof headers.sender === 'string' ? headers.sender : '?');
    return {
      ...base,
      sender: who,
      mine,
      date: dateOf(headers, m),
      body: b.text,
      forwardedFrom: typeof headers.forwardedFrom === 'string' && headers.forwardedFrom !== '' ? headers.forwardedFrom : null,
      attachmentsJson: JSON.stringify(attachmentsOf(m, headers)),
      sigStatus: sigStatusOf(headers.sender, sender, [headerVerdict, b.signature]),
    };
  } catch {
    if (m.keyVersion !== undefined && m.keyVersion !== null) return null;
    const who = headers ? (sender ?? (typeof headers.sender === 'string' ? headers.sender : '?')) : '?';
    return {
      ...base,
      sender: who,
      mine,
      date: dateOf(headers, m),
      body: '',
      forwardedFrom: headers && typeof headers.forwardedFrom === 'string' && headers.forwardedFrom !== '' ? headers.forwardedFrom : null,
      attachmentsJson: JSON.stringify(headers ? attachmentsOf(m, headers) : []),
      sigStatus: 'none',
    };
  }
}

function attachmentsOf(m: ServiceBoardMessage, headers: Record<string, unknown>): StoredAttachment[] {
  const listed = Array.isArray(headers.attachments) ? headers.attachments.filter(isObj) : [];
  return (Array.isArray(m.attachments) ? m.attachments : []).map((a) => {
    const h = listed.find((x) => x.id === a.id);
    return {
      id: a.id,
      filename: typeof h?.filename === 'string' && h.filename !== '' ? h.filename : 'attachment',
      contentType: typeof h?.contentType === 'string' && h.contentType !== '' ? h.contentType : 'application/octet-stream',
      sizeBytes: typeof a.sizeBytes === 'number' ? a.sizeBytes : 0,
    };
  });
}

/// Reads and stores the message; answers whether it was stored.
export async function storeBoardMessage(
  boardId: string,
  m: ServiceBoardMessage,
  me: string,
  ownKey: string,
  keys: ReadonlyMap<string, string>,
): Promise<boolean> {
  const row = await readBoardMessage(boardId, m, me, ownKey, keys);
  if (!row) return false;
  await storeUpsertBoardMessage(row);
  return true;
}

/// The payload attachments of a queued message, as files again.
export const payloadFiles = (list: unknown): OutgoingFile[] =>
  (Array.isArray(list) ? list : []).filter(isObj).map((a) => ({
    filename: typeof a.filename === 'string' ? a.filename : 'attachment',
    contentType: typeof a.contentType === 'string' ? a.contentType : 'application/octet-stream',
    bytes: base64Bytes(a.bytesBase64),
  }));

const base64Bytes = (v: unknown): Uint8Array => (typeof v === 'string' ? base64ToBytes(v) : new Uint8Array());

export const filesPayload = (files: readonly OutgoingFile[]) =>
  files.map((f) => ({ filename: f.filename, contentType: f.contentType, bytesBase64: bytesToBase64(f.bytes) }));
