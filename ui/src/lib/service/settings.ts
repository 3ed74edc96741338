// The client of the service's settings, account, domain and device endpoints, used by the
// settings screens. Every call goes through the service fetch; changing calls carry the
// token of their area, which the caller has checked. Each endpoint family words its
// failures its own way, all as the one ServiceError:
// - settings: transport failures with status 0 and the transport's words, refusals
//   "Settings API error ({status})";
// - account: refusals "Account API error {status}: {code}" with "unknown_error" when the
//   answer names no code; a transport failure is passed on as it came (not a
//   ServiceError), which is how the screens tell "no answer" apart;
// - domains: refusals "Domains API error ({status}: {code})" with "http_{status}" when the
//   answer names no code, transport failures with status 0 and their own words as code.
import type { RelayInit } from './relay';
import { NETWORK_ERROR, ServiceError, bodyMember, transportText, unreadableAnswer } from './error';
import { serviceFetch } from './fetch';

const seg = encodeURIComponent;

// Answers.

export interface Quota {
  usedBytes: number;
  limitBytes: number;
  isReadOnly: boolean;
}

export interface OutOfOffice {
  enabled: boolean;
  subject: string | null;
  body: string | null;
}

export interface InboundForm {
  enabled: boolean;
  requireVerification: boolean;
  intro: string | null;
  token: string | null;
}

/// The service's values where nothing is overridden, and the account's overrides.
export interface MailOverrides {
  itemsPerPage: number | null;
  sessionTimeoutMinutes: number | null;
  emailNotifications: boolean | null;
  allowImagesInMail: boolean | null;
  autoSaveContacts: boolean | null;
  composeRichDefault: boolean | null;
  mailViewHtml: boolean | null;
  proxyRemoteImages: boolean | null;
}

/// GET /api/auth/me, as far as the settings screens read it.
export interface AccountMe {
  username: string;
  primaryEmail: string | null;
  status?: string;
  frozenReason?: string | null;
  quota: Quota;
  publicKeyArmored: string;
  encryptedPrivateKeyArmored: string | null;
  signatureBlob: string | null;
  ooo: OutOfOffice;
  inboundForm?: InboundForm;
  settings?: { defaults?: Partial<Record<keyof MailOverrides, unknown>>; overrides?: Partial<MailOverrides> };
  [k: string]: unknown;
}

export interface SignInEntry {
  at: string;
  method: string;
  client: string;
}

/// GET /api/account.
export interface Profile {
  displayName: string | null;
  phone: string | null;
  sendLimits: { hourly: number; daily: number | null };
  recentSignIns: SignInEntry[];
  signInNotice: boolean;
  externalEmail: string;
  totp: { enabled: boolean };
}

export interface DnsRecord {
  kind: string;
  type: string;
  host: string;
  value: string;
  verified: boolean;
  required: boolean;
}

export interface Domain {
  id: string;
  name: string;
  status: string;
  records: DnsRecord[];
}

export interface Device {
  id: string;
  deviceId: string;
  name: string | null;
  lastSeenAt: string;
  revokedAt: string | null;
}

// Requests.

interface CallOptions {
  token?: string;
  json?: unknown;
  /// Whether a 401 runs the session-lost handling (default true).
  notify401?: boolean;
}

function init(method: string, o: CallOptions): RelayInit {
  const headers: Record<string, string> = {};
  if (o.token !== undefined) headers['X-CSRF-Token'] = o.token;
  const r: RelayInit = { method, headers };
  if (o.json !== undefined) {
    headers['Content-Type'] = 'application/json';
    r.body = JSON.stringify(o.json);
  }
  return r;
}

const ok = (res: Response) => res.status >= 200 && res.status < 300;

async function bodyText(res: Response): Promise<string> {
  try {
    return await res.text();
  } catch {
    // no body to read is an empty one
    return '';
  }
}

