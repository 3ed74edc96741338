// @vitest-environment happy-dom
// The external accounts screen over the fake bridge's external-account commands.
import { afterEach, describe, expect, it } from 'vitest';
import ExternalAccountsScreen from '../../../src/features/settings/ExternalAccountsScreen.svelte';
import { isCertificateProblem } from '../../../src/features/settings/externalForm';
import { ScreenKit } from './screen-kit';

let kit: ScreenKit;
afterEach(() => kit?.close());

const ACCOUNT = {
  id: 'ext-1',
  label: 'Home',
  email: 'me@home.example',
  protocol: 'imap',
  inHost: 'imap.home.example',
  inPort: 993,
  inSecurity: 'tls',
  inUsername: 'me',
  smtpHost: 'smtp.home.example',
  smtpPort: 587,
  smtpSecurity: 'starttls',
  smtpUsername: 'me',
};

async function open(accounts: object[] = []) {
  kit = new ScreenKit();
  kit.bridge.answer('store_list_external_accounts', accounts);
  kit.show(ExternalAccountsScreen, { embedded: true });
  await kit.settle();
}
const port = (id: string) => Number(kit.$<HTMLInputElement>(id)!.value);
const value = (id: string) => kit.$<HTMLInputElement>(id)!.value;

describe('form', () => {
  it('ports follow protocol and security; servers are suggested from the address', async () => {
    await open();
    await kit.click('external-add');
    expect([port('ext-in-port'), port('ext-smtp-port')]).toEqual([993, 587]);
    for (const [protocol, security, want] of [
      ['pop3', 'starttls', 110],
      ['pop3', 'tls', 995],
      ['imap', 'tls', 993],
      ['imap', 'none', 143],
    ] as const) {
      kit.select('ext-protocol', protocol);
      kit.select('ext-security', security);
      expect(port('ext-in-port')).toBe(want);
    }
    for (const [security, want] of [['tls', 465], ['none', 25], ['starttls', 587]] as const) {
      kit.select('ext-smtp-security', security);
      expect(port('ext-smtp-port')).toBe(want);
    }
    kit.type('ext-email', 'ann@mail.example');
    expect([value('ext-in-host'), value('ext-smtp-host')]).toEqual(['imap.mail.example', 'smtp.mail.example']);
    kit.type('ext-in-host', 'mine.example');
    kit.type('ext-smtp-host', '');
    kit.type('ext-email', 'ann@other.example');
    expect([value('ext-in-host'), value('ext-smtp-host')]).toEqual(['mine.example', 'smtp.other.example']);
  });

  it('saves the incoming credentials for SMTP while "same" is on, and refuses an incomplete form', async () => {
    await open();
    const added: unknown[] = [];
    kit.bridge.on('store_add_external_account', ({ account }) => (added.push(account), 'ext-9'));
    await kit.click('external-add');
    await kit.click('external-save');
    expect(kit.text('external-form-error')).toBe('Fill in the name, email, incoming server and username.');
    kit.type('ext-label', ' Ann ');
    kit.type('ext-email', 'ann@mail.example');
    kit.type('ext-in-user', ' ann ');
    kit.type('ext-in-password', 'pw 1');
    kit.check('ext-same', false);
    kit.type('ext-smtp-user', 'other');
    kit.type('ext-smtp-password', 'other pw');
    kit.check('ext-same', true);
    await kit.click('external-save');
    expect(added).toEqual([
      { label: 'Ann', email: 'ann@mail.example', protocol: 'imap', inHost: 'imap.mail.example', inPort: 993, inSecurity: 'tls', inUsername: 'ann', inPassword: 'pw 1', smtpHost: 'smtp.mail.example', smtpPort: 587, smtpSecurity: 'starttls', smtpUsername: 'ann', smtpPassword: 'pw 1' },
    ]);
    expect(kit.$('external-form')).toBeNull();
  });

  it('a new account whose key is refused is saved once; the retry edits it', async () => {
    await open();
    const calls: string[] = [];
    kit.bridge.on('store_add_external_account', () => (calls.push('add'), 'ext-9'));
    kit.bridge.on('store_update_external_account', ({ id }) => (calls.push(`update ${id}`), null));
    kit.bridge.on('store_set_external_key', ({ accountId, passphrase }) => {
      calls.push(`key ${accountId}`);
      if (passphrase !== 'right') throw "Couldn't unlock that key. Check the key and passphrase (wrong passphrase).";
      return null;
    });
    await kit.click('external-add');
    kit.type('ext-label', 'Ann');
    kit.type('ext-email', 'ann@mail.example');
    kit.type('ext-in-user', 'ann');
    kit.type('ext-key', '-----BEGIN PGP PRIVATE KEY BLOCK-----');
    kit.type('ext-key-passphrase', 'wrong');
    await kit.click('external-save');
    expect(kit.text('external-form-error')).toContain('wrong passphrase');
    kit.type('ext-key-passphrase', 'right');
    await kit.click('external-save');
    expect(calls).toEqual(['add', 'key ext-9', 'update ext-9', 'key ext-9']);
    expect(kit.$('external-form')).toBeNull();
  });

  it('cancelling after the key was refused lists the account that was added', async () => {
    await open();
    const listed: object[] = [];
    kit.bridge.on('store_list_external_accounts', () => listed);
    kit.bridge.on('store_add_external_account', () => (listed.push({ ...ACCOUNT, id: 'ext-9', label: 'Ann' }), 'ext-9'));
    kit.bridge.fail('store_set_external_key', "Couldn't unlock that key. Check the key and passphrase (wrong passphrase).");
    await kit.click('external-add');
    kit.type('ext-label', 'Ann');
    kit.type('ext-email', 'ann@mail.example');
    kit.type('ext-in-user', 'ann');
    kit.type('ext-key', '-----BEGIN PGP PRIVATE KEY BLOCK-----');
    await kit.click('external-save');
    await kit.click('external-cancel');
    expect(kit.text('external-list')).toContain('Ann');
  });

  it('edits with blank passwords and a key kept unless one is pasted', async () => {
    await open([ACCOUNT]);
    const updated: unknown[] = [];
    kit.bridge.answer('store_has_external_key', true);
    kit.bridge.on('store_update_external_account', ({ id, account }) => (updated.push([id, account]), null));
    await kit.click('external-edit');
    expect(kit.text('external-form')).toContain('A key is set.');
    expect(value('ext-in-password')).toBe('');
    kit.type('ext-label', 'Home mail');
    await kit.click('external-save');
    expect(updated).toEqual([['ext-1', expect.objectContaining({ label: 'Home mail', inPassword: '', smtpPassword: '', smtpUsername: 'me' })]]);
    expect(kit.bridge.calls.some((c) => c.cmd === 'store_set_external_key')).toBe(false);
  });
});

