// The mail views of the main window: what is selected and open, what the keys do, how a
// search and the flag filter narrow the list, the list actions (delete, restore, move, mark
// unread, delete forever, the trash emptying, unblock), the move and prompt dialogs, and a
// reply, a reply to all, a forward or an opened draft handed to the composer. The folder
// actions are folderActions.ts; the pure views (reader bar, heading, move rows) are
// folderViews.ts.
//
// The open folder's messages, the open message id and the accounts belong to the session
// (the host below); the selection, the search, the filter, the busy flags and the dialogs
// are kept here. Every store change goes through the mail actions of ./store (store change,
// outbox entry, push).
import { describeError } from '../../lib/errors/describe';
import { writable, type Readable } from 'svelte/store';
import { clearTimer, setTimer } from '../../lib/clock';
import type { Yielder } from '../../lib/html/sanitize';
import type { ComposerOpening, ReplyKind, ReplySource } from '../../lib/mail/opening';
import { ownAddresses } from '../../lib/mail/opening';
import { nativeConfirm } from '../../lib/native/app';
import { currentIdentity } from '../../lib/service/identity';
import * as api from '../../lib/service/mailbox';
import { FolderActions, NOT_READY, mailboxToken, type FolderError } from './folderActions';
import { actionViews, folderViews, nextAfterRemoval, quotedHtml, visibleList, type FolderViews } from './folderViews';
import { draftOpening, forwardAttachments, quotableHtml, serviceRawHtml, withSourceThread, type RawHtml } from './openings';
import {
  deleteLocalMessages,
  deleteMessageForever,
  emptyExternalFolder,
  emptyLocalTrash,
  getMessageHeaders,
  isExternalId,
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
} from './store';
import { arrowMove, clickRow, escapeSelection, folderDisplayName, pruneSelection, type ClickResult, type Selection } from './views';

export { FOLDER_ACTION_FAILED, NOT_READY } from './folderActions';
export const SEARCH_DELAY_MS = 120;
export const SEARCH_LIMIT = 200;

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
  composer: ComposerAccess;
  /// The default sender mailbox.
  defaultSender(): string | null;
  /// The raw message of a service message parsed (tests replace it).
  rawHtml?(id: string): Promise<RawHtml>;
  /// Gives the window its turn while a quoted message is sanitised (tests replace it).
  pause?: Yielder;
  confirm?(title: string, message: string): Promise<boolean>;
}

/// What the mail views may do with the composer; the window passes it in.
export interface ComposerAccess {
  isOpen(): boolean;
  unminimise(): void;
  open(o: ComposerOpening): void;
  /// A reply, a reply to all or a forward of the open message.
  reply(source: ReplySource): void;
}

export interface PromptState {
  title: string;
  value: string;
  /// The last answer's failure, shown in the dialog.
  error: string | null;
  /// An answer is being acted on.
  busy: boolean;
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
  folderError: FolderError | null;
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
  folderError: null,
});

/// Remote content in a message the reader has not reported on: the user's setting, and
/// never through the image proxy (its address must not leave in a reply).
function remoteDefault(): boolean {
  const s = currentIdentity()?.settings;
  return s?.allowImagesInMail === true && s.proxyRemoteImages !== true;
}

export class MailViews {
  private s: MailViewState = initial();
  private readonly store = writable<MailViewState>(this.s);
  readonly state: Readable<MailViewState> = { subscribe: this.store.subscribe };
  private bodyLoad = 0;
  private searchLoad = 0;
  private searchTimer: unknown = null;
  private promptAct: ((answer: string) => Promise<string | null>) | null = null;
  private promptClosed: (() => void) | null = null;
  // What the reader allows for remote content, by message (the reader reports it).
  private readonly remoteChoices = new Map<string, boolean>();
  readonly folders: FolderActions;

  constructor(private readonly h: MailHost) {
    this.folders = new FolderActions({
      accounts: () => h.accounts(),
      prompt: (title, value, act) => this.prompt(title, value, act),
      confirm: (title, message) => this.confirm(title, message),
      reportError: (m) => h.reportError(m),
      folderError: (folderError) => this.set({ folderError }),
      structureRefresh: () => h.structureRefresh(),
      reloadAccounts: () => h.reloadAccounts(),
    });
  }

  get current(): MailViewState {
    return this.s;
  }

  private set(patch: Partial<MailViewState>): void {
    this.s = { ...this.s, ...patch };
    this.store.set(this.s);
  }