async function settingsCall(method: string, path: string, o: CallOptions): Promise<Response> {
  let res: Response;
  try {
    res = await serviceFetch(path, init(method, o));
  } catch (e) {
    throw new ServiceError(0, NETWORK_ERROR, '', transportText(e));
  }
  if (ok(res)) return res;
  const body = await bodyText(res);
  throw new ServiceError(res.status, bodyMember(body, 'error') ?? `http_${res.status}`, body, `Settings API error (${res.status})`);
}

async function accountCall(method: string, path: string, o: CallOptions = {}): Promise<Response> {
  // A request that never completes rejects with the transport's own error.
  const res = await serviceFetch(path, init(method, o), { notify401: o.notify401 });
  if (ok(res)) return res;
  const body = await bodyText(res);
  const code = bodyMember(body, 'error') ?? 'unknown_error';
  throw new ServiceError(res.status, code, body, `Account API error ${res.status}: ${code}`);
}

async function domainsCall(method: string, path: string, o: CallOptions = {}): Promise<Response> {
  let res: Response;
  try {
    res = await serviceFetch(path, init(method, o));
  } catch (e) {
    const code = e instanceof Error ? e.message || NETWORK_ERROR : typeof e === 'string' && e ? e : NETWORK_ERROR;
    throw new ServiceError(0, code, '', `Domains API error (0: ${code})`);
  }
  if (ok(res)) return res;
  const body = await bodyText(res);
  const code = bodyMember(body, 'error') ?? `http_${res.status}`;
  throw new ServiceError(res.status, code, body, `Domains API error (${res.status}: ${code})`);
}

/// The end of the removal lock a domain refusal names (only with the refusal's own code).
export function removableFromOf(e: unknown): string | null {
  if (!(e instanceof ServiceError) || e.code !== bodyMember(e.body, 'error')) return null;
  return bodyMember(e.body, 'removableFrom') ?? null;
}

async function json<T>(res: Response, area: string): Promise<T> {
  try {
    return (await res.json()) as T;
  } catch {
    throw unreadableAnswer(res, area);
  }
}

// Settings.

export const saveInboundForm = async (
  form: { enabled: boolean; requireVerification: boolean; intro: string | null },
  token: string,
): Promise<InboundForm> => json<InboundForm>(await settingsCall('PUT', '/api/settings/inbound-form', { token, json: form }), 'Settings');

export const saveSignature = async (signatureBlob: string | null, token: string): Promise<void> => {
  await settingsCall('PUT', '/api/settings/signature', { token, json: { signatureBlob } });
};

export const saveOverrides = async (overrides: MailOverrides, token: string): Promise<void> => {
  await settingsCall('PUT', '/api/settings/overrides', { token, json: overrides });
};

export const saveOutOfOffice = async (enabled: boolean, subject: string | null, body: string | null, token: string): Promise<void> => {
  await settingsCall('PUT', '/api/settings/ooo', { token, json: { enabled, subject, body } });
};

/// The account; a refusal is a plain error, a transport failure is passed on.
export async function loadMe(): Promise<AccountMe> {
  const res = await serviceFetch('/api/auth/me');
  if (!ok(res)) throw new Error(`Could not load your account (HTTP ${res.status}).`);
  return (await res.json()) as AccountMe;
}

// Account.

