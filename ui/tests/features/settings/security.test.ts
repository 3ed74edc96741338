// @vitest-environment happy-dom
// The Security page's account flows over the fake bridge and service: the passphrase
// change, the sign-in address, the authenticator app, the key files and their storage on
// the service, and the account's deletion.
import { afterEach, describe, expect, it } from 'vitest';
import AuthenticatorSetup from '../../../src/features/settings/AuthenticatorSetup.svelte';
import DeleteAccount from '../../../src/features/settings/DeleteAccount.svelte';
import EncryptionKeys from '../../../src/features/settings/EncryptionKeys.svelte';
import PassphraseChange from '../../../src/features/settings/PassphraseChange.svelte';
import SignInEmailChange from '../../../src/features/settings/SignInEmailChange.svelte';
import { PASSPHRASE_TEXTS, keyFileName, keypairBackupFile, privateKeyFile, publicKeyFile } from '../../../src/features/settings/security';
import { setIdentity, type Identity } from '../../../src/lib/service/identity';
import { ScreenKit } from './screen-kit';

let kit: ScreenKit;
afterEach(() => kit?.close());

const PROFILE = { displayName: null, phone: null, sendLimits: { hourly: 1, daily: null }, recentSignIns: [], signInNotice: false, externalEmail: 'alice@elsewhere.example', totp: { enabled: false } };
const refusal = (status: number, error: string) => ({ status, body: { error } });

describe('passphrase change', () => {
  function open(me: Record<string, unknown> = { encryptedPrivateKeyArmored: 'SERVER-KEY' }, cached = true) {
    kit = new ScreenKit();
    const cachedKeys: string[] = [];
    kit.svc.on('POST /api/account/passphrase/start', { status: 204 }).on('GET /api/auth/me', { body: me }).on('POST /api/account/passphrase/finish', { status: 204 });
    kit.bridge.on('crypto_rewrap_key', ({ blob, oldPassphrase, newPassphrase }) => {
      if (oldPassphrase !== 'old passphrase!') throw 'wrong passphrase';
      return `REWRAPPED(${blob},${newPassphrase})`;
    });
    kit.bridge.answer('cached_key_present', cached).on('cache_key', ({ blob }) => (cachedKeys.push(String(blob)), null));
    kit.show(PassphraseChange);
    return cachedKeys;
  }
  async function fill(next: string, repeat = next, current = 'old passphrase!') {
    await kit.click('passphrase-start');
    kit.type('passphrase-code', '123456');
    kit.type('passphrase-current', current);
    kit.type('passphrase-new', next);
    kit.type('passphrase-repeat', repeat);
    await kit.click('passphrase-submit');
  }
  const finishes = () => kit.bodies('POST /api/account/passphrase/finish');

  it('refuses 11 characters and a different repeat before any request', async () => {
    open();
    await fill('a'.repeat(11));
    expect(kit.text('passphrase-error')).toBe('The new passphrase must be at least 12 characters.');
    kit.type('passphrase-new', 'a'.repeat(12));
    kit.type('passphrase-repeat', 'b'.repeat(12));
    await kit.click('passphrase-submit');
    expect(kit.text('passphrase-error')).toBe('The new passphrases do not match.');
    expect(kit.svc.requests.map((r) => r.path)).toEqual(['/api/account/passphrase/start']);
  });

  it('12 characters: the rewrapped key goes to the service and replaces the cached copy; the fields empty', async () => {
    const cached = open();
    await fill('n'.repeat(12));
    expect(finishes()).toEqual([{ otpCode: '123456', encryptedPrivateKeyArmored: `REWRAPPED(SERVER-KEY,${'n'.repeat(12)})` }]);
    expect(cached).toEqual([`REWRAPPED(SERVER-KEY,${'n'.repeat(12)})`]);
    expect(kit.text('passphrase-done')).toBe(PASSPHRASE_TEXTS.done);
    expect(kit.$('passphrase-new')).toBeNull();
  });

  it('a cached copy that can’t be replaced leaves the change done, and says so', async () => {
    open();
    kit.bridge.fail('cache_key', 'write key file: No space left on device');
    await fill('n'.repeat(12));
    expect(finishes()).toHaveLength(1);
    expect(kit.text('passphrase-done')).toBe(PASSPHRASE_TEXTS.done);
    expect(kit.text('passphrase-error')).toBe(PASSPHRASE_TEXTS.localCopyKept('write key file: No space left on device'));
    expect(kit.$('passphrase-new')).toBeNull();
  });

  it('without a cached copy none is brought back', async () => {
    const cached = open(undefined, false);
    await fill('n'.repeat(12));
    expect(finishes()).toHaveLength(1);
    expect(cached).toEqual([]);
  });

  it.each([
    ['the advanced mode', { encryptedPrivateKeyArmored: null }, 'old passphrase!', null, PASSPHRASE_TEXTS.advanced],
    ['a wrong current passphrase', undefined, 'not it', null, 'The current passphrase is incorrect.'],
    ['an expired code', undefined, 'old passphrase!', refusal(400, 'invalid_or_expired_code'), 'That code is incorrect or has expired.'],
    ['another refusal', undefined, 'old passphrase!', refusal(403, 'csrf_failed'), 'Could not change the passphrase (csrf_failed).'],
  ] as const)('%s', async (_, me, current, finish, text) => {
    const cached = open(me ?? undefined);
    if (finish) kit.svc.on('POST /api/account/passphrase/finish', finish);
    await fill('n'.repeat(12), 'n'.repeat(12), current);
    expect(kit.text('passphrase-error')).toBe(text);
    expect(cached).toEqual([]);
    expect(kit.$('passphrase-code')).not.toBeNull();
  });

  it('a code that cannot be sent, and a missing token', async () => {
    open();
    kit.svc.on('POST /api/account/passphrase/start', refusal(429, 'rate_limited'));
    await kit.click('passphrase-start');
    expect(kit.text('passphrase-error')).toBe('Could not send the code (rate_limited).');
    kit.svc.down = 'Could not reach Quorvelle.';
    await kit.click('passphrase-start');
    expect(kit.text('passphrase-error')).toBe('Could not reach the server.');
  });
});

