// The share helpers over the fake service and key session: who gets a wrap of which
// version, signed by whom, and when a removal rotates.
import { beforeEach, describe, expect, it } from 'vitest';
import { resetCryptoProvider } from '../../src/lib/crypto/provider';
import { clearPublicKeyCache } from '../../src/lib/service/mailbox';
import { addMemberWithWraps, newShare, removeMemberMaybeRotate, rotateShareKey, wrapsForMember } from '../../src/lib/shareKeys';
import { FakeBridge } from '../support/fake-bridge';
import { FakeKeySession, fingerprintOf } from '../support/fake-key-session';
import { FakeService } from '../support/fake-service';

const me = { username: 'ann', publicKeyArmored: 'KEY-ann' };
let bridge: FakeBridge;
let svc: FakeService;
let keys: FakeKeySession;

beforeEach(() => {
  bridge = new FakeBridge().install();
  svc = new FakeService(bridge);
  keys = new FakeKeySession(bridge);
  resetCryptoProvider();
  clearPublicKeyCache();
  svc.onPrefix('GET /api/keys/', (r) => ({ body: { publicKeyArmored: `KEY-${decodeURIComponent(r.path.split('/')[3]!)}` } }));
});

const shareAnswer = (version: number, members: Array<[string, string]>) => ({
  body: { id: 's1', version, kind: 'mailbox', members: members.map(([username, role]) => ({ username, role, publicKeyArmored: `KEY-${username}` })) },
});

describe('share helpers', () => {
  it('newShare wraps version 1 for the user first, then each distinct member, signed by the user', async () => {
    const s = await newShare('chat', ['bob', 'ann', 'bob', 'cy'], me);
    expect(s.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(s.publicKey).toBe(`SHAREKEY ${s.id} v1`);
    expect(s.wraps.map((w) => [w.member, w.version, w.memberFingerprint])).toEqual([
      ['ann', 1, fingerprintOf('KEY-ann')],
      ['bob', 1, fingerprintOf('KEY-bob')],
      ['cy', 1, fingerprintOf('KEY-cy')],
    ]);
    expect(keys.wraps.every((w) => w.signer === 'ann' && w.kind === 'chat' && w.shareId === s.id)).toBe(true);
    // The own key comes from the identity, not from a lookup.
    expect(svc.requests.map((r) => r.path)).toEqual(['/api/keys/bob/public', '/api/keys/cy/public']);
  });

  it('wrapsForMember wraps each version from the start to the current one', async () => {
    const w = await wrapsForMember({ id: 's1', version: 4, kind: 'folder' }, 'bob', me, 2);
    expect(w.map((x) => x.version)).toEqual([2, 3, 4]);
    expect(w[0]).toEqual({ version: 2, memberFingerprint: fingerprintOf('KEY-bob'), wrapped: 'WRAP s1 v2 folder for bob by ann' });
  });

  it('addMemberWithWraps posts the member with role, wraps and token', async () => {
    svc.on('POST /api/shares/s1/members', { body: { ok: true } });
    await addMemberWithWraps({ id: 's1', version: 2, kind: 'mailbox' }, 'bob', 'reader', me, 'T');
    const req = svc.requests.at(-1)!;
    expect(svc.header(req, 'X-CSRF-Token')).toBe('T');
    const body = JSON.parse(req.body!);
    expect([body.username, body.role, body.wraps.map((w: { version: number }) => w.version)]).toEqual(['bob', 'reader', [1, 2]]);
  });

  it('rotateShareKey makes the next version for every listed member, then refreshes', async () => {
    svc.on('GET /api/shares/s1', shareAnswer(3, [['ann', 'owner'], ['bob', 'reader']]));
    svc.on('POST /api/shares/s1/rotate', { body: {} });
    await rotateShareKey('s1', me, 'T');
    const body = JSON.parse(svc.requests.at(-1)!.body!);
    expect(body.version).toBe(4);
    expect(body.publicKey).toBe('SHAREKEY s1 v4');
    expect(body.wraps.map((w: { member: string; version: number }) => `${w.member}@${w.version}`)).toEqual(['ann@4', 'bob@4']);
    // The user's own wrap uses the identity's key, the others the share answer's.
    expect(keys.wraps.map((w) => w.key)).toEqual(['KEY-ann', 'KEY-bob']);
    expect(keys.refreshes).toBe(1);
  });

  it.each([
    ['only owners remain: the action runs, no rotation', [['ann', 'owner'], ['bob', 'owner']], true, false],
    ['a reader remains: rotated', [['ann', 'owner'], ['cy', 'reader']], false, true],
  ] as const)('removeMemberMaybeRotate, %s', async (_n, members, acted, rotated) => {
    svc.on('DELETE /api/shares/s1/members/dan%40x', { body: {} });
    svc.on('GET /api/shares/s1', shareAnswer(1, members as unknown as Array<[string, string]>));
    svc.on('POST /api/shares/s1/rotate', { body: {} });
    let ran = false;
    await removeMemberMaybeRotate('s1', 'dan@x', me, 'T', () => (ran = true));
    expect(ran).toBe(acted);
    expect(svc.requests.some((r) => r.path === '/api/shares/s1/rotate')).toBe(rotated);
  });

  it('words failures as the shares client does', async () => {
    svc.on('GET /api/shares/s1', { status: 403, body: { error: 'not_member' } });
    await expect(rotateShareKey('s1', me, 'T')).rejects.toMatchObject({ status: 403, code: 'not_member', message: 'Shares API error (403: not_member)' });
    svc.on('GET /api/shares/s1', { status: 500 });
    await expect(rotateShareKey('s1', me, 'T')).rejects.toMatchObject({ code: 'http_500', message: 'Shares API error (500: http_500)' });
    svc.down = 'Could not reach Quorvelle.';
    await expect(rotateShareKey('s1', me, 'T')).rejects.toMatchObject({ status: 0, code: 'network_error', message: 'Could not reach Quorvelle.' });
    // A transport failure with no words of its own.
    svc.down = '';
    await expect(rotateShareKey('s1', me, 'T')).rejects.toMatchObject({ status: 0, code: 'network_error', message: 'network_error' });
  });
});
