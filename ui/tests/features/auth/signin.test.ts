// The sign-in state machine and the sign-in calls of the service.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { NativeError } from '../../../src/lib/native/bridge';
import { SetAsideError, SET_ASIDE_TEXT, SignIn, TEXTS, type SignInDeps } from '../../../src/features/auth/signin';
import { ClientRefusedError, RATE_LIMIT_TEXT, UNREADABLE_VERIFY_TEXT, requestCode, verifyCode } from '../../../src/features/auth/service';
import { setTransport } from '../../../src/lib/service/fetch';
import { relayFetch } from '../../../src/lib/service/relay';

function deps(over: Partial<SignInDeps> = {}) {
  const base = {
    cachedKeyPresent: vi.fn(async () => false),
    isTrusted: vi.fn(async () => false),
    requestCode: vi.fn(async () => {}),
    verifyCode: vi.fn(async () => ({ keyStored: true, encryptedPrivateKeyArmored: 'KEY' })),
    unlockWithKey: vi.fn(async () => {}),
    unlockCached: vi.fn(async () => {}),
    setTrusted: vi.fn(async () => null),
    enter: vi.fn(async () => {}),
    isUnlocked: vi.fn(async () => true),
    lock: vi.fn(async () => null),
    openUrl: vi.fn(async () => null),
    serviceBase: () => 'https://api.quorvelle.com',
  };
  return { ...base, ...over } as typeof base;
}

async function atStep(d: ReturnType<typeof deps>, to: 'code' | 'passphrase' | 'paste' | 'returning') {
  const s = new SignIn(d);
  s.update({ username: '  Alice.Smith ' });
  await s.continue();
  if (to === 'code' || to === 'returning') return s;
  s.update({ code: ' 123456 ' });
  await s.verify();
  return s;
}

