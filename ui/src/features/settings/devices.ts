// This computer in the account's list of trusted devices: its own id (made once, then
// kept), the list, the registration the main window repeats (which tells it when the
// service has revoked this computer) and the unregistration before the local account goes.
import { deviceName } from '../../lib/native/app';
import { storeKvGet, storeKvSet } from '../../lib/native/store';
import { csrfTokens } from '../../lib/service/csrf';
import { serviceFetch } from '../../lib/service/fetch';
import type { Device } from '../../lib/service/settings';

export const DEVICE_ID_KEY = 'device_id';

/// A random version-4 UUID.
export function newUuid(): string {
  const c = globalThis.crypto;
  if (typeof c?.randomUUID === 'function') return c.randomUUID();
  const b = new Uint8Array(16);
  c.getRandomValues(b);
  b[6] = (b[6]! & 0x0f) | 0x40;
  b[8] = (b[8]! & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

/// This computer's id: the stored one, else a new one, stored before it is answered.
export async function getDeviceId(): Promise<string> {
  const stored = await storeKvGet(DEVICE_ID_KEY);
  if (typeof stored === 'string' && stored !== '') return stored;
  const id = newUuid();
  await storeKvSet(DEVICE_ID_KEY, id);
  return id;
}

export const isRevoked = (devices: Device[], deviceId: string): boolean =>
  devices.some((d) => d.deviceId === deviceId && !!d.revokedAt);

/// The list; "revoked" when the service says this computer is; null for any other failure.
export async function fetchDevices(): Promise<Device[] | 'revoked' | null> {
  try {
    const res = await serviceFetch('/api/devices');
    if (res.status === 401) {
      try {
        const body = (await res.json()) as { error?: unknown } | null;
        if (body?.error === 'device_revoked') return 'revoked';
      } catch {
        // not the service's refusal
      }
      return null;
    }
    if (res.status < 200 || res.status >= 300) return null;
    const doc = (await res.json()) as { devices?: unknown };
    return Array.isArray(doc?.devices) ? (doc.devices as Device[]) : null;
  } catch {
    // an answer that can't be read lists no devices
    return null;
  }
}

async function devicesToken(): Promise<string> {
  const t = (await csrfTokens())?.devicesMutate;
  return typeof t === 'string' ? t : '';
}

/// Registers this computer under its name again; "revoked" when the service cut it off.
export async function registerThisDevice(): Promise<'registered' | 'revoked' | null> {
  let id: string;
  try {
    id = await getDeviceId();
  } catch {
    // without a device id there is nothing to register
    return null;
  }
  const list = await fetchDevices();
  if (list === null) return null;
  if (list === 'revoked' || isRevoked(list, id)) return 'revoked';
  try {
    const token = await devicesToken();
    if (!token) return null;
    const name = await deviceName();
    const res = await serviceFetch('/api/devices', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': token },
      body: JSON.stringify({ deviceId: id, name }),
    });
    return res.status >= 200 && res.status < 300 ? 'registered' : null;
  } catch {
    // not registered now: the next device check tries again
    return null;
  }
}

/// Takes this computer off the list before its local account goes; failures are dropped.
export async function unregisterThisDevice(): Promise<void> {
  try {
    const id = await getDeviceId();
    const list = await fetchDevices();
    if (list === null || list === 'revoked') return;
    const own = list.find((d) => d.deviceId === id);
    if (!own || own.revokedAt) return;
    const token = await devicesToken();
    if (!token) return;
    await serviceFetch(`/api/devices/${encodeURIComponent(own.id)}`, { method: 'DELETE', headers: { 'X-CSRF-Token': token } });
  } catch {
    // the service forgets this computer at its next revocation sweep
  }
}
