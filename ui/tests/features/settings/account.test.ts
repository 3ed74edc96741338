// @vitest-environment happy-dom
// The account overview over the fake service and a fake key session.
import { afterEach, describe, expect, it } from 'vitest';
import AccountOverview from '../../../src/features/settings/AccountOverview.svelte';
import { ScreenKit } from './screen-kit';

let kit: ScreenKit;
afterEach(() => kit?.close());

const ME = {
  username: 'alice',
  primaryEmail: 'alice@quorvelle.com',
  status: 'active',
  quota: { usedBytes: 0, limitBytes: 0, isReadOnly: false },
  publicKeyArmored: 'OWN-KEY',
  encryptedPrivateKeyArmored: null,
  signatureBlob: 'SIG-BLOB',
  ooo: { enabled: false, subject: null, body: null },
};
const PROFILE = {
  displayName: 'Alice',
  phone: null,
  sendLimits: { hourly: 100, daily: null },
  recentSignIns: [{ at: '2026-12-15T10:00:00Z', method: 'totp', client: 'desktop' }],
  signInNotice: false,
  externalEmail: 'alice@elsewhere.example',
  totp: { enabled: true },
};

async function open(me: object = ME, profile: object = PROFILE) {
  kit = new ScreenKit({ permissions: { settings_signature: true, settings_ooo: true } });
  kit.svc.on('GET /api/auth/me', { body: me });
  kit.svc.on('GET /api/account', { body: profile });
  kit.svc.on('PUT /api/settings/signature', { status: 204 });
  kit.svc.on('PUT /api/settings/ooo', { status: 204 });
  kit.bridge.on('crypto_decrypt_text', ({ armored }) => `text of ${armored}`);
  kit.bridge.on('crypto_encrypt', ({ plaintext, recipients }) => `enc(${plaintext}|${(recipients as string[]).join(',')})`);
  kit.answerVersion();
  kit.show(AccountOverview, { embedded: true });
  await kit.settle();
}

describe('facts', () => {
  it('reads the account: unlimited per day, an empty bar for 0 of 0, the decrypted signature', async () => {
    await open();
    expect(kit.text('send-limits')).toBe('100 per hour, unlimited per day');
    expect(kit.text('quota-text')).toBe('0 B of 0 B');
    expect(kit.$('quota-bar')!.querySelector('span')!.style.width).toBe('0%');
    expect(kit.$<HTMLTextAreaElement>('signature-text')!.value).toBe('text of SIG-BLOB');
    expect(kit.text('account-sign-ins')).toContain('authenticator code · desktop app');
  });

  it.each([
    [{ usedBytes: 1536, limitBytes: 1024 * 1024 * 10, isReadOnly: false }, '2 KB of 10.0 MB', '0%', false],
    [{ usedBytes: 3 * 1024 ** 3, limitBytes: 1024 ** 3, isReadOnly: true }, '3.00 GB of 1.00 GB', '100%', true],
  ])('storage %o', async (quota, text, width, readOnly) => {
    await open({ ...ME, quota, status: 'frozen', frozenReason: 'unpaid' }, { ...PROFILE, sendLimits: { hourly: 10, daily: 200 } });
    expect(kit.text('quota-text')).toBe(text);
    expect(kit.$('quota-bar')!.querySelector('span')!.style.width).toBe(width);
    expect(kit.text('account-facts').includes('over quota, read-only')).toBe(readOnly);
    expect(kit.text('account-facts')).toContain('frozen · unpaid');
    expect(kit.text('send-limits')).toBe('10 per hour, 200 per day');
  });

  it('a failed profile load names its code', async () => {
    kit = new ScreenKit();
    kit.svc.on('GET /api/auth/me', { body: ME });
    kit.svc.on('GET /api/account', { status: 500, body: { error: 'db_down' } });
    kit.answerVersion();
    kit.show(AccountOverview, { embedded: true });
    await kit.settle();
    expect(kit.text('profile-error')).toBe('Could not load your profile (db_down).');
  });
});

describe('saving', () => {
  it.each([
    ['empty', '', null],
    ['spaces only', '   ', null],
    ['text, encrypted to the own key', '  Best, Alice ', 'enc(Best, Alice|OWN-KEY)'],
  ])('signature: %s', async (_, typed, blob) => {
    await open();
    kit.type('signature-text', typed);
    await kit.click('signature-save');
    expect(kit.bodies('PUT /api/settings/signature')).toEqual([{ signatureBlob: blob }]);
    expect(kit.text('signature-status')).toBe('Saved.');
  });

  it.each([
    ['on without a subject is refused locally', true, '', 'Back soon', [], 'Give the auto-reply a subject and a message.'],
    ['on with both', true, ' Away ', 'Back soon', [{ enabled: true, subject: 'Away', body: 'Back soon' }], 'Saved.'],
    ['off with empty fields', false, '', '', [{ enabled: false, subject: null, body: null }], 'Saved.'],
  ])('out of office: %s', async (_, on, subject, body, sent, status) => {
    await open();
    kit.check('ooo-enabled', on);
    kit.type('ooo-subject', subject);
    kit.type('ooo-body', body);
    await kit.click('ooo-save');
    expect(kit.bodies('PUT /api/settings/ooo')).toEqual(sent);
    expect(kit.text('ooo-status')).toBe(status);
  });

  it('the sign-in notice goes back when the save fails; the profile save words its code', async () => {
    await open();
    kit.svc.on('POST /api/account/sign-in-notice', { status: 500, body: '' });
    kit.check('sign-in-notice', true);
    await kit.settle();
    expect(kit.$<HTMLInputElement>('sign-in-notice')!.checked).toBe(false);
    expect(kit.text('account-sign-ins')).toContain('Could not save the setting.');

    kit.svc.on('PUT /api/account', { status: 422, body: { error: 'name_too_long' } });
    await kit.click('profile-save');
    expect(kit.text('profile-status')).toBe('Could not save (name_too_long).');
  });
});
