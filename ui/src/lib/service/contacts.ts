// The client of the service's address book. The service keeps each contact as an opaque
// blob (the record encrypted to the user's own key) with its id and change time; it never
// sees a name or an address. Used by the contacts area and by the boards pull, which needs
// the contacts' keys.
import { answerError, transportError, unreadableAnswer } from './error';
import { serviceFetch } from './fetch';
import type { RelayInit } from './relay';

/// A contact as the service lists it.
export interface ServiceContact {
  id: string;
  blob: string;
  updatedAt: string;
}


async function call(method: string, path: string, token?: string, body?: unknown): Promise<Response> {
  const headers: Record<string, string> = {};
  const init: RelayInit = { method, headers };
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  if (token !== undefined) headers['X-CSRF-Token'] = token;
  let res: Response;
  try {
    res = await serviceFetch(path, init);
  } catch (e) {
    throw transportError(e);
  }
  if (res.status < 200 || res.status >= 300) throw await answerError(res, 'Contacts');
  return res;
}

async function json(res: Response): Promise<unknown> {
  try {
    return await res.json();
  } catch {
    throw unreadableAnswer(res, 'Contacts');
  }
}

const isObj = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);

/// Every contact of the account; entries without a text id or blob are not contacts.
export async function fetchContacts(): Promise<ServiceContact[]> {
  const doc = await json(await call('GET', '/api/contacts'));
  const list = isObj(doc) && Array.isArray(doc.contacts) ? doc.contacts : [];
  return list
    .filter((c): c is Record<string, unknown> => isObj(c) && typeof c.id === 'string' && typeof c.blob === 'string')
    .map((c) => ({ id: c.id as string, blob: c.blob as string, updatedAt: typeof c.updatedAt === 'string' ? c.updatedAt : '' }));
}

/// Creates the contact; the answer carries the service's id for it.
export async function createContactOnService(blob: string, token: string): Promise<{ id: string; [k: string]: unknown }> {
  const res = await call('POST', '/api/contacts', token, { blob });
  const doc = await json(res);
  // An answer without an id is a refusal, not a network failure: the entry is retried later.
  if (!isObj(doc) || typeof doc.id !== 'string' || doc.id === '') throw unreadableAnswer(res, 'Contacts');
  return doc as { id: string };
}

export async function updateContactOnService(id: string, blob: string, token: string): Promise<void> {
  await call('PUT', `/api/contacts/${encodeURIComponent(id)}`, token, { blob });
}

export async function deleteContactOnService(id: string, token: string): Promise<void> {
  await call('DELETE', `/api/contacts/${encodeURIComponent(id)}`, token);
}
