// @vitest-environment happy-dom
// The contact form, blocked senders and mail behaviour screens over the fake service.
import { afterEach, describe, expect, it } from 'vitest';
import BlockedSendersScreen from '../../../src/features/settings/BlockedSendersScreen.svelte';
import ContactFormScreen from '../../../src/features/settings/ContactFormScreen.svelte';
import MailBehaviourScreen from '../../../src/features/settings/MailBehaviourScreen.svelte';
import type { BlockedEntry, BlockedSendersAccess } from '../../../src/features/settings/blocked';
import { defaultText } from '../../../src/features/settings/behaviour';
import { normaliseBlockedValue } from '../../../src/features/mail/blocklist';
import { currentIdentity, setIdentity, type Identity } from '../../../src/lib/service/identity';
import { ScreenKit } from './screen-kit';

let kit: ScreenKit;
afterEach(() => kit?.close());

describe('contact form', () => {
  it.each([
    ['an intro of spaces sends null', '   ', null],
    ['an intro is sent trimmed', '  Write to me  ', 'Write to me'],
  ])('%s', async (_, typed, sent) => {
    kit = new ScreenKit();
    kit.svc.on('GET /api/auth/me', { body: { username: 'alice', inboundForm: { enabled: false, requireVerification: true, intro: null, token: null } } });
    kit.svc.on('PUT /api/settings/inbound-form', (r) => ({ body: { ...JSON.parse(r.body!), token: 'tok-1' } }));
    kit.show(ContactFormScreen);
    await kit.settle();
    expect(kit.$('contact-form-address')).toBeNull();
    kit.check('contact-form-enabled', true);
    kit.type('contact-form-intro', typed);
    await kit.click('contact-form-save');
    expect(kit.bodies('PUT /api/settings/inbound-form')).toEqual([{ enabled: true, requireVerification: true, intro: sent }]);
    expect(kit.text('contact-form-status')).toBe('Saved.');
    expect(kit.text('contact-form-address')).toContain('https://api.quorvelle.com/to/tok-1');
  });

  it.each([
    ['no token', null, { status: 200 }, 'Session not ready. Try again in a moment.'],
    ['a refusal', { settingsMutate: 'ST' }, { status: 503, body: '' }, 'Server error (503).'],
  ])('save with %s', async (_, tokens, reply, status) => {
    kit = new ScreenKit({ tokens });
    kit.svc.on('GET /api/auth/me', { body: { username: 'alice' } });
    kit.svc.on('PUT /api/settings/inbound-form', reply);
    kit.show(ContactFormScreen);
    await kit.settle();
    await kit.click('contact-form-save');
    expect(kit.text('contact-form-status')).toBe(status);
  });

  it('a failed load says so', async () => {
    kit = new ScreenKit();
    kit.svc.on('GET /api/auth/me', { status: 500, body: '' });
    kit.show(ContactFormScreen);
    await kit.settle();
    expect(kit.text('contact-form-error')).toBe('Could not load the form settings (HTTP 500).');
  });
});

describe('blocked senders', () => {
  function access(initial: BlockedEntry[], fail = false) {
    const saved: Array<{ list: BlockedEntry[]; key: string; token: string }> = [];
    const a: BlockedSendersAccess = {
      list: async () => initial,
      save: async (list, key, token) => {
        if (fail) throw new Error('refused');
        saved.push({ list: [...list], key, token });
      },
      normalise: normaliseBlockedValue,
    };
    return { a, saved };
  }

  it('stores a domain typed with capitals and "@" bare and lower-cased; blocking it again only clears the field', async () => {
    kit = new ScreenKit();
    const { a, saved } = access([]);
    kit.show(BlockedSendersScreen, { blocked: a });
    await kit.settle();
    kit.select('blocked-type', 'domain');
    kit.type('blocked-value', '@Spam.EXAMPLE');
    await kit.click('blocked-add');
    expect(saved).toHaveLength(1);
    expect(saved[0]).toMatchObject({ key: 'OWN-KEY', token: 'BT', list: [{ value: 'spam.example', type: 'domain' }] });
    expect(kit.all('blocked-entry').map((e) => e.textContent)).toEqual(['@spam.example']);
    expect(kit.$<HTMLInputElement>('blocked-value')!.value).toBe('');

    kit.type('blocked-value', 'SPAM.example');
    await kit.click('blocked-add');
    expect(saved).toHaveLength(1);
    expect(kit.$<HTMLInputElement>('blocked-value')!.value).toBe('');
  });

  it.each([
    ['an empty value', '  ', false, 'Enter an address or domain to block.'],
    ['a refused save', 'x@y.example', true, 'Could not update your blocklist. Please try again.'],
  ])('%s', async (_, value, fail, error) => {
    kit = new ScreenKit();
    kit.show(BlockedSendersScreen, { blocked: access([], fail).a });
    await kit.settle();
    kit.type('blocked-value', value);
    await kit.click('blocked-add');
    expect(kit.text('blocked-error')).toBe(error);
  });

  it('removes a row by saving the list without it', async () => {
    kit = new ScreenKit();
    const { a, saved } = access([
      { value: 'a@x.example', type: 'address', addedAt: '' },
      { value: 'x.example', type: 'domain', addedAt: '' },
    ]);
    kit.show(BlockedSendersScreen, { blocked: a });
    await kit.settle();
    await kit.click(kit.button(kit.$('blocked-list'), 'Remove'));
    expect(saved[0]!.list.map((e) => e.value)).toEqual(['x.example']);
  });
});

