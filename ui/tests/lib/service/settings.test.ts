// The settings, account, domain and device client against a fake service behind the fake
// bridge: requests as sent, the three ways failures are worded, and the shared texts.
import { beforeEach, describe, expect, it } from 'vitest';
import { ServiceError } from '../../../src/lib/service/error';
import { setSessionExpiredHandler } from '../../../src/lib/service/fetch';
import * as st from '../../../src/lib/service/settings';
import { FakeBridge } from '../../support/fake-bridge';
import { FakeService } from '../../support/fake-service';

let bridge: FakeBridge;
let svc: FakeService;
let expired = 0;
beforeEach(() => {
  bridge = new FakeBridge().install();
  svc = new FakeService(bridge);
  expired = 0;
  setSessionExpiredHandler(() => (expired += 1));
});

const last = () => svc.requests.at(-1)!;
const failure = async (p: Promise<unknown>): Promise<unknown> => p.then(() => 'resolved', (e: unknown) => e);

describe('requests', () => {
  it.each([
    ['inbound form', () => st.saveInboundForm({ enabled: true, requireVerification: false, intro: null }, 'S'), 'PUT /api/settings/inbound-form', { enabled: true, requireVerification: false, intro: null }, 'S'],
    ['signature', () => st.saveSignature(null, 'S'), 'PUT /api/settings/signature', { signatureBlob: null }, 'S'],
    ['out of office', () => st.saveOutOfOffice(true, 'Away', null, 'S'), 'PUT /api/settings/ooo', { enabled: true, subject: 'Away', body: null }, 'S'],
    ['profile', () => st.saveProfile({ displayName: 'A', phone: '' }, 'A'), 'PUT /api/account', { displayName: 'A', phone: '' }, 'A'],
    ['passphrase start', () => st.startPassphraseChange('A'), 'POST /api/account/passphrase/start', undefined, 'A'],
    ['key storage off', () => st.setServerKeyStorage(false, 'K', 'A'), 'POST /api/account/key-storage', { store: false }, 'A'],
    ['key storage on', () => st.setServerKeyStorage(true, 'K', 'A'), 'POST /api/account/key-storage', { store: true, encryptedPrivateKeyArmored: 'K' }, 'A'],
    ['sign-in notice', () => st.setSignInNotice(true, 'A'), 'POST /api/account/sign-in-notice', { enabled: true }, 'A'],
    ['add domain', () => st.addDomain('example.org', 'D'), 'POST /api/domains', { name: 'example.org' }, 'D'],
    ['remove domain with "/" and "?"', () => st.removeDomain('d/1?x', 'D'), 'DELETE /api/domains/d%2F1%3Fx', undefined, 'D'],
    ['check domain with "/" and "?"', () => st.checkDomainNow('d/1?x', 'D'), 'POST /api/domains/d%2F1%3Fx/check-now', undefined, 'D'],
    ['revoke device', () => st.revokeDevice('dev/2?', 'V'), 'DELETE /api/devices/dev%2F2%3F', undefined, 'V'],
    ['list domains', () => st.listDomains(), 'GET /api/domains', undefined, undefined],
  ])('%s', async (_, run, route, body, token) => {
    svc.on(route, { body: {} });
    await run();
    const r = last();
    expect(`${r.method} ${r.path}`).toBe(route);
    expect(svc.header(r, 'X-CSRF-Token')).toBe(token);
    if (body === undefined) {
      expect(r.body).toBeUndefined();
      expect(svc.header(r, 'Content-Type')).toBeUndefined();
    } else {
      expect(JSON.parse(r.body!)).toEqual(body);
      expect(svc.header(r, 'Content-Type')).toBe('application/json');
    }
  });

  it('reads the stored form, the key storage and the domain list', async () => {
    svc.on('PUT /api/settings/inbound-form', { body: { enabled: true, requireVerification: true, intro: 'Hi', token: 'tok' } });
    svc.on('POST /api/account/key-storage', { body: { keyStored: true } });
    svc.on('GET /api/domains', { body: { domains: [{ id: 'd1', name: 'a.org', status: 'pending', records: [] }], maxPerUser: 3 } });
    expect((await st.saveInboundForm({ enabled: true, requireVerification: true, intro: 'Hi' }, 'S')).token).toBe('tok');
    expect(await st.setServerKeyStorage(true, 'K', 'A')).toBe(true);
    expect((await st.listDomains()).maxPerUser).toBe(3);
  });
});

