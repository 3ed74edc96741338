// The vault screens over the fake files store: which files are vaults, the create and
// import refusals, unlocking, saving as a content replace with every drain outcome, the
// idle lock and disposal when the app locks. Real KDBX files with light key derivation.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { bytesToBase64, base64ToBytes } from '../../../src/lib/base64';
import { setClock } from '../../../src/lib/clock';
import { resetCryptoProvider } from '../../../src/lib/crypto/provider';
import { texts as drainTexts } from '../../../src/lib/files/drains';
import { contentFetchSettled, refreshFilesAndNotify, walkFilesStructure } from '../../../src/lib/files/walk';
import { installVaultKdf, setKdfWorkerForTests } from '../../../src/lib/kdf';
import type { NativeHttpResponse } from '../../../src/lib/native/net';
import { setCsrfTokens } from '../../../src/lib/service/csrf';
import type { FileRowDoc, FolderRowDoc } from '../../../src/lib/service/files';
import { setIdentity } from '../../../src/lib/service/identity';
import { createVaultFile, newEntry, openVault, saveVault, setNewVaultKdfForTests, updateEntry } from '../../../src/features/vault/database';
import { IDLE_LOCK_MS, SAVED_OFFLINE, VaultSession, entrySubtitle, rowWindow, shownEntries } from '../../../src/features/vault/vaultSession';
import { LIST_TEXTS, createErrorAfterEdit, createProblem, importProblem, loadVaultListing, pickedBytes, storeVaultFile } from '../../../src/features/vault/vaultFiles';
import { signInAs } from '../../support/fake-address-book';
import { FakeBridge } from '../../support/fake-bridge';
import { FakeClock, settled } from '../../support/fake-clock';
import { FakeFiles, folderManifest, manifest, sealBytes } from '../../support/fake-files';
import { BASE, FakeService } from '../../support/fake-service';

const LIGHT = { memoryBytes: 64 * 1024, iterations: 1, parallelism: 1 };
const PASSWORD = 'pw';
let vaultBytes: Uint8Array;

beforeAll(async () => {
  installVaultKdf();
  setNewVaultKdfForTests(LIGHT);
  const v = await openVault(await createVaultFile('Personal', PASSWORD), PASSWORD);
  const e = newEntry(v);
  updateEntry(v, e.id, { title: 'Mail', username: 'alice', password: 'hunter2', url: 'https://mail.example' });
  vaultBytes = await saveVault(v);
});
afterAll(() => setNewVaultKdfForTests(null));

let bridge: FakeBridge;
let files: FakeFiles;
let replaceAnswer: () => NativeHttpResponse;
let confirms: string[];

beforeEach(() => {
  bridge = new FakeBridge().install();
  files = new FakeFiles(bridge);
  resetCryptoProvider();
  signInAs();
  setCsrfTokens({ filesMutate: 'FT' } as never);
  replaceAnswer = () => ({ status: 200, headers: [['x-file-version', '4']], body: '{}' });
  bridge.on('http_blob_replace_from_store', () => replaceAnswer());
  bridge.on('http_upload_file_from_store', () => ({ status: 201, headers: [], body: '{"id":"srv-copy"}' }));
  files.addFolder('vf', null, 'Vault');
  files.addFile({ id: 'v1', parentId: 'vf', version: 3, headersBlob: manifest('Personal.kdbx', undefined, 'application/octet-stream'), content: sealBytes(bytesToBase64(vaultBytes)) });
  confirms = [];
});
afterEach(() => setClock(null));

function screen(answer = true): VaultSession {
  return new VaultSession('v1', 'Personal.kdbx', {
    confirm: async (_title, message) => {
      confirms.push(message);
      return answer;
    },
  });
}
async function opened(s = screen()): Promise<VaultSession> {
  await s.load();
  expect(await s.unlock(PASSWORD)).toBe(true);
  return s;
}
/// The vault the store now holds, opened.
async function stored() {
  const content = files.files.get('v1')!.content!;
  const m = /^BIN\([^)]*\):([\s\S]*)$/.exec(new TextDecoder().decode(base64ToBytes(content)))!;
  return openVault(base64ToBytes(m[1]!), PASSWORD);
}