describe('mail behaviour', () => {
  it.each([
    [null, '(default none)'],
    [undefined, '(default none)'],
    [50, '(default 50)'],
    [true, '(default on)'],
    [false, '(default off)'],
  ])('default %s reads %s', (v, text) => {
    expect(defaultText(v)).toBe(text);
  });

  it('all on "Default" sends seven nulls and the image privacy choice, then refreshes the identity', async () => {
    kit = new ScreenKit();
    kit.svc.on('GET /api/auth/me', {
      body: { username: 'alice', settings: { defaults: { itemsPerPage: 50, emailNotifications: null }, overrides: { itemsPerPage: 25, mailViewHtml: true, proxyRemoteImages: true } } },
    });
    kit.svc.on('PUT /api/settings/overrides', { status: 204 });
    kit.show(MailBehaviourScreen);
    await kit.settle();
    expect(kit.text('behaviour-screen')).toBe('');
    expect(kit.$('mail-behaviour-screen')!.textContent).toContain('(default 50)');
    expect(kit.$('behaviour-emailNotifications')!.textContent).toContain('(default none)');
    kit.type('behaviour-itemsPerPage', '');
    await kit.click(kit.button(kit.$('behaviour-mailViewHtml'), 'Default'));
    await kit.click(kit.button(kit.$('behaviour-proxyRemoteImages'), 'Off'));
    await kit.click('behaviour-save');
    expect(kit.bodies('PUT /api/settings/overrides')).toEqual([
      { itemsPerPage: null, sessionTimeoutMinutes: null, emailNotifications: null, allowImagesInMail: null, autoSaveContacts: null, composeRichDefault: null, mailViewHtml: null, proxyRemoteImages: false },
    ]);
    expect(kit.text('behaviour-status')).toBe('Saved. Some changes apply after the next sign-in.');
    expect(kit.svc.requests.filter((r) => r.path === '/api/auth/me')).toHaveLength(2);
  });

  it('numbers and choices as set; a refused save words the status; a failed refresh keeps the identity', async () => {
    kit = new ScreenKit();
    let meCalls = 0;
    kit.svc.on('GET /api/auth/me', () => (++meCalls === 1 ? { body: { username: 'alice', settings: { defaults: {}, overrides: {} } } } : { status: 500, body: '' }));
    kit.svc.on('PUT /api/settings/overrides', { status: 204 });
    kit.show(MailBehaviourScreen);
    await kit.settle();
    kit.type('behaviour-sessionTimeoutMinutes', '30');
    await kit.click(kit.button(kit.$('behaviour-emailNotifications'), 'On'));
    await kit.click(kit.button(kit.$('behaviour-autoSaveContacts'), 'Off'));
    await kit.click('behaviour-save');
    expect(kit.bodies('PUT /api/settings/overrides')[0]).toMatchObject({ sessionTimeoutMinutes: 30, emailNotifications: true, autoSaveContacts: false, proxyRemoteImages: true });
    expect(currentIdentity()?.username).toBe('alice');

    kit.svc.on('PUT /api/settings/overrides', { status: 422, body: '' });
    await kit.click('behaviour-save');
    expect(kit.text('behaviour-status')).toBe('Could not save (HTTP 422).');
  });

  const bob = { username: 'bob', primaryEmail: 'bob@quorvelle.com', publicKeyArmored: 'BOB-KEY', permissions: {}, settings: {} } as unknown as Identity;
  it.each([
    ['its answer is taken', undefined, false],
    ['a sign-out while it is on its way keeps the window signed out', null, false],
    ['a sign-out while it is on its way, the refresh failing, restores nothing', null, true],
    ["another user's sign-in while it is on its way keeps theirs", bob, false],
  ])('the identity refresh after a save: %s', async (_what, meanwhile, fails) => {
    kit = new ScreenKit();
    kit.svc.on('GET /api/auth/me', { body: { username: 'alice', settings: { defaults: {}, overrides: {}, effective: { mailViewHtml: true } } } });
    kit.svc.on('PUT /api/settings/overrides', { status: 204 });
    kit.show(MailBehaviourScreen);
    await kit.settle();
    const refresh = kit.bridge.hold('http_request', { match: (a) => String((a.req as { url: string }).url).endsWith('/api/auth/me') });
    await kit.click('behaviour-save');
    await refresh.reached;
    if (meanwhile !== undefined) setIdentity(meanwhile);
    if (fails) kit.svc.down = 'Could not reach Quorvelle. Check your connection and try again.';
    refresh.release();
    await kit.settle();
    if (meanwhile === undefined) expect(currentIdentity()).toMatchObject({ username: 'alice', settings: { mailViewHtml: true } });
    else expect(currentIdentity()).toBe(meanwhile);
  });
});
