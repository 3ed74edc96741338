// @vitest-environment happy-dom
// The mailboxes and domains screens and the share panel over the fake service.
import { afterEach, describe, expect, it } from 'vitest';
import DomainsScreen from '../../../src/features/settings/DomainsScreen.svelte';
import MailboxesScreen from '../../../src/features/settings/MailboxesScreen.svelte';
import SharePanel from '../../../src/components/SharePanel.svelte';
import { groupedFingerprint } from '../../../src/components/sharePanel';
import { clearPublicKeyCache } from '../../../src/lib/service/mailbox';
import { cryptoProvider } from '../../../src/lib/crypto/provider';
import { FakeClock } from '../../support/fake-clock';
import { setClock } from '../../../src/lib/clock';
import { ScreenKit } from './screen-kit';

let kit: ScreenKit;
afterEach(() => {
  kit?.close();
  setClock(null);
});

const DAY = 86_400_000;
const T0 = Date.parse('2026-12-16T08:00:00Z');
const iso = (ms: number) => new Date(ms).toISOString();
const box = (id: string, extra: object = {}) => ({ id, email: `${id}@alice.example`, isPrimary: false, domainName: 'alice.example', senderName: null, signatureBlob: null, ooo: { enabled: false, subject: null, body: null }, removableFrom: null, ...extra });
const PRIMARY = { ...box('alice'), email: 'alice@quorvelle.com', isPrimary: true };

async function mailboxes(list: object[], domains: object[] = [{ id: 'd1', name: 'alice.example', remaining: 2 }], permissions: Record<string, boolean> = {}) {
  kit = new ScreenKit({ permissions });
  new FakeClock(T0).install();
  clearPublicKeyCache();
  kit.svc.on('GET /api/mailboxes', { body: { mailboxes: [PRIMARY, ...list], domains } });
  kit.svc.on('GET /api/aliases', { body: { aliases: [], domains: [{ id: 'd1', name: 'alice.example', remaining: 5 }] } });
  kit.bridge.on('crypto_encrypt', ({ plaintext, recipients }) => `enc(${plaintext}|${(recipients as string[]).join(',')})`);
  kit.show(MailboxesScreen);
  await kit.settle();
}
const card = (id: string) => kit.target.querySelector<HTMLElement>(`[data-testid="mailbox-card"][data-mailbox="${id}"]`)!;
const within = (el: HTMLElement, id: string) => el.querySelector<HTMLInputElement>(`[data-testid="${id}"]`)!;

