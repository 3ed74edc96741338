// The pickers' view of the local file mirror over the fake bridge.
import { describe, expect, it } from 'vitest';
import { folderChain, localFilesSource } from '../../../src/lib/files/local';
import { FakeBridge } from '../../support/fake-bridge';

const row = (over: Record<string, unknown>) => ({
  id: 'f',
  parentId: null,
  headersBlob: 'H',
  sizeBytes: 3,
  createdAt: '2026-01-01T00:00:00Z',
  deletedAt: null,
  hasContent: true,
  version: 1,
  serverPurgedAt: null,
  name: null,
  contentType: null,
  keep: false,
  ...over,
});

describe('local files for the pickers', () => {
  it('names rows from the cache or the manifest and reads decrypted content', async () => {
    const bridge = new FakeBridge().install();
    bridge
      .answer('store_list_file_folders', [{ id: 'd1', parentId: null, headersBlob: 'FH', createdAt: '', name: null, kind: null, keep: false }])
      .on('store_list_files', ({ trashed }) => (trashed ? [] : [row({ id: 'f1', name: 'cached.txt', contentType: 'text/plain' }), row({ id: 'f2', parentId: 'd1' })]))
      .on('store_file_decrypt_bin', ({ id }) => Array.from(new TextEncoder().encode(`plain of CIPHER-${id}`)));
    const provider = {
      decryptText: async (blob: string) => JSON.stringify(blob === 'FH' ? { name: 'Projects' } : { filename: 'from-manifest.pdf', contentType: 'application/pdf' }),
    };
    const src = localFilesSource(provider);
    expect(await src.listFolders()).toEqual([{ id: 'd1', parentId: null, name: 'Projects' }]);
    const files = await src.listFiles();
    expect(files.map((f) => [f.id, f.name, f.contentType, f.folderId])).toEqual([
      ['f1', 'cached.txt', 'text/plain', null],
      ['f2', 'from-manifest.pdf', 'application/pdf', 'd1'],
    ]);
    const got = await src.read(files[1]!);
    expect(got.contentType).toBe('application/pdf');
    expect(new TextDecoder().decode(got.bytes)).toBe('plain of CIPHER-f2');
    expect(bridge.callsOf('store_list_files')).toEqual([{ trashed: false }]);
  });
});

describe('folderChain', () => {
  const folder = (id: string, parentId: string | null) => ({ id, parentId, name: id.toUpperCase() });
  const tree = [folder('root', null), folder('a', 'root'), folder('b', 'a'), folder('c', 'b'), folder('x', 'y'), folder('y', 'x'), folder('lost', 'gone')];
  it.each([
    ['from the top of the tree', 'c', null, ['root', 'a', 'b', 'c']],
    ['stops below the top it is given', 'c', 'root', ['a', 'b', 'c']],
    ['is empty at the top itself', 'root', 'root', []],
    ['is empty for no folder', null, null, []],
    ['ends at a parent that is not listed', 'lost', null, ['lost']],
    ['ends where the parents go round in a circle', 'x', null, ['y', 'x']],
  ])('%s', (_what, current, top, ids) => {
    expect(folderChain(tree, current, top).map((f) => f.id)).toEqual(ids);
  });
});
