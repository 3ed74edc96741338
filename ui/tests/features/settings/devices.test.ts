// @vitest-environment happy-dom
// This computer's device id and registration, the trusted-devices list, and the Locking
// and Offline sign-in blocks, over the fake bridge and service.
import { afterEach, describe, expect, it } from 'vitest';
import LockingBlocks from '../../../src/features/settings/LockingBlocks.svelte';
import TrustedDevices from '../../../src/features/settings/TrustedDevices.svelte';
import { getDeviceId, registerThisDevice, unregisterThisDevice } from '../../../src/features/settings/devices';
import { resetPreferences } from '../../../src/lib/preferences';
import type { Device } from '../../../src/lib/service/settings';
import { ScreenKit } from './screen-kit';

let kit: ScreenKit;
afterEach(() => {
  kit?.close();
  resetPreferences();
});

const TOKENS = { accountMutate: 'AT', devicesMutate: 'DV' };
const device = (deviceId: string, over: Partial<Device> = {}): Device => ({ id: `srv-${deviceId}`, deviceId, name: `Box ${deviceId}`, lastSeenAt: '2026-12-15T10:00:00Z', revokedAt: null, ...over });

describe('the device registry', () => {
  it('makes the id once, stores it, and answers it from then on', async () => {
    kit = new ScreenKit({ tokens: TOKENS });
    const first = await getDeviceId();
    expect(first).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(kit.bridge.kv.get('device_id')).toBe(first);
    expect(await getDeviceId()).toBe(first);
  });

  it.each([
    ['a 401 "device_revoked"', { status: 401, body: { error: 'device_revoked' } }, 'revoked'],
    ['this computer listed as revoked', { body: { devices: [device('me', { revokedAt: '2026-12-14T00:00:00Z' })] } }, 'revoked'],
    ['a refused list', { status: 500, body: {} }, null],
  ] as const)('%s gives %s without any POST', async (_, reply, want) => {
    kit = new ScreenKit({ tokens: TOKENS });
    kit.bridge.kv.set('device_id', 'me');
    kit.svc.on('GET /api/devices', reply);
    expect(await registerThisDevice()).toBe(want);
    expect(kit.svc.requests.filter((r) => r.method === 'POST')).toEqual([]);
  });

  it('registers under the computer name on every check; unregisters by the server id', async () => {
    kit = new ScreenKit({ tokens: TOKENS });
    kit.bridge.kv.set('device_id', 'me');
    kit.bridge.answer('device_name', 'alice-laptop');
    kit.svc.on('GET /api/devices', { body: { devices: [device('other'), device('me')] } }).on('POST /api/devices', { status: 201 }).on('DELETE /api/devices/srv-me', { status: 204 });
    expect(await registerThisDevice()).toBe('registered');
    expect(await registerThisDevice()).toBe('registered');
    const posts = kit.svc.requests.filter((r) => r.method === 'POST');
    expect(posts.map((r) => JSON.parse(r.body!))).toEqual([{ deviceId: 'me', name: 'alice-laptop' }, { deviceId: 'me', name: 'alice-laptop' }]);
    expect(kit.svc.header(posts[0]!, 'X-CSRF-Token')).toBe('DV');
    await unregisterThisDevice();
    expect(kit.svc.requests.at(-1)).toMatchObject({ method: 'DELETE', path: '/api/devices/srv-me' });
  });
});