describe('mailboxes', () => {
  it('with no domain that has room, says so', async () => {
    await mailboxes([], [{ id: 'd1', name: 'alice.example', remaining: 0 }]);
    expect(kit.text('mailbox-no-room')).toBe('No room for more mailboxes on your domains.');
    expect(kit.$('mailbox-local')).toBeNull();
  });

  it.each([
    ['tomorrow', iso(T0 + DAY), true],
    ['yesterday', iso(T0 - DAY), false],
  ])('a removal lock ending %s: the date is shown, Remove disabled: %s', async (_, until, disabled) => {
    await mailboxes([box('shop', { removableFrom: until })]);
    expect(within(card('shop'), 'mailbox-lock').textContent).toBe(`Can be removed from ${new Date(until).toLocaleDateString()}`);
    expect((within(card('shop'), 'mailbox-remove') as unknown as HTMLButtonElement).disabled).toBe(disabled);
  });

  it('a removal the service refuses as locked shows the lock text with its date', async () => {
    await mailboxes([box('shop')]);
    kit.svc.on('DELETE /api/mailboxes/shop', { status: 409, body: { error: 'mailbox_locked', removableFrom: '2027-01-05T00:00:00Z' } });
    await kit.click(within(card('shop'), 'mailbox-remove'));
    expect(kit.confirms).toEqual(['Remove shop@alice.example? Its mail moves to your primary mailbox.']);
    expect(kit.text('mailbox-error')).toBe(`A new mailbox can’t be removed yet. This one can be removed from ${new Date('2027-01-05T00:00:00Z').toLocaleDateString()}.`);
  });

  it.each([
    ['address_taken', 'That address is already taken.'],
    ['limit_reached', 'You’ve reached the mailbox limit for that domain.'],
    ['something_new', 'Something went wrong. Please try again.'],
  ])('adding refused with %s', async (code, text) => {
    await mailboxes([]);
    kit.svc.on('POST /api/mailboxes', { status: 400, body: { error: code } });
    kit.type('mailbox-local', ' shop ');
    await kit.click('mailbox-add-button');
    expect(kit.bodies('POST /api/mailboxes')).toEqual([{ domainId: 'd1', localPart: 'shop' }]);
    expect(kit.text('mailbox-error')).toBe(text);
  });

  it('saves a blank sender name and an out-of-office subject of spaces as null; the signature to the own key', async () => {
    await mailboxes([box('shop', { senderName: 'Shop' })]);
    kit.svc.on('PUT /api/mailboxes/shop/settings', (r) => ({ body: { ...box('shop'), ...JSON.parse(r.body!) } }));
    const c = card('shop');
    within(c, 'mailbox-sender').value = '   ';
    within(c, 'mailbox-sender').dispatchEvent(new Event('input'));
    within(c, 'mailbox-signature').value = ' Thanks! ';
    within(c, 'mailbox-signature').dispatchEvent(new Event('input'));
    within(c, 'mailbox-ooo').click();
    await kit.settle();
    within(c, 'mailbox-ooo-subject').value = '   ';
    within(c, 'mailbox-ooo-subject').dispatchEvent(new Event('input'));
    within(c, 'mailbox-ooo-body').value = 'Back Monday';
    within(c, 'mailbox-ooo-body').dispatchEvent(new Event('input'));
    await kit.click(within(c, 'mailbox-save'));
    expect(kit.bodies('PUT /api/mailboxes/shop/settings')).toEqual([
      { senderName: null, signatureBlob: 'enc(Thanks!|OWN-KEY)', ooo: { enabled: true, subject: null, body: 'Back Monday' } },
    ]);
    expect(within(card('shop'), 'mailbox-status').textContent).toBe('Saved.');
  });

  it('a shared mailbox without a share key encrypts its signature to oneself and every member', async () => {
    await mailboxes([box('team', { grantKind: 'shared', sharedWith: ['alice', 'bob'] })]);
    kit.svc.on('GET /api/keys/bob/public', { body: { publicKeyArmored: 'BOB-KEY' } });
    kit.svc.on('GET /api/keys/alice/public', { body: { publicKeyArmored: 'OWN-KEY' } });
    kit.svc.on('PUT /api/mailboxes/team/settings', { body: {} });
    expect(card('team').textContent).toContain('Shared mailbox on alice.example: alice, bob. Its owner manages it under Settings → Domains.');
    within(card('team'), 'mailbox-signature').value = 'Team';
    within(card('team'), 'mailbox-signature').dispatchEvent(new Event('input'));
    await kit.click(within(card('team'), 'mailbox-save'));
    expect((kit.bodies('PUT /api/mailboxes/team/settings')[0] as { signatureBlob: string }).signatureBlob).toBe('enc(Team|OWN-KEY,BOB-KEY)');
  });

  it('a signature this device can’t read is kept when the other fields are saved, until a new one is typed', async () => {
    const stored = 'SEALED(BOB-KEY):Team signature';
    await mailboxes([box('team', { grantKind: 'shared', sharedWith: ['alice', 'bob'], signatureBlob: stored })]);
    kit.svc.on('GET /api/keys/bob/public', { body: { publicKeyArmored: 'BOB-KEY' } });
    kit.svc.on('GET /api/keys/alice/public', { body: { publicKeyArmored: 'OWN-KEY' } });
    kit.svc.on('PUT /api/mailboxes/team/settings', { body: {} });
    const c = card('team');
    const typeIn = async (id: string, value: string) => {
      within(c, id).value = value;
      within(c, id).dispatchEvent(new Event('input'));
      await kit.click(within(c, 'mailbox-save'));
    };
    expect(within(c, 'mailbox-signature').value).toBe('');
    await typeIn('mailbox-sender', 'Team');
    await typeIn('mailbox-signature', 'New');
    await typeIn('mailbox-signature', '');
    const sent = (kit.bodies('PUT /api/mailboxes/team/settings') as Array<{ senderName: string; signatureBlob: string | null }>).map((b) => b.signatureBlob);
    expect(sent).toEqual([stored, 'enc(New|OWN-KEY,BOB-KEY)', null]);
  });

  it('without a loaded key a save is refused on the card', async () => {
    await mailboxes([box('shop')]);
    kit.bridge.calls.length = 0;
    const { setIdentity } = await import('../../../src/lib/service/identity');
    setIdentity(null);
    await kit.click(within(card('shop'), 'mailbox-save'));
    expect(within(card('shop'), 'mailbox-status').textContent).toBe('Your key isn’t loaded. Unlock first.');
  });

  it('adds an alias to the chosen domain and the primary mailbox by default', async () => {
    await mailboxes([box('shop')], undefined, { aliases: true });
    kit.svc.on('POST /api/aliases', { body: {} });
    kit.type('alias-local', 'hello');
    await kit.click('alias-add');
    expect(kit.bodies('POST /api/aliases')).toEqual([{ domainId: 'd1', localPart: 'hello', targetId: 'alice' }]);
  });
});

