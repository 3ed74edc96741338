// What the open folder shows: its kind of views (trash, blocked, drafts, the flag view),
// the list a search or the flag filter leaves, the list's heading, the reader bar, the
// move dialog's rows, the next message after a removal, and the HTML a reply quotes.
// Pure functions over the mail store's records.
import type { Yielder } from '../../lib/html/sanitize';
import type { FlagColour, MailAccount, MailFolder, MailMessage } from './store';
import { folderDisplayName, folderHeading, isContainer } from './views';

/// What the views read of the mail views' state.
export interface ListNarrowing {
  searchText: string;
  searchResults: MailMessage[];
  searching: boolean;
  flagFilter: FlagColour | null;
}

export interface BarState {
  selectedIds: ReadonlySet<string>;
  emptyingTrash: boolean;
  emptyingLocalTrash: boolean;
  deletingForever: boolean;
  unblocking: boolean;
}

export interface FolderViews {
  external: boolean;
  trash: boolean;
  externalTrash: boolean;
  anyTrash: boolean;
  blocked: boolean;
  drafts: boolean;
  flag: boolean;
}

export function folderViews(account: MailAccount | undefined, folder: MailFolder | undefined, folderId: string): FolderViews {
  const external = account?.kind === 'external';
  const service = account !== undefined && !external;
  const trash = folderId === 'trash' || (service && folderId.endsWith(':trash'));
  const externalTrash = external && folder?.glyph === 'trash';
  return {
    external,
    trash,
    externalTrash,
    anyTrash: trash || externalTrash,
    blocked: service && folderId.endsWith(':blocked'),
    drafts: folderId.endsWith(':drafts'),
    flag: folder?.glyph === 'flag',
  };
}

/// The views the reader bar and the list actions follow. A search finds mail of every
/// folder with the trash left out, so while its hits are shown the actions of the trash
/// and blocked views (restore, delete forever, the emptyings, unblock) are not theirs: the
/// hits get the actions of ordinary mail, whichever folder is open.
export function actionViews(v: FolderViews, searchText: string): FolderViews {
  if (searchText.trim() === '') return v;
  return { ...v, trash: false, externalTrash: false, anyTrash: false, blocked: false };
}

/// The search hits while the search text is not blank; else, in the flag view with a
/// filter, the messages with that flag; else the folder's messages. The folder's list is
/// given back as it is, not copied: the window asks again at every change of its state, and
/// a copy of a long folder's list each time is garbage of its size.
export function visibleList(
  messages: readonly MailMessage[],
  s: Pick<ListNarrowing, 'searchText' | 'searchResults' | 'flagFilter'>,
  flagView: boolean,
): readonly MailMessage[] {
  if (s.searchText.trim() !== '') return s.searchResults;
  if (flagView && s.flagFilter) return messages.filter((m) => m.flag === s.flagFilter);
  return messages;
}

/// The message to open after removing `removed`: after the last position a removed id
/// held, the first one left; else before it, the nearest one left; else none.
export function nextAfterRemoval(listIds: readonly string[], removed: ReadonlySet<string>): string | null {
  let last = -1;
  listIds.forEach((id, i) => {
    if (removed.has(id)) last = i;
  });
  if (last < 0) return null;
  for (let i = last + 1; i < listIds.length; i++) if (!removed.has(listIds[i]!)) return listIds[i]!;
  for (let i = last - 1; i >= 0; i--) if (!removed.has(listIds[i]!)) return listIds[i]!;
  return null;
}

export interface MoveRow {
  /// null: back to the inbox (service accounts only).
  id: string | null;
  name: string;
  depth: number;
  note?: string;
}

/// The folders a message can be moved to: every folder of an external account, the
/// custom folders of a service account; never its current folder nor a container. A
/// service account's first row takes it out of any folder.
export function moveCandidates(account: MailAccount, currentFolderId: string | null): MoveRow[] {
  const external = account.kind === 'external';
  const byId = new Map(account.folders.map((f) => [f.id, f]));
  const depthOf = (f: MailFolder) => {
    let depth = 0;
    let p = f.parentId;
    while (p && depth < 20) {
      const parent = byId.get(p);
      if (!parent) break;
      depth++;
      p = parent.parentId;
    }
    return depth;
  };
  const rows: MoveRow[] = account.folders
    .filter((f) => (external || f.kind === 'custom') && f.id !== currentFolderId && !isContainer(f.name))
    .map((f) => ({ id: f.id, name: folderDisplayName(f.name), depth: depthOf(f) }));
  if (external) return rows;
  return [{ id: null, name: 'Inbox', depth: 0, note: '(remove from folder)' }, ...rows];
}

export const moveIndentRem = (depth: number): number => 0.6 + 1.1 * depth;

