// The user's blocked senders (single addresses and whole domains). The service keeps the
// list twice: the full entries with the time each was added, encrypted to the user's own
// key (only the user can read them), and the bare values with their types in the clear,
// which the service needs to divert incoming mail to the Blocked folder. Adding is a
// read-modify-write of the whole list; callers run one add at a time.
import { cryptoProvider, type CryptoProvider } from '../../lib/crypto/provider';
import { cachedCsrfTokens } from '../../lib/service/csrf';
import { NETWORK_ERROR, ServiceError, answerError } from '../../lib/service/error';
import { serviceFetch } from '../../lib/service/fetch';
import { currentIdentity } from '../../lib/service/identity';
import type { BlocklistAccess } from './reader';
import { nowIso } from '../../lib/clock';

export type BlockedType = 'address' | 'domain';

export interface BlockedSender {
  value: string;
  type: BlockedType;
  /// ISO time; empty when unknown.
  addedAt: string;
}

export interface BlocklistDeps {
  provider?: CryptoProvider;
}

/// Trimmed and lower-cased; a domain loses one leading "@".
export function normaliseBlockedValue(value: string, type: BlockedType): string {
  const v = value.trim().toLowerCase();
  return type === 'domain' && v.startsWith('@') ? v.slice(1) : v;
}

const keyOf = (value: string, type: BlockedType) => `${type}:${normaliseBlockedValue(value, type)}`;

async function request(method: string, init: Parameters<typeof serviceFetch>[1] = {}): Promise<Response> {
  let res: Response;
  try {
    res = await serviceFetch('/api/blocklist', { ...init, method });
  } catch {
    throw new ServiceError(0, NETWORK_ERROR, '', 'Blocklist API error (0)');
  }
  if (res.status < 200 || res.status >= 300) throw await answerError(res, 'Blocklist');
  return res;
}

/// The encrypted list as the service keeps it; null when there is none.
export async function fetchBlocklistBlob(): Promise<string | null> {
  const res = await request('GET');
  let doc: unknown;
  try {
    doc = await res.json();
  } catch {
    // an answer that is no JSON is read as none
    return null;
  }
  const blob = doc && typeof doc === 'object' ? (doc as { blob?: unknown }).blob : null;
  return typeof blob === 'string' ? blob : null;
}

export async function putBlocklist(
  blob: string,
  entries: ReadonlyArray<{ value: string; type: BlockedType }>,
  csrfToken: string,
): Promise<void> {
  await request('PUT', {
    headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': csrfToken },
    body: JSON.stringify({ blob, entries: entries.map((e) => ({ value: e.value, type: e.type })) }),
  });
}

export async function listBlockedSenders(d: BlocklistDeps = {}): Promise<BlockedSender[]> {
  const blob = await fetchBlocklistBlob();
  if (!blob) return [];
  const list: unknown = JSON.parse(await (d.provider ?? cryptoProvider()).decryptText(blob));
  if (!Array.isArray(list)) return [];
  const out: BlockedSender[] = [];
  for (const e of list) {
    if (!e || typeof e !== 'object' || Array.isArray(e)) continue;
    const o = e as Record<string, unknown>;
    if (typeof o.value !== 'string' || o.value === '') continue;
    out.push({
      value: o.value,
      type: o.type === 'domain' ? 'domain' : 'address',
      addedAt: typeof o.addedAt === 'string' ? o.addedAt : '',
    });
  }
  return out;
}

/// Encrypts the whole list to the user's own key and puts it with its plain values.
export async function saveBlockedSenders(
  entries: readonly BlockedSender[],
  publicKey: string,
  csrfToken: string,
  d: BlocklistDeps = {},
): Promise<void> {
  const full = entries.map((e) => ({ value: e.value, type: e.type, addedAt: e.addedAt }));
  const blob = await (d.provider ?? cryptoProvider()).encryptToKeys(JSON.stringify(full), [publicKey]);
  await putBlocklist(blob, full, csrfToken);
}

/// Adds the new entries that are not on the list yet (normalised, each once) and saves
/// the whole list, also when nothing was added; answers the saved list.
export async function addBlockedSenders(
  newEntries: ReadonlyArray<{ value: string; type: BlockedType }>,
  publicKey: string,
  csrfToken: string,
  d: BlocklistDeps = {},
): Promise<BlockedSender[]> {
  const list = await listBlockedSenders(d);
  const known = new Set(list.map((e) => keyOf(e.value, e.type)));
  const addedAt = nowIso();
  for (const e of newEntries) {
    const value = normaliseBlockedValue(e.value, e.type);
    const key = `${e.type}:${value}`;
    if (value === '' || known.has(key)) continue;
    known.add(key);
    list.push({ value, type: e.type, addedAt });
  }
  await saveBlockedSenders(list, publicKey, csrfToken, d);
  return list;
}

/// Blocking a sender from the reader: with the user's own key and the blocklist token.
export function blocklistAccess(): BlocklistAccess {
  return {
    ready: () => !!currentIdentity()?.publicKeyArmored && typeof cachedCsrfTokens()?.blocklistMutate === 'string',
    add: async (entries) => {
      const token = cachedCsrfTokens()?.blocklistMutate;
      await addBlockedSenders(entries, currentIdentity()?.publicKeyArmored ?? '', typeof token === 'string' ? token : '');
    },
  };
}
