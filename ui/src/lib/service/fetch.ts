// The service fetch: the one place where a service path becomes a relayed request and an
// answer of 401 becomes the session-expired or the device-removed path.
import { SERVICE_ORIGIN } from '../config';
import { relayFetch, type RelayInit, type Transport } from './relay';

/// The service origin without a trailing "/".
export function trimBase(origin: string): string {
  return origin.endsWith('/') ? origin.slice(0, -1) : origin;
}

let serviceBase = trimBase(SERVICE_ORIGIN);
let transport: Transport = relayFetch;
let sessionExpiredHandler: (() => unknown) | null = null;
let deviceRemovedHandler: (() => unknown) | null = null;

export const getServiceBase = (): string => serviceBase;
export function setServiceBase(origin: string): void {
  serviceBase = trimBase(origin);
}
export function setTransport(t: Transport): void {
  transport = t;
}
export const getTransport = (): Transport => transport;

/// Set by the main root when it enters after a sign-in; never set in other windows.
export function setSessionExpiredHandler(h: (() => unknown) | null): void {
  sessionExpiredHandler = h;
}
export function setDeviceRemovedHandler(h: (() => unknown) | null): void {
  deviceRemovedHandler = h;
}

export interface ServiceFetchOptions {
  /// Whether a 401 runs the handlers (default true).
  notify401?: boolean;
}

// Handlers are started, not awaited; their failures are theirs.
function start(h: () => unknown): void {
  try {
    const r = h();
    // a listener's own failure is no concern of the request
    if (r && typeof (r as Promise<unknown>).catch === 'function') (r as Promise<unknown>).catch(() => {});
  } catch {
    // ignored: the caller still gets its answer
  }
}

async function isDeviceRevoked(res: Response): Promise<boolean> {
  try {
    const body = JSON.parse(await res.clone().text());
    return body !== null && typeof body === 'object' && body.error === 'device_revoked';
  } catch {
    // a body that is no JSON isn't the revocation
    return false;
  }
}

/// Requests serviceBase + path; returns the response whatever its status.
export async function serviceFetch(path: string, init: RelayInit = {}, options: ServiceFetchOptions = {}): Promise<Response> {
  const res = await transport(serviceBase + path, init);
  if (res.status === 401 && options.notify401 !== false) {
    if (deviceRemovedHandler && (await isDeviceRevoked(res))) start(deviceRemovedHandler);
    else if (sessionExpiredHandler) start(sessionExpiredHandler);
  }
  return res;
}

/// True when the service answers at all, whatever the status.
export async function isServiceReachable(): Promise<boolean> {
  try {
    await relayFetch(serviceBase + '/api/auth/me', { method: 'GET' });
    return true;
  } catch {
    // a request that fails is an unreachable service
    return false;
  }
}