  private confirm(title: string, message: string): Promise<boolean> {
    const ask = this.h.confirm ?? ((t: string, m: string) => nativeConfirm(t, m, 'warning'));
    // a dialog that can't open is a no: nothing happens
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
  /// The views the actions follow: those of the folder, or of ordinary mail for search hits.
  private actions(): FolderViews {
    return actionViews(this.views(), this.s.searchText);
  }
  visible(): readonly MailMessage[] {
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
  /// A message of the drafts view that is a draft: a search there finds mail of every
  /// folder, which is opened and deleted as the message it is.
  private isDraft(id: string): boolean {
    if (!this.views().drafts) return false;
    const m = this.findMessage(id);
    return m === undefined || m.folderId.endsWith(':drafts');
  }
  private findMessage(id: string): MailMessage | undefined {
    return this.h.messages().find((m) => m.id === id) ?? this.s.searchResults.find((m) => m.id === id);
  }

  // ---- selection and opening ----

  /// After the folder's list changed: ids no longer in it leave the selection.
  listChanged(): void {
    // Nothing selected: nothing to prune (and no pass over a long folder's ids).
    if (this.s.selectedIds.size === 0) return;
    const ids = [...this.h.messages(), ...this.s.searchResults].map((m) => m.id);
    const kept = pruneSelection(this.selection(), ids);
    if (kept.selectedIds !== this.s.selectedIds) this.set({ selectedIds: kept.selectedIds });
  }

  /// After the list switched what it shows (a search cleared or answered, another flag
  /// filter): rows it no longer shows leave the selection, so that an action on the
  /// selection never reaches rows out of sight.
  private keepShownSelection(): void {
    if (this.s.selectedIds.size === 0) return;
    const kept = pruneSelection(this.selection(), this.visible().map((m) => m.id));
    if (kept.selectedIds !== this.s.selectedIds) this.set({ selectedIds: kept.selectedIds });
  }

  private shownFolder = '';
  /// The folder the window shows now; a different one than before counts as changed.
  folderShown(): void {
    const key = `${this.h.accountId()}/${this.h.folderId()}`;
    if (key === this.shownFolder) return;
    this.shownFolder = key;
    this.folderChanged();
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
    // A range runs over the rows as shown: the search hits, or what the flag filter leaves.
    const r = clickRow(this.selection(), id, mods, this.visible().map((m) => m.id));
    // A plain click on a draft opens it in the composer; elsewhere the message opens.
    if (!mods.range && !mods.toggle && this.isDraft(id)) {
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
    let fetched = false;
    const body = loadMessageBody(id, () => this.h.online(), () => (fetched = true)).then((b) => {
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
      this.patch(new Set([id]), { isRead: true });
      try {
        await markMessageRead(id);
        void this.h.reloadAccounts();
      } catch {
        // the list keeps showing it read; the next sync tells
      }
    }
    if (!reloaded) await this.h.reloadList();
    await body;
    // The list was read before the body came: its marks (lock, paperclip, signature) follow
    // what the body told the store.
    if (fetched && n === this.bodyLoad) {
      await this.h.reloadList();
      const row = this.h.messages().find((x) => x.id === id);
      if (row && this.s.searchResults.some((x) => x.id === id)) this.set({ searchResults: this.s.searchResults.map((x) => (x.id === id ? row : x)) });
    }
  }

  /// Shows a change of messages at once, in the folder's list and in the search hits.
  private patch(ids: ReadonlySet<string>, change: Partial<MailMessage>): void {
    this.h.setMessages(this.h.messages().map((m) => (ids.has(m.id) ? { ...m, ...change } : m)));
    if (this.s.searchResults.some((m) => ids.has(m.id)))
      this.set({ searchResults: this.s.searchResults.map((m) => (ids.has(m.id) ? { ...m, ...change } : m)) });
  }

  /// The reader changed a message's flag (or put the old one back after a failure).
  flagChanged(id: string, flag: FlagColour | null): void {
    this.patch(new Set([id]), { flag });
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
    if (this.searchTimer !== null) clearTimer(this.searchTimer);
    this.searchTimer = null;
    if (t === '') {
      this.searchLoad++;
      this.set({ searchText: textValue, searchResults: [], searching: false });
      this.keepShownSelection();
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
        // a search that fails finds nothing
        hits = [];
      }
      if (n !== this.searchLoad) return;
      this.set({ searchResults: hits, searching: false });
      this.keepShownSelection();
    };
    this.searchTimer = setTimer(() => void run(), SEARCH_DELAY_MS);
  }

  clearSearch(): void {
    this.setSearch('');
  }

  setFlagFilter(colour: FlagColour | null): void {
    this.set({ flagFilter: colour === null || colour === this.s.flagFilter ? null : colour });
    this.keepShownSelection();
  }

  // ---- the list actions ----

  /// Takes the ids out of the list at once, clears the selection, runs `step` for each
  /// in turn (the first failure ends the run), then opens the next message, unless another
  /// one was opened or the folder changed meanwhile.
  private async removing(ids: string[], step: (id: string) => Promise<unknown>, after?: () => Promise<unknown>) {
    if (ids.length === 0) return;
    const gone = new Set(ids);
    const next = nextAfterRemoval(this.visible().map((m) => m.id), gone);
    this.h.setMessages(this.h.messages().filter((m) => !gone.has(m.id)));
    this.set({ selectedIds: new Set(), anchorId: null, searchResults: this.s.searchResults.filter((m) => !gone.has(m.id)) });
    this.closeReader();
    // Every opening, closing and change of folder counts a load: the next message opens
    // only while the user has not opened one (or gone to another folder) meanwhile.
    const shown = this.bodyLoad;
    try {
      for (const id of ids) await step(id);
      if (after) await after();
    } catch {
      // the messages handled so far keep their new state
    }
    if (next && this.bodyLoad === shown) void this.open(next);
    await this.h.reloadAccounts();
  }

  async deleteTargets(): Promise<void> {
    if (this.actions().externalTrash) return this.deleteForever();
    await this.removing(this.targetIds(), (id) => trashMessage(id));
  }

  async restoreTargets(): Promise<void> {
    if (this.actions().externalTrash) return;
    await this.removing(this.targetIds(), (id) => restoreMessage(id));
  }

  async moveTargets(parentId: string | null): Promise<void> {
    this.set({ moveOpen: false });
    const inTrash = this.actions().trash;
    await this.removing(this.targetIds(), async (id) => {
      if (inTrash) await restoreMessage(id);
      await moveMessage(id, parentId);
    });
  }

  async markTargetsUnread(): Promise<void> {
    const ids =
      this.s.selectedIds.size >= 2 ? this.targetIds() : this.h.openId() ? [this.h.openId()!] : [];
    if (ids.length === 0) return;
    this.patch(new Set(ids), { isRead: false });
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
          token ??= await mailboxToken();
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

  async unblockOpen(): Promise<void> {
    const id = this.h.openId();
    if (!id || this.s.unblocking) return;
    this.set({ unblocking: true });
    try {
      const token = await mailboxToken();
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
      const token = await mailboxToken();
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
    if (this.moveDialog()) this.set({ moveOpen: true });
  }
  closeMove(): void {
    this.set({ moveOpen: false });
  }
  /// The current folder of the messages to move (the first target's).
  moveFrom(): string | null {
    const first = this.targetIds()[0];
    return (first && this.findMessage(first)?.folderId) || null;
  }
  /// What the move dialog offers its folders from: the account the messages to move are
  /// in (search hits may be of any account, not the one shown), and their current folder.
  /// Null when there is nothing to move or the messages are of several accounts.
  moveDialog(): { account: MailAccount; current: string | null } | null {
    const ids = this.targetIds();
    if (ids.length === 0) return null;
    const owners = new Set(ids.map((id) => this.findMessage(id)?.accountId ?? this.h.accountId()));
    if (owners.size !== 1) return null;
    const [owner] = owners;
    const account = this.h.accounts().find((a) => a.id === owner);
    return account ? { account, current: this.moveFrom() } : null;
  }

  /// Opens the name dialog; `act` runs with each answer while it stays open and answers
  /// the failure to show in it, or null to close it. Settles once the dialog is closed.
  prompt(title: string, value: string, act: (answer: string) => Promise<string | null>): Promise<void> {
    this.closePrompt();
    this.set({ prompt: { title, value, error: null, busy: false } });
    return new Promise((resolve) => {
      this.promptAct = act;
      this.promptClosed = resolve;
    });
  }
  /// The dialog's answer: null cancels; a text is acted on (the dialog waits meanwhile).
  async answerPrompt(value: string | null): Promise<void> {
    const p = this.s.prompt;
    const act = this.promptAct;
    if (!p || !act || p.busy) return;
    if (value === null) return this.closePrompt();
    this.set({ prompt: { ...p, value, error: null, busy: true } });
    const error = await act(value);
    if (this.promptAct !== act) return;
    if (error === null) this.closePrompt();
    else this.set({ prompt: { ...p, value, error, busy: false } });
  }
  private closePrompt(): void {
    const closed = this.promptClosed;
    this.promptAct = null;
    this.promptClosed = null;
    if (this.s.prompt) this.set({ prompt: null });
    closed?.();
  }
  dismissFolderError(): void {
    this.set({ folderError: null });
  }

  // ---- reply, reply to all, forward and drafts ----

  /// A reader bar button; false for one that is not the mail views' own (focus).
  barAction(id: string): boolean {
    const run: Record<string, () => unknown> = {
      restore: () => this.restoreTargets(),
      move: () => this.openMove(),
      unread: () => this.markTargetsUnread(),
      delete: () => this.deleteTargets(),
      'delete-forever': () => this.deleteForever(),
      cancel: () => this.clearSelection(),
      unblock: () => this.unblockOpen(),
      reply: () => this.reply('reply'),
      'reply-all': () => this.reply('reply-all'),
      forward: () => this.reply('forward'),
      'empty-trash': () => this.emptyServerTrash(),
      'empty-local-trash': () => this.emptyLocalTrash(),
      'empty-external-trash': () => this.emptyExternalTrash(),
    };
    const action = run[id];
    if (!action) return false;
    void action();
    return true;
  }

  /// What the reader reported for remote content in a message.
  remoteChoice(id: string, allowed: boolean): void {
    this.remoteChoices.set(id, allowed);
  }

  async reply(kind: ReplyKind): Promise<void> {
    const c = this.h.composer;
    if (c.isOpen()) {
      c.unminimise();
      return;
    }
    const id = this.h.openId();
    if (!id) return;
    // The shown text is this message's only now: another one may open while the headers load.
    const shown = this.s.openBody;
    // a message gone meanwhile has nothing to show
    const kept = await getMessageHeaders(id).catch(() => null);
    if (!kept) return;
    const body = shown ?? (await loadMessageBody(id, () => this.h.online()));
    const forward = kind === 'forward';
    const headers = forward ? kept : await withSourceThread(id, kept);
    const raw = await quotableHtml(id, this.h.online(), this.h.rawHtml ?? serviceRawHtml);
    // Quoted with the remote-content choice the user made for this message.
    const allowRemote = this.remoteChoices.get(id) ?? remoteDefault();
    const html = raw.html ? await quotedHtml(raw.html, forward, allowRemote, raw.cid, this.h.pause) : null;
    const m = this.findMessage(id);
    const account = this.h.accounts().find((a) => a.id === m?.accountId);
    const sender =
      !isExternalId(id) && account && account.kind === 'quorvelle' && account.id !== 'quorvelle'
        ? account.id
        : this.h.defaultSender();
    const dateText = (typeof headers.date === 'string' ? headers.date : '') || m?.receivedAt || '';
    const d = dateText ? new Date(dateText) : null;
    const date = d && !Number.isNaN(d.getTime()) ? d.toLocaleString() : dateText || null;
    c.reply({
      kind,
      id,
      headers,
      body,
      html,
      date,
      own: ownAddresses(currentIdentity()?.primaryEmail ?? '', this.h.accounts().map((a) => a.address)),
      attachments: forward ? await forwardAttachments(id, headers) : [],
      inlineImagesB64: raw.inlineB64,
      senderMailboxId: sender,
    });
  }

  async openDraft(id: string): Promise<void> {
    // One composer at a time, as for a reply: the open one comes back. Replacing it would
    // show the draft as it was before what was written since (saved as it closes, under a
    // new id), and two drafts would part from there.
    const c = this.h.composer;
    if (c.isOpen()) {
      c.unminimise();
      return;
    }
    try {
      this.h.composer.open(await draftOpening(id, this.h.defaultSender()));
    } catch (e) {
      this.h.reportError(describeError(e, 'Could not open the draft.'));
    }
  }

  async deleteDraft(id: string): Promise<void> {
    if (!this.isDraft(id)) return;
    if (!(await this.confirm('Delete draft', 'Delete this draft? It can’t be undone.'))) return;
    try {
      const token = await mailboxToken();
      if (!token) throw new Error(NOT_READY);
      await api.deleteDraft(id, token);
      this.h.setMessages(this.h.messages().filter((m) => m.id !== id));
      const sel = new Set(this.s.selectedIds);
      sel.delete(id);
      this.set({ selectedIds: sel });
      if (this.h.openId() === id) this.closeReader();
      void this.h.fullCycle();
    } catch (e) {
      this.h.reportError(describeError(e, 'Could not delete the draft.'));
    }
  }

  reset(): void {
    this.bodyLoad++;
    this.searchLoad++;
    this.closePrompt();
    this.remoteChoices.clear();
    this.s = initial();
    this.store.set(this.s);
  }
}

