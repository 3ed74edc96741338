// One sync run of the main window, in its fixed order: the native replay of the outbox,
// the compose queue, the boards outbox, the mail structure, the change feed, the files
// step, contacts and the boards pull. The page, not the native side, decides this order.
//
// The replay, the compose flush, the structure refresh and the feed pull are not guarded:
// a failure of one ends the run with its error and nothing after it runs. Every other step
// swallows its own failures. The run keeps no state between runs and takes no lock; the
// caller (syncing.ts) keeps one at a time.
//
// The compose, boards and files steps belong to their areas; they come in as hooks, and
// a hook not given does nothing.
import { emit } from '../../lib/native/bridge';
import { BOARDS_SYNCED } from '../../lib/native/events';
import { syncPull, syncPush, type PullSummary, type PushSummary } from '../../lib/native/net';
import { storeListOutbox, type OutboxEntry } from '../../lib/native/offline';
import { storeReplaceStructure, type StructureAccount } from '../../lib/native/store';
import { cryptoProvider } from '../../lib/crypto/provider';
import { csrfTokens } from '../../lib/service/csrf';
import { currentIdentity } from '../../lib/service/identity';
import { MailboxApiError, listFolders, mailboxOverview, type Mailbox } from '../../lib/service/mailbox';
import type { ServiceContact } from '../../lib/service/contacts';
import { pullContacts, pushContacts } from '../../features/contacts/sync';

export interface RunResult {
  push: PushSummary;
  pull: PullSummary;
  waitingForSpace: number;
}

/// What the boards steps get: their CSRF tokens, the outbox, and the boards-synced event.
export interface BoardsContext {
  boardMutateCsrf(): Promise<string>;
  sharesMutateCsrf(): Promise<string>;
  getOutbox(): Promise<OutboxEntry[]>;
  onChanged(): void;
}

/// What the file drains get.
export interface FilesContext {
  filesMutateCsrf(): Promise<string>;
  getOutbox(): Promise<OutboxEntry[]>;
  force: boolean;
}

export interface SyncHooks {
  /// The compose queue; a failure ends the run.
  flushCompose(): Promise<unknown>;
  /// The boards outbox ("board_mark_read" and "board_send").
  flushBoards(ctx: BoardsContext): Promise<unknown>;
  /// The files step: the upload and replace drains with progress, then the structure walk;
  /// answers how many queued uploads wait for space.
  filesStep(ctx: FilesContext): Promise<{ waitingForSpace: number }>;
  /// The drains while the app is locked, with conflicts deferred.
  drainDeferringConflicts(ctx: FilesContext): Promise<unknown>;
  /// The boards pull, given the service's contacts when this run fetched them.
  pullBoards(ctx: BoardsContext, contacts: ServiceContact[] | null): Promise<unknown>;
}

const noHooks: SyncHooks = {
  flushCompose: async () => {},
  flushBoards: async () => {},
  filesStep: async () => ({ waitingForSpace: 0 }),
  drainDeferringConflicts: async () => {},
  pullBoards: async () => {},
};

/// A token of the cache, fetching the set first when none is cached; "" when there is none.
export async function csrfToken(area: string): Promise<string> {
  const t = (await csrfTokens())?.[area];
  return typeof t === 'string' ? t : '';
}

// ---- the mail structure ----------------------------------------------------------------------

const FOLDER_FALLBACK = '(folder)';

async function folderName(headersBlob: string): Promise<string> {
  try {
    const doc: unknown = JSON.parse(await cryptoProvider().decryptText(headersBlob));
    const name = doc !== null && typeof doc === 'object' ? (doc as { name?: unknown }).name : undefined;
    return typeof name === 'string' ? name : FOLDER_FALLBACK;
  } catch {
    return FOLDER_FALLBACK;
  }
}

/// A mailbox of the overview with the page's defaults: a locked mailbox shows its unread
/// count and nothing of its share or holder.
export function normaliseMailbox(m: Mailbox): Mailbox {
  const locked = m.locked === true;
  return {
    ...m,
    locked,
    unread: locked ? (typeof m.unread === 'number' ? m.unread : 0) : 0,
    sharedWith: Array.isArray(m.sharedWith) ? m.sharedWith : [],
    grantedBy: m.grantedBy ?? null,
    suspended: locked && m.suspended === true,
    share: locked ? null : (m.share ?? null),
    listed: m.listed !== false,
    holder: locked ? null : (m.holder ?? null),
  };
}