describe('list', () => {
  it.each([
    ['handshake: certificate verify failed: self-signed certificate', true],
    ['TLS: UnknownIssuer', true],
    ['NotValidForName', true],
    ['connection refused', false],
    ['authentication failed', false],
  ])('"%s" is a certificate problem: %s', (text, yes) => {
    expect(isCertificateProblem(text)).toBe(yes);
  });

  it.each([
    ['a certificate failure offers the check', 'TLS handshake failed: certificate verify failed: self-signed certificate', true],
    ['"connection refused" does not', 'connect to 127.0.0.1:993: connection refused', false],
  ])('%s', async (_, error, offered) => {
    await open([ACCOUNT]);
    kit.bridge.fail('imap_test_connection', error);
    await kit.click('external-test');
    expect(kit.text('external-status')).toContain(error);
    expect(kit.$('check-certificate') !== null).toBe(offered);
  });

  it('checks the certificate, shows its fingerprint, pins it and tests again', async () => {
    await open([ACCOUNT]);
    let pinned: unknown = null;
    kit.bridge.fail('imap_test_connection', 'handshake failed: certificate verify failed');
    kit.bridge.answer('imap_probe_certificate', [1, 2, 3]);
    kit.bridge.on('store_set_pinned_cert', ({ der }) => ((pinned = der), null));
    await kit.click('external-test');
    await kit.click('check-certificate');
    // The digest is the web view's own asynchronous work, which a busy machine can delay.
    for (let i = 0; i < 50 && !kit.text('certificate-fingerprint'); i++) await kit.settle();
    expect(kit.text('certificate-fingerprint')).toBe('03:90:58:C6:F2:C0:CB:49:2C:53:3B:0A:4D:14:EF:77:CC:0F:78:AB:CC:CE:D5:28:7D:84:A1:A2:01:1C:FB:81');
    expect(kit.$('check-certificate')).toBeNull();
    kit.bridge.answer('imap_test_connection', null);
    await kit.click('trust-certificate');
    expect(pinned).toEqual([1, 2, 3]);
    expect(kit.$('certificate-prompt')).toBeNull();
    expect(kit.text('external-status')).toBe('Connected');
  });

  it.each([
    [1, '1 message fetched'],
    [3, '3 messages fetched'],
  ])('a fetch of %d shows "%s"', async (n, text) => {
    await open([ACCOUNT]);
    kit.bridge.answer('imap_fetch', n);
    await kit.click('external-fetch');
    expect(kit.text('external-status')).toBe(text);
  });

  it('removes after the confirm', async () => {
    await open([ACCOUNT]);
    let deleted = '';
    kit.bridge.on('store_delete_external_account', ({ id }) => ((deleted = String(id)), null));
    await kit.click('external-remove');
    expect(kit.confirms).toEqual(['Remove "Home" from this device?\n\nThe account itself is untouched. You can add it again.']);
    expect(deleted).toBe('ext-1');
  });
});