describe('trusted devices', () => {
  it('marks this computer (no Revoke there) and revoked ones; revoking confirms, deletes and reloads', async () => {
    kit = new ScreenKit({ tokens: TOKENS });
    kit.bridge.kv.set('device_id', 'me');
    let list = [device('me'), device('phone'), device('old', { revokedAt: '2026-11-01T00:00:00Z' }), device('anon', { name: null })];
    kit.svc.on('GET /api/devices', () => ({ body: { devices: list } })).on('DELETE /api/devices/srv-phone', () => {
      list = list.map((d) => (d.deviceId === 'phone' ? { ...d, revokedAt: '2026-12-16T09:00:00Z' } : d));
      return { status: 204 };
    });
    kit.show(TrustedDevices);
    await kit.settle();
    const rows = kit.all('device-row');
    const texts = rows.map((r) => r.textContent!.replace(/\s+/g, ' ').trim());
    expect(texts[0]).toBe('Box me This computer');
    expect(texts[2]).toBe('Box old Revoked');
    expect(texts[3]).toMatch(/^Unnamed device Last seen .+ Revoke$/);
    expect(rows.map((r) => r.querySelector('[data-testid="device-revoke"]') !== null)).toEqual([false, true, false, true]);

    await kit.click(rows[1]!.querySelector<HTMLElement>('[data-testid="device-revoke"]')!);
    expect(kit.confirms).toEqual(['Revoke “Box phone”?\n\nIt loses its stored key at its next unlock and will need a full sign-in.']);
    expect(kit.all('device-row')[1]!.textContent).toContain('Revoked');
  });

  it('a refused load shows its status with Try again', async () => {
    kit = new ScreenKit({ tokens: TOKENS });
    let status = 503;
    kit.svc.on('GET /api/devices', () => ({ status, body: status === 200 ? { devices: [] } : {} }));
    kit.show(TrustedDevices);
    await kit.settle();
    expect(kit.text('devices-error')).toBe('Could not load your devices (HTTP 503).');
    status = 200;
    await kit.click('devices-retry');
    expect(kit.text('devices-empty')).toMatch(/^No trusted devices\./);
  });
});

describe('locking and offline sign-in', () => {
  function offline(present: boolean, trusted: boolean) {
    kit = new ScreenKit({ tokens: TOKENS });
    const order: string[] = [];
    kit.bridge.answer('cached_key_present', present).answer('is_trusted', trusted);
    kit.bridge.on('set_trusted', ({ trusted }) => (order.push(`set_trusted ${trusted}`), null));
    kit.bridge.on('forget_cached_key', () => (order.push('forget_cached_key'), null));
    let changed = 0;
    kit.show(LockingBlocks, { canLock: present, onDeviceKeyChanged: () => (changed += 1) });
    return { order, changed: () => changed };
  }

  it.each([
    [true, true, true, false, /^This device can open your account with your passphrase alone/],
    [true, false, false, false, /^Off: signing in always requires the emailed code/],
    [false, false, false, true, /^No key copy is stored on this device\./],
  ])('present %s, trusted %s: checked %s, disabled %s', async (present, trusted, checked, disabled, hint) => {
    offline(present, trusted);
    await kit.settle();
    const box = kit.$<HTMLInputElement>('offline-keep')!;
    expect([box.checked, box.disabled]).toEqual([checked, disabled]);
    expect(kit.text('offline-hint')).toMatch(hint);
  });

  it('turning the copy off stops trusting first, then forgets the key; turning on trusts', async () => {
    const r = offline(true, true);
    await kit.settle();
    await kit.click('offline-keep');
    expect(r.order).toEqual(['set_trusted false', 'forget_cached_key']);
    expect(r.changed()).toBe(1);
    expect(kit.$<HTMLInputElement>('offline-keep')!.disabled).toBe(true);
    kit.close();
    const on = offline(true, false);
    await kit.settle();
    await kit.click('offline-keep');
    expect(on.order).toEqual(['set_trusted true']);
    expect(kit.$<HTMLInputElement>('offline-keep')!.checked).toBe(true);
  });

  it('a refused change keeps the box as it was and says why', async () => {
    offline(true, true);
    kit.bridge.fail('set_trusted', 'store not open');
    await kit.settle();
    await kit.click('offline-keep');
    expect(kit.text('offline-error')).toBe('store not open');
    expect(kit.$<HTMLInputElement>('offline-keep')!.checked).toBe(true);
  });

  it('auto-lock: the choices with their labels, a change stored; without a cached key only the hint', async () => {
    offline(true, true);
    await kit.settle();
    const sel = kit.$<HTMLSelectElement>('auto-lock')!;
    expect([...sel.options].map((o) => o.textContent)).toEqual(['Never (until close)', '5 minutes', '15 minutes', '1 hour', '24 hours']);
    expect(sel.value).toBe('60');
    kit.select('auto-lock', '5');
    await kit.settle();
    expect(kit.bridge.kv.get('auto_lock_minutes')).toBe('5');
    kit.close();
    offline(false, false);
    await kit.settle();
    expect(kit.$('auto-lock')).toBeNull();
    expect(kit.text('locking-unavailable')).toBe('Locking becomes available once a cached key exists on this device.');
  });
});
