// Pure logic behind the folder tree, the message list and the mail views' selection:
// which folders the tree shows and how, the list's visible row window, and what a click or
// a key does to the selection (the open message, the checked set and the range anchor).
import type { MailAccount, MailFolder } from './store';

/// How the panes stand: the reader beside or below the list, the reader alone, All Inboxes.
export type PaneMode = 'side' | 'bottom' | 'focus' | 'all-inboxes';

// ---- Folder tree ----

/// A folder named by one bracketed word is a container of an external server: never shown.
export function isContainer(name: string): boolean {
  const t = name.trim();
  return t.startsWith('[') && t.endsWith(']') && t.indexOf(']') === t.length - 1;
}

/// "[Prefix]/Sent" is shown as "Sent"; every other name as it is.
export function folderDisplayName(name: string): string {
  const m = /^\[[^\]]*\]\/(.+)$/.exec(name);
  return m ? m[1]! : name;
}

/// The accounts the tree shows: listed ones, without the placeholder once a real service
/// mailbox exists.
export function shownAccounts(accounts: readonly MailAccount[]): MailAccount[] {
  const listed = accounts.filter((a) => a.listed);
  const hasReal = listed.some((a) => a.kind === 'quorvelle' && a.id !== 'quorvelle');
  return hasReal ? listed.filter((a) => a.id !== 'quorvelle') : listed;
}

export function systemFolders(a: MailAccount, blockedAllowed: boolean): MailFolder[] {
  return a.folders.filter(
    (f) => f.kind === 'system' && !isContainer(f.name) && (f.glyph !== 'blocked' || blockedAllowed),
  );
}

export interface TreeRow {
  folder: MailFolder;
  depth: number;
}

/// Custom folders from the roots down, each level sorted by name; a folder whose parent is
/// not in the list is not shown.
export function customFolderRows(a: MailAccount): TreeRow[] {
  const custom = a.folders.filter((f) => f.kind === 'custom' && !isContainer(f.name));
  const byName = (x: MailFolder, y: MailFolder) => x.name.localeCompare(y.name);
  const out: TreeRow[] = [];
  const seen = new Set<string>();
  const walk = (parent: string | null, depth: number) => {
    for (const f of custom.filter((c) => c.parentId === parent).sort(byName)) {
      if (seen.has(f.id)) continue; // a cycle in the rows must not loop
      seen.add(f.id);
      out.push({ folder: f, depth });
      walk(f.id, depth + 1);
    }
  };
  walk(null, 0);
  return out;
}

/// The badge of a collapsed account: its unread mail outside the unread, trash and flag views.
export const collapsedUnread = (a: MailAccount): number =>
  a.folders.filter((f) => f.glyph !== 'unread' && f.glyph !== 'trash' && f.glyph !== 'flag').reduce((n, f) => n + f.unread, 0);

export const ACCOUNT_COLOURS = ['var(--accent)', '#2f6f5b', '#5c6270', '#4e5a9e'] as const;
export const accountColour = (i: number): string => ACCOUNT_COLOURS[i % ACCOUNT_COLOURS.length]!;

export function accountTooltip(a: MailAccount, me: string): string {
  const names = a.sharedWith.filter((n) => n !== me).join(', ');
  const shared = a.sharedWith.length > 0;
  if (a.locked) {
    if (shared) return `${a.address}: shared with ${names}, currently unavailable`;
    if (a.grantedBy) return `${a.address}: provided by ${a.grantedBy}, currently unavailable`;
    return a.address || a.label;
  }
  const who = a.address || a.label;
  if (shared) return `${who} · Shared with ${names}`;
  if (a.grantedBy) return `${who} · Provided by ${a.grantedBy}`;
  return who;
}

// ---- Message list window ----

/// How many rows the list keeps in the document: the rows a view of `viewHeight` can show,
/// one more for a row cut at each edge, and the margin on both sides; never more than the list.
export function windowSize(count: number, viewHeight: number, rowHeight: number, overscan = 6): number {
  return Math.min(count, Math.ceil(Math.max(viewHeight, rowHeight) / rowHeight) + 1 + 2 * overscan);
}