describe('sign-in address', () => {
  it('sends a code to the trimmed, lower-cased address and switches with it', async () => {
    kit = new ScreenKit();
    kit.svc.on('GET /api/account', { body: PROFILE }).on('POST /api/account/external-email/start', { status: 204 }).on('POST /api/account/external-email/finish', { status: 204 });
    kit.show(SignInEmailChange);
    await kit.settle();
    expect(kit.text('email-change-hint')).toMatch(/^Sign-in codes go to your external email \(alice@elsewhere\.example\)\. If you change it/);
    expect(kit.$<HTMLButtonElement>('email-send')!.disabled).toBe(true);
    kit.type('email-new', '  Alice@New.Example ');
    await kit.click('email-send');
    kit.type('email-code', '12a34567');
    expect(kit.$<HTMLInputElement>('email-code')!.value).toBe('123456');
    await kit.click('email-confirm');
    expect(kit.bodies('POST /api/account/external-email/finish')).toEqual([{ newEmail: 'alice@new.example', otpCode: '123456' }]);
    expect(kit.text('email-done')).toBe('External email changed. Future sign-in codes go to the new address.');
    expect(kit.text('email-change-hint')).toContain('(alice@new.example)');
  });

  it.each([
    ['external_email_disposable', 'Temporary or disposable email addresses are not accepted. Please use a permanent address.'],
    ['same_as_current', 'That is already your current email address.'],
    ['weird', 'Could not change email (weird).'],
  ])('a refusal %s', async (code, text) => {
    kit = new ScreenKit();
    kit.svc.on('GET /api/account', { body: PROFILE }).on('POST /api/account/external-email/start', refusal(400, code));
    kit.show(SignInEmailChange);
    await kit.settle();
    kit.type('email-new', 'x@y.example');
    await kit.click('email-send');
    expect(kit.text('email-error')).toBe(text);
  });
});

