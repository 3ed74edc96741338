// The files window's rules that need no store: the stored view state, the sort orders, the
// toolbar's controls by folder, selection and rights, and what may be shared.
import { describe, expect, it } from 'vitest';
import type { ListedFile, ListedFolder } from '../../../src/lib/files/local';
import { emptySharesMap, type SharesMap } from '../../../src/lib/files/keys';
import {
  DEFAULT_VIEW_STATE,
  canShareFile,
  canShareFolder,
  parseViewState,
  sortFiles,
  toolbar,
  type Listing,
  type Selection,
  type ToolbarInput,
} from '../../../src/features/files/view';

const file = (id: string, over: Partial<ListedFile> = {}): ListedFile => ({
  id,
  parentId: null,
  filename: `${id}.txt`,
  contentType: 'text/plain',
  sizeBytes: 10,
  createdAt: '2026-12-01T00:00:00Z',
  hasContent: true,
  serverPurgedAt: null,
  headersBlob: `h-${id}`,
  version: 1,
  keep: false,
  ...over,
});
const folder = (id: string, parentId: string | null = null): ListedFolder => ({ id, parentId, name: id });

describe('view state', () => {
  it.each([
    ['missing', null, DEFAULT_VIEW_STATE],
    ['not JSON', '{oops', DEFAULT_VIEW_STATE],
    ['not an object', '[1,2]', DEFAULT_VIEW_STATE],
    ['a string', '"icon"', DEFAULT_VIEW_STATE],
    ['an unknown view keeps the sort', '{"view":"tiles","sortKey":"size","sortDir":"desc","folderId":"f1"}', { view: 'list', sortKey: 'size', sortDir: 'desc', folderId: 'f1' }],
    ['each field falls back alone', '{"view":"icon","sortKey":"colour","sortDir":"up"}', { view: 'icon', sortKey: 'name', sortDir: 'asc', folderId: null }],
    ['a folder id that is not a string', '{"sortKey":"type","folderId":42}', { view: 'list', sortKey: 'type', sortDir: 'asc', folderId: null }],
    ['a pseudo-folder', '{"folderId":"shared-with-me"}', { ...DEFAULT_VIEW_STATE, folderId: 'shared-with-me' }],
  ])('%s', (_what, text, want) => {
    expect(parseViewState(text)).toEqual(want);
  });
});

describe('sort orders', () => {
  const a = file('a', { filename: 'apple.txt', sizeBytes: 5, createdAt: '2026-12-03T00:00:00Z' });
  const b = file('b', { filename: 'banana.png', contentType: 'image/png', sizeBytes: 5, createdAt: '2026-12-01T00:00:00Z' });
  const c = file('c', { filename: 'cherry.pdf', contentType: 'application/pdf', sizeBytes: 1, createdAt: '2026-12-02T00:00:00Z' });
  const names = (l: ListedFile[]) => l.map((f) => f.id).join('');
  it.each([
    ['name', 'asc', 'abc'],
    ['name', 'desc', 'cba'],
    ['size', 'asc', 'cab'], // equal sizes by name
    ['size', 'desc', 'bac'], // descending reverses the tie-break too
    ['date', 'asc', 'bca'],
    ['type', 'asc', 'bca'], // image, pdf, text
    ['type', 'desc', 'acb'],
  ] as const)('%s %s', (key, dir, want) => {
    expect(names(sortFiles([b, c, a], key, dir))).toBe(want);
  });
});

const shares = (over: Partial<SharesMap> = {}): SharesMap => ({ ...emptySharesMap(), ...over });
const ro = { shareId: 's1', sharedWithMe: true, sharedRoot: true, owner: 'bob', writable: false };
const rw = { shareId: 's2', sharedWithMe: true, sharedRoot: true, owner: 'bob', writable: true };

function input(current: string | null, listing: Partial<Listing>, selection: Selection = null, over: Partial<ToolbarInput> = {}): ToolbarInput {
  return {
    current,
    listing: { folders: [], files: [], trashed: [], shares: emptySharesMap(), ...listing },
    selection,
    canSharePermission: true,
    finishingShareOf: null,
    uploading: false,
    uploadProgress: '',
    overStorage: false,
    savingId: null,
    queueLength: 0,
    ...over,
  };
}
type Flags = Record<string, string>;
/// "s" shown and enabled, "d" shown and disabled, "-" not shown.
function flags(i: ToolbarInput): Flags {
  const t = toolbar(i);
  return Object.fromEntries(Object.entries(t).map(([k, c]) => [k, !c.shown ? '-' : c.disabled ? 'd' : 's']));
}