describe('the vault list', () => {
  it('lists only the files directly in the first top-level "Vault" folder', async () => {
    files.addFolder('sub', 'vf', 'Vault');
    files.addFolder('vf2', null, 'Vault');
    files.addFile({ id: 'deep', parentId: 'sub', headersBlob: manifest('Deep.kdbx') });
    files.addFile({ id: 'second', parentId: 'vf2', headersBlob: manifest('Second.kdbx') });
    files.addFile({ id: 'top', parentId: null, headersBlob: manifest('Loose.kdbx') });
    const listing = await loadVaultListing();
    expect(listing.folderId).toBe('vf');
    expect(listing.files.map((f) => f.filename)).toEqual(['Personal.kdbx']);
  });

  it('lists only the .kdbx files of the folder, by name', async () => {
    files.addFile({ id: 'zz', parentId: 'vf', headersBlob: manifest('Work.KDBX') });
    files.addFile({ id: 'txt', parentId: 'vf', headersBlob: manifest('recovery codes.txt') });
    files.addFile({ id: 'aa', parentId: 'vf', headersBlob: manifest('Family.kdbx') });
    files.addFile({ id: 'bak', parentId: 'vf', headersBlob: manifest('Personal.kdbx.bak') });
    const listing = await loadVaultListing();
    expect(listing.files.map((f) => f.filename)).toEqual(['Family.kdbx', 'Personal.kdbx', 'Work.KDBX']);
  });

  it.each([['notesRoot'], [undefined]])('takes the first top-level "Vault" folder whatever its kind (%s)', async (kind) => {
    files.folders.clear();
    files.addFolder('vk', null, 'Vault');
    files.folders.get('vk')!.headersBlob = folderManifest('Vault', undefined, kind);
    files.addFolder('later', null, 'Vault');
    expect((await loadVaultListing()).folderId).toBe('vk');
  });

  it.each([
    // the line shown, then the form's name, password and confirmation after the edit
    [LIST_TEXTS.mismatch, 'Home', 'a', 'a', ''],
    [LIST_TEXTS.mismatch, 'Home', 'a', 'ab', LIST_TEXTS.mismatch],
    [LIST_TEXTS.mismatch, '', 'a', 'a', ''],
    [LIST_TEXTS.needName, 'Home', 'a', 'b', ''],
    [LIST_TEXTS.needName, ' ', 'a', 'a', LIST_TEXTS.needName],
    ['', 'Home', 'a', 'b', ''],
  ])('the create form’s line "%s" after an edit to %j, %j, %j', (shownLine, name, pw, confirm, after) => {
    expect(createErrorAfterEdit(shownLine, name, pw, confirm)).toBe(after);
  });

  it('reports a failure of the walk after storing, with the file stored and sent', async () => {
    bridge.on('http_request', () => ({ status: 503, headers: [], body: '{}' }));
    await expect(storeVaultFile(pickedBytes('New.kdbx', vaultBytes))).rejects.toBeTruthy();
    expect(bridge.calls.filter((c) => c.cmd === 'http_upload_file_from_store')).toHaveLength(1);
  });

  it('refuses what the create form and the import must refuse', () => {
    expect(createProblem('  ', 'a', 'a')).toBe(LIST_TEXTS.needName);
    expect(createProblem('Home', '', '')).toBe(LIST_TEXTS.mismatch);
    expect(createProblem('Home', 'a', '')).toBe(LIST_TEXTS.mismatch);
    expect(createProblem('Home', 'a', 'b')).toBe(LIST_TEXTS.mismatch);
    expect(createProblem('Home', 'a', 'a')).toBeNull();
    expect(importProblem('notes.txt')).toBe(LIST_TEXTS.notKdbx);
    expect(importProblem('Work.KDBX')).toBeNull();
    setIdentity(null);
    expect(createProblem('Home', 'a', 'a')).toBe('Your key isn’t loaded. Unlock first.');
    expect(importProblem('Work.kdbx')).toBe('Your key isn’t loaded. Unlock first.');
  });
});

