// Which key new content gets: the own key outside shares, a share's key only when it is
// loaded and matches the service's, and the refusal texts otherwise; the shares map's
// reading and building.
import { beforeEach, describe, expect, it } from 'vitest';
import { resetCryptoProvider } from '../../../src/lib/crypto/provider';
import {
  buildSharesMap,
  checkShareKeys,
  FILE_KEY_MISSING,
  FOLDER_KEY_MISSING,
  KEY_MISMATCH,
  keyForFile,
  keyForFolder,
  parseSharesMap,
  SHARES_KEY,
} from '../../../src/lib/files/keys';
import { FakeBridge } from '../../support/fake-bridge';
import { FakeFiles, OWN_KEY } from '../../support/fake-files';

let bridge: FakeBridge;
let files: FakeFiles;
beforeEach(() => {
  bridge = new FakeBridge().install();
  files = new FakeFiles(bridge);
  resetCryptoProvider();
});

// Folder "ok" is in share s-ok (key loaded, same fingerprint), "gone" in s-gone (not in
// the checked keys), "unloaded" in s-unl (listed but no key on this device), "other" in
// s-mm (the loaded key differs from the listed one), "plain" in no share.
function seedShares(): void {
  bridge.kv.set(
    SHARES_KEY,
    JSON.stringify({
      folders: {
        ok: { shareId: 's-ok', sharedWithMe: true, sharedRoot: true, owner: 'bob', writable: true },
        gone: { shareId: 's-gone', sharedWithMe: true, sharedRoot: true, owner: 'bob', writable: true },
        unloaded: { shareId: 's-unl', sharedWithMe: true, sharedRoot: true, owner: 'bob', writable: true },
        other: { shareId: 's-mm', sharedWithMe: true, sharedRoot: true, owner: 'bob', writable: true },
      },
      keys: {
        's-ok': { version: 1, publicKeyArmored: 'K-OK' },
        's-unl': { version: 1, publicKeyArmored: 'K-UNL' },
        's-mm': { version: 2, publicKeyArmored: 'K-SERVER' },
      },
      files: { 'shared-file': { shareId: 's-mm', sharedWithMe: true, owner: 'bob', writable: true } },
    }),
  );
  files.shareKeys = [
    { shareId: 's-ok', version: 1, fingerprint: 'fp-k-ok' },
    { shareId: 's-mm', version: 2, fingerprint: 'FP-K-OLD' },
  ];
}

describe('key choice', () => {
  it.each([
    ['no folder', null, OWN_KEY],
    ['a folder outside shares', 'plain', OWN_KEY],
    ['a share whose key checks', 'ok', 'K-OK'],
    ['a share left out of the checked keys', 'gone', new Error(FOLDER_KEY_MISSING)],
    ['a share whose key is not loaded', 'unloaded', new Error(FOLDER_KEY_MISSING)],
    ['a share whose key does not match', 'other', new Error(KEY_MISMATCH)],
  ])('for %s', async (_what, folder, want) => {
    seedShares();
    const got = keyForFolder(folder, OWN_KEY);
    if (want instanceof Error) await expect(got).rejects.toThrow(want.message);
    else expect(await got).toBe(want);
  });

  it.each([
    ['a file in an own folder', 'f1', 'plain', OWN_KEY],
    ['a file in a checked share', 'f1', 'ok', 'K-OK'],
    ['a file whose folder share is unknown', 'f1', 'gone', new Error(FILE_KEY_MISSING)],
    ['a file whose folder share key is not loaded', 'f1', 'unloaded', new Error(FILE_KEY_MISSING)],
    ['a file shared by itself with a stale key', 'shared-file', 'plain', new Error(KEY_MISMATCH)],
  ])('for %s', async (_what, id, parent, want) => {
    seedShares();
    const got = keyForFile(id, parent, OWN_KEY);
    if (want instanceof Error) await expect(got).rejects.toThrow(want.message);
    else expect(await got).toBe(want);
  });

  it('takes a file\'s folder from the local row when none is given', async () => {
    seedShares();
    files.addFile({ id: 'f2', parentId: 'ok' });
    expect(await keyForFile('f2', undefined, OWN_KEY)).toBe('K-OK');
  });
});

describe('shares map', () => {
  it('reads a map without files, and nonsense, as empty maps', () => {
    expect(parseSharesMap('{"folders":{"a":{"shareId":"s"}},"keys":{}}').files).toEqual({});
    expect(parseSharesMap('[1]')).toEqual({ folders: {}, keys: {}, files: {} });
    expect(parseSharesMap('{')).toEqual({ folders: {}, keys: {}, files: {} });
  });

  it('drops a share whose key does not match but keeps its folders, and shared files win over own entries', async () => {
    files.shareKeys = [{ shareId: 's1', version: 1, fingerprint: 'FP-K1' }];
    const shares = { s1: { version: 1, publicKeyArmored: 'K1' }, s2: { version: 1, publicKeyArmored: 'K2' } };
    await checkShareKeys(shares);
    expect(Object.keys(shares)).toEqual(['s1']);
    const map = buildSharesMap(
      [
        { id: 'a', parentId: null, headersBlob: '', createdAt: '', shareId: 's1', sharedWithMe: true, sharedRoot: true, owner: 'bob\u2067' },
        { id: 'b', parentId: null, headersBlob: '', createdAt: '', shareId: 's2', writable: false },
        { id: 'c', parentId: null, headersBlob: '', createdAt: '' },
      ],
      shares,
      // A sharer's name with a direction override: shown without it.
      [{ id: 'x', parentId: null, headersBlob: '', sizeBytes: 1, createdAt: '', shareId: 's2', owner: 'bo\u202Eb', writable: false }],
      { x: { shareId: 'old', sharedWithMe: false, owner: null, writable: true }, y: { shareId: 's3', sharedWithMe: false, owner: null, writable: true } },
    );
    expect(map.folders).toEqual({
      a: { shareId: 's1', sharedWithMe: true, sharedRoot: true, owner: 'bob', writable: true },
      b: { shareId: 's2', sharedWithMe: false, sharedRoot: false, owner: null, writable: false },
    });
    expect(Object.keys(map.keys)).toEqual(['s1']);
    expect(map.files.x).toEqual({ shareId: 's2', sharedWithMe: true, owner: 'bob', writable: false });
    expect(map.files.y?.shareId).toBe('s3');
    // The refresh was asked for the listed versions.
    expect(bridge.callsOf('share_refresh')).toHaveLength(1);
  });
});
