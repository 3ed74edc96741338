// Share keys made, wrapped and rotated for the members of a share: chat boards, shared
// folders and mailbox shares all use these. A share's key lives in the native key session;
// the page only asks for a new version and for wraps of it, each signed by the user, and
// hands them to the service. After a change the loaded share keys are refreshed so that this
// device holds the new version.
import { cryptoProvider } from './crypto/provider';
import { publicKeyOf } from './service/mailbox';
import {
  addShareMember,
  getShare,
  removeShareMember,
  rotateShare,
  type MemberWrap,
  type ShareDoc,
  type VersionWrap,
} from './service/shares';

/// The user as these helpers need them: the name that signs and the own public key.
export interface ShareMe {
  username: string;
  publicKeyArmored: string;
}

/// What a share is known by when wrapping: its id, current version and kind ("chat", ...).
export interface ShareRef {
  id: string;
  version: number;
  kind: string;
}

export interface NewShare {
  id: string;
  publicKey: string;
  wraps: MemberWrap[];
}

/// A random version-4 UUID from the web crypto source.
export function randomUuid(): string {
  const b = globalThis.crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6]! & 0x0f) | 0x40;
  b[8] = (b[8]! & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

/// The member's key: the user's own for the user, else the cached lookup.
const keyOf = (username: string, me: ShareMe): Promise<string> =>
  username === me.username ? Promise.resolve(me.publicKeyArmored) : publicKeyOf(username);

async function wrapFor(share: ShareRef, version: number, member: string, key: string, me: ShareMe): Promise<MemberWrap> {
  const p = cryptoProvider();
  const [{ fingerprint }, wrapped] = await Promise.all([
    p.parsePublicKey(key),
    p.wrapShareKey(share.id, version, share.kind, member, key, me.username),
  ]);
  return { member, version, memberFingerprint: fingerprint, wrapped };
}

/// A new share of `kind` at version 1, wrapped for the user first and then for each
/// distinct other name.
export async function newShare(kind: string, usernames: readonly string[], me: ShareMe): Promise<NewShare> {
  const id = randomUuid();
  const { publicKeyArmored } = await cryptoProvider().generateShareKey(id, 1);
  const members = [...new Set([me.username, ...usernames])];
  const ref = { id, version: 1, kind };
  const wraps: MemberWrap[] = [];
  for (const m of members) wraps.push(await wrapFor(ref, 1, m, await keyOf(m, me), me));
  return { id, publicKey: publicKeyArmored, wraps };
}

/// One wrap per version from `fromVersion` to the share's version, in order, for a member
/// who joins.
export async function wrapsForMember(share: ShareRef, username: string, me: ShareMe, fromVersion = 1): Promise<VersionWrap[]> {
  const key = await keyOf(username, me);
  const out: VersionWrap[] = [];
  for (let v = Math.max(1, fromVersion); v <= share.version; v++) {
    const { version, memberFingerprint, wrapped } = await wrapFor(share, v, username, key, me);
    out.push({ version, memberFingerprint, wrapped });
  }
  return out;
}

export async function addMemberWithWraps(
  share: ShareRef,
  username: string,
  role: string,
  me: ShareMe,
  token: string,
  fromVersion = 1,
): Promise<unknown> {
  const wraps = await wrapsForMember(share, username, me, fromVersion);
  return addShareMember(share.id, username, role, wraps, token);
}

/// A new version of the share's key, wrapped for every member the service lists now; then
/// this device loads it.
export async function rotateShareKey(shareId: string, me: ShareMe, token: string): Promise<void> {
  const share = await getShare(shareId);
  const version = share.version + 1;
  const { publicKeyArmored } = await cryptoProvider().generateShareKey(share.id, version);
  const ref = { id: share.id, version, kind: share.kind };
  const wraps: MemberWrap[] = [];
  for (const m of share.members) {
    const key = m.username === me.username ? me.publicKeyArmored : m.publicKeyArmored;
    wraps.push(await wrapFor(ref, version, m.username, key, me));
  }
  await rotateShare(share.id, version, publicKeyArmored, wraps, token);
  await cryptoProvider().refreshShareKeys();
}

/// Removes the member, then rotates so that they can't read what comes next.
export async function removeMemberAndRotate(shareId: string, username: string, me: ShareMe, token: string): Promise<void> {
  await removeShareMember(shareId, username, token);
  await rotateShareKey(shareId, me, token);
}

/// Removes the member; when only owners remain, `whenOnlyOwners` runs instead of a rotation.
export async function removeMemberMaybeRotate(
  shareId: string,
  username: string,
  me: ShareMe,
  token: string,
  whenOnlyOwners: () => unknown,
): Promise<void> {
  await removeShareMember(shareId, username, token);
  const share: ShareDoc = await getShare(shareId);
  const remaining = share.members.filter((m) => m.username !== username);
  if (remaining.every((m) => m.role === 'owner')) {
    await whenOnlyOwners();
    return;
  }
  await rotateShareKey(shareId, me, token);
}
