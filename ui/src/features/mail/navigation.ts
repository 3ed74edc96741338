// Where the main window is in the mail: the accounts, the chosen account and folder, the
// open folder's list (with the lists of the folders shown last, so that going back to one
// shows it at once while the store is asked again), All Inboxes, and the new mail of the
// external accounts fetched after a sync run.
import type { ListMemo } from '../../lib/native/bridge';
import type { AccountRow } from '../../lib/native/store';
import type { MailMessage } from './store';

export interface NavigationState {
  locked: boolean;
  accounts: AccountRow[];
  selectedAccountId: string;
  selectedFolderId: string;
  messages: MailMessage[];
  openMessageId: string;
  allInboxes: boolean;
  /// The open folder's list is being read for the first time.
  listLoading: boolean;
}

export interface NavigationDeps {
  listAccounts(): Promise<AccountRow[]>;
  /// `head` takes a long folder's first messages before the whole list is read; the rest
  /// is read once the promise it gives back is settled. An answer the same as the one
  /// `memo` keeps gives back the same array.
  listFolder(
    accountId: string,
    folderId: string,
    head?: (messages: MailMessage[]) => void | Promise<void>,
    memo?: ListMemo,
  ): Promise<MailMessage[]>;
  listExternalAccounts(): Promise<Array<{ id: string; protocol: string }>>;
  imapFetch(id: string): Promise<number>;
  /// One folder of an external account, from its server (0 for a POP3 account).
  imapFetchFolder(accountId: string, folderId: string): Promise<number>;
  hasPermission(name: string): boolean;
  /// Runs `fn` once the window has painted what it shows now; without it, at once.
  afterPaint?(fn: () => void): void;
}

export interface NavigationHost {
  readonly current: NavigationState;
  set(patch: Partial<NavigationState>): void;
}

const KEPT_LISTS = 4;
const listKey = (accountId: string, folderId: string) => `${accountId}\n${folderId}`;

export class MailNavigation {
  private lists = new Map<string, MailMessage[]>();
  // The last answer of each kept list: a sync run or a show again that finds the folder
  // unchanged has the store read its list again, but the page neither receives it (some MB
  // in a long folder), parses it nor shows it anew.
  private memos = new Map<string, ListMemo>();

  constructor(
    private readonly d: NavigationDeps,
    private readonly h: NavigationHost,
  ) {}

  /// Drops the kept lists (lock and sign-out).
  forget(): void {
    this.lists.clear();
    this.memos.clear();
  }

  async loadAccountsAndFirstFolder(): Promise<void> {
    // a store that can't answer shows no accounts until the next reload
    const accounts = await this.d.listAccounts().catch(() => [] as AccountRow[]);
    const first = accounts[0];
    const folder = first?.folders[0];
    this.h.set({
      accounts,
      selectedAccountId: first?.id ?? '',
      selectedFolderId: folder?.id ?? '',
      openMessageId: '',
    });
    await this.reloadList();
  }

  async reloadAccounts(): Promise<void> {
    try {
      this.h.set({ accounts: await this.d.listAccounts() });
    } catch {
      // kept as they were
    }
  }

  async reloadList(): Promise<void> {
    const { selectedAccountId: a, selectedFolderId: f } = this.h.current;
    if (!a || !f) {
      this.h.set({ messages: [], listLoading: false });
      return;
    }
    const current = () => this.h.current.selectedAccountId === a && this.h.current.selectedFolderId === f;
    // A folder shown for the first time gets its first rows on screen before the rest of a
    // long list is read (still loading meanwhile; a list already on screen stays as it is).
    const head = (messages: MailMessage[]): Promise<void> | void => {
      if (this.h.current.locked || !current() || !this.h.current.listLoading) return;
      this.h.set({ messages });
      const afterPaint = this.d.afterPaint;
      if (afterPaint) return new Promise((painted) => afterPaint(painted));
    };
    const key = listKey(a, f);
    let memo = this.memos.get(key);
    if (!memo) this.memos.set(key, (memo = { tag: null, rows: null }));
    try {
      const messages = await this.d.listFolder(a, f, head, memo);
      if (this.h.current.locked) return;
      this.remember(a, f, messages);
      if (current() && (messages !== this.h.current.messages || this.h.current.listLoading)) this.h.set({ messages, listLoading: false });
    } catch {
      // the list stays
      if (current()) this.h.set({ listLoading: false });
    }
  }

  private remember(accountId: string, folderId: string, messages: MailMessage[]): void {
    const key = listKey(accountId, folderId);
    this.lists.delete(key);
    this.lists.set(key, messages);
    while (this.lists.size > KEPT_LISTS) this.lists.delete(this.lists.keys().next().value!);
    for (const k of this.memos.keys()) if (!this.lists.has(k)) this.memos.delete(k);
  }

  chooseFolder(accountId: string, folderId: string): void {
    const key = listKey(accountId, folderId);
    const messages = this.lists.get(key) ?? [];
    const listLoading = !this.lists.has(key);
    this.h.set({ allInboxes: false, selectedAccountId: accountId, selectedFolderId: folderId, openMessageId: '', messages, listLoading });
    // A list kept in memory goes on screen before the store is asked again: reading and
    // carrying a long folder's list would hold up that frame. Chosen away meanwhile, the
    // next folder asks for its own.
    const stillChosen = () => this.h.current.selectedAccountId === accountId && this.h.current.selectedFolderId === folderId;
    if (this.h.current.accounts.find((a) => a.id === accountId)?.kind === 'external') void this.fetchFolder(accountId, folderId, stillChosen);
    if (listLoading || !this.d.afterPaint) {
      void this.reloadList();
      return;
    }
    this.d.afterPaint(() => {
      if (stillChosen()) void this.reloadList();
    });
  }

  /// The chosen folder of an external account, brought in from its server in the background:
  /// its list and the accounts (their counts) are read again if it is still the one shown.
  private async fetchFolder(accountId: string, folderId: string, stillChosen: () => boolean): Promise<void> {
    try {
      await this.d.imapFetchFolder(accountId, folderId);
    } catch {
      // An unreachable server leaves the folder as the store has it; the next sync tries again.
      return;
    }
    if (this.h.current.locked || !stillChosen()) return;
    await this.reloadAccounts();
    if (stillChosen()) await this.reloadList();
  }

  chooseLockedAccount(accountId: string): void {
    this.h.set({ allInboxes: false, selectedAccountId: accountId, selectedFolderId: '', openMessageId: '', messages: [] });
  }

  showAllInboxes(): void {
    this.h.set({ allInboxes: true });
  }

  /// New mail of the external accounts, one after another; one failing is ignored.
  async fetchExternal(): Promise<void> {
    if (!this.d.hasPermission('external_accounts')) return;
    let any = false;
    // no accounts readable, none to fetch
    for (const a of await this.d.listExternalAccounts().catch(() => [])) {
      try {
        await this.d.imapFetch(a.id);
        any = true;
      } catch {
        // the next one still runs
      }
    }
    if (any) {
      await this.reloadAccounts();
      await this.reloadList();
    }
  }
}

/// The All Inboxes button's count: unread of every inbox-glyph folder.
export function allInboxesUnread(accounts: AccountRow[]): number {
  let n = 0;
  for (const a of accounts) for (const f of a.folders) if (f.glyph === 'inbox') n += f.unread;
  return n;
}

/// The first of the user's service mailboxes listed as accounts.
export function defaultSenderMailbox(accounts: AccountRow[]): string | null {
  return accounts.find((a) => a.kind === 'quorvelle' && a.id !== 'quorvelle')?.id ?? null;
}