describe('toolbar', () => {
  const home = { folders: [folder('docs')], files: [file('n', { filename: 'n.md' }), file('p1', { filename: 'p1.jpg', contentType: 'image/jpeg' })] };
  it.each([
    [
      'Home, nothing selected',
      input(null, home),
      { newFolder: 's', upload: 's', uploadFolder: 's', queue: '-', gallery: '-', open: 'd', edit: '-', saveCopy: 'd', sendMail: 'd', sendChat: 'd', share: 'd', leave: '-', rename: 'd', move: 'd', trash: 'd' },
    ],
    [
      'Home, a note selected',
      input(null, home, { kind: 'file', id: 'n' }, { queueLength: 2 }),
      { newFolder: 's', upload: 's', uploadFolder: 's', queue: 's', gallery: '-', open: 's', edit: 's', saveCopy: 's', sendMail: 's', sendChat: 's', share: 's', leave: '-', rename: 's', move: 's', trash: 's' },
    ],
    [
      'a view-only share folder, its file selected',
      input('ro', { folders: [folder('ro')], files: [file('x', { parentId: 'ro' })], shares: shares({ folders: { ro } }) }, { kind: 'file', id: 'x' }),
      { newFolder: 'd', upload: 'd', uploadFolder: 'd', queue: '-', gallery: '-', open: 's', edit: '-', saveCopy: 's', sendMail: 's', sendChat: 's', share: 'd', leave: '-', rename: 'd', move: 'd', trash: 'd' },
    ],
    [
      '"shared-files", a writable shared note',
      input('shared-files', { files: [file('w', { parentId: 'shared-files' })], shares: shares({ files: { w: { shareId: 's3', sharedWithMe: true, owner: 'bob', writable: true } } }) }, { kind: 'file', id: 'w' }),
      { newFolder: '-', upload: '-', uploadFolder: '-', queue: '-', gallery: '-', open: 's', edit: 's', saveCopy: 's', sendMail: 's', sendChat: 's', share: 'd', leave: 's', rename: 's', move: 'd', trash: 'd' },
    ],
    [
      '"shared-files", a view-only shared note',
      input('shared-files', { files: [file('v', { parentId: 'shared-files' })], shares: shares({ files: { v: { shareId: 's3', sharedWithMe: true, owner: 'bob', writable: false } } }) }, { kind: 'file', id: 'v' }),
      { newFolder: '-', upload: '-', uploadFolder: '-', queue: '-', gallery: '-', open: 's', edit: '-', saveCopy: 's', sendMail: 's', sendChat: 's', share: 'd', leave: 's', rename: 'd', move: 'd', trash: 'd' },
    ],
    [
      'over storage and a share root shared with me selected',
      input(null, { folders: [folder('rw')], shares: shares({ folders: { rw } }) }, { kind: 'folder', id: 'rw' }, { overStorage: true }),
      { newFolder: 's', upload: 'd', uploadFolder: 'd', queue: '-', gallery: '-', open: 's', edit: '-', saveCopy: 'd', sendMail: 'd', sendChat: 'd', share: 'd', leave: '-', rename: 's', move: 'd', trash: 's' },
    ],
  ])('%s', (_what, i, want) => {
    expect(flags(i)).toEqual(want);
  });

  it('titles and labels follow the state', () => {
    const t = toolbar(input('ro', { folders: [folder('ro')], shares: shares({ folders: { ro } }) }, null, { uploading: true, uploadProgress: 'Uploading 2 of 5…' }));
    expect(t.newFolder.title).toBe('This folder is view only.');
    expect(t.upload.label).toBe('Uploading 2 of 5…');
    expect(toolbar(input(null, {}, null, { overStorage: true })).uploadFolder.title).toBe('Over storage: uploads disabled');
    expect(toolbar(input(null, {}, null, { canSharePermission: false })).share.title).toBe('Sharing needs a verified account');
    const big = input(null, { files: [file('big', { sizeBytes: 13 * 1024 * 1024 }), file('v', { filename: 'pw.kdbx' })] }, { kind: 'file', id: 'big' });
    expect(toolbar(big).sendMail.title).toBe('Over the 12 MB attachment limit.');
    expect(toolbar({ ...big, finishingShareOf: 'big' }).share).toMatchObject({ disabled: true, title: 'Finishing the share. A moment…' });
  });

  it.each([
    [1, '-'],
    [2, 's'],
  ])('Gallery with %i photo(s) here: %s', (n, want) => {
    const photos = Array.from({ length: n }, (_, i) => file(`p${i}`, { filename: `p${i}.jpg`, contentType: 'image/jpeg' }));
    // A vault is never a photo, whatever its type says.
    photos.push(file('vault', { filename: 'pw.KDBX', contentType: 'image/png' }));
    expect(flags(input(null, { files: photos })).gallery).toBe(want);
  });
});

describe('what may be shared', () => {
  const own = { shareId: 's9', sharedWithMe: false, sharedRoot: true, owner: null, writable: true };
  const map = shares({ folders: { root: own, sub: { ...own, sharedRoot: false }, ro } });
  it.each([
    ['a file in a shared folder', () => canShareFile(file('f', { parentId: 'root' }), map), false],
    ['a "local:" file', () => canShareFile(file('local:1'), map), false],
    ['a file shared with me', () => canShareFile(file('f'), shares({ files: { f: { shareId: 'x', sharedWithMe: true, owner: 'b', writable: true } } })), false],
    ['an own file at Home', () => canShareFile(file('f'), map), true],
    ['a share root', () => canShareFolder(folder('root'), map), true],
    ['a subfolder of a share', () => canShareFolder(folder('sub', 'root'), map), false],
    ['a folder shared with me', () => canShareFolder(folder('ro'), map), false],
    ['an unshared folder', () => canShareFolder(folder('plain'), map), true],
  ])('%s', (_what, run, want) => {
    expect(run()).toBe(want);
  });
});