// Right after sign-in the start-up walk is still writing the files listing when the vault
// list screen asks for its own walk and the user imports or creates a vault: the Vault
// folder made meanwhile is found by the walk that follows it, once, and never made twice.
describe('the Vault folder made while the start-up walk runs', () => {
  const remote = { revision: 1, folders: [] as FolderRowDoc[], files: [] as FileRowDoc[] };
  let svc: FakeService;
  beforeEach(() => {
    files.folders.clear();
    files.files.clear();
    Object.assign(remote, { revision: 1, folders: [], files: [] });
    svc = new FakeService(bridge);
    const page = (rows: unknown[]) => ({ body: { rows, total: rows.length, pageSize: 100 } });
    svc.on('GET /api/files/revision', () => ({ body: { revision: remote.revision } }));
    svc.on('GET /api/folders', () => ({ body: { rows: remote.folders, shares: {}, sharedFiles: [] } }));
    svc.on('POST /api/folders', (req) => {
      const { parentId, headersBlob } = JSON.parse(req.body!) as { parentId: string | null; headersBlob: string };
      const row = { id: `srv-folder-${remote.folders.length + 1}`, parentId, headersBlob, createdAt: '2026-12-18T00:00:00Z' };
      remote.folders.push(row);
      remote.revision += 1;
      return { status: 201, body: row };
    });
    svc.onPrefix('GET /api/folders/trash', () => page([]));
    svc.onPrefix('GET /api/files/trash', () => page([]));
    svc.onPrefix('GET /api/files', (req) => {
      const folder = new URLSearchParams(req.path.split('?')[1] ?? '').get('folder');
      return page(remote.files.filter((f) => (f.parentId ?? null) === folder));
    });
    bridge.on('http_upload_file_from_store', ({ req }) => {
      const { headersBlob, parentId, sizeBytes } = req as { headersBlob: string; parentId?: string; sizeBytes: number };
      const row = { id: `srv-file-${remote.files.length + 1}`, parentId: parentId ?? null, headersBlob, sizeBytes, createdAt: '2026-12-18T00:00:00Z', version: 1 };
      remote.files.push(row);
      remote.revision += 1;
      return { status: 201, headers: [], body: JSON.stringify(row) };
    });
    bridge.on('store_fetch_file_content', () => null);
  });
  afterEach(() => contentFetchSettled());

  /// The start-up walk, its folders listing read from the service but not yet written.
  async function startUpWalk() {
    const held = bridge.hold('http_request', { match: (a) => (a.req as { url: string }).url === `${BASE}/api/folders`, after: true });
    const walk = walkFilesStructure();
    await held.reached;
    // The list screen's own walk, asked for when it opened.
    const screensWalk = refreshFilesAndNotify();
    return { walk, screensWalk, release: held.release };
  }
  const made = () => svc.requests.filter((r) => r.method === 'POST' && r.path === '/api/folders').length;
  /// Lets the start-up walk go on once the vault's folder has been made and its walk asked for.
  async function releaseAfterMake(release: () => void) {
    await vi.waitFor(() => expect(made()).toBeGreaterThan(0));
    await new Promise((r) => setTimeout(r, 0));
    release();
  }

  it('finds the folder it made and stores the vault in it', async () => {
    const { walk, screensWalk, release } = await startUpWalk();
    const stored = storeVaultFile(pickedBytes('New.kdbx', vaultBytes));
    await releaseAfterMake(release);
    await expect(stored).resolves.toBeUndefined();
    await Promise.all([walk, screensWalk]);
    expect(made()).toBe(1);
    expect(remote.files).toMatchObject([{ parentId: 'srv-folder-1' }]);
    const listing = await loadVaultListing();
    expect(listing.folderId).toBe('srv-folder-1');
    expect(listing.files.map((f) => f.filename)).toEqual(['New.kdbx']);
  });

  it('makes one folder for an import and a new vault at once', async () => {
    const { walk, screensWalk, release } = await startUpWalk();
    const both = Promise.all([storeVaultFile(pickedBytes('Theirs.kdbx', vaultBytes)), storeVaultFile(pickedBytes('Mine.kdbx', vaultBytes))]);
    await releaseAfterMake(release);
    await expect(both).resolves.toEqual([undefined, undefined]);
    await Promise.all([walk, screensWalk]);
    expect(made()).toBe(1);
    expect(remote.files.map((f) => f.parentId)).toEqual(['srv-folder-1', 'srv-folder-1']);
    expect((await loadVaultListing()).files.map((f) => f.filename)).toEqual(['Mine.kdbx', 'Theirs.kdbx']);
  });
});

const flipped = (bytes: Uint8Array, at: number) => {
  const out = bytes.slice();
  out[at]! ^= 0xff;
  return out;
};