/// The slice of rows to render for a scroll position: the rows in view plus a small margin,
/// always `windowSize` rows long, so that the same row elements serve the whole scroll (at
/// either end the margin lies on the one side there is).
export function rowWindow(
  count: number,
  scrollTop: number,
  viewHeight: number,
  rowHeight: number,
  overscan = 6,
): { start: number; end: number } {
  const size = windowSize(count, viewHeight, rowHeight, overscan);
  const first = Math.floor(Math.max(0, scrollTop) / rowHeight);
  const start = Math.max(0, Math.min(count - size, first - overscan));
  return { start, end: start + size };
}

// ---- Selection ----

export interface Selection {
  openId: string | null;
  selectedIds: ReadonlySet<string>;
  anchorId: string | null;
}
export const NO_SELECTION: Selection = { openId: null, selectedIds: new Set(), anchorId: null };

export interface ClickResult {
  sel: Selection;
  /// The message to open, or null to leave the reader as it is.
  open: string | null;
  /// The reader closes (the last toggled message left the selection).
  close: boolean;
}

/// A click on a row: range (Shift) wins over toggle (Ctrl or Meta).
export function clickRow(
  sel: Selection,
  id: string,
  mods: { toggle: boolean; range: boolean },
  listIds: readonly string[],
): ClickResult {
  if (mods.range) {
    const anchor = sel.anchorId ?? sel.openId ?? id;
    const a = listIds.indexOf(anchor);
    const b = listIds.indexOf(id);
    const ids = a < 0 || b < 0 ? [id] : listIds.slice(Math.min(a, b), Math.max(a, b) + 1);
    return { sel: { openId: id, selectedIds: new Set(ids), anchorId: anchor }, open: id, close: false };
  }
  if (mods.toggle) {
    const next = new Set(sel.selectedIds);
    const added = !next.has(id);
    if (added) next.add(id);
    else next.delete(id);
    const close = next.size === 0;
    return {
      sel: { openId: added ? id : close ? null : sel.openId, selectedIds: next, anchorId: id },
      open: added ? id : null,
      close,
    };
  }
  return { sel: { openId: id, selectedIds: new Set([id]), anchorId: id }, open: id, close: false };
}

/// Arrow down (+1) or up (-1) from the open message in the visible list; null when the
/// move goes past either end (or the list is empty).
export function arrowMove(
  sel: Selection,
  step: 1 | -1,
  shift: boolean,
  visibleIds: readonly string[],
): ClickResult | null {
  if (visibleIds.length === 0) return null;
  const at = sel.openId === null ? -1 : visibleIds.indexOf(sel.openId);
  let target: number;
  if (at < 0) target = step === 1 ? 0 : visibleIds.length - 1;
  else target = at + step;
  if (target < 0 || target >= visibleIds.length) return null;
  return clickRow(sel, visibleIds[target]!, { toggle: false, range: shift }, visibleIds);
}

/// Escape with two or more selected collapses the selection to the open message; null
/// means the key does nothing.
export function escapeSelection(sel: Selection): Selection | null {
  if (sel.selectedIds.size < 2) return null;
  if (sel.openId === null) return { ...sel, selectedIds: new Set(), anchorId: null };
  return { openId: sel.openId, selectedIds: new Set([sel.openId]), anchorId: sel.openId };
}

/// After the list changed: ids no longer in it leave the selection.
export function pruneSelection(sel: Selection, listIds: readonly string[]): Selection {
  const have = new Set(listIds);
  const kept = [...sel.selectedIds].filter((id) => have.has(id));
  if (kept.length === sel.selectedIds.size) return sel;
  return { ...sel, selectedIds: new Set(kept) };
}

/// Whether the window key handler must leave a key alone because the focus is typing.
export function typingTarget(el: Element | null): boolean {
  if (!el) return false;
  const tag = el.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || (el as HTMLElement).isContentEditable === true;
}

// ---- List heading ----

const EMPTY_TEXTS: Partial<Record<string, string>> = {
  trash: 'Trash is empty.',
  sent: 'Nothing sent yet.',
  draft: 'No drafts.',
  archive: 'Nothing archived.',
  folder: 'This folder is empty.',
};

/// The list's title, context line and empty text for the open folder.
export function folderHeading(
  account: MailAccount | undefined,
  folder: MailFolder | undefined,
): { title: string; context: string; emptyText: string } {
  return {
    title: folder ? folderDisplayName(folder.name) || 'Mail' : 'Mail',
    context: [account?.address ?? '', folder ? `${folder.unread} unread` : ''].filter((t) => t !== '').join(' · '),
    emptyText: (folder && EMPTY_TEXTS[folder.glyph]) ?? 'No messages. New mail lands here.',
  };
}
