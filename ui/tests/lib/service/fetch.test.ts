import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  getServiceBase,
  isServiceReachable,
  serviceFetch,
  setDeviceRemovedHandler,
  setSessionExpiredHandler,
  setTransport,
} from '../../../src/lib/service/fetch';
import { relayFetch } from '../../../src/lib/service/relay';
import { FakeBridge, NATIVE } from '../../support/fake-bridge';
import { NativeError } from '../../../src/lib/native/bridge';

let fake: FakeBridge;
const expired = vi.fn();
const removed = vi.fn();

beforeEach(() => {
  fake = new FakeBridge().install();
  setTransport(relayFetch);
  expired.mockReset();
  removed.mockReset();
  setSessionExpiredHandler(expired);
  setDeviceRemovedHandler(removed);
});
afterEach(() => {
  setSessionExpiredHandler(null);
  setDeviceRemovedHandler(null);
});

const answer = (status: number, body = '') => fake.answer('http_request', { status, headers: [], body });

describe('serviceFetch', () => {
  it('requests the service base followed by the path', async () => {
    answer(200, '{}');
    await serviceFetch('/api/auth/me', { method: 'GET' });
    expect((fake.callsOf('http_request')[0]!.req as { url: string }).url).toBe(getServiceBase() + '/api/auth/me');
  });

  it.each([
    ['device_revoked with both handlers', '{"error":"device_revoked"}', true, true, 'removed'],
    ['device_revoked with blanks around it', '  {"error":"device_revoked"} ', true, true, 'removed'],
    ['device_revoked without a device handler', '{"error":"device_revoked"}', false, true, 'expired'],
    ['another error word', '{"error":"unauthorized"}', true, true, 'expired'],
    ['a body that is not JSON', 'Unauthorized', true, true, 'expired'],
    ['an empty body', '', true, true, 'expired'],
    ['JSON that is not an object', '"device_revoked"', true, true, 'expired'],
    ['no handler at all', '{"error":"device_revoked"}', false, false, 'none'],
  ])('401 with %s', async (_, body, withRemoved, withExpired, ran) => {
    if (!withRemoved) setDeviceRemovedHandler(null);
    if (!withExpired) setSessionExpiredHandler(null);
    answer(401, body);
    const res = await serviceFetch('/api/x');
    expect(res.status).toBe(401);
    expect(await res.text()).toBe(body); // the caller can still read the body
    expect(removed).toHaveBeenCalledTimes(ran === 'removed' ? 1 : 0);
    expect(expired).toHaveBeenCalledTimes(ran === 'expired' ? 1 : 0);
  });

  it('runs no handler for a 401 with notify401 false', async () => {
    answer(401, '{"error":"device_revoked"}');
    const res = await serviceFetch('/api/account/passphrase', { method: 'POST' }, { notify401: false });
    expect(res.status).toBe(401);
    expect(removed).not.toHaveBeenCalled();
    expect(expired).not.toHaveBeenCalled();
  });

  it.each([200, 403, 404, 500])('runs no handler for %d', async (status) => {
    answer(status, '{"error":"device_revoked"}');
    await serviceFetch('/api/x');
    expect(removed).not.toHaveBeenCalled();
    expect(expired).not.toHaveBeenCalled();
  });

  it('starts a handler without waiting for it, and its failure is not the caller’s', async () => {
    setSessionExpiredHandler(() => new Promise((_, reject) => setTimeout(() => reject(new Error('overlay')), 5)));
    answer(401, '');
    const res = await serviceFetch('/api/x');
    expect(res.status).toBe(401);
    await new Promise((r) => setTimeout(r, 10));
  });

  it('runs the handler once per request that sees a 401', async () => {
    answer(401, '');
    await Promise.all([serviceFetch('/a'), serviceFetch('/b'), serviceFetch('/c')]);
    expect(expired).toHaveBeenCalledTimes(3);
  });

  it('passes a relay failure to the caller without running handlers', async () => {
    fake.fail('http_request', NATIVE.unreachable);
    await expect(serviceFetch('/api/x')).rejects.toEqual(new NativeError(NATIVE.unreachable));
    expect(expired).not.toHaveBeenCalled();
  });
});

describe('isServiceReachable', () => {
  it.each([200, 401, 503])('is true for any answer (%d)', async (status) => {
    answer(status);
    expect(await isServiceReachable()).toBe(true);
    expect((fake.callsOf('http_request')[0]!.req as { url: string }).url).toBe(getServiceBase() + '/api/auth/me');
    expect(expired).not.toHaveBeenCalled();
  });
  it('is false when the relay fails', async () => {
    fake.fail('http_request', NATIVE.unreachable);
    expect(await isServiceReachable()).toBe(false);
  });
});
