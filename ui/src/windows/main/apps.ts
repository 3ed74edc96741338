// The "Apps" menu's entries in the main window: the other areas of the product, offered by
// the user's permissions, and what picking one does.
import { describeError } from '../../lib/errors/describe';
import { openChatWindow, openDocsWindow, openFilesWindow } from '../../lib/native/app';
import { appLog } from '../../lib/service/log';
import type { AvailableApp } from '../../components/appsMenu';

export type AppId = 'files' | 'documents' | 'notes' | 'chat' | 'vault' | 'contacts';

export interface AppEntry {
  id: AppId;
  label: string;
  tooltip: string;
  icon: string;
  permission: string | null;
}

export const appEntries: readonly AppEntry[] = [
  { id: 'files', label: 'Files', tooltip: 'Your encrypted files', icon: 'files', permission: null },
  { id: 'documents', label: 'Documents', tooltip: 'Your documents', icon: 'file-doc', permission: 'notes' },
  { id: 'notes', label: 'Notes', tooltip: 'Your encrypted notes', icon: 'file-text', permission: 'notes' },
  { id: 'chat', label: 'Chat', tooltip: 'Chats with other Quorvelle users', icon: 'chat', permission: 'boards' },
  { id: 'vault', label: 'Vault', tooltip: 'Your password vaults', icon: 'lock', permission: null },
  { id: 'contacts', label: 'Contacts', tooltip: 'Contacts + public keys', icon: 'contacts', permission: 'contacts' },
];

export function availableApps(hasPermission: (name: string) => boolean): AvailableApp[] {
  return appEntries
    .filter((e) => e.permission === null || hasPermission(e.permission))
    .map((e) => ({ id: e.id, label: e.label, title: e.tooltip, icon: e.icon }));
}

/// The apps that live in a window of their own, and the command that opens (or brings to
/// the front) that window.
export const WINDOW_APPS: Partial<Record<AppId, () => Promise<unknown>>> = {
  files: openFilesWindow,
  documents: openDocsWindow,
  chat: openChatWindow,
};

/// The apps that are screens of the main window rather than windows of their own.
export type ScreenApp = 'contacts' | 'vault' | 'notes';

/// The window's flag that shows a screen app.
export function screenOpen(screen: ScreenApp): { contactsOpen: true } | { vaultOpen: true } | { notesOpen: true } {
  return screen === 'vault' ? { vaultOpen: true } : screen === 'notes' ? { notesOpen: true } : { contactsOpen: true };
}

/// What picking an entry of the menu does: contacts, the vault and the notes show as
/// screens of the main window (`show`); files, documents and chat open their window (or
/// bring it to the front); a failure to open one is logged.
export function pickApp(id: string, show: (screen: ScreenApp) => void): void {
  if (id === 'contacts' || id === 'vault' || id === 'notes') return show(id);
  const open = WINDOW_APPS[id as AppId];
  if (open) open().catch((e) => appLog(`open ${id} window failed: ${describeError(e)}`));
}
