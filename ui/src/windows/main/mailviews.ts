// The mail views of the main window: what is selected and open, what the keys do, what the
// reader bar offers for the folder at hand, how a search and the flag filter narrow the
// list, the list actions (delete, restore, move, mark unread, delete forever, the trash
// emptying, unblock), the folder actions, and how a reply, a reply to all, a forward or an
// opened draft become a composer opening.
//
// The open folder's messages, the open message id and the accounts belong to the session
// (the host below); the selection, the search, the filter, the busy flags and the dialogs
// are kept here. Every store change goes through the mail actions of features/mail/store
// (store change, outbox entry, push).
import { writable, type Readable } from 'svelte/store';
import {
  deleteLocalMessages,
  deleteMessageForever,
  emptyExternalFolder,
  emptyLocalTrash,
  getCachedHtml,
  getMessageHeaders,
  isExternalId,
  listCachedAttachments,
  cachedAttachmentBase64,
  loadMessageBody,
  markMessageRead,
  markMessageUnread,
  markTrashedServerPurged,
  moveMessage,
  restoreMessage,
  searchMessages,
  trashMessage,
  type FlagColour,
  type MailAccount,
  type MailFolder,
  type MailMessage,
} from '../../features/mail/store';
import {
  NO_SELECTION,
  arrowMove,
  clickRow,
  escapeSelection,
  folderDisplayName,
  folderHeading,
  isContainer,
  pruneSelection,
  type ClickResult,
  type Selection,
} from '../../features/mail/views';
import { decryptAttachmentAnswer } from '../../features/mail/attachments';
import { base64ToBytes } from '../../lib/base64';
import { cryptoProvider } from '../../lib/crypto/provider';
import { imapCreateFolder, imapDeleteFolder, imapFetch, imapRenameFolder } from '../../lib/native/external';
import { storeForgetFolder } from '../../lib/native/store';
import { nativeConfirm } from '../../lib/native/app';
import { csrfTokens } from '../../lib/service/csrf';
import { currentIdentity } from '../../lib/service/identity';
import * as api from '../../lib/service/mailbox';
import { sanitizeMailHtml } from '../../lib/html/sanitize';
import { ownAddresses, replyOpening, withoutInlineCopies, type ComposerAttachment, type ComposerOpening, type ReplyKind } from './reply';

export const SEARCH_DELAY_MS = 120;
export const SEARCH_LIMIT = 200;
export const NOT_READY = 'Not ready. Please sign in again.';
export const FOLDER_ACTION_FAILED = 'Folder action failed';

/// What the session holds and does for the mail views.
export interface MailHost {
  accounts(): MailAccount[];
  accountId(): string;
  folderId(): string;
  messages(): MailMessage[];
  setMessages(list: MailMessage[]): void;
  openId(): string | null;
  setOpenId(id: string | null): void;
  online(): boolean;
  reloadList(): Promise<void>;
  reloadAccounts(): Promise<void>;
  /// One sync cycle with the force option, outside the sync indicator.
  forcedCycle(): Promise<unknown>;
  /// The full cycle of the sync timer.
  fullCycle(): Promise<unknown>;
  /// The refresh of the service's mail folders after a folder change.
  structureRefresh(): Promise<unknown>;
  /// Shown by the toolbar's sync-error indicator.
  reportError(message: string): void;
  composerOpen(): boolean;
  unminimiseComposer(): void;
  openComposer(o: ComposerOpening): void;
  /// The default sender mailbox.
  defaultSender(): string | null;
  /// The sanitised HTML of a message for quoting, or null.
  sanitise(html: string, forForward: boolean, allowRemote: boolean, cid: ReadonlyMap<string, string>): string | null;
  /// The raw message of a service message parsed: its HTML and inline images.
  rawHtml(id: string): Promise<RawHtml>;
  /// Whether remote content is allowed for the open message (the reader's choice).
  remoteAllowed(id: string): boolean;
  confirm?(title: string, message: string): Promise<boolean>;
  /// Clock seam for the search delay.
  setTimer?(fn: () => void, ms: number): unknown;
  clearTimer?(t: unknown): void;
}

