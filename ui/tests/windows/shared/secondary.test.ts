import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { LOCK_STATE, ACTIVITY } from '../../../src/lib/native/events';
import { setTransport } from '../../../src/lib/service/fetch';
import { relayFetch } from '../../../src/lib/service/relay';
import { SecondaryWindow, type WindowState } from '../../../src/windows/shared/secondary';
import { FakeBridge, NATIVE } from '../../support/fake-bridge';
import { FakeClock } from '../../support/fake-clock';
import { setClock } from '../../../src/lib/clock';

const flush = () => new Promise((r) => setTimeout(r, 0));

class FakeTarget {
  listeners = new Map<string, Set<() => void>>();
  addEventListener(type: string, l: () => void) {
    if (!this.listeners.has(type)) this.listeners.set(type, new Set());
    this.listeners.get(type)!.add(l);
  }
  removeEventListener(type: string, l: () => void) {
    this.listeners.get(type)?.delete(l);
  }
  fire(type: string) {
    for (const l of this.listeners.get(type) ?? []) l();
  }
}

let fake: FakeBridge;
let unlocked: boolean;
let loads: number;
let refreshes: number;
let states: WindowState['kind'][];
let target: FakeTarget;
let clock: FakeClock;

let reloads: number;
function make(loadData = async () => void loads++) {
  return new SecondaryWindow(
    {
      loadData,
      refresh: async () => void refreshes++,
      reload: () => void reloads++,
      target,
    },
    (s) => states.push(s.kind),
  );
}

let meName = 'ada';
const me = () => ({ username: meName, publicKeyArmored: 'k', displayName: 'Ada', accountType: 'personal', permissions: {} });

afterEach(() => setClock(null));

beforeEach(() => {
  fake = new FakeBridge().install();
  setTransport(relayFetch);
  unlocked = false;
  loads = 0;
  refreshes = 0;
  reloads = 0;
  meName = 'ada';
  states = [];
  target = new FakeTarget();
  clock = new FakeClock(1_000_000).install();
  fake.on('crypto_is_unlocked', () => unlocked);
  fake.on('http_request', (a) => {
    const url = (a.req as { url: string }).url;
    if (url.endsWith('/api/auth/csrf-token')) return { status: 200, headers: [], body: '{"tokens":{}}' };
    if (url.endsWith('/api/auth/me')) return { status: 200, headers: [], body: JSON.stringify(me()) };
    return { status: 404, headers: [], body: '' };
  });
  fake.answer('plugin:event|emit', null);
});

const urls = () => fake.callsOf('http_request').map((a) => (a.req as { url: string }).url.replace(/^https:\/\/[^/]+/, ''));

describe('secondary window start-up', () => {
  it('fetches tokens, then the identity, then its own data when unlocked', async () => {
    unlocked = true;
    await make().start();
    expect(urls()).toEqual(['/api/auth/csrf-token', '/api/auth/me']);
    expect(loads).toBe(1);
    expect(states).toEqual(['ready']);
  });

  it('opened while locked, loads only after the lock-state event with false', async () => {
    const w = make();
    await w.start();
    expect(states).toEqual(['locked']);
    expect(loads).toBe(0);
    expect(urls()).toEqual([]);
    unlocked = true;
    fake.deliver(LOCK_STATE, false);
    await flush();
    expect(loads).toBe(1);
    expect(states).toEqual(['locked', 'ready']);
  });

  it('locks while ready and comes back without reloading', async () => {
    unlocked = true;
    const w = make();
    await w.start();
    unlocked = false;
    fake.deliver(LOCK_STATE, true);
    await flush();
    unlocked = true;
    fake.deliver(LOCK_STATE, false);
    await flush();
    expect(states).toEqual(['ready', 'locked', 'ready']);
    expect(loads).toBe(1);
  });

  it.each([
    ['another user signs in: the window starts afresh', 'bob', 1, ['ready', 'locked']],
    ['the same user signs in again: it comes back with the new session’s tokens', 'ada', 0, ['ready', 'locked', 'ready']],
  ])('after a sign-out, %s', async (_n, next, wantReloads, wantStates) => {
    unlocked = true;
    const w = make();
    await w.start();
    // A sign-out: locked, and the store closed with it.
    unlocked = false;
    fake.fail('store_kv_get', 'store not open');
    fake.deliver(LOCK_STATE, true);
    await flush();
    await flush();
    meName = next;
    unlocked = true;
    fake.answer('store_kv_get', null);
    fake.deliver(LOCK_STATE, false);
    for (let i = 0; i < 5; i++) await flush();
    expect(reloads).toBe(wantReloads);
    expect(states).toEqual(wantStates);
    expect(loads).toBe(1);
    expect(urls()).toEqual(['/api/auth/csrf-token', '/api/auth/me', '/api/auth/csrf-token', '/api/auth/me']);
  });

  it('asks the native side instead of trusting the payload', async () => {
    unlocked = true;
    await make().start();
    fake.deliver(LOCK_STATE, true); // still unlocked natively
    await flush();
    expect(states).toEqual(['ready']);
  });

  it('shows the mapped message when a step fails', async () => {
    unlocked = true;
    await make(async () => {
      throw new Error('{"error":"over_quota"}');
    }).start();
    expect(states).toEqual(['error']);
  });

  it('shows the native text when the relay fails', async () => {
    unlocked = true;
    fake.fail('http_request', NATIVE.unreachable);
    const got: WindowState[] = [];
    await new SecondaryWindow({ loadData: async () => {}, target }, (s) => got.push(s)).start();
    expect(got).toEqual([{ kind: 'error', message: NATIVE.unreachable }]);
  });

  it('refreshes on focus only while ready', async () => {
    const w = make();
    await w.start();
    target.fire('focus');
    expect(refreshes).toBe(0);
    unlocked = true;
    fake.deliver(LOCK_STATE, false);
    await flush();
    target.fire('focus');
    expect(refreshes).toBe(1);
    w.stop();
    target.fire('focus');
    expect(refreshes).toBe(1);
  });

  it('sends at most one activity event per 10 seconds', async () => {
    await make().start();
    target.fire('keydown');
    target.fire('keydown');
    clock.time += 9_999;
    target.fire('mousedown');
    clock.time += 1;
    target.fire('keydown');
    clock.time += 10_000;
    target.fire('keydown');
    await flush();
    expect(fake.callsOf('plugin:event|emit')).toEqual([
      { event: ACTIVITY, payload: null },
      { event: ACTIVITY, payload: null },
      { event: ACTIVITY, payload: null },
    ]);
  });
});
