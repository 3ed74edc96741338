// @vitest-environment happy-dom
// The vault screen as a mounted component over the fake files store: the panel's buttons
// in the recycle bin restore and delete forever instead of editing, and the app's lock
// event takes the open vault off the screen.
import { flushSync, mount, unmount } from 'svelte';
import { afterAll, afterEach, beforeAll, beforeEach, expect, it } from 'vitest';
import VaultListScreen from '../../../src/features/vault/VaultListScreen.svelte';
import VaultScreen from '../../../src/features/vault/VaultScreen.svelte';
import { createVaultFile, newEntry, openVault, saveVault, setNewVaultKdfForTests, updateEntry } from '../../../src/features/vault/database';
import { bytesToBase64 } from '../../../src/lib/base64';
import { resetCryptoProvider } from '../../../src/lib/crypto/provider';
import { installVaultKdf } from '../../../src/lib/kdf';
import { LOCK_STATE } from '../../../src/lib/native/events';
import { signInAs } from '../../support/fake-address-book';
import { FakeBridge } from '../../support/fake-bridge';
import { FakeFiles, manifest, sealBytes } from '../../support/fake-files';

let bytes: Uint8Array;
// The vault's XML goes through the library's own parser, as it does in Node: happy-dom's
// parser is not a full XML one.
const g = globalThis as { DOMParser?: unknown; XMLSerializer?: unknown };
const dom = { parser: g.DOMParser, serializer: g.XMLSerializer };
beforeAll(async () => {
  g.DOMParser = undefined;
  g.XMLSerializer = undefined;
  installVaultKdf();
  setNewVaultKdfForTests({ memoryBytes: 64 * 1024, iterations: 1, parallelism: 1 });
  const v = await openVault(await createVaultFile('Personal', 'pw'), 'pw');
  updateEntry(v, newEntry(v).id, { title: 'Mail', username: 'alice' });
  bytes = await saveVault(v);
});
afterAll(() => {
  setNewVaultKdfForTests(null);
  g.DOMParser = dom.parser;
  g.XMLSerializer = dom.serializer;
});

let bridge: FakeBridge;
let target: HTMLElement;
let app: Record<string, unknown> | null = null;
let confirms: string[];
beforeEach(() => {
  bridge = new FakeBridge().install();
  const files = new FakeFiles(bridge);
  resetCryptoProvider();
  signInAs();
  files.addFolder('vf', null, 'Vault');
  files.addFile({ id: 'v1', parentId: 'vf', headersBlob: manifest('Personal.kdbx'), content: sealBytes(bytesToBase64(bytes)) });
  confirms = [];
  bridge.on('native_confirm', ({ message }) => (confirms.push(message as string), true));
  bridge.answer('crypto_is_unlocked', true);
  target = document.createElement('div');
  document.body.appendChild(target);
});
afterEach(() => {
  if (app) unmount(app);
  app = null;
  target.remove();
});

const q = (id: string) => target.querySelector<HTMLElement>(`[data-testid="${id}"]`);
async function until(what: () => unknown, label: string): Promise<void> {
  for (let i = 0; i < 400; i++) {
    flushSync();
    if (what()) return;
    await new Promise((r) => setTimeout(r, 5));
  }
  throw new Error(`never: ${label}`);
}
async function openScreen(): Promise<void> {
  app = mount(VaultScreen, { target, props: { fileId: 'v1', filename: 'Personal.kdbx', onClose: () => {} } });
  await unlockForm('the unlock form');
}
/// Types the vault's password into its unlock form once shown, and opens the vault.
async function unlockForm(shown: string): Promise<void> {
  await until(() => q('vault-password'), shown);
  const field = q('vault-password') as HTMLInputElement;
  field.value = 'pw';
  field.dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
  q('vault-unlock')!.click();
  await until(() => q('vault-groups'), 'the open vault');
}

it('in the bin the panel restores and deletes forever, and never edits', async () => {
  await openScreen();
  target.querySelector<HTMLElement>('[data-testid="vault-entry-row"] .row-main')!.click();
  await until(() => q('vault-entry-delete'), 'the entry');
  q('vault-entry-delete')!.click();
  await until(() => q('vault-group-bin')!.textContent!.includes('1'), 'the bin count');
  expect(confirms).toEqual([]);
  expect(q('vault-unsaved')).not.toBeNull();

  q('vault-group-bin')!.click();
  await until(() => q('vault-bin')?.querySelector('.row-main'), 'the bin row');
  q('vault-bin')!.querySelector<HTMLElement>('.row-main')!.click();
  await until(() => q('vault-entry-edit'), 'the bin entry');
  expect(q('vault-entry-view')!.textContent).toContain('Recycle Bin');
  q('vault-entry-edit')!.click();
  flushSync();
  expect(q('edit-title')).toBeNull();
  q('vault-entry-move')!.click();
  await until(() => q('vault-group-bin')!.textContent!.trim().endsWith('0'), 'the restore');
  expect(q('vault-group-all')!.textContent).toContain('1');

  q('vault-group-all')!.click();
  flushSync();
  q('vault-group-bin')!.click();
  flushSync();
  expect(target.textContent).toContain('The Recycle Bin is empty.');
});

it('the app’s lock takes the vault off the screen and asks for the master password after the unlock', async () => {
  await openScreen();
  bridge.answer('crypto_is_unlocked', false);
  bridge.deliver(LOCK_STATE, true);
  await until(() => q('vault-app-locked'), 'the locked text');
  expect(q('vault-groups')).toBeNull();
  expect(target.textContent).not.toContain('Mail');
  bridge.answer('crypto_is_unlocked', true);
  bridge.deliver(LOCK_STATE, false);
  await until(() => q('vault-password'), 'the unlock form again');
  expect((q('vault-password') as HTMLInputElement).value).toBe('');
});