export interface RawHtml {
  html: string | null;
  /// Inline images by content id, as data URLs.
  cid: ReadonlyMap<string, string>;
  /// The inline images' bytes as base64.
  inlineB64: string[];
}
const NO_HTML: RawHtml = { html: null, cid: new Map(), inlineB64: [] };

export interface PromptState {
  title: string;
  value: string;
}

export interface MailViewState {
  selectedIds: ReadonlySet<string>;
  anchorId: string | null;
  openBody: string | null;
  searchText: string;
  searchResults: MailMessage[];
  searching: boolean;
  flagFilter: FlagColour | null;
  emptyingTrash: boolean;
  emptyingLocalTrash: boolean;
  deletingForever: boolean;
  unblocking: boolean;
  moveOpen: boolean;
  prompt: PromptState | null;
}

const initial = (): MailViewState => ({
  selectedIds: new Set(),
  anchorId: null,
  openBody: null,
  searchText: '',
  searchResults: [],
  searching: false,
  flagFilter: null,
  emptyingTrash: false,
  emptyingLocalTrash: false,
  deletingForever: false,
  unblocking: false,
  moveOpen: false,
  prompt: null,
});

// ---- Views of the open folder ----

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

/// The search hits while the search text is not blank; else, in the flag view with a
/// filter, the messages with that flag; else the folder's messages.
export function visibleList(
  messages: readonly MailMessage[],
  s: Pick<MailViewState, 'searchText' | 'searchResults' | 'flagFilter'>,
  flagView: boolean,
): MailMessage[] {
  if (s.searchText.trim() !== '') return [...s.searchResults];
  if (flagView && s.flagFilter) return messages.filter((m) => m.flag === s.flagFilter);
  return [...messages];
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
  s: Pick<MailViewState, 'searchText' | 'searchResults' | 'searching'>,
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
  s: Pick<MailViewState, 'selectedIds' | 'emptyingTrash' | 'emptyingLocalTrash' | 'unblocking' | 'deletingForever'>,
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
/// reply), and with the inline images only in a forward. Null when nothing is left.
export function quotedHtml(html: string, forward: boolean, allowRemote: boolean, cid: ReadonlyMap<string, string>): string | null {
  const r = sanitizeMailHtml(html, { allowRemote, cidImages: forward ? cid : undefined });
  return r.html.trim() === '' ? null : r.html;
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => v !== null && typeof v === 'object' && !Array.isArray(v);
const text = (v: unknown, fallback = ''): string => (typeof v === 'string' ? v : fallback);

export class MailViews {
  private s: MailViewState = initial();
  private readonly store = writable<MailViewState>(this.s);
  readonly state: Readable<MailViewState> = { subscribe: this.store.subscribe };
  private bodyLoad = 0;
  private searchLoad = 0;
  private searchTimer: unknown = null;
  private promptAnswer: ((v: string | null) => void) | null = null;

  constructor(private readonly h: MailHost) {}

  get current(): MailViewState {
    return this.s;
  }

  private set(patch: Partial<MailViewState>): void {
    this.s = { ...this.s, ...patch };
    this.store.set(this.s);
  }

  private confirm(title: string, message: string): Promise<boolean> {
    const ask = this.h.confirm ?? ((t: string, m: string) => nativeConfirm(t, m, 'warning'));
    return ask(title, message).catch(() => false);
  }

  // ---- derived ----

  account(): MailAccount | undefined {
    return this.h.accounts().find((a) => a.id === this.h.accountId());
  }
  folder(): MailFolder | undefined {
    return this.account()?.folders.find((f) => f.id === this.h.folderId());
  }
  views(): FolderViews {
    return folderViews(this.account(), this.folder(), this.h.folderId());
  }
  visible(): MailMessage[] {
    return visibleList(this.h.messages(), this.s, this.views().flag);
  }
  private selection(): Selection {
    return { openId: this.h.openId(), selectedIds: this.s.selectedIds, anchorId: this.s.anchorId };
  }
  /// The selected ids when any are selected, else the open message; in list order.
  targetIds(): string[] {
    const picked = this.s.selectedIds.size > 0 ? new Set(this.s.selectedIds) : new Set(this.h.openId() ? [this.h.openId()!] : []);
    const order = [...this.visible(), ...this.h.messages()].map((m) => m.id);
    const out: string[] = [];
    for (const id of order) if (picked.delete(id)) out.push(id);
    return [...out, ...picked];
  }
  private findMessage(id: string): MailMessage | undefined {
    return this.h.messages().find((m) => m.id === id) ?? this.s.searchResults.find((m) => m.id === id);
  }

  // ---- selection and opening ----

  /// After the folder's list changed: ids no longer in it leave the selection.
  listChanged(): void {
    const ids = [...this.h.messages(), ...this.s.searchResults].map((m) => m.id);
    const kept = pruneSelection(this.selection(), ids);
    if (kept.selectedIds !== this.s.selectedIds) this.set({ selectedIds: kept.selectedIds });
  }

  /// A new folder (or none): nothing selected, nothing open, the flag filter off outside
  /// the flag view.
  folderChanged(): void {
    this.bodyLoad++;
    this.set({
      selectedIds: new Set(),
      anchorId: null,
      openBody: null,
      flagFilter: this.views().flag ? this.s.flagFilter : null,
    });
  }

  private apply(r: ClickResult): void {
    this.set({ selectedIds: r.sel.selectedIds, anchorId: r.sel.anchorId });
    if (r.open) {
      void this.open(r.open);
    } else if (r.close) {
      this.closeReader();
    }
  }

  click(id: string, mods: { toggle: boolean; range: boolean }): void {
    const ids = this.h.messages().map((m) => m.id);
    const listIds = this.s.searchText.trim() !== '' ? this.visible().map((m) => m.id) : ids;
    const r = clickRow(this.selection(), id, mods, listIds);
    // A plain click on a draft opens it in the composer; elsewhere the message opens.
    if (!mods.range && !mods.toggle && this.views().drafts) {
      this.set({ selectedIds: r.sel.selectedIds, anchorId: r.sel.anchorId });
      void this.openDraft(id);
      return;
    }
    this.apply(r);
  }

  selectAll(): void {
    this.set({ selectedIds: new Set(this.visible().map((m) => m.id)) });
  }

  clearSelection(): void {
    this.set({ selectedIds: new Set(), anchorId: null });
  }

  closeReader(): void {
    this.bodyLoad++;
    this.h.setOpenId(null);
    this.set({ openBody: null });
  }

  /// Opens a message: its body, a fresh list, and, when it was unread, the read action
  /// (shown at once in the list).
  async open(id: string): Promise<void> {
    this.h.setOpenId(id);
    const n = ++this.bodyLoad;
    this.set({ openBody: null });
    const body = loadMessageBody(id, () => this.h.online()).then((b) => {
      if (n === this.bodyLoad) this.set({ openBody: b });
    });
    let m = this.findMessage(id);
    let reloaded = false;
    if (!m) {
      // Opened from elsewhere (All Inboxes) before the folder's list arrived.
      await this.h.reloadList();
      reloaded = true;
      m = this.findMessage(id);
    }
    if (m && !m.isRead) {
      this.h.setMessages(this.h.messages().map((x) => (x.id === id ? { ...x, isRead: true } : x)));
      if (this.s.searchResults.some((x) => x.id === id))
        this.set({ searchResults: this.s.searchResults.map((x) => (x.id === id ? { ...x, isRead: true } : x)) });
      try {
        await markMessageRead(id);
        void this.h.reloadAccounts();
      } catch {
        // the list keeps showing it read; the next sync tells
      }
    }
    if (!reloaded) await this.h.reloadList();
    await body;
  }

  /// The window's key handler; true when the key was used. The caller checks that the
  /// window is ready and unlocked, no overlay is open and the focus is not in a field.
  key(e: Pick<KeyboardEvent, 'key' | 'shiftKey' | 'preventDefault'>): boolean {
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      const r = arrowMove(this.selection(), e.key === 'ArrowDown' ? 1 : -1, e.shiftKey, this.visible().map((m) => m.id));
      if (r) this.apply(r);
      return true;
    }
    if (e.key === 'Escape') {
      const next = escapeSelection(this.selection());
      if (!next) return false;
      e.preventDefault();
      this.set({ selectedIds: next.selectedIds, anchorId: next.anchorId });
      return true;
    }
    return false;
  }

  // ---- search and the flag filter ----

  setSearch(textValue: string): void {
    const t = textValue.trim();
    if (this.searchTimer !== null) (this.h.clearTimer ?? clearTimeout)(this.searchTimer as never);
    this.searchTimer = null;
    if (t === '') {
      this.searchLoad++;
      this.set({ searchText: textValue, searchResults: [], searching: false });
      return;
    }
    this.set({ searchText: textValue, searching: true });
    const n = ++this.searchLoad;
    const run = async () => {
      this.searchTimer = null;
      let hits: MailMessage[] = [];
      try {
        hits = await searchMessages(t, SEARCH_LIMIT);
      } catch {
        hits = [];
      }
      if (n === this.searchLoad) this.set({ searchResults: hits, searching: false });
    };
    this.searchTimer = (this.h.setTimer ?? setTimeout)(() => void run(), SEARCH_DELAY_MS);
  }

  clearSearch(): void {
    this.setSearch('');
  }

  setFlagFilter(colour: FlagColour | null): void {
    this.set({ flagFilter: colour === null || colour === this.s.flagFilter ? null : colour });
  }

  // ---- the list actions ----

  /// Takes the ids out of the list at once, clears the selection, runs `step` for each
  /// in turn (the first failure ends the run), then opens the next message.
  private async removing(ids: string[], step: (id: string) => Promise<unknown>, after?: () => Promise<unknown>) {
    if (ids.length === 0) return;
    const gone = new Set(ids);
    const next = nextAfterRemoval(this.visible().map((m) => m.id), gone);
    this.h.setMessages(this.h.messages().filter((m) => !gone.has(m.id)));
    this.set({ selectedIds: new Set(), anchorId: null, searchResults: this.s.searchResults.filter((m) => !gone.has(m.id)) });
    this.closeReader();
    try {
      for (const id of ids) await step(id);
      if (after) await after();
    } catch {
      // the messages handled so far keep their new state
    }
    if (next) void this.open(next);
    await this.h.reloadAccounts();
  }

  async deleteTargets(): Promise<void> {
    if (this.views().externalTrash) return this.deleteForever();
    await this.removing(this.targetIds(), (id) => trashMessage(id));
  }

  async restoreTargets(): Promise<void> {
    if (this.views().externalTrash) return;
    await this.removing(this.targetIds(), (id) => restoreMessage(id));
  }

  async moveTargets(parentId: string | null): Promise<void> {
    this.set({ moveOpen: false });
    const inTrash = this.views().trash;
    await this.removing(this.targetIds(), async (id) => {
      if (inTrash) await restoreMessage(id);
      await moveMessage(id, parentId);
    });
  }

  async markTargetsUnread(): Promise<void> {
    const ids =
      this.s.selectedIds.size >= 2 ? this.targetIds() : this.h.openId() ? [this.h.openId()!] : [];
    if (ids.length === 0) return;
    const set = new Set(ids);
    this.h.setMessages(this.h.messages().map((m) => (set.has(m.id) ? { ...m, isRead: false } : m)));
    if (this.s.selectedIds.size >= 2) this.set({ selectedIds: new Set(), anchorId: null });
    try {
      for (const id of ids) await markMessageUnread(id);
    } catch {
      // what was handled stays handled
    }
    await this.h.reloadAccounts();
  }

  async deleteForever(): Promise<void> {
    if (this.s.deletingForever) return;
    const ids = this.targetIds();
    if (ids.length === 0) return;
    const message =
      ids.length === 1
        ? 'Permanently delete this message? This cannot be undone.'
        : `Permanently delete ${ids.length} messages? This cannot be undone.`;
    this.set({ deletingForever: true });
    try {
      if (!(await this.confirm('Delete forever', message))) return;
      const service = ids.some((id) => !isExternalId(id));
      let token: string | undefined;
      await this.removing(
        ids,
        async (id) => {
          if (isExternalId(id)) return deleteMessageForever(id);
          token ??= await this.mailboxToken();
          if (!token) throw new Error(NOT_READY);
          return api.deleteMessageForever(id, token);
        },
        async () => {
          if (!service) return;
          await this.h.forcedCycle();
          await this.h.reloadList();
        },
      );
    } finally {
      this.set({ deletingForever: false });
    }
  }

  private async mailboxToken(): Promise<string | undefined> {
    const t = (await csrfTokens().catch(() => null))?.mailboxMutate;
    return typeof t === 'string' && t !== '' ? t : undefined;
  }

  async unblockOpen(): Promise<void> {
    const id = this.h.openId();
    if (!id || this.s.unblocking) return;
    this.set({ unblocking: true });
    try {
      const token = await this.mailboxToken();
      if (token) await api.unblockMessage(id, token);
      this.clearSelection();
      await this.h.forcedCycle();
    } catch {
      // the next sync shows the server's state
    } finally {
      this.set({ unblocking: false });
    }
    await this.h.reloadList();
    await this.h.reloadAccounts();
  }

  async emptyServerTrash(): Promise<void> {
    if (this.s.emptyingTrash || this.s.emptyingLocalTrash) return;
    const folderId = this.h.folderId();
    const mailbox = folderId.endsWith(':trash') ? folderId.slice(0, -':trash'.length) : null;
    const first = mailbox
      ? `Permanently delete ALL messages in the trash of ${this.account()?.address || 'this mailbox'} on the server?`
      : 'Permanently delete ALL messages in the trash on the server?';
    const message = `${first}\n\nYour copies on this device are kept. Empty the local trash separately if you want them gone from here too.`;
    if (!(await this.confirm('Empty trash on the server', message))) return;
    this.set({ emptyingTrash: true });
    try {
      const token = await this.mailboxToken();
      if (!token) throw new Error(NOT_READY);
      // The placeholder account's trash is the whole service trash.
      const one = mailbox && mailbox !== 'quorvelle' ? mailbox : null;
      await api.emptyTrash(token, one);
      await markTrashedServerPurged(one);
      this.clearSelection();
      await this.h.forcedCycle();
    } catch {
      // the next sync shows the server's state
    } finally {
      this.set({ emptyingTrash: false });
    }
    await this.h.reloadList();
    await this.h.reloadAccounts();
  }

  async emptyLocalTrash(): Promise<void> {
    if (this.s.emptyingTrash || this.s.emptyingLocalTrash) return;
    const message =
      'Permanently delete the messages in this device’s trash?\n\nThese are your only remaining copies of anything already deleted on the server. This cannot be undone.';
    if (!(await this.confirm('Empty local trash', message))) return;
    this.set({ emptyingLocalTrash: true });
    try {
      await emptyLocalTrash();
      this.clearSelection();
      this.closeReader();
    } catch {
      // the list shows what is left
    } finally {
      this.set({ emptyingLocalTrash: false });
    }
    await this.h.reloadList();
    await this.h.reloadAccounts();
  }

  async emptyExternalTrash(): Promise<void> {
    if (this.s.emptyingTrash) return;
    const a = this.account();
    const f = this.folder();
    if (!a || !f) return;
    const message = `Permanently delete ALL messages in “${folderDisplayName(f.name)}” on ${a.address}?\n\nThis deletes them from that server. It cannot be undone.`;
    if (!(await this.confirm('Empty this account’s trash', message))) return;
    this.set({ emptyingTrash: true });
    try {
      const key = f.id.startsWith(`${a.id}:`) ? f.id.slice(a.id.length + 1) : f.id;
      await emptyExternalFolder(a.id, key);
      await deleteLocalMessages(this.h.messages().filter((m) => isExternalId(m.id)).map((m) => m.id));
      this.h.setMessages([]);
      this.clearSelection();
      this.closeReader();
    } catch {
      // the next fetch shows the server's state
    } finally {
      this.set({ emptyingTrash: false });
    }
    await this.h.reloadAccounts();
  }

  // ---- the move and prompt dialogs ----

  openMove(): void {
    if (this.targetIds().length > 0) this.set({ moveOpen: true });
  }
  closeMove(): void {
    this.set({ moveOpen: false });
  }
  /// The current folder of the messages to move (the first target's).
  moveFrom(): string | null {
    const first = this.targetIds()[0];
    return (first && this.findMessage(first)?.folderId) || null;
  }

  prompt(title: string, value: string): Promise<string | null> {
    this.promptAnswer?.(null);
    this.set({ prompt: { title, value } });
    return new Promise((resolve) => {
      this.promptAnswer = resolve;
    });
  }
  answerPrompt(value: string | null): void {
    const answer = this.promptAnswer;
    this.promptAnswer = null;
    this.set({ prompt: null });
    answer?.(value);
  }

  // ---- folder actions ----

  private folderFailed(e: unknown): void {
    const message = e instanceof Error ? e.message : typeof e === 'string' ? e : '';
    this.h.reportError(message || FOLDER_ACTION_FAILED);
  }

  /// The service's folder document encrypted to the keys of the mailbox that owns it.
  private async folderBlob(account: MailAccount | undefined, name: string): Promise<{ blob: string; token: string; mailboxId: string | null }> {
    const own = currentIdentity()?.publicKeyArmored ?? '';
    const token = await this.mailboxToken();
    if (!own || !token) throw new Error(NOT_READY);
    const mailboxId = account && account.id !== 'quorvelle' ? account.id : null;
    const keys = mailboxId
      ? await api.mailboxKeysWithSelf(
          { id: mailboxId, email: account!.address, sharedWith: account!.sharedWith, share: account!.share as api.MailboxShare | null },
          own,
        )
      : [own];
    const doc = JSON.stringify({ name, createdAt: new Date().toISOString() });
    return { blob: await cryptoProvider().encryptToKeys(doc, keys), token, mailboxId };
  }

  private accountOfFolder(folderId: string): MailAccount | undefined {
    const all = this.h.accounts();
    return all.find((a) => a.folders.some((f) => f.id === folderId)) ?? all.find((a) => folderId.startsWith(`${a.id}:`));
  }

  async newFolder(accountId: string): Promise<void> {
    const name = (await this.prompt('New folder name', ''))?.trim();
    if (!name) return;
    const a = this.h.accounts().find((x) => x.id === accountId);
    try {
      if (a?.kind === 'external') {
        await imapCreateFolder(accountId, name);
        await imapFetch(accountId);
      } else {
        const { blob, token, mailboxId } = await this.folderBlob(a, name);
        await api.createFolder(blob, token, mailboxId);
        await this.h.structureRefresh();
      }
      await this.h.reloadAccounts();
    } catch (e) {
      this.folderFailed(e);
    }
  }

  async renameFolder(folderId: string, name: string): Promise<void> {
    const next = (await this.prompt('Rename folder', name))?.trim();
    if (!next || next === name) return;
    const a = this.accountOfFolder(folderId);
    try {
      if (a?.kind === 'external') {
        const old = folderId.startsWith(`${a.id}:`) ? folderId.slice(a.id.length + 1) : folderId;
        await imapRenameFolder(a.id, old, next);
        await storeForgetFolder(folderId);
        await imapFetch(a.id);
      } else {
        // A service folder's id is the service's own.
        const { blob, token } = await this.folderBlob(a, next);
        await api.renameFolder(folderId, blob, token);
        await this.h.structureRefresh();
      }
      await this.h.reloadAccounts();
    } catch (e) {
      this.folderFailed(e);
    }
  }

  async deleteFolder(folderId: string, name: string): Promise<void> {
    const a = this.accountOfFolder(folderId);
    try {
      if (a?.kind === 'external') {
        const ok = await this.confirm('Delete folder', `Delete folder "${name}" and its messages from the server?\n\nThis can't be undone.`);
        if (!ok) return;
        const old = folderId.startsWith(`${a.id}:`) ? folderId.slice(a.id.length + 1) : folderId;
        await imapDeleteFolder(a.id, old);
        await storeForgetFolder(folderId);
        await imapFetch(a.id);
      } else {
        const ok = await this.confirm('Move folder to Trash', `Move folder "${name}" and the messages in it to Trash?`);
        if (!ok) return;
        const token = await this.mailboxToken();
        if (!token || !currentIdentity()?.publicKeyArmored) throw new Error(NOT_READY);
        await api.deleteFolder(folderId, token);
        await this.h.structureRefresh();
      }
      await this.h.reloadAccounts();
    } catch (e) {
      this.folderFailed(e);
    }
  }

  // ---- reply, reply to all, forward ----

  /// The message's HTML for quoting: cached for external mail, else (online only) from
  /// the service's raw message; null when there is none or it can't be had.
  private async htmlOf(id: string): Promise<RawHtml> {
    try {
      if (isExternalId(id)) return { ...NO_HTML, html: (await getCachedHtml(id)) || null };
      if (!this.h.online()) return NO_HTML;
      return await this.h.rawHtml(id);
    } catch {
      return NO_HTML;
    }
  }

  private async forwardAttachments(id: string, headers: Obj, inlineB64: string[]): Promise<ComposerAttachment[]> {
    try {
      const out: ComposerAttachment[] = [];
      if (isExternalId(id)) {
        for (const a of await listCachedAttachments(id))
          out.push({
            filename: a.filename,
            contentType: a.mime || 'application/octet-stream',
            bytes: base64ToBytes(await cachedAttachmentBase64(a.id)),
          });
      } else {
        const list = Array.isArray(headers.attachments) ? headers.attachments.filter(isObj) : [];
        for (const a of list) {
          out.push((await serviceAttachment(text(a.id), text(a.filename), text(a.contentType))).file);
        }
      }
      return withoutInlineCopies(out, inlineB64);
    } catch {
      return [];
    }
  }

  async reply(kind: ReplyKind): Promise<void> {
    if (this.h.composerOpen()) {
      this.h.unminimiseComposer();
      return;
    }
    const id = this.h.openId();
    if (!id) return;
    const headers = await getMessageHeaders(id).catch(() => null);
    if (!headers) return;
    const body = this.s.openBody ?? (await loadMessageBody(id, () => this.h.online()));
    const forward = kind === 'forward';
    const raw = await this.htmlOf(id);
    // Quoted with the remote-content choice the user made for this message.
    const html = raw.html ? this.h.sanitise(raw.html, forward, this.h.remoteAllowed(id), raw.cid) || null : null;
    const m = this.findMessage(id);
    const account = this.h.accounts().find((a) => a.id === m?.accountId);
    const sender =
      !isExternalId(id) && account && account.kind === 'quorvelle' && account.id !== 'quorvelle'
        ? account.id
        : this.h.defaultSender();
    const dateText = text(headers.date) || m?.receivedAt || '';
    const d = dateText ? new Date(dateText) : null;
    const date = d && !Number.isNaN(d.getTime()) ? d.toLocaleString() : dateText || null;
    const identity = currentIdentity();
    this.h.openComposer(
      replyOpening({
        kind,
        id,
        headers,
        body,
        html,
        date,
        own: ownAddresses(identity?.primaryEmail ?? '', this.h.accounts().map((a) => a.address)),
        attachments: forward ? await this.forwardAttachments(id, headers, raw.inlineB64) : [],
        senderMailboxId: sender,
      }),
    );
  }

  // ---- drafts ----

  async openDraft(id: string): Promise<void> {
    try {
      const msg = await api.getMessage(id);
      const p = cryptoProvider();
      const headers: unknown = JSON.parse(await p.decryptText(msg.headersBlob));
      const h: Obj = isObj(headers) ? headers : {};
      let body = '';
      if (msg.bodyBlob) {
        const raw = await p.decryptText(msg.bodyBlob);
        try {
          const doc: unknown = JSON.parse(raw);
          body = isObj(doc) ? text(doc.text, text(doc.body)) : raw;
        } catch {
          body = raw;
        }
      }
      const list = (v: unknown) =>
        (Array.isArray(v) ? v : [])
          .map((a) => (isObj(a) ? text(a.email) : ''))
          .filter((e) => e !== '')
          .join(', ');
      const attachments: ComposerAttachment[] = [];
      for (const a of msg.attachments ?? []) {
        const info = (Array.isArray(h.attachments) ? h.attachments.filter(isObj) : []).find((x) => x.id === a.id) ?? {};
        const got = await serviceAttachment(a.id, text(info.filename), text(info.contentType));
        // Kept as the service holds it, so the composer need not upload it again.
        if (got.armoured) attachments.push({ ...got.file, id: a.id, sizeBytes: got.file.bytes.length, ciphertextBlob: got.armoured, stored: true });
        else attachments.push(got.file);
      }
      const origin = isObj(h.origin) && typeof h.origin.id === 'string' ? (h.origin as ComposerOpening['origin']) : null;
      const inReplyTo = text(h.inReplyTo);
      const prefill: NonNullable<ComposerOpening['prefill']> = {
        to: list(h.to),
        cc: list(h.cc),
        bcc: list(h.bcc),
        subject: text(h.subject),
        body,
      };
      if (text(h.bodyHtml)) prefill.bodyHtml = text(h.bodyHtml);
      const mailbox = isObj(msg.mailbox) ? text(msg.mailbox.id) : text(msg.mailbox);
      this.h.openComposer({
        prefill,
        attachments,
        senderMailboxId: mailbox || this.h.defaultSender(),
        origin,
        thread: inReplyTo
          ? { inReplyTo, references: (Array.isArray(h.references) ? h.references : []).filter((r): r is string => typeof r === 'string' && r !== '') }
          : null,
        draftId: id,
      });
    } catch (e) {
      this.h.reportError(e instanceof Error && e.message ? e.message : 'Could not open the draft.');
    }
  }

  async deleteDraft(id: string): Promise<void> {
    if (!(await this.confirm('Delete draft', 'Delete this draft? It can’t be undone.'))) return;
    try {
      const token = await this.mailboxToken();
      if (!token) throw new Error(NOT_READY);
      await api.deleteDraft(id, token);
      this.h.setMessages(this.h.messages().filter((m) => m.id !== id));
      const sel = new Set(this.s.selectedIds);
      sel.delete(id);
      this.set({ selectedIds: sel });
      if (this.h.openId() === id) this.closeReader();
      void this.h.fullCycle();
    } catch (e) {
      this.h.reportError(e instanceof Error && e.message ? e.message : 'Could not delete the draft.');
    }
  }

  reset(): void {
    this.bodyLoad++;
    this.searchLoad++;
    this.promptAnswer?.(null);
    this.promptAnswer = null;
    this.s = initial();
    this.store.set(this.s);
  }
}

/// A service attachment fetched and decrypted; `armoured` is the service's armoured copy
/// when it keeps one (a draft can then reuse it without uploading again).
async function serviceAttachment(
  id: string,
  filename: string,
  contentType: string,
): Promise<{ file: ComposerAttachment; armoured: string | null }> {
  const answer = await api.getAttachment(id);
  const file: ComposerAttachment = { ...(await decryptAttachmentAnswer(answer, filename || null, contentType || null)) };
  return { file, armoured: answer.format === 'binary' ? null : (answer.ciphertextBlob ?? null) };
}
