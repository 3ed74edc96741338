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
import { driveHomeFolder } from '../../lib/native/drive';
import { storeListOutbox, type OutboxEntry } from '../../lib/native/offline';
import type { DrainContext } from '../../lib/files/drains';
import { csrfTokens } from '../../lib/service/csrf';
import type { ServiceContact } from '../../lib/service/contacts';
import { pullContacts, pushContacts } from '../../features/contacts/sync';
import { refreshMailStructure } from '../../features/mail/structure';


export interface RunResult {
  push: PushSummary;
  pull: PullSummary;
  waitingForSpace: number;
}

/// What the boards steps get: their CSRF tokens, the outbox, the boards-synced event, and
/// whether the run is forced (then entries that failed three times are tried too).
export interface BoardsContext {
  boardMutateCsrf(): Promise<string>;
  sharesMutateCsrf(): Promise<string>;
  getOutbox(): Promise<OutboxEntry[]>;
  onChanged(): void;
  force: boolean;
}

/// What the file drains get: the drain context of lib/files, and whether the run is forced.
export interface FilesContext extends DrainContext {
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

// ---- the run ------------------------------------------------------------------------------------

export class SyncEngine {
  private readonly hooks: SyncHooks;

  constructor(hooks: Partial<SyncHooks> = {}) {
    this.hooks = { ...noHooks, ...hooks };
  }

  boardsContext(force = false): BoardsContext {
    return {
      boardMutateCsrf: () => csrfToken('boardMutate'),
      sharesMutateCsrf: () => csrfToken('sharesMutate'),
      getOutbox: () => storeListOutbox(),
      onChanged: () => {
        // the other windows reload at their next sync
        emit(BOARDS_SYNCED).catch(() => {});
      },
      force,
    };
  }

  filesContext(force: boolean): FilesContext {
    return {
      filesMutateCsrf: () => csrfToken('filesMutate'),
      getOutbox: () => storeListOutbox(),
      // no home folder: the files sync without it
      homeFolder: () => driveHomeFolder().catch(() => null),
      force,
    };
  }

  /// One full run; rejects with the error of an unguarded step.
  async runSyncCycle(force = false): Promise<RunResult> {
    const push = await syncPush();
    await this.hooks.flushCompose();
    // the chat's queue goes at the next run; mail's sync goes on
    await this.hooks.flushBoards(this.boardsContext(force)).catch(() => {});
    await refreshMailStructure();
    const pull = await syncPull();
    const { waitingForSpace } = await this.syncFilesOnly(force);
    const contacts = await this.syncContacts();
    // boards catch up at the next run; the rest of the sync stands
    await this.hooks.pullBoards(this.boardsContext(force), contacts).catch(() => {});
    return { push, pull, waitingForSpace };
  }

  /// Push, then pull: a failed push skips the pull, and the list stays unknown (null).
  private async syncContacts(): Promise<ServiceContact[] | null> {
    const ctx = { csrf: () => csrfToken('contactsMutate'), listOutbox: () => storeListOutbox() };
    try {
      await pushContacts(ctx);
      return await pullContacts();
    } catch {
      // contacts catch up at the next run; the rest of the sync stands
      return null;
    }
  }

  /// The files step alone; never rejects.
  async syncFilesOnly(force = false): Promise<{ waitingForSpace: number }> {
    try {
      const r = await this.hooks.filesStep(this.filesContext(force));
      return { waitingForSpace: typeof r?.waitingForSpace === 'number' ? r.waitingForSpace : 0 };
    } catch {
      // files catch up at the next run; the rest of the sync stands
      return { waitingForSpace: 0 };
    }
  }

  /// While the app is locked: the drains alone, conflicts left for later.
  drainDeferringConflicts(): Promise<unknown> {
    return this.hooks.drainDeferringConflicts({ ...this.filesContext(false), deferConflicts: true });
  }
}