describe('sign-in state machine', () => {
  it.each([
    { trusted: true, cached: true, step: 'returning', codeRequested: false },
    { trusted: true, cached: false, step: 'code', codeRequested: true },
    { trusted: false, cached: true, step: 'code', codeRequested: true },
    { trusted: false, cached: false, step: 'code', codeRequested: true },
  ])('trusted $trusted × cached $cached → $step', async ({ trusted, cached, step, codeRequested }) => {
    const d = deps({ isTrusted: vi.fn(async () => trusted), cachedKeyPresent: vi.fn(async () => cached) });
    const s = await atStep(d, 'code');
    expect(s.current.step).toBe(step);
    // The user name is used trimmed and lower-cased for every later call.
    expect(s.current.username).toBe('alice.smith');
    expect(d.isTrusted).toHaveBeenCalledWith('alice.smith');
    expect(d.requestCode.mock.calls).toEqual(codeRequested ? [['alice.smith']] : []);
  });

  it.each([
    { keyStored: true, step: 'passphrase' },
    { keyStored: false, step: 'paste' },
    { keyStored: undefined, step: 'paste' },
  ])('a verify answer with keyStored $keyStored leads to $step', async ({ keyStored, step }) => {
    const d = deps({ verifyCode: vi.fn(async () => ({ keyStored })) });
    const s = await atStep(d, 'passphrase');
    expect(d.verifyCode).toHaveBeenCalledWith('alice.smith', '123456');
    expect(s.current.step).toBe(step);
  });

  it('passphrase: unlocks with the service key, caches it, trusts the device as chosen, then enters', async () => {
    const d = deps();
    const s = await atStep(d, 'passphrase');
    s.update({ passphrase: 'pw', trustDevice: false });
    await s.unlockPassphrase();
    expect(d.unlockWithKey).toHaveBeenCalledWith('alice.smith', 'KEY', 'pw', true);
    expect(d.setTrusted).toHaveBeenCalledWith('alice.smith', false);
    expect(d.enter).toHaveBeenCalledWith('alice.smith');
    expect(s.current).toMatchObject({ passphrase: '', error: '', busy: false });
  });

  it('paste: the pasted key is never cached and the device never trusted', async () => {
    const d = deps({ verifyCode: vi.fn(async () => ({ keyStored: false })) });
    const s = await atStep(d, 'paste');
    s.update({ pastedKey: '\n-----BEGIN PGP PRIVATE KEY BLOCK-----\n...\n', passphrase: 'pw' });
    await s.unlockPaste();
    expect(d.unlockWithKey).toHaveBeenCalledWith('alice.smith', '-----BEGIN PGP PRIVATE KEY BLOCK-----\n...', 'pw', false);
    expect(d.setTrusted).not.toHaveBeenCalled();
    expect(s.current).toMatchObject({ passphrase: '', pastedKey: '' });
  });

  it('returning: unlocks from the cached key and enters', async () => {
    const d = deps({ isTrusted: vi.fn(async () => true), cachedKeyPresent: vi.fn(async () => true) });
    const s = await atStep(d, 'returning');
    s.update({ passphrase: 'pw' });
    await s.unlockReturning();
    expect(d.unlockCached).toHaveBeenCalledWith('alice.smith', 'pw');
    expect(d.enter).toHaveBeenCalled();
    expect(d.requestCode).not.toHaveBeenCalled();
  });

  it.each([
    { thrown: 'wrong passphrase', shown: TEXTS.wrongPassphrase },
    { thrown: new Error(''), shown: TEXTS.fallback },
    { thrown: 'parse key', shown: 'parse key' },
    // A paste that is no private key says so in the screen's words, not the key reader's.
    { thrown: new Error('parse private key'), shown: TEXTS.notAKey },
    { thrown: 'not a private key', shown: TEXTS.publicKey },
    { thrown: 'primary key has no secret material', shown: TEXTS.noSecret },
    { thrown: 'constructor', shown: 'constructor' },
  ])('an unlock failing with $thrown shows "$shown" and stays at the step', async ({ thrown, shown }) => {
    const d = deps({
      unlockWithKey: vi.fn(async () => {
        throw thrown;
      }),
      isUnlocked: vi.fn(async () => false),
    });
    const s = await atStep(d, 'passphrase');
    s.update({ passphrase: 'pw' });
    await s.unlockPassphrase();
    expect(s.current).toMatchObject({ step: 'passphrase', error: shown, busy: false });
    expect(d.enter).not.toHaveBeenCalled();
    // Nothing was unlocked, so there is nothing to lock.
    expect(d.lock).not.toHaveBeenCalled();
  });

  it.each([
    { what: 'the store does not open', over: { unlockWithKey: vi.fn(async () => Promise.reject('open db file')) }, shown: 'open db file' },
    { what: 'entering fails', over: { enter: vi.fn(async () => Promise.reject(new Error('offline, no cache'))) }, shown: 'offline, no cache' },
  ])('when $what after the unlock, the key is locked again before the error shows', async ({ over, shown }) => {
    const d = deps(over);
    const s = await atStep(d, 'passphrase');
    s.update({ passphrase: 'pw' });
    await s.unlockPassphrase();
    expect(d.lock).toHaveBeenCalledTimes(1);
    expect(s.current).toMatchObject({ step: 'passphrase', error: shown });
  });

  it('a set-aside local copy locks the key and returns to the user name with its text', async () => {
    const d = deps({ enter: vi.fn(async () => Promise.reject(new SetAsideError())) });
    const s = await atStep(d, 'passphrase');
    s.update({ passphrase: 'pw' });
    await s.unlockPassphrase();
    expect(s.current).toMatchObject({ step: 'username', error: SET_ASIDE_TEXT, passphrase: '' });
    expect(d.lock).toHaveBeenCalled();
  });

  it('a relay without an answer at the user name shows the offline text; a service refusal shows its own', async () => {
    const offline = await atStep(deps({ requestCode: vi.fn(async () => Promise.reject(new NativeError('Could not reach Quorvelle.'))) }), 'code');
    expect(offline.current).toMatchObject({ step: 'username', error: TEXTS.offlineAtUsername });
    const limited = await atStep(deps({ requestCode: vi.fn(async () => Promise.reject(new Error(RATE_LIMIT_TEXT))) }), 'code');
    expect(limited.current.error).toBe(RATE_LIMIT_TEXT);
  });

  it('start over clears everything and trusts the device again; a second press while busy is ignored', async () => {
    let release!: () => void;
    const d = deps({ requestCode: vi.fn(() => new Promise<void>((r) => (release = r))) });
    const s = new SignIn(d);
    s.update({ username: 'bob' });
    const first = s.continue();
    await vi.waitFor(() => expect(d.requestCode).toHaveBeenCalled());
    await s.continue();
    expect(d.requestCode).toHaveBeenCalledTimes(1);
    release();
    await first;
    s.update({ code: '1', trustDevice: false });
    s.startOver();
    expect(s.current).toMatchObject({ step: 'username', username: '', code: '', trustDevice: true, error: '' });
  });

  it('leaving shows its notice and what it could not do; the next step clears the failure', async () => {
    const s = await atStep(deps(), 'code');
    s.reset('Signed out.', 'Could not delete.');
    expect(s.current).toMatchObject({ step: 'username', username: '', notice: 'Signed out.', error: 'Could not delete.' });
    s.update({ username: 'bob' });
    await s.continue();
    expect(s.current.error).toBe('');
  });
});