describe('unlocking and the lists', () => {
  // The key is derived in a worker (here one that never answers, as a heavy key setting
  // would keep it busy): closing the screen, or the app's lock, ends that worker, and the
  // unlock gives up without a word.
  it.each([
    ['closing the screen', (s: VaultSession) => s.dispose()],
    ['the app’s lock', (s: VaultSession) => void s.lockStateChanged(false)],
  ])('%s while the key is derived ends the derivation', async (_name, leave) => {
    let ended = 0;
    let posted = 0;
    setKdfWorkerForTests(() => ({
      onmessage: null,
      onerror: null,
      postMessage: () => void (posted += 1),
      terminate: () => void (ended += 1),
    }));
    try {
      const s = screen();
      await s.load();
      const unlocking = s.unlock(PASSWORD);
      await vi.waitFor(() => expect(posted).toBe(1));
      leave(s);
      expect(await unlocking).toBe(false);
      expect(ended).toBe(1);
      expect(s.current.status).toBe('');
      expect(s.openVault).toBeNull();
    } finally {
      setKdfWorkerForTests(undefined);
    }
  });

  it('says "Wrong master password." for a wrong password, then opens with the right one', async () => {
    const s = screen();
    await s.load();
    expect(s.current.phase).toBe('unlock');
    expect(await s.unlock('nope')).toBe(false);
    expect(s.current.status).toBe('Wrong master password.');
    expect(await s.unlock(PASSWORD)).toBe(true);
    expect(s.current).toMatchObject({ phase: 'open', title: 'Personal', status: '', unsaved: false });
    expect(s.current.entries.map((e) => e.title)).toEqual(['Mail']);
    expect(entrySubtitle(s.current.entries[0]!)).toBe('alice · mail.example');
  });

  it.each([
    ['a meta name', 'Work', 'Work'],
    ['a blank meta name', '  ', 'Personal.kdbx'],
    ['no meta name', undefined, 'Personal.kdbx'],
  ])('titles a vault with %s', async (_label, metaName, title) => {
    const v = await openVault(vaultBytes, PASSWORD);
    v.db.meta.name = metaName;
    files.files.get('v1')!.content = sealBytes(bytesToBase64(await saveVault(v)));
    const s = screen();
    expect(s.current.title).toBe('Personal.kdbx');
    await s.load();
    await s.unlock(PASSWORD);
    expect(s.current.title).toBe(title);
  });

  it.each([
    ['a group outside the bin', 'was in Work', (s: VaultSession, _work: string) => s],
    ['a group deleted after it', 'was in Work', (s: VaultSession, work: string) => s.deleteGroup(work)],
    ['a group deleted for good', 'its group is gone, so it restores to the top', async (s: VaultSession, work: string) => {
      await s.deleteGroup(work);
      await s.binDeleteGroup(work);
    }],
    ['the bin itself', 'its group is gone, so it restores to the top', (s: VaultSession) => {
      const db = s.openVault!.db;
      const e = db.getGroup(db.meta.recycleBinUuid!)!.entries[0]!;
      e.previousParentGroup = db.meta.recycleBinUuid;
      s.renameGroup(s.current.groups[0]!.id, 'Work');
    }],
  ])('a bin entry whose previous group is %s reads "%s"', async (_label, origin, then) => {
    const s = await opened();
    s.newGroup(s.current.topGroupId!, 'Work');
    const work = s.current.groups.find((g) => g.name === 'Work')!.id;
    s.addEntry();
    s.apply({ title: 'Old' });
    s.deleteSelected();
    await then(s, work);
    const e = s.current.bin.find((x) => x.title === 'Old')!;
    expect(s.binOrigin(e)).toBe(origin);
  });

  it('back to the list asks only while the editor holds changes', async () => {
    const s = await opened(screen(false));
    await s.selectEntry(s.current.entries[0]!.id, null);
    s.startEdit();
    await s.backToList({ isDirty: () => true, changes: () => null });
    expect([s.current.selectedId, confirms]).toEqual([s.current.entries[0]!.id, ['You have changes here that aren’t applied yet. Discard them and go back to the list?']]);
    await s.backToList({ isDirty: () => false, changes: () => null });
    expect([s.current.selectedId, s.current.editing, confirms.length]).toEqual([null, false, 1]);
  });

  // Vault apps let a vault have an empty master password (keepassxc-cli asks "create a
  // database with an empty password?"); such a vault opens with the field left empty, and
  // an empty field on any other vault reads as a wrong password, not as nothing at all.
  it('opens a vault whose master password is empty with the field left empty', async () => {
    files.files.get('v1')!.content = sealBytes(bytesToBase64(await createVaultFile('Open', '')));
    const s = screen();
    await s.load();
    expect(await s.unlock('')).toBe(true);
    expect(s.current).toMatchObject({ phase: 'open', title: 'Open' });
  });

  it('says "Wrong master password." for an empty field on a vault that has one', async () => {
    const s = screen();
    await s.load();
    expect(await s.unlock('')).toBe(false);
    expect(s.current).toMatchObject({ phase: 'unlock', status: 'Wrong master password.' });
  });

  // Only a key that does not fit reads as a wrong password: with the right one, a file cut
  // short, garbled or not a vault at all says so, or the user keeps retyping the password.
  it.each([
    ['cut short in its header', () => vaultBytes.slice(0, 200)],
    ['cut short in its blocks', () => vaultBytes.slice(0, vaultBytes.length - 1)],
    ['with a block garbled', () => flipped(vaultBytes, vaultBytes.length - 60)],
    ['that is no vault at all', () => new TextEncoder().encode('just some text, not a vault')],
  ])('says a file %s is damaged, not that the password is wrong', async (_, bytes) => {
    files.files.get('v1')!.content = sealBytes(bytesToBase64(bytes()));
    const s = screen();
    await s.load();
    await s.unlock(PASSWORD);
    expect(s.current.status).toBe('This file is damaged or isn’t a vault, so it can’t be opened.');
  });

  it('says a vault of a version it can’t read is one', async () => {
    const newer = vaultBytes.slice();
    newer[10] = 5;
    files.files.get('v1')!.content = sealBytes(bytesToBase64(newer));
    const s = screen();
    await s.load();
    await s.unlock(PASSWORD);
    expect(s.current.status).toBe('This vault uses a format or cipher this app can’t read.');
  });

  it('filters by text and chip and sorts by title; new groups and deleted ones', async () => {
    const s = await opened();
    s.addEntry();
    s.apply({ title: 'Bank', otp: 'JBSWY3DPEHPK3PXP' });
    expect(shownEntries(s.current.entries, '', 'all').map((e) => e.title)).toEqual(['Bank', 'Mail']);
    expect(shownEntries(s.current.entries, '', 'codes').map((e) => e.title)).toEqual(['Bank']);
    expect(shownEntries(s.current.entries, 'mail', 'all').map((e) => e.title)).toEqual(['Mail']);
    s.newGroup(s.current.topGroupId!, ' Work ');
    const work = s.current.groups.find((g) => g.name === 'Work')!;
    expect(s.current.selection).toEqual({ kind: 'group', id: work.id });
    s.addEntry();
    expect(s.selectedEntry()!.groupId).toBe(work.id);
    expect(s.sourceEntries()).toHaveLength(1);
    await s.deleteGroup(work.id);
    expect(confirms).toEqual(['Delete this group and everything in it? It goes to the Recycle Bin.']);
    expect(s.current.selection).toEqual({ kind: 'all' });
    expect(s.binCount).toBe(1);
    expect(s.current.binGroups[0]).toMatchObject({ name: 'Work', entryCount: 1 });
  });
});