describe('authenticator app', () => {
  it('enrols with a QR code and the secret, switches on with a trimmed code, then back with one', async () => {
    kit = new ScreenKit();
    let enabled = false;
    kit.svc
      .on('GET /api/account', () => ({ body: { ...PROFILE, totp: { enabled } } }))
      .on('POST /api/account/totp/enroll', { body: { otpauthUri: 'otpauth://totp/Quorvelle:alice?secret=JBSWY3DPEHPK3PXP&issuer=Quorvelle', secret: 'JBSWY3DPEHPK3PXP' } })
      .on('POST /api/account/totp/activate', () => ((enabled = true), { status: 204 }))
      .on('POST /api/account/totp/revert', (req) => (JSON.parse(req.body!).code === '654321' ? ((enabled = false), { status: 204 }) : refusal(400, 'invalid_code')));
    kit.show(AuthenticatorSetup);
    await kit.settle();
    await kit.click('totp-enroll');
    expect(kit.$('totp-qr')!.querySelector('svg')).not.toBeNull();
    expect(kit.text('totp-secret')).toBe('Secret: JBSWY3DPEHPK3PXP');
    kit.type('totp-code', '123456');
    await kit.click('totp-activate');
    expect(kit.bodies('POST /api/account/totp/activate')).toEqual([{ code: '123456' }]);
    expect(kit.text('totp-state')).toMatch(/^Sign-in codes come from your authenticator app; email codes are off\./);
    await kit.click('totp-revert-start');
    kit.type('totp-revert-code', '111111');
    await kit.click('totp-revert');
    expect(kit.text('totp-error')).toBe('That code was not accepted. Try the next one your app shows.');
    kit.type('totp-revert-code', '654321');
    await kit.click('totp-revert');
    expect(kit.text('totp-state')).toMatch(/^Replace the email sign-in codes/);
  });

  it('the key pair backup: advanced mode says so; otherwise both keys saved under a cleaned name', async () => {
    kit = new ScreenKit();
    setIdentity({ username: 'a.b+c', permissions: {}, settings: {} } as unknown as Identity);
    let me: Record<string, unknown> = { publicKeyArmored: 'PUB', encryptedPrivateKeyArmored: null };
    const written: Array<[string, string]> = [];
    let asked = '';
    kit.svc.on('GET /api/account', { body: PROFILE }).on('POST /api/account/totp/enroll', { body: { otpauthUri: 'otpauth://totp/x?secret=AB', secret: 'AB' } }).on('GET /api/auth/me', () => ({ body: me }));
    kit.bridge.on('plugin:dialog|save', ({ defaultPath }) => ((asked = String(defaultPath)), '/tmp/backup.asc'));
    kit.bridge.on('write_text_file', ({ path, contents }) => (written.push([String(path), String(contents)]), null));
    kit.show(AuthenticatorSetup);
    await kit.settle();
    await kit.click('totp-enroll');
    await kit.click('totp-backup');
    expect(kit.text('totp-backup-message')).toBe('Your private key is not stored on the server. The copy you already keep is your backup.');
    me = { publicKeyArmored: 'PUB', encryptedPrivateKeyArmored: 'PRIV' };
    await kit.click('totp-backup');
    expect(asked).toBe('quorvelle-keypair-a.bc.asc');
    expect(written).toEqual([['/tmp/backup.asc', 'PRIV\nPUB\n']]);
    expect(kit.text('totp-backup-message')).toBe('Backup saved. Keep the file somewhere safe.');
  });
});