describe('domains', () => {
  const DOMAIN = { id: 'dom/1', name: 'alice.example', status: 'Pending', records: [{ kind: 'dmarc', type: 'TXT', host: '_dmarc', value: 'v=DMARC1', verified: false, required: false }] };
  async function domains(list: object[], maxPerUser: number) {
    kit = new ScreenKit();
    kit.svc.on('GET /api/domains', { body: { domains: list, maxPerUser } });
    kit.show(DomainsScreen);
    await kit.settle();
  }

  it.each([
    [3, 3, true],
    [3, 2, false],
    [0, 9, false],
  ])('maxPerUser %d with %d domains: at the limit %s', async (max, count, limited) => {
    await domains(Array.from({ length: count }, (_, i) => ({ ...DOMAIN, id: `d${i}`, name: `d${i}.example` })), max);
    expect(kit.$<HTMLInputElement>('domain-name')!.disabled).toBe(limited);
    expect(kit.text('domain-limit')).toBe(limited ? `You can add up to ${max} domains.` : '');
  });

  it.each([
    ['too_soon', 'You can re-check a domain every 5 minutes. Try again shortly.'],
    ['daily_limit', "You've used all of today's manual checks for this domain."],
    ['oops', 'Could not check the domain right now.'],
  ])('check now refused with %s', async (code, text) => {
    await domains([DOMAIN], 0);
    kit.svc.on('POST /api/domains/dom%2F1/check-now', { status: 429, body: { error: code } });
    await kit.click('domain-check');
    expect(kit.text('domains-error')).toBe(text);
    expect(kit.text('domain-check')).toBe('Check now');
  });

  it('adds, re-checks and refuses a locked removal with its date; labels the records', async () => {
    await domains([DOMAIN], 0);
    expect(kit.text('domain-card')).toContain('DMARC (recommended) · TXT');
    kit.svc.on('POST /api/domains', { status: 409, body: { error: 'domain_taken' } });
    kit.type('domain-name', ' new.example ');
    await kit.click('domain-add');
    expect(kit.bodies('POST /api/domains')).toEqual([{ name: 'new.example' }]);
    expect(kit.text('domains-error')).toBe('That domain is already registered.');
    kit.svc.on('POST /api/domains/dom%2F1/check-now', { body: { ...DOMAIN, status: 'Verified' } });
    await kit.click('domain-check');
    expect(kit.text('domain-status')).toBe('Verified');
    kit.svc.on('DELETE /api/domains/dom%2F1', { status: 409, body: { error: 'mailbox_locked', removableFrom: '2027-01-05T00:00:00Z' } });
    await kit.click('domain-remove');
    expect(kit.text('domains-error')).toBe(`This domain has a mailbox added in the last few days, so it can’t be deleted yet. It can be deleted from ${new Date('2027-01-05T00:00:00Z').toLocaleDateString()}.`);
  });
});

