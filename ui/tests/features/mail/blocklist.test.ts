// The blocklist client against the fake service, with the native encryption faked as a
// reversible wrapper so the stored blob can be read back.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setBridge } from '../../../src/lib/native/bridge';
import { ServiceError } from '../../../src/lib/service/error';
import {
  addBlockedSenders,
  listBlockedSenders,
  normaliseBlockedValue,
} from '../../../src/features/mail/blocklist';
import { setClock } from '../../../src/lib/clock';
import { FakeBridge } from '../../support/fake-bridge';
import { FakeClock } from '../../support/fake-clock';
import { FakeService } from '../../support/fake-service';

let bridge: FakeBridge;
let svc: FakeService;
let stored: unknown;

beforeEach(() => {
  new FakeClock(NOW).install();
  bridge = new FakeBridge().install();
  bridge.on('crypto_encrypt', ({ plaintext, recipients }) => `enc[${(recipients as string[]).join(',')}]:${plaintext}`);
  bridge.on('crypto_decrypt_text', ({ armored }) => String(armored).replace(/^enc\[[^\]]*\]:/, ''));
  svc = new FakeService(bridge);
  stored = { blob: null };
  svc.on('GET /api/blocklist', () => ({ body: stored }));
  svc.on('PUT /api/blocklist', (r) => {
    stored = { blob: JSON.parse(r.body!).blob };
    return { status: 204 };
  });
});
afterEach(() => {
  setBridge(null);
  setClock(null);
});

const put = () => JSON.parse(svc.requests.filter((r) => r.method === 'PUT').at(-1)!.body!);
const NOW = Date.parse('2026-12-15T10:00:00Z');

describe('blocked senders', () => {
  it.each([
    [' @Example.COM ', 'domain', 'example.com'],
    ['@@x.test', 'domain', '@x.test'],
    [' Bob@X.Test ', 'address', 'bob@x.test'],
    ['@x.test', 'address', '@x.test'],
  ] as const)('normalises %j as %s to %j', (value, type, want) => {
    expect(normaliseBlockedValue(value, type)).toBe(want);
  });

  it('adds new entries once, normalised, and saves both forms of the whole list', async () => {
    stored = { blob: 'enc[k]:' + JSON.stringify([{ value: 'Bob@X.test', type: 'address', addedAt: '2026-01-01T00:00:00Z' }]) };
    const list = await addBlockedSenders(
      [
        { value: '@Spam.Example', type: 'domain' },
        { value: 'bob@x.TEST', type: 'address' },
        { value: 'spam.example', type: 'domain' },
        { value: '  ', type: 'address' },
      ],
      'KEY',
      'tok',
    );
    expect(list).toEqual([
      { value: 'Bob@X.test', type: 'address', addedAt: '2026-01-01T00:00:00Z' },
      { value: 'spam.example', type: 'domain', addedAt: '2026-12-15T10:00:00.000Z' },
    ]);
    const req = svc.requests.find((r) => r.method === 'PUT')!;
    expect(svc.header(req, 'X-CSRF-Token')).toBe('tok');
    expect(svc.header(req, 'Content-Type')).toBe('application/json');
    expect(put().entries).toEqual([
      { value: 'Bob@X.test', type: 'address' },
      { value: 'spam.example', type: 'domain' },
    ]);
    expect(put().blob.startsWith('enc[KEY]:')).toBe(true);
    expect(await listBlockedSenders()).toEqual(list);
  });

  it('an address already listed adds nothing but still saves', async () => {
    stored = { blob: 'enc[k]:' + JSON.stringify([{ value: 'a@x.test', type: 'address' }]) };
    await addBlockedSenders([{ value: 'A@X.TEST', type: 'address' }], 'KEY', 'tok');
    expect(put().entries).toEqual([{ value: 'a@x.test', type: 'address' }]);
  });

  it('reads odd stored lists leniently', async () => {
    for (const [blob, want] of [
      [null, []],
      ['', []],
      ['enc[k]:{"value":"x"}', []],
      [
        'enc[k]:' + JSON.stringify([{ value: 'a.test', type: 'Domain' }, { value: '' }, 'x', { value: 'b.test', type: 'domain', addedAt: 5 }]),
        [
          { value: 'a.test', type: 'address', addedAt: '' },
          { value: 'b.test', type: 'domain', addedAt: '' },
        ],
      ],
    ] as const) {
      stored = { blob };
      expect(await listBlockedSenders()).toEqual(want);
    }
  });

  it('fails with the status, or 0 without an answer', async () => {
    svc.on('GET /api/blocklist', { status: 503 });
    await expect(listBlockedSenders()).rejects.toMatchObject({ name: 'ServiceError', status: 503, message: 'Blocklist API error (503)' });
    svc.down = 'Could not reach Quorvelle.';
    const e = await listBlockedSenders().catch((x: unknown) => x);
    expect(e).toBeInstanceOf(ServiceError);
    expect(e).toMatchObject({ status: 0, message: 'Blocklist API error (0)' });
  });
});
