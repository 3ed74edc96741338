import { beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../../../src/lib/service/fetch';
import {
  clearIdentity,
  currentIdentity,
  hasPermission,
  identityFromMe,
  loadIdentity,
  loadIdentityCache,
  reloadIdentity,
  saveIdentityCache,
  setIdentity,
  IDENTITY_CACHE_KEY,
} from '../../../src/lib/service/identity';
import { relayFetch } from '../../../src/lib/service/relay';
import { FakeBridge, NATIVE } from '../../support/fake-bridge';
import { NativeError } from '../../../src/lib/native/bridge';

const ME = {
  username: 'ada',
  primaryEmail: 'ada@quorvelle.com',
  primaryMailboxId: 'mb1',
  publicKeyArmored: '-----BEGIN PGP PUBLIC KEY BLOCK-----',
  displayName: 'Ada',
  accountType: 'personal',
  permissions: { drive: true, boards: true, contacts: false, notes: 1, aliases: 'true' },
  settings: { effective: { allowImagesInMail: true, composeRichDefault: 1, mailViewHtml: false, autoSaveContacts: 0, proxyRemoteImages: false } },
  extra: 'ignored',
};

let fake: FakeBridge;
beforeEach(() => {
  fake = new FakeBridge().install();
  setTransport(relayFetch);
  clearIdentity();
});
const meAnswer = (status: number, body: unknown) =>
  fake.answer('http_request', { status, headers: [['Content-Type', 'application/json']], body: typeof body === 'string' ? body : JSON.stringify(body) });

describe('identity from the service answer', () => {
  it('takes the fields and applies the settings rules', () => {
    expect(identityFromMe(ME)).toEqual({
      username: 'ada',
      primaryEmail: 'ada@quorvelle.com',
      primaryMailboxId: 'mb1',
      publicKeyArmored: '-----BEGIN PGP PUBLIC KEY BLOCK-----',
      displayName: 'Ada',
      accountType: 'personal',
      permissions: { drive: true, boards: true, contacts: false, notes: 1, aliases: 'true' },
      settings: { allowImagesInMail: true, composeRichDefault: false, mailViewHtml: false, autoSaveContacts: true, proxyRemoteImages: false },
    });
  });

  it('defaults what is missing', () => {
    const i = identityFromMe({ username: 'bo', publicKeyArmored: 'k', displayName: 'Bo', accountType: 'family' });
    expect(i.primaryEmail).toBe('');
    expect(i.primaryMailboxId).toBeNull();
    expect(i.permissions).toEqual({});
    expect(i.settings).toEqual({ allowImagesInMail: false, composeRichDefault: false, mailViewHtml: false, autoSaveContacts: true, proxyRemoteImages: true });
  });
});

describe('hasPermission', () => {
  it.each([
    ['drive', true],
    ['boards', true],
    ['contacts', false], // false
    ['notes', false], // 1, not true
    ['aliases', false], // the text "true"
    ['external_accounts', false], // missing
    ['toString', false],
  ])('%s → %s', (name, granted) => {
    setIdentity(identityFromMe(ME));
    expect(hasPermission(name)).toBe(granted);
  });

  it('grants nothing without an identity', () => {
    expect(hasPermission('drive')).toBe(false);
  });
});

describe('reloadIdentity', () => {
  it('sets the identity from a 2xx answer and returns the status', async () => {
    meAnswer(200, ME);
    expect(await reloadIdentity()).toBe(200);
    expect(currentIdentity()?.username).toBe('ada');
    const req = fake.callsOf('http_request')[0]!.req as { url: string; method: string };
    expect(req.url.endsWith('/api/auth/me')).toBe(true);
    expect(req.method).toBe('GET');
  });

  it('clears the identity on a refusal', async () => {
    setIdentity(identityFromMe(ME));
    meAnswer(401, '{"error":"unauthorized"}');
    expect(await reloadIdentity()).toBe(401);
    expect(currentIdentity()).toBeNull();
  });

  it('throws a relay failure to the caller', async () => {
    fake.fail('http_request', NATIVE.unreachable);
    await expect(reloadIdentity()).rejects.toEqual(new NativeError(NATIVE.unreachable));
  });
});

describe('identity cache', () => {
  it('round-trips with exactly the identity field names', async () => {
    const i = identityFromMe(ME);
    await saveIdentityCache(i);
    const stored = JSON.parse(fake.kv.get(IDENTITY_CACHE_KEY)!);
    expect(Object.keys(stored).sort()).toEqual(
      ['accountType', 'displayName', 'permissions', 'primaryEmail', 'primaryMailboxId', 'publicKeyArmored', 'settings', 'username'].sort(),
    );
    expect(Object.keys(stored.settings).sort()).toEqual(
      ['allowImagesInMail', 'autoSaveContacts', 'composeRichDefault', 'mailViewHtml', 'proxyRemoteImages'].sort(),
    );
    expect(await loadIdentityCache()).toEqual(i);
  });

  it.each([
    ['missing', undefined],
    ['empty text', ''],
    ['bad JSON', '{"username":'],
    ['not an object', '["ada"]'],
    ['without accountType', JSON.stringify({ username: 'ada' })],
    ['accountType not text', JSON.stringify({ username: 'ada', accountType: 3 })],
    ['username not text', JSON.stringify({ username: null, accountType: 'personal' })],
  ])('counts %s as no cache', async (_, value) => {
    if (value !== undefined) fake.kv.set(IDENTITY_CACHE_KEY, value);
    expect(await loadIdentityCache()).toBeNull();
  });

  it('counts a closed store as no cache', async () => {
    fake.kv.set(IDENTITY_CACHE_KEY, JSON.stringify(identityFromMe(ME)));
    fake.storeOpen = false;
    expect(await loadIdentityCache()).toBeNull();
  });
});

describe('loadIdentity', () => {
  it('uses the service answer when there is one', async () => {
    fake.kv.set(IDENTITY_CACHE_KEY, JSON.stringify({ ...identityFromMe(ME), username: 'cached' }));
    meAnswer(200, ME);
    await loadIdentity();
    expect(currentIdentity()?.username).toBe('ada');
  });

  it.each([
    ['the service is unreachable', () => fake.fail('http_request', NATIVE.unreachable)],
    ['the service refuses', () => meAnswer(401, '')],
    ['the answer is not JSON', () => meAnswer(200, '<html>')],
  ])('falls back to the cache when %s', async (_, arrange) => {
    arrange();
    fake.kv.set(IDENTITY_CACHE_KEY, JSON.stringify(identityFromMe(ME)));
    await loadIdentity();
    expect(currentIdentity()?.username).toBe('ada');
    expect(hasPermission('drive')).toBe(true);
  });

  it('stays signed out without a usable cache', async () => {
    fake.fail('http_request', NATIVE.unreachable);
    fake.kv.set(IDENTITY_CACHE_KEY, JSON.stringify({ username: 'ada' }));
    await loadIdentity();
    expect(currentIdentity()).toBeNull();
  });
});
