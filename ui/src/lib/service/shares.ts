// The client of the service's shares: a share is a key with numbered versions, each wrapped
// for every member (shared folders, mailbox shares and chat boards use them). The service
// only relays the wraps the page made; it never holds a share's private key.
//
// Every failure is a ServiceError whose message reads "Shares API error ({status}: {code})";
// the code is the service's error word, else "http_{status}", and "network_error" (status 0)
// when no answer came.
import { NETWORK_ERROR, ServiceError, bodyMember, transportText } from './error';
import { serviceFetch } from './fetch';
import type { RelayInit } from './relay';

export interface ShareMember {
  username: string;
  role: string;
  publicKeyArmored: string;
  [k: string]: unknown;
}

export interface ShareDoc {
  id: string;
  version: number;
  kind: string;
  members: ShareMember[];
  /// The signed-in member's own entry, when the service sends it.
  me?: { listed: boolean };
  /// Whether the signed-in user may change the members.
  canManage?: boolean;
  /// A member left and the key was not replaced yet.
  rotationPending?: boolean;
}

/// A wrap of one version for one member, as the service takes it with a new share or a rotation.
export interface MemberWrap {
  member: string;
  version: number;
  memberFingerprint: string;
  wrapped: string;
}

/// A member's wraps when it joins: one per version.
export interface VersionWrap {
  version: number;
  memberFingerprint: string;
  wrapped: string;
}

const seg = encodeURIComponent;

// The failures this client made, so that callers can tell them from other areas' (the
// boards flush words a refused share differently from a refused board).
const ours = new WeakSet<ServiceError>();
function mark(e: ServiceError): ServiceError {
  ours.add(e);
  return e;
}

const sharesError = (status: number, code: string, body: string): ServiceError =>
  mark(new ServiceError(status, code, body, `Shares API error (${status}: ${code})`));

async function call(method: string, path: string, token?: string, body?: unknown): Promise<unknown> {
  const headers: Record<string, string> = {};
  const init: RelayInit = { method, headers };
  if (token !== undefined) headers['X-CSRF-Token'] = token;
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let res: Response;
  try {
    res = await serviceFetch(path, init);
  } catch (e) {
    throw mark(new ServiceError(0, NETWORK_ERROR, '', transportText(e, NETWORK_ERROR)));
  }
  let text = '';
  try {
    text = await res.text();
  } catch {
    // no body
  }
  if (res.status < 200 || res.status >= 300) {
    throw sharesError(res.status, bodyMember(text, 'error') ?? `http_${res.status}`, text);
  }
  if (text === '') return null;
  try {
    return JSON.parse(text);
  } catch {
    throw sharesError(res.status, 'bad_answer', text);
  }
}

const isObj = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);

/// The share with its members; members without a text user name are left out.
export async function getShare(id: string): Promise<ShareDoc> {
  const doc = await call('GET', `/api/shares/${seg(id)}`);
  if (!isObj(doc) || typeof doc.id !== 'string' || typeof doc.version !== 'number') {
    throw sharesError(200, 'bad_answer', JSON.stringify(doc));
  }
  const members = Array.isArray(doc.members) ? doc.members : [];
  return {
    id: doc.id,
    version: doc.version,
    kind: typeof doc.kind === 'string' ? doc.kind : '',
    members: members
      .filter((m): m is Record<string, unknown> => isObj(m) && typeof m.username === 'string')
      .map((m) => ({
        ...m,
        username: m.username as string,
        role: typeof m.role === 'string' ? m.role : '',
        publicKeyArmored: typeof m.publicKeyArmored === 'string' ? m.publicKeyArmored : '',
      })),
    ...(isObj(doc.me) ? { me: { listed: doc.me.listed === true } } : {}),
    canManage: doc.canManage === true,
    rotationPending: doc.rotationPending === true,
  };
}

export const addShareMember = (id: string, username: string, role: string, wraps: VersionWrap[], token: string) =>
  call('POST', `/api/shares/${seg(id)}/members`, token, { username, role, wraps });

export const removeShareMember = (id: string, username: string, token: string) =>
  call('DELETE', `/api/shares/${seg(id)}/members/${seg(username)}`, token);

export const rotateShare = (id: string, version: number, publicKey: string, wraps: MemberWrap[], token: string) =>
  call('POST', `/api/shares/${seg(id)}/rotate`, token, { version, publicKey, wraps });

export const setShareListed = (id: string, listed: boolean, token: string) =>
  call('PATCH', `/api/shares/${seg(id)}/members/me`, token, { listed });

/// Whether a failure is the shares client's (any status, or only the one given).
export const isSharesError = (e: unknown, status?: number): e is ServiceError =>
  e instanceof ServiceError && ours.has(e) && (status === undefined || e.status === status);
