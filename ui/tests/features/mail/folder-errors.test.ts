// @vitest-environment happy-dom
// A failed folder action as the user sees it: the name dialog and the folder tree mounted
// over the real mail views, the native side refusing.
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import PromptDialog from '../../../src/components/PromptDialog.svelte';
import FolderTree from '../../../src/features/mail/FolderTree.svelte';
import { MailViews, type MailHost } from '../../../src/features/mail/mailViews';
import { resetSidebarSections } from '../../../src/features/mail/sections';
import type { MailAccount } from '../../../src/features/mail/store';
import { setBridge } from '../../../src/lib/native/bridge';
import { FakeBridge } from '../../support/fake-bridge';
import { settled } from '../../support/fake-clock';

const EXT: MailAccount = {
  id: 'ext1', label: 'Work mail', address: 'me@work.test', kind: 'external', locked: false, lockedUnread: 0, sharedWith: [],
  grantedBy: null, suspended: false, share: null, listed: true, holder: null,
  folders: [
    { id: 'ext1:INBOX', name: 'INBOX', glyph: 'inbox', kind: 'system', parentId: null, unread: 0 },
    { id: 'ext1:Work', name: 'Work', glyph: 'folder', kind: 'custom', parentId: null, unread: 0 },
    { id: 'ext1:Play', name: 'Play', glyph: 'folder', kind: 'custom', parentId: null, unread: 0 },
  ],
};

let bridge: FakeBridge;
let mv: MailViews;
let toolbar: string[];
let target: HTMLElement;
const shown: Array<Record<string, unknown>> = [];

beforeEach(() => {
  resetSidebarSections();
  bridge = new FakeBridge().install();
  toolbar = [];
  const host = {
    accounts: () => [EXT],
    reportError: (m: string) => void toolbar.push(m),
    reloadAccounts: async () => {},
    structureRefresh: async () => {},
    confirm: async () => true,
  } as unknown as MailHost;
  mv = new MailViews(host);
  target = document.createElement('div');
  document.body.appendChild(target);
});
afterEach(() => {
  while (shown.length) unmount(shown.pop()!);
  target.remove();
  setBridge(null);
});

/// Draws the dialog (when one is open) and the tree from the mail views' state now.
function draw(): void {
  while (shown.length) unmount(shown.pop()!);
  const s = mv.current;
  shown.push(
    mount(FolderTree, {
      target,
      props: {
        accounts: [EXT], selectedAccountId: 'ext1', selectedFolderId: 'ext1:INBOX', onSelect: () => {}, onSelectLocked: () => {},
        onNewFolder: () => {}, onRenameFolder: () => {}, onDeleteFolder: () => {},
        folderError: s.folderError, onDismissFolderError: () => mv.dismissFolderError(),
      },
    }),
  );
  if (s.prompt) shown.push(mount(PromptDialog, { target, props: { ...s.prompt, onAnswer: (v: string | null) => void mv.answerPrompt(v) } }));
  flushSync();
}
const q = <T extends HTMLElement>(sel: string) => target.querySelector<T>(sel);

describe('a failed folder action', () => {
  it('stays in its name dialog with the name typed and the server\'s text, and closes once an answer succeeds', async () => {
    bridge.fail('imap_create_folder', 'NO [ALREADYEXISTS] Mailbox exists').answer('imap_fetch', null);
    const made = mv.folders.newFolder('ext1');
    draw();
    const field = q<HTMLInputElement>('[data-testid="prompt-input"]')!;
    field.value = 'Receipts';
    field.dispatchEvent(new Event('input'));
    q<HTMLButtonElement>('[data-testid="prompt-ok"]')!.click();
    await settled();
    draw();
    expect(q('[data-testid="prompt-dialog"]')).not.toBeNull();
    expect(q('[data-testid="prompt-error"]')?.textContent).toBe('NO [ALREADYEXISTS] Mailbox exists');
    expect(q<HTMLInputElement>('[data-testid="prompt-input"]')!.value).toBe('Receipts');
    expect(q('[data-testid="prompt-input"]')!.getAttribute('aria-invalid')).toBe('true');
    // Nothing is shown in the tree for it; the toolbar's indicator has it too.
    expect(q('[data-testid="folder-error"]')).toBeNull();
    expect(toolbar).toEqual(['NO [ALREADYEXISTS] Mailbox exists']);

    bridge.answer('imap_create_folder', null);
    q<HTMLButtonElement>('[data-testid="prompt-ok"]')!.click();
    await made;
    draw();
    expect(q('[data-testid="prompt-dialog"]')).toBeNull();
  });

  it('of a delete is shown under that folder\'s row until dismissed', async () => {
    bridge.fail('imap_delete_folder', 'NO [INUSE] Mailbox is selected elsewhere');
    await mv.folders.deleteFolder('ext1:Work', 'Work');
    draw();
    const error = q('[data-testid="folder-error"]')!;
    expect(error.getAttribute('role')).toBe('alert');
    expect(error.textContent?.trim()).toBe('NO [INUSE] Mailbox is selected elsewhere');
    // Right under the row of the folder it was about.
    expect(error.previousElementSibling?.querySelector('[data-testid="folder"]')?.getAttribute('data-folder')).toBe('ext1:Work');
    expect(target.querySelectorAll('[data-testid="folder-error"]')).toHaveLength(1);
    error.querySelector<HTMLButtonElement>('[aria-label="Dismiss"]')!.click();
    draw();
    expect(q('[data-testid="folder-error"]')).toBeNull();
  });
});
