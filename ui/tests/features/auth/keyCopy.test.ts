import { describe, expect, it } from 'vitest';
import { followServiceKeyCopy, type KeyCopyDeps } from '../../../src/features/auth/keyCopy';

const OLD = '-----BEGIN PGP PRIVATE KEY BLOCK-----\nold\n-----END PGP PRIVATE KEY BLOCK-----\n';
const NEW = '-----BEGIN PGP PRIVATE KEY BLOCK-----\nnew\n-----END PGP PRIVATE KEY BLOCK-----\n';

function deps(o: { present?: boolean; here?: string | null; service?: string | null; ours?: boolean }) {
  const cached: string[] = [];
  const d: KeyCopyDeps = {
    cachedKeyPresent: async () => o.present ?? true,
    cachedKeyBlob: async () => (o.here === undefined ? OLD : o.here),
    serviceKeyBlob: async () => (o.service === undefined ? NEW : o.service),
    matchesAccount: async () => o.ours ?? true,
    cacheKey: async (_u, blob) => {
      cached.push(blob);
    },
  };
  return { d, cached };
}

describe('followServiceKeyCopy', () => {
  it.each([
    ['the service copy was re-protected elsewhere: it replaces the cached one', {}, [NEW]],
    ['nothing is cached on this computer: nothing is cached now either', { present: false }, []],
    ['the service keeps no copy', { service: null }, []],
    ['the service copy is blank', { service: '  \n' }, []],
    ['the copies are the same but for the line ends around them', { service: `\n${OLD.trim()}\r\n` }, []],
    ['the service copy is of another key', { ours: false }, []],
  ] as const)('%s', async (_name, o, want) => {
    const { d, cached } = deps(o);
    expect(await followServiceKeyCopy('alice', d)).toBe(want.length > 0);
    expect(cached).toEqual(want);
  });
});