it('a move dialog open when the vault locks is gone once it is unlocked again', async () => {
  await openScreen();
  const pick = () => target.querySelector<HTMLElement>('[data-testid="vault-entry-row"] .row-main')!.click();
  pick();
  await until(() => q('vault-entry-move'), 'the entry');
  q('vault-entry-move')!.click();
  await until(() => document.querySelector('[data-testid="vault-move-dialog"]'), 'the move dialog');
  bridge.answer('crypto_is_unlocked', false);
  bridge.deliver(LOCK_STATE, true);
  await until(() => q('vault-app-locked'), 'the locked text');
  bridge.answer('crypto_is_unlocked', true);
  bridge.deliver(LOCK_STATE, false);
  await unlockForm('the unlock form again');
  pick();
  await until(() => q('vault-entry-move'), 'the entry again');
  expect(document.querySelector('[data-testid="vault-move-dialog"]')).toBeNull();
});

it('the app’s lock closes the new-vault form with the master password typed in it', async () => {
  app = mount(VaultListScreen, { target, props: { onClose: () => {} } });
  await until(() => q('vault-list-row'), 'the list');
  q('vault-list-new')!.click();
  const field = () => document.querySelector<HTMLInputElement>('[data-testid="vault-create-password"]');
  await until(field, 'the create form');
  field()!.value = 'a new master password';
  field()!.dispatchEvent(new Event('input', { bubbles: true }));
  bridge.answer('crypto_is_unlocked', false);
  bridge.deliver(LOCK_STATE, true);
  await until(() => !field(), 'the form closed');
});

it('an error line of the list goes when the user acts again or fixes the field', async () => {
  app = mount(VaultListScreen, { target, props: { onClose: () => {} } });
  await until(() => q('vault-list-row'), 'the list');
  const picker = q('vault-list-picker') as HTMLInputElement;
  Object.defineProperty(picker, 'files', { configurable: true, value: [new File(['x'], 'notes.txt')] });
  picker.dispatchEvent(new Event('change', { bubbles: true }));
  await until(() => q('vault-list-error'), 'the refusal');
  expect(q('vault-list-error')!.textContent).toBe('That is not a .kdbx file.');
  q('vault-list-new')!.click();
  await until(() => !q('vault-list-error'), 'the refusal gone');

  const field = (id: string) => document.querySelector<HTMLInputElement>(`[data-testid="${id}"]`)!;
  const type = (id: string, value: string) => {
    field(id).value = value;
    field(id).dispatchEvent(new Event('input', { bubbles: true }));
    flushSync();
  };
  await until(() => document.querySelector('[data-testid="vault-create"]'), 'the create form');
  type('vault-create-name', 'Home');
  type('vault-create-password', 'secret');
  type('vault-create-confirm', 'secre');
  field('vault-create-submit').click();
  const line = () => document.querySelector('[data-testid="vault-create-error"]');
  await until(line, 'the mismatch');
  expect(line()!.textContent).toBe('The master passwords don’t match.');
  type('vault-create-name', 'Home 2');
  expect(line()).not.toBeNull();
  type('vault-create-confirm', 'secret');
  expect(line()).toBeNull();
});

// A file from another program may repeat a tag on one entry, or one id on two entries or two
// groups (vault apps keep ids apart, a file written by hand or tampered with need not): the
// screen lists them all, each selectable as itself, instead of failing on its keyed lists.
it('shows a vault with a repeated tag and with an id used twice, each entry as itself', async () => {
  const v = await openVault(await createVaultFile('Odd', 'pw'), 'pw');
  const first = v.db.createEntry(v.db.getDefaultGroup());
  first.fields.set('Title', 'First');
  first.tags = ['work', 'work'];
  const second = v.db.createEntry(v.db.getDefaultGroup());
  second.fields.set('Title', 'Second');
  second.uuid = first.uuid;
  const a = v.db.createGroup(v.db.getDefaultGroup(), 'Group A');
  v.db.createGroup(v.db.getDefaultGroup(), 'Group B').uuid = a.uuid;
  const files = new FakeFiles(bridge);
  files.addFile({ id: 'v2', parentId: 'vf', headersBlob: manifest('Odd.kdbx'), content: sealBytes(bytesToBase64(await saveVault(v))) });
  app = mount(VaultScreen, { target, props: { fileId: 'v2', filename: 'Odd.kdbx', onClose: () => {} } });
  await unlockForm('the unlock form');
  const rows = () => [...target.querySelectorAll<HTMLElement>('[data-testid="vault-entries"] [data-testid="vault-entry-row"] .row-main')];
  await until(() => rows().length === 2, 'both entries');
  expect([...target.querySelectorAll('[data-testid="vault-group"]')].map((g) => g.textContent!.replace(/\s+/g, ' ').trim())).toEqual([
    expect.stringContaining('Group A'),
    expect.stringContaining('Group B'),
  ]);
  rows()[1]!.click();
  await until(() => q('vault-entry-view')?.textContent?.includes('Second'), 'the second entry');
  rows()[0]!.click();
  await until(() => q('vault-entry-view')?.textContent?.includes('First'), 'the first entry');
  expect(q('vault-entry-view')!.querySelectorAll('.tag')).toHaveLength(1);
});