export const loadProfile = async (): Promise<Profile> => json<Profile>(await accountCall('GET', '/api/account'), 'Account');
export const saveProfile = async (profile: { displayName: string; phone: string }, token: string): Promise<void> => {
  await accountCall('PUT', '/api/account', { token, json: profile });
};
export const startPassphraseChange = async (token: string): Promise<void> => {
  await accountCall('POST', '/api/account/passphrase/start', { token });
};
export const finishPassphraseChange = async (otpCode: string, encryptedPrivateKeyArmored: string, token: string): Promise<void> => {
  await accountCall('POST', '/api/account/passphrase/finish', { token, json: { otpCode, encryptedPrivateKeyArmored }, notify401: false });
};
export async function setServerKeyStorage(store: boolean, encryptedPrivateKeyArmored: string | null, token: string): Promise<boolean> {
  const body = store ? { store: true, encryptedPrivateKeyArmored } : { store: false };
  const r = await json<{ keyStored?: unknown }>(await accountCall('POST', '/api/account/key-storage', { token, json: body }), 'Account');
  return r.keyStored === true;
}
export const startAccountDeletion = async (token: string): Promise<void> => {
  await accountCall('POST', '/api/account/delete/start', { token });
};
export const finishAccountDeletion = async (otpCode: string, token: string): Promise<void> => {
  await accountCall('POST', '/api/account/delete/finish', { token, json: { otpCode }, notify401: false });
};
export const enrollTotp = async (token: string) =>
  json<{ otpauthUri: string; secret: string }>(await accountCall('POST', '/api/account/totp/enroll', { token }), 'Account');
export const activateTotp = async (code: string, token: string): Promise<void> => {
  await accountCall('POST', '/api/account/totp/activate', { token, json: { code } });
};
export const revertTotp = async (code: string, token: string): Promise<void> => {
  await accountCall('POST', '/api/account/totp/revert', { token, json: { code } });
};
export const setSignInNotice = async (enabled: boolean, token: string): Promise<void> => {
  await accountCall('POST', '/api/account/sign-in-notice', { token, json: { enabled } });
};
export async function loadKeyPair(): Promise<{ publicKeyArmored: string; encryptedPrivateKeyArmored: string | null }> {
  const me = await json<AccountMe>(await accountCall('GET', '/api/auth/me'), 'Account');
  return { publicKeyArmored: me.publicKeyArmored, encryptedPrivateKeyArmored: me.encryptedPrivateKeyArmored ?? null };
}
export const startExternalEmailChange = async (newEmail: string, token: string): Promise<void> => {
  await accountCall('POST', '/api/account/external-email/start', { token, json: { newEmail } });
};
export const finishExternalEmailChange = async (newEmail: string, otpCode: string, token: string): Promise<void> => {
  await accountCall('POST', '/api/account/external-email/finish', { token, json: { newEmail, otpCode }, notify401: false });
};

// Domains.

export const listDomains = async () =>
  json<{ domains: Domain[]; maxPerUser: number }>(await domainsCall('GET', '/api/domains'), 'Domains');
export const addDomain = async (name: string, token: string) =>
  json<Domain>(await domainsCall('POST', '/api/domains', { token, json: { name } }), 'Domains');
export const removeDomain = async (id: string, token: string): Promise<void> => {
  await domainsCall('DELETE', `/api/domains/${seg(id)}`, { token });
};
export const checkDomainNow = async (id: string, token: string) =>
  json<Domain>(await domainsCall('POST', `/api/domains/${seg(id)}/check-now`, { token }), 'Domains');

// Devices.

export const listDevices = async () => json<{ devices: Device[] }>(await settingsCall('GET', '/api/devices', {}), 'Devices');
export const registerDevice = async (deviceId: string, name: string, token: string): Promise<void> => {
  await settingsCall('POST', '/api/devices', { token, json: { deviceId, name } });
};
export const revokeDevice = async (id: string, token: string): Promise<void> => {
  await settingsCall('DELETE', `/api/devices/${seg(id)}`, { token });
};

// Shared texts.

export { formatSize } from '../sizes';

const CLIENTS: Readonly<Record<string, string>> = { ios: ' · iPhone app', android: ' · Android app', desktop: ' · desktop app' };

/// How a sign-in was made: "authenticator code" or "email code", and the app when known.
export function signInMethodText(entry: { method?: unknown; client?: unknown }): string {
  const method = entry.method === 'totp' ? 'authenticator code' : 'email code';
  const client = typeof entry.client === 'string' && Object.prototype.hasOwnProperty.call(CLIENTS, entry.client) ? CLIENTS[entry.client] : '';
  return method + client;
}