describe('failures', () => {
  const fields = (e: unknown) => {
    const s = e as ServiceError;
    return { cls: s instanceof ServiceError, status: s.status, code: s.code, message: s.message, removableFrom: st.removableFromOf(e) };
  };

  it.each([
    ['settings refusal', 'PUT /api/settings/signature', { status: 500, body: '' }, () => st.saveSignature(null, 'S'), { cls: true, status: 500, code: 'http_500', message: 'Settings API error (500)', removableFrom: null }],
    ['account 422 that is not JSON', 'PUT /api/account', { status: 422, body: 'Unprocessable <b>' }, () => st.saveProfile({ displayName: '', phone: '' }, 'A'), { cls: true, status: 422, code: 'unknown_error', message: 'Account API error 422: unknown_error', removableFrom: null }],
    ['account refusal with a code', 'POST /api/account/totp/activate', { status: 400, body: { error: 'invalid_code' } }, () => st.activateTotp('1', 'A'), { cls: true, status: 400, code: 'invalid_code', message: 'Account API error 400: invalid_code', removableFrom: null }],
    ['domain 409 mailbox_locked', 'DELETE /api/domains/d1', { status: 409, body: { error: 'mailbox_locked', removableFrom: '2026-03-01T00:00:00Z' } }, () => st.removeDomain('d1', 'D'), { cls: true, status: 409, code: 'mailbox_locked', message: 'Domains API error (409: mailbox_locked)', removableFrom: '2026-03-01T00:00:00Z' }],
    ['domain 500 with an empty body', 'GET /api/domains', { status: 500, body: '' }, () => st.listDomains(), { cls: true, status: 500, code: 'http_500', message: 'Domains API error (500: http_500)', removableFrom: null }],
  ])('%s', async (_, route, reply, run, want) => {
    svc.on(route, reply);
    expect(fields(await failure(run()))).toEqual(want);
  });

  it('words transport failures per family: settings and domains as status 0, account as it came', async () => {
    svc.down = 'connection refused';
    expect(fields(await failure(st.saveSignature(null, 'S')))).toMatchObject({ cls: true, status: 0, message: 'connection refused' });
    expect(fields(await failure(st.listDomains()))).toMatchObject({ cls: true, status: 0, code: 'connection refused', message: 'Domains API error (0: connection refused)' });
    const account = await failure(st.loadProfile());
    expect(account).not.toBeInstanceOf(ServiceError);
    expect(String(account)).toContain('connection refused');
    await expect(st.loadMe()).rejects.not.toBeInstanceOf(ServiceError);
  });

  it('loadMe refuses a non-2xx answer with its own sentence', async () => {
    svc.on('GET /api/auth/me', { status: 503, body: '' });
    await expect(st.loadMe()).rejects.toThrow('Could not load your account (HTTP 503).');
  });

  it('the three finishing calls leave a 401 to the screen; the others run the session-lost handling', async () => {
    svc.onPrefix('POST /api/account/', () => ({ status: 401, body: { error: 'invalid_code' } }));
    for (const run of [() => st.finishPassphraseChange('1', 'K', 'A'), () => st.finishAccountDeletion('1', 'A'), () => st.finishExternalEmailChange('a@b.c', '1', 'A')]) {
      expect(fields(await failure(run()))).toMatchObject({ status: 401, code: 'invalid_code' });
    }
    await Promise.resolve();
    expect(expired).toBe(0);
    await failure(st.startAccountDeletion('A'));
    await Promise.resolve();
    expect(expired).toBe(1);
  });
});

describe('shared texts', () => {
  it.each([
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '2 KB'],
    [1024 * 1024, '1.0 MB'],
    [1024 ** 3, '1.00 GB'],
  ])('formatSize(%d) is %s', (n, text) => {
    expect(st.formatSize(n)).toBe(text);
  });

  it.each([
    [{ method: 'totp', client: 'web' }, 'authenticator code'],
    [{ method: 'totp', client: 'ios' }, 'authenticator code · iPhone app'],
    [{ method: 'email', client: 'android' }, 'email code · Android app'],
    [{ method: 'other', client: 'desktop' }, 'email code · desktop app'],
    [{ method: 'email', client: 'toString' }, 'email code'],
  ])('signInMethodText(%o) is %s', (entry, text) => {
    expect(st.signInMethodText(entry)).toBe(text);
  });
});