/// The list's title, context line and empty text, searching or not.
export function listHeading(
  account: MailAccount | undefined,
  folder: MailFolder | undefined,
  s: Pick<ListNarrowing, 'searchText' | 'searchResults' | 'searching'>,
): { title: string; context: string; emptyText: string } {
  const text = s.searchText.trim();
  if (text === '') return folderHeading(account, folder);
  const n = s.searchResults.length;
  const count = s.searching ? 'Searching' : `${n} ${n === 1 ? 'result' : 'results'}`;
  return {
    title: `Search: ${text}`,
    context: `${count} · this device only · external mail matches on subject and sender only · trash excluded`,
    emptyText: s.searching ? 'Searching…' : 'No messages match. Only mail stored on this device is searched.',
  };
}

export interface BarButton {
  id: string;
  label: string;
  title: string;
  icon?: string;
  busy?: string;
  disabled?: boolean;
}
export type BarItem = BarButton | 'separator' | { text: string };

/// The reader bar for the folder at hand.
export function readerBar(
  v: FolderViews,
  s: BarState,
  hasOpen: boolean,
  listEmpty: boolean,
  focus: boolean,
): BarItem[] {
  const items: BarItem[] = [];
  const n = s.selectedIds.size;
  if (n >= 2) {
    items.push({ text: `${n} selected` });
    if (v.trash) items.push({ id: 'restore', label: 'Restore', title: 'Restore selected to their folders' });
    else items.push({ id: 'move', label: 'Move', title: 'Move selected to a folder' });
    if (!v.anyTrash && !v.drafts) items.push({ id: 'unread', label: 'Unread', title: 'Mark selected as unread' });
    if (v.anyTrash)
      items.push({ id: 'delete-forever', label: 'Delete forever', title: 'Permanently delete the selected messages', disabled: s.deletingForever });
    else items.push({ id: 'delete', label: 'Delete', title: 'Move selected to Trash' });
    items.push({ id: 'cancel', label: 'Cancel', title: 'Clear selection' });
  } else if (hasOpen) {
    if (v.anyTrash) {
      if (v.trash) items.push({ id: 'restore', label: 'Restore', title: 'Restore to its folder' });
      items.push({ id: 'delete-forever', label: 'Delete forever', title: 'Permanently delete this message', disabled: s.deletingForever });
    } else if (v.blocked) {
      items.push({ id: 'unblock', label: s.unblocking ? 'Unblocking…' : 'Unblock', title: 'Restore this message to the inbox', disabled: s.unblocking });
      items.push({ id: 'delete', label: 'Move to Trash', title: 'Move to Trash', icon: 'trash' });
    } else {
      items.push({ id: 'reply', label: 'Reply', title: 'Reply', icon: 'reply' });
      items.push({ id: 'reply-all', label: 'Reply all', title: 'Reply to all', icon: 'reply-all' });
      items.push({ id: 'forward', label: 'Forward', title: 'Forward', icon: 'forward' });
      items.push('separator');
      items.push({ id: 'unread', label: 'Mark as unread', title: 'Mark as unread', icon: 'envelope' });
      items.push({ id: 'move', label: 'Move to a folder', title: 'Move to a folder', icon: 'folder' });
      items.push({ id: 'delete', label: 'Move to Trash', title: 'Move to Trash', icon: 'trash' });
    }
  }
  if (!listEmpty) {
    const emptying = s.emptyingTrash || s.emptyingLocalTrash;
    if (v.externalTrash)
      items.push({
        id: 'empty-external-trash',
        label: s.emptyingTrash ? 'Emptying…' : 'Empty trash',
        title: "Permanently delete everything in this account's trash on its server",
        disabled: emptying,
      });
    if (v.trash) {
      items.push({
        id: 'empty-trash',
        label: s.emptyingTrash ? 'Emptying…' : 'Empty trash',
        title: 'Permanently delete everything in the trash on the server (your copies here are kept)',
        disabled: emptying,
      });
      items.push({
        id: 'empty-local-trash',
        label: s.emptyingLocalTrash ? 'Emptying…' : 'Empty local trash',
        title: 'Delete the copies held on this device, the only ones left for anything already deleted on the server',
        disabled: emptying,
      });
    }
  }
  items.push(
    focus
      ? { id: 'focus', label: 'Exit focus', title: 'Show all panes' }
      : { id: 'focus', label: 'Focus', title: 'Focus on reading' },
  );
  return items;
}

/// The HTML a reply or forward quotes: sanitised with the remote-content choice the user
/// made for the message, never through the image proxy (its address must not leave in a
/// reply), and with the inline images only in a forward. Null when nothing is left, and
/// for a message past the reader's bounds: the reply then quotes its text, as the reader
/// shows it.
export async function quotedHtml(
  html: string,
  forward: boolean,
  allowRemote: boolean,
  cid: ReadonlyMap<string, string>,
  pause?: Yielder,
): Promise<string | null> {
  // The sanitizer (and its library) loads with the first reply or forward, not with the page.
  const { sanitizeMailHtmlBounded } = await import('../../lib/html/sanitize');
  const r = await sanitizeMailHtmlBounded(html, { allowRemote, cidImages: forward ? cid : undefined }, undefined, pause);
  if (!r.ok) return null;
  return r.result.html.trim() === '' ? null : r.result.html;
}
