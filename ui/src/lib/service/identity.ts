// The signed-in identity of this window, its permission map and its offline copy.
import { storeKvGet, storeKvSet } from '../native/store';
import { serviceFetch } from './fetch';

export interface IdentitySettings {
  allowImagesInMail: boolean;
  composeRichDefault: boolean;
  mailViewHtml: boolean;
  autoSaveContacts: boolean;
  proxyRemoteImages: boolean;
}

export interface Identity {
  username: string;
  primaryEmail: string;
  primaryMailboxId: string | null;
  publicKeyArmored: string;
  displayName: string;
  accountType: string;
  permissions: Record<string, unknown>;
  settings: IdentitySettings;
}

/// The features the page gates on a permission.
export type Permission =
  | 'aliases'
  | 'blocked_senders'
  | 'boards'
  | 'contacts'
  | 'drive'
  | 'external_accounts'
  | 'external_message'
  | 'notes'
  | 'settings_ooo'
  | 'settings_signature'
  | 'shared_folder_owner';

export const IDENTITY_CACHE_KEY = 'identity_cache';

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => v !== null && typeof v === 'object' && !Array.isArray(v);
const text = (v: unknown, fallback: string): string => (typeof v === 'string' ? v : fallback);

function settingsFrom(s: unknown): IdentitySettings {
  const o = isObj(s) ? s : {};
  return {
    allowImagesInMail: o.allowImagesInMail === true,
    composeRichDefault: o.composeRichDefault === true,
    mailViewHtml: o.mailViewHtml === true,
    autoSaveContacts: o.autoSaveContacts !== false,
    proxyRemoteImages: o.proxyRemoteImages !== false,
  };
}

function build(o: Obj, settings: unknown): Identity {
  return {
    username: text(o.username, ''),
    primaryEmail: text(o.primaryEmail, ''),
    primaryMailboxId: typeof o.primaryMailboxId === 'string' ? o.primaryMailboxId : null,
    publicKeyArmored: text(o.publicKeyArmored, ''),
    displayName: text(o.displayName, ''),
    accountType: text(o.accountType, ''),
    permissions: isObj(o.permissions) ? { ...o.permissions } : {},
    settings: settingsFrom(settings),
  };
}

/// The identity from the JSON answer of GET /api/auth/me.
export function identityFromMe(me: unknown): Identity {
  if (!isObj(me) || typeof me.username !== 'string') throw new Error('identity: the answer names no user');
  const effective = isObj(me.settings) ? me.settings.effective : undefined;
  return build(me, effective);
}

let identity: Identity | null = null;
// Moves on whenever the identity is set or cleared: an answer that comes back later can tell
// whether the session it was asked for is still this window's.
let generation = 0;

export const currentIdentity = (): Identity | null => identity;
export function setIdentity(i: Identity | null): void {
  identity = i;
  generation += 1;
}
export function clearIdentity(): void {
  identity = null;
  generation += 1;
}

/// Granted only when the entry is exactly true.
export function hasPermission(name: Permission | string): boolean {
  if (!identity || !Object.prototype.hasOwnProperty.call(identity.permissions, name)) return false;
  return identity.permissions[name] === true;
}

/// Clears the identity, asks the service, sets it from a 2xx answer; the status.
export async function reloadIdentity(): Promise<number> {
  clearIdentity();
  const res = await serviceFetch('/api/auth/me');
  if (res.status >= 200 && res.status < 300) setIdentity(identityFromMe(await res.json()));
  return res.status;
}

/// Asks the service again for the identity of this session (after a change of its settings).
/// The answer is taken only while nothing set or cleared the identity in the meantime: a
/// sign-out or another user's sign-in that lands first keeps what it left. A failure or a
/// non-2xx answer keeps the identity as it is.
export async function refreshIdentity(): Promise<void> {
  const asked = generation;
  try {
    const res = await serviceFetch('/api/auth/me');
    if (res.status < 200 || res.status >= 300) return;
    const next = identityFromMe(await res.json());
    if (generation === asked) setIdentity(next);
  } catch {
    // the identity stays as it was
  }
}

export async function saveIdentityCache(i: Identity): Promise<void> {
  await storeKvSet(IDENTITY_CACHE_KEY, JSON.stringify(i));
}

/// The cached identity, or null when there is none usable.
export async function loadIdentityCache(): Promise<Identity | null> {
  try {
    const raw = await storeKvGet(IDENTITY_CACHE_KEY);
    if (!raw) return null;
    const o = JSON.parse(raw);
    if (!isObj(o) || typeof o.username !== 'string' || typeof o.accountType !== 'string') return null;
    return build(o, o.settings);
  } catch {
    // a cached identity that is no JSON is none
    return null;
  }
}

/// The identity load of the secondary windows: the service, else the offline copy.
export async function loadIdentity(): Promise<void> {
  try {
    await reloadIdentity();
  } catch {
    // offline or an unreadable answer: fall back to the cache
  }
  if (identity) return;
  const cached = await loadIdentityCache();
  if (cached) setIdentity(cached);
}