describe('a vault that keeps its bin inside a group', () => {
  it('offers no deletion of that group and asks nothing', async () => {
    const s = await opened();
    s.newGroup(s.current.topGroupId!, 'Work');
    const work = s.current.groups.find((g) => g.name === 'Work')!;
    const db = s.openVault!.db;
    db.move(db.getGroup(db.meta.recycleBinUuid!)!, db.getGroup(work.id)!);
    s.renameGroup(work.id, 'Work');
    await s.save(null);
    expect(s.current.groups.map((g) => [g.name, g.holdsBin])).toEqual([['Work', true]]);
    await s.deleteGroup(work.id);
    expect(confirms).toEqual([]);
    expect(s.current).toMatchObject({ unsaved: false, groups: [expect.objectContaining({ name: 'Work' })] });
  });
});

describe('saving', () => {
  it('replaces the content against the version it was based on and reads "Saved."', async () => {
    const s = await opened();
    s.addEntry();
    s.apply({ title: 'Bank' });
    expect(s.current.unsaved).toBe(true);
    await s.save(null);
    expect(s.current).toMatchObject({ phase: 'open', status: 'Saved.', unsaved: false });
    const sent = bridge.calls.filter((c) => c.cmd === 'http_blob_replace_from_store');
    expect(sent).toHaveLength(1);
    expect((sent[0]!.args.req as { expectedVersion: number }).expectedVersion).toBe(3);
    expect((await stored()).entries.map((e) => e.title).sort()).toEqual(['Bank', 'Mail']);
    // The next save is based on the version the service answered; the change in between
    // takes "Saved." away, since it no longer describes the vault on screen.
    s.apply({ title: 'Bank 2' });
    expect(s.current).toMatchObject({ status: '', unsaved: true });
    await s.save(null);
    const second = bridge.calls.filter((c) => c.cmd === 'http_blob_replace_from_store')[1]!;
    expect((second.args.req as { expectedVersion: number }).expectedVersion).toBe(4);
  });

  it('applies an edit still open in the panel before saving', async () => {
    const s = await opened();
    await s.selectEntry(s.current.entries[0]!.id, null);
    s.startEdit();
    await s.save({ isDirty: () => true, changes: () => ({ title: 'Mail (work)' }) });
    expect(s.current.editing).toBe(false);
    expect((await stored()).entries.map((e) => e.title)).toEqual(['Mail (work)']);
  });

  it.each([
    ['a conflict keeps the changes marked unsaved', { status: 409, headers: [], body: '{}' }, true, /changed somewhere else/],
    ['a view-only refusal clears the mark', { status: 403, headers: [], body: '{"error":"read_only"}' }, false, /only view/],
    ['a failed save clears the mark', { status: 500, headers: [], body: '' }, false, /^Save failed \(500\)$/],
  ])('%s', async (_name, answer, unsaved, status) => {
    const s = await opened();
    s.addEntry();
    replaceAnswer = () => answer;
    await s.save(null);
    expect(s.current.status).toMatch(status);
    expect(s.current.unsaved).toBe(unsaved);
    expect(s.current.phase).toBe('open');
  });

  it('keeps a change made while the save ran marked unsaved, and saves it next time', async () => {
    const s = await opened();
    s.addEntry();
    s.apply({ title: 'Bank' });
    replaceAnswer = () => {
      // The user goes on editing while the replace is on its way.
      s.apply({ title: 'Bank (joint)' });
      return { status: 200, headers: [['x-file-version', '4']], body: '{}' };
    };
    await s.save(null);
    expect(s.current).toMatchObject({ phase: 'open', status: 'Saved.', unsaved: true });
    expect(s.needsDiscardQuestion(null)).toBe(true);
    expect((await stored()).entries.map((e) => e.title).sort()).toEqual(['Bank', 'Mail']);
    replaceAnswer = () => ({ status: 200, headers: [['x-file-version', '5']], body: '{}' });
    await s.save(null);
    expect(s.current.unsaved).toBe(false);
    expect((await stored()).entries.map((e) => e.title).sort()).toEqual(['Bank (joint)', 'Mail']);
  });

  // Another program saved the file on this computer while the vault was open (keepassxc-cli
  // through the drive; its replace may still wait in the outbox): saving over it would lose
  // that change without a word. The vault on screen is kept as a copy instead, as when the
  // service refuses a save.
  it('keeps its version as a copy when the file changed on this computer since it was opened', async () => {
    const s = await opened();
    s.addEntry();
    s.apply({ title: 'Made here' });
    const theirs = await openVault(vaultBytes, PASSWORD);
    updateEntry(theirs, theirs.entries[0]!.id, { title: 'Changed by another program' });
    const theirBytes = await saveVault(theirs);
    files.files.get('v1')!.content = sealBytes(bytesToBase64(theirBytes));
    await s.save(null);
    expect((await stored()).entries.map((e) => e.title)).toEqual(['Changed by another program']);
    expect(bridge.calls.some((c) => c.cmd === 'http_blob_replace_from_store')).toBe(false);
    expect(s.current).toMatchObject({ phase: 'open', unsaved: true });
    expect(s.current.status).toMatch(/^This file was changed somewhere else, so your save was refused\. Your version was kept as “Personal_conflicted_\d{4}_\d{8}\.kdbx”\.$/);
    const copy = [...files.files.values()].find((f) => f.id !== 'v1')!;
    const m = /^BIN\([^)]*\):([\s\S]*)$/.exec(new TextDecoder().decode(base64ToBytes(copy.content!)))!;
    expect((await openVault(base64ToBytes(m[1]!), PASSWORD)).entries.map((e) => e.title).sort()).toEqual(['Made here', 'Mail']);
  });

  // After a conflict the vault on screen goes on as the copy it was kept as: each further
  // save replaces that copy, and no other copy is made until the vault is opened again.
  it.each([
    ['the file changed on this computer', 'here'],
    ['the service refused the save', 'service'],
  ])('after a conflict (%s) the next saves go to the copy', async (_name, how) => {
    const s = await opened();
    s.addEntry();
    s.apply({ title: 'Made here' });
    if (how === 'here') {
      const theirs = await openVault(vaultBytes, PASSWORD);
      updateEntry(theirs, theirs.entries[0]!.id, { title: 'Changed by another program' });
      files.files.get('v1')!.content = sealBytes(bytesToBase64(await saveVault(theirs)));
    } else {
      replaceAnswer = () => ({ status: 409, headers: [], body: '{}' });
    }
    await s.save(null);
    expect(s.current.status).toMatch(/Your version was kept as “Personal_conflicted_\d{4}_\d{8}\.kdbx”\.$/);
    const copies = () => [...files.files.values()].filter((f) => f.id !== 'v1');
    expect(copies()).toHaveLength(1);
    replaceAnswer = () => ({ status: 200, headers: [['x-file-version', '2']], body: '{}' });
    for (const title of ['Second save', 'Third save']) {
      s.apply({ title });
      await s.save(null);
      expect(s.current).toMatchObject({ phase: 'open', status: 'Saved.', unsaved: false });
    }
    expect(copies()).toHaveLength(1);
    const copy = copies()[0]!;
    const m = /^BIN\([^)]*\):([\s\S]*)$/.exec(new TextDecoder().decode(base64ToBytes(copy.content!)))!;
    expect((await openVault(base64ToBytes(m[1]!), PASSWORD)).entries.map((e) => e.title).sort()).toEqual(['Mail', 'Third save']);
    // The copy went up once and was replaced after that; the file that changed elsewhere
    // was not written again.
    expect(bridge.calls.filter((c) => c.cmd === 'http_upload_file_from_store')).toHaveLength(1);
    const replaced = bridge.calls.filter((c) => c.cmd === 'http_blob_replace_from_store').map((c) => (c.args.req as { url: string }).url);
    expect(replaced.slice(how === 'service' ? 1 : 0).every((u) => !u.includes('/v1/'))).toBe(true);
    expect(replaced).toHaveLength(how === 'service' ? 3 : 2);
  });

  it('after a conflict while offline, the next save goes into the copy’s queued upload', async () => {
    bridge.fail('http_upload_file_from_store', 'network: connection refused');
    const s = await opened();
    s.addEntry();
    const theirs = await openVault(vaultBytes, PASSWORD);
    updateEntry(theirs, theirs.entries[0]!.id, { title: 'Changed by another program' });
    files.files.get('v1')!.content = sealBytes(bytesToBase64(await saveVault(theirs)));
    await s.save(null);
    expect(s.current.status).toMatch(/Your version was kept as/);
    expect(s.fileId).toMatch(/^local:/);
    s.apply({ title: 'Offline save' });
    await s.save(null);
    expect(s.current.status).toBe(SAVED_OFFLINE);
    const copies = [...files.files.values()].filter((f) => f.id !== 'v1');
    expect(copies.map((f) => f.id)).toEqual([s.fileId]);
    expect(files.kinds()).toEqual(['file_upload']);
    const m = /^BIN\([^)]*\):([\s\S]*)$/.exec(new TextDecoder().decode(base64ToBytes(copies[0]!.content!)))!;
    expect((await openVault(base64ToBytes(m[1]!), PASSWORD)).entries.map((e) => e.title)).toContain('Offline save');
  });

  it('reads "Saved locally…" when the service can’t be reached, with the replace still queued', async () => {
    const s = await opened();
    s.addEntry();
    bridge.fail('http_blob_replace_from_store', 'network: connection refused');
    await s.save(null);
    expect(s.current).toMatchObject({ status: SAVED_OFFLINE, unsaved: false });
    expect(files.kinds()).toEqual(['file_blob_replace']);
    expect(drainTexts.conflict('x')).toContain('changed somewhere else');
  });

  it('refuses to save without the account key', async () => {
    const s = await opened();
    setIdentity(null);
    await s.save(null);
    expect(s.current.status).toBe('Cannot save: session not ready.');
    expect(bridge.calls.some((c) => c.cmd === 'store_replace_file_content')).toBe(false);
  });
});