describe('share panel', () => {
  it('groups the fingerprint', () => {
    expect(groupedFingerprint('ab12cd34ef')).toBe('AB12 CD34 EF');
  });

  it('adds " Alice " as "alice" with wraps for every version; a refusal is worded by its code', async () => {
    kit = new ScreenKit();
    kit.svc.on('GET /api/shares/sh1', { body: { id: 'sh1', version: 1, kind: 'mailbox', members: [{ username: 'bob', role: 'owner', publicKeyArmored: 'BOB', fingerprint: 'aaaabbbb' }], canManage: true, me: { listed: true } } });
    kit.svc.on('GET /api/keys/alice/public', { body: { publicKeyArmored: 'ALICE-KEY' } });
    kit.svc.on('POST /api/shares/sh1/members', { body: {} });
    kit.bridge.answer('crypto_parse_public_key', { fingerprint: 'ff' });
    kit.bridge.answer('share_wrap', 'W');
    kit.show(SharePanel, { share: { id: 'sh1', version: 1, fingerprint: 'aaaabbbbcccc' } });
    await kit.settle();
    expect(kit.text('share-panel')).toContain('Shared key AAAA BBBB CCCC · version 1');
    kit.type('share-add-name', ' Alice ');
    await kit.click('share-add');
    const added = kit.svc.requests.filter((r) => r.method === 'POST' && r.path === '/api/shares/sh1/members');
    expect(added.map((r) => JSON.parse(r.body!))).toEqual([{ username: 'alice', role: 'editor', wraps: [{ version: 1, memberFingerprint: 'ff', wrapped: 'W' }] }]);
    expect(kit.$<HTMLInputElement>('share-add-name')!.value).toBe('');

    kit.svc.on('POST /api/shares/sh1/members', { status: 409, body: { error: 'already_member' } });
    kit.type('share-add-name', 'alice');
    await kit.click('share-add');
    expect(kit.text('share-error')).toBe('They are already a member.');
  });

  it.each([
    ['mailbox', 'Ask bob to share the mailbox again.', 'This account can’t join: it may not exist, or it may already hold a mailbox from a domain owner.'],
    ['folder', 'Ask bob to share the folder again.', 'This account can’t join: it may not exist or may not allow it.'],
    ['file', 'Ask bob to share the file again.', 'This account can’t join: it may not exist or may not allow it.'],
  ] as const)('words an unconfirmed key and an account that can’t join after what is shared: %s', async (kind, again, unavailable) => {
    kit = new ScreenKit();
    kit.bridge.answer('share_refresh', [{ shareId: 'sh1', version: 1, owner: 'bob', ok: false, reason: 'bad_signature' }]);
    await cryptoProvider().refreshShareKeys();
    kit.svc.on('GET /api/shares/sh1', { body: { id: 'sh1', version: 1, kind, members: [{ username: 'bob', role: 'owner', publicKeyArmored: 'BOB' }], canManage: true } });
    kit.svc.on('GET /api/keys/cy/public', { body: { publicKeyArmored: 'CY-KEY' } });
    kit.svc.on('POST /api/shares/sh1/members', { status: 409, body: { error: 'member_unavailable' } });
    kit.bridge.answer('crypto_parse_public_key', { fingerprint: 'ff' });
    kit.bridge.answer('share_wrap', 'W');
    kit.show(SharePanel, { share: { id: 'sh1', version: 1, fingerprint: 'aaaa' }, kind });
    await kit.settle();
    expect(kit.text('share-unconfirmed')).toBe(`This device could not confirm the shared key. ${again}`);
    kit.type('share-add-name', 'cy');
    await kit.click('share-add');
    expect(kit.text('share-error')).toBe(unavailable);
  });
});