async function accountOf(m: Mailbox): Promise<StructureAccount> {
  const common = {
    id: m.id,
    label: m.email,
    address: m.email,
    sharedWith: m.sharedWith ?? [],
    grantedBy: m.grantedBy ?? null,
    listed: m.listed !== false,
  };
  if (m.locked) {
    return { ...common, locked: true, lockedUnread: m.unread ?? 0, suspended: m.suspended === true, share: null, holder: null, folders: [] };
  }
  const { rows } = await listFolders(m.id);
  const folders = [];
  for (const f of Array.isArray(rows) ? rows : []) {
    folders.push({ id: f.id, name: await folderName(f.headersBlob), parentId: f.parentId ?? null });
  }
  return {
    ...common,
    locked: false,
    lockedUnread: 0,
    suspended: false,
    share: (m.share ?? null) as StructureAccount['share'],
    holder: m.holder ?? null,
    folders,
  };
}

/// Brings the service's mailbox tree into the store. When the overview is refused (403)
/// the signed-in user's primary mailbox stands in, and the store keeps what it knows of
/// the others (not authoritative).
export async function refreshMailStructure(): Promise<void> {
  let mailboxes: Mailbox[];
  let authoritative = true;
  try {
    const doc = await mailboxOverview();
    mailboxes = (Array.isArray(doc?.mailboxes) ? doc.mailboxes : []).map(normaliseMailbox);
  } catch (e) {
    const identity = currentIdentity();
    if (!(e instanceof MailboxApiError && e.status === 403 && identity?.primaryMailboxId)) throw e;
    mailboxes = [
      normaliseMailbox({ id: identity.primaryMailboxId, email: identity.primaryEmail, locked: false, unread: 0 }),
    ];
    authoritative = false;
  }
  const accounts: StructureAccount[] = [];
  for (const m of mailboxes) accounts.push(await accountOf(m));
  await storeReplaceStructure(accounts, authoritative);
}

// ---- the run ------------------------------------------------------------------------------------

export class SyncEngine {
  private readonly hooks: SyncHooks;

  constructor(hooks: Partial<SyncHooks> = {}) {
    this.hooks = { ...noHooks, ...hooks };
  }

  readonly boardsContext: BoardsContext = {
    boardMutateCsrf: () => csrfToken('boardMutate'),
    sharesMutateCsrf: () => csrfToken('sharesMutate'),
    getOutbox: () => storeListOutbox(),
    onChanged: () => {
      emit(BOARDS_SYNCED).catch(() => {});
    },
  };

  filesContext(force: boolean): FilesContext {
    return { filesMutateCsrf: () => csrfToken('filesMutate'), getOutbox: () => storeListOutbox(), force };
  }

  /// One full run; rejects with the error of an unguarded step.
  async runSyncCycle(force = false): Promise<RunResult> {
    const push = await syncPush();
    await this.hooks.flushCompose();
    await this.hooks.flushBoards(this.boardsContext).catch(() => {});
    await refreshMailStructure();
    const pull = await syncPull();
    const { waitingForSpace } = await this.syncFilesOnly(force);
    const contacts = await this.syncContacts();
    await this.hooks.pullBoards(this.boardsContext, contacts).catch(() => {});
    return { push, pull, waitingForSpace };
  }

  /// Push, then pull: a failed push skips the pull, and the list stays unknown (null).
  private async syncContacts(): Promise<ServiceContact[] | null> {
    const ctx = { csrf: () => csrfToken('contactsMutate'), listOutbox: () => storeListOutbox() };
    try {
      await pushContacts(ctx);
      return await pullContacts();
    } catch {
      return null;
    }
  }

  /// The files step alone; never rejects.
  async syncFilesOnly(force = false): Promise<{ waitingForSpace: number }> {
    try {
      const r = await this.hooks.filesStep(this.filesContext(force));
      return { waitingForSpace: typeof r?.waitingForSpace === 'number' ? r.waitingForSpace : 0 };
    } catch {
      return { waitingForSpace: 0 };
    }
  }

  /// While the app is locked: the drains alone, conflicts left for later.
  drainDeferringConflicts(): Promise<unknown> {
    return this.hooks.drainDeferringConflicts(this.filesContext(false));
  }
}