describe('locking', () => {
  it('locks after five minutes without activity and drops the unsaved changes', async () => {
    const clock = new FakeClock().install();
    const s = await opened();
    s.addEntry();
    clock.advance(IDLE_LOCK_MS - 30_000);
    s.activity();
    clock.advance(IDLE_LOCK_MS - 15_000);
    expect(s.current.phase).toBe('open');
    clock.advance(30_000);
    expect(s.current).toMatchObject({ phase: 'unlock', unsaved: false, entries: [], selectedId: null });
    expect(s.openVault).toBeNull();
    expect(bridge.calls.some((c) => c.cmd === 'store_replace_file_content')).toBe(false);
    // The plain bytes were kept: the same file unlocks again without reading it.
    const reads = bridge.calls.filter((c) => c.cmd === 'store_file_decrypt_bin').length;
    expect(await s.unlock(PASSWORD)).toBe(true);
    expect(bridge.calls.filter((c) => c.cmd === 'store_file_decrypt_bin')).toHaveLength(reads);
    expect(s.current.entries).toHaveLength(1);
  });

  it('forgets the vault and its bytes when the app locks, and reads the file again after', async () => {
    const s = await opened();
    await s.lockStateChanged(false);
    expect(s.current.phase).toBe('locked');
    expect(s.openVault).toBeNull();
    expect(await s.unlock(PASSWORD)).toBe(false);
    const reads = bridge.calls.filter((c) => c.cmd === 'store_file_decrypt_bin').length;
    await s.lockStateChanged(true);
    await settled();
    expect(s.current.phase).toBe('unlock');
    expect(bridge.calls.filter((c) => c.cmd === 'store_file_decrypt_bin')).toHaveLength(reads + 1);
    // Each read is one crossing: the ciphertext never comes to the page to go back again.
    expect(bridge.callsOf('store_file_content_b64')).toEqual([]);
    expect(bridge.callsOf('crypto_decrypt_binary_b64')).toEqual([]);
  });

  it('asks before closing with unsaved changes and disposes the vault on yes', async () => {
    const no = await opened(screen(false));
    no.addEntry();
    expect(await no.close(null)).toBe(false);
    expect(no.openVault).not.toBeNull();
    const yes = await opened(screen(true));
    yes.addEntry();
    expect(await yes.close(null)).toBe(true);
    expect(yes.openVault).toBeNull();
    expect(confirms).toEqual(['You have unsaved changes. Discard them and close the vault?', 'You have unsaved changes. Discard them and close the vault?']);
  });
});

describe('the rows of a long list in the document', () => {
  // Ten rows 40 px high, the third and seventh 60: tops 0, 40, 80, 140, …
  const heights = [40, 40, 60, 40, 40, 40, 60, 40, 40, 40];
  const offsets = [0];
  for (const h of heights) offsets.push(offsets.at(-1)! + h);

  it.each([
    ['before the first layout: the first rows', 0, 0, 0, 4, { start: 0, end: 4 }],
    ['the top in view', 0, 100, 0, 60, { start: 0, end: 3 }],
    ['a row partly in view counts', 50, 150, 0, 60, { start: 1, end: 4 }],
    ['a margin around the view', 150, 250, 40, 60, { start: 2, end: 7 }],
    ['scrolled past the end: the last row', 900, 1000, 0, 60, { start: 9, end: 10 }],
    ['a view taller than the list', 0, 5000, 800, 60, { start: 0, end: 10 }],
  ])('%s', (_name, top, bottom, margin, first, want) => {
    expect(rowWindow(offsets, top, bottom, margin, first)).toEqual(want);
  });

  it('an empty list has no rows', () => {
    expect(rowWindow([0], 0, 500, 100, 60)).toEqual({ start: 0, end: 0 });
  });
});