describe('key files and storage', () => {
  it.each([
    ['a.b+c', 'quorvelle-a.bc-public.asc', 'quorvelle-a.bc-private.asc', 'quorvelle-keypair-a.bc.asc'],
    ['+++', 'quorvelle-quorvelle-public.asc', 'quorvelle-quorvelle-private.asc', 'quorvelle-keypair-quorvelle.asc'],
    ['', 'quorvelle-quorvelle-public.asc', 'quorvelle-quorvelle-private.asc', 'quorvelle-keypair-account.asc'],
  ])('user %j', (user, pub, priv, pair) => {
    expect([publicKeyFile(user), privateKeyFile(user), keypairBackupFile(user)]).toEqual([pub, priv, pair]);
    expect(keyFileName('../x')).toBe('..x');
  });

  function keys(me: Record<string, unknown>, cached: string | null) {
    kit = new ScreenKit();
    const written: Array<[string, string]> = [];
    kit.svc.on('GET /api/auth/me', { body: { publicKeyArmored: 'PUB', ...me } }).on('POST /api/account/key-storage', (req) => ({ body: { keyStored: JSON.parse(req.body!).store } }));
    kit.bridge.answer('cached_key_blob', cached);
    kit.bridge.on('crypto_parse_public_key', ({ armored }) => ({ userIds: [], fingerprint: armored === 'OTHER' ? 'BBBB' : 'AAAA', isPrivate: armored !== 'PUB', canEncrypt: true }));
    kit.bridge.on('plugin:dialog|save', ({ defaultPath }) => `/tmp/${defaultPath}`);
    kit.bridge.on('write_text_file', ({ path, contents }) => (written.push([String(path), String(contents)]), null));
    kit.show(EncryptionKeys);
    return written;
  }

  it('downloads the public key and the cached private key when the service keeps none; stores the cached key', async () => {
    const written = keys({ encryptedPrivateKeyArmored: null }, 'CACHED');
    await kit.settle();
    await kit.click('download-public');
    await kit.click('download-private');
    expect(written).toEqual([['/tmp/quorvelle-alice-public.asc', 'PUB'], ['/tmp/quorvelle-alice-private.asc', 'CACHED']]);
    await kit.click('key-store');
    expect(kit.bodies('POST /api/account/key-storage')).toEqual([{ store: true, encryptedPrivateKeyArmored: 'CACHED' }]);
    expect(kit.text('key-status')).toBe('Your key is now stored on the server.');
    expect(kit.$('key-stop-storing')).not.toBeNull();
  });

  it('a cached key of another account is not stored; without any copy the download says so', async () => {
    keys({ encryptedPrivateKeyArmored: null }, 'OTHER');
    await kit.settle();
    await kit.click('key-store');
    expect(kit.text('key-status')).toBe('This key does not match your account; it was not stored.');
    expect(kit.bodies('POST /api/account/key-storage')).toEqual([]);
    kit.close();
    keys({ encryptedPrivateKeyArmored: null }, null);
    await kit.settle();
    await kit.click('download-private');
    expect(kit.text('key-error')).toBe('No copy of your private key is available on this device.');
  });

  it('stopping needs the own-copy tick; a refusal words the storage failure', async () => {
    keys({ encryptedPrivateKeyArmored: 'SERVER' }, 'CACHED');
    await kit.settle();
    expect(kit.$<HTMLButtonElement>('key-stop-storing')!.disabled).toBe(true);
    kit.check('key-own-copy', true);
    kit.svc.on('POST /api/account/key-storage', refusal(500, 'oops'));
    await kit.click('key-stop-storing');
    expect(kit.text('key-status')).toBe('Could not change key storage. Please try again.');
    kit.svc.on('POST /api/account/key-storage', { body: { keyStored: false } });
    await kit.click('key-stop-storing');
    expect(kit.bodies('POST /api/account/key-storage').at(-1)).toEqual({ store: false });
    expect(kit.text('key-status')).toBe('Your key is no longer stored on the server.');
    expect(kit.$('key-store')).not.toBeNull();
  });
});

describe('account deletion', () => {
  it('confirms natively, then is impossible with an empty code; a wrong code keeps the step; the right one hands over', async () => {
    kit = new ScreenKit();
    let deleted = 0;
    kit.svc.on('POST /api/account/delete/start', { status: 204 }).on('POST /api/account/delete/finish', (req) =>
      JSON.parse(req.body!).otpCode === '424242' ? { status: 204 } : refusal(400, 'invalid_or_expired_code'),
    );
    kit.show(DeleteAccount, { onDeleted: () => (deleted += 1) });
    await kit.click('delete-start');
    expect(kit.confirms[0]).toMatch(/^Permanently delete your Quorvelle account and ALL of its data[\s\S]*\n\nA confirmation code will be sent to your external email\.$/);
    expect(kit.$<HTMLButtonElement>('delete-finish')!.disabled).toBe(true);
    kit.type('delete-code', '111111');
    await kit.click('delete-finish');
    expect(kit.text('delete-error')).toBe('That code is incorrect or has expired.');
    expect(kit.$('delete-code')).not.toBeNull();
    kit.type('delete-code', '424242');
    await kit.click('delete-finish');
    expect(deleted).toBe(1);
  });

  it('declining the confirmation sends nothing', async () => {
    kit = new ScreenKit();
    kit.bridge.answer('native_confirm', false);
    kit.show(DeleteAccount, { onDeleted: () => {} });
    await kit.click('delete-start');
    expect(kit.svc.requests).toEqual([]);
    expect(kit.$('delete-code')).toBeNull();
  });
});