describe('sign-in calls of the service', () => {
  afterEach(() => setTransport(relayFetch));

  type Answer = { status: number; body?: unknown };
  function serve(answers: Record<string, Answer>) {
    const seen: { url: string; init: RequestInit }[] = [];
    setTransport(async (url, init = {}) => {
      seen.push({ url, init: init as RequestInit });
      const path = new URL(url).pathname;
      const a = answers[path] ?? { status: 404 };
      const body = a.body === undefined ? null : typeof a.body === 'string' ? a.body : JSON.stringify(a.body);
      return new Response(a.status === 204 ? null : body, { status: a.status });
    });
    return seen;
  }

  it('verify sends the authenticate token and the code as JSON', async () => {
    const seen = serve({
      '/api/auth/csrf-token': { status: 200, body: { authenticate: 'tok' } },
      '/api/auth/verify': { status: 200, body: { keyStored: true, encryptedPrivateKeyArmored: 'K' } },
    });
    expect(await verifyCode('bob', '123456')).toEqual({ keyStored: true, encryptedPrivateKeyArmored: 'K' });
    const post = seen[1]!;
    expect(post.init.method).toBe('POST');
    expect(post.init.headers).toEqual({ 'Content-Type': 'application/json', 'X-CSRF-Token': 'tok' });
    expect(JSON.parse(post.init.body as string)).toEqual({ username: 'bob', code: '123456' });
  });

  it.each([
    { csrf: 500, verify: { status: 200 }, error: 'Sign-in is unavailable right now (HTTP 500).' },
    { csrf: 200, verify: { status: 401, body: { error: 'invalid_or_expired_code' } }, error: 'That code is incorrect or has expired.' },
    { csrf: 200, verify: { status: 429 }, error: RATE_LIMIT_TEXT },
    { csrf: 200, verify: { status: 403, body: { error: 'frozen', message: 'This account is frozen.' } }, error: 'This account is frozen.', refused: 'frozen' },
    { csrf: 200, verify: { status: 403, body: { error: 'frozen', message: '' } }, error: 'Sign-in failed (HTTP 403).' },
    { csrf: 200, verify: { status: 500, body: 'oops' }, error: 'Sign-in failed (HTTP 500).' },
    { csrf: 200, verify: { status: 200, body: '{"ok":true,"username":"bob","keySto' }, error: UNREADABLE_VERIFY_TEXT },
    { csrf: 200, verify: { status: 200, body: '' }, error: UNREADABLE_VERIFY_TEXT },
    { csrf: 200, verify: { status: 200, body: '[true]' }, error: UNREADABLE_VERIFY_TEXT },
  ])('verify: csrf $csrf, verify $verify.status → "$error"', async ({ csrf, verify, error, refused }) => {
    serve({ '/api/auth/csrf-token': { status: csrf, body: { authenticate: 't' } }, '/api/auth/verify': verify });
    const e = await verifyCode('bob', '1').catch((x) => x);
    expect(e.message).toBe(error);
    if (refused) expect(e).toBeInstanceOf(ClientRefusedError);
    if (refused) expect(e).toMatchObject({ name: 'ClientRefusedError', code: refused });
  });

  it.each([
    { status: 204, error: null },
    { status: 200, error: null },
    { status: 429, error: RATE_LIMIT_TEXT },
    { status: 503, error: 'Could not send a code right now (HTTP 503).' },
  ])('request-code answering $status', async ({ status, error }) => {
    const seen = serve({ '/api/auth/request-code': { status } });
    const r = await requestCode('bob').then(
      () => null,
      (e) => e.message,
    );
    expect(r).toBe(error);
    expect(JSON.parse(seen[0]!.init.body as string)).toEqual({ username: 'bob' });
  });
});
