// The outbox panel's logic: what each queued change is called, its state, and the panel's
// actions (list, retry by a forced sync cycle, cancel a queued upload). The panel reads the
// queue when it opens and after each of its own actions; it does not follow other changes.
import { nativeConfirm } from '../../lib/native/app';
import { emit } from '../../lib/native/bridge';
import { FILES_CHANGED } from '../../lib/native/events';
import { storeDeleteFile } from '../../lib/native/files';
import { storeListOutbox, type OutboxEntry } from '../../lib/native/offline';
import { outboxRemove } from '../../lib/native/net';
import { isLocalId, payloadFileId } from '../../lib/files/queue';

const LABELS: Record<string, string> = {
  compose: 'Send',
  send: 'Send',
  mark_read: 'Mark read',
  unread: 'Mark unread',
  trash: 'Delete',
  restore: 'Restore',
  board_send: 'Chat message',
  board_mark_read: 'Chat read',
};

/// Unknown kinds show the kind itself.
export const outboxLabel = (kind: string): string => LABELS[kind] ?? kind;

function parse(payloadJson: string): Record<string, unknown> | null {
  try {
    const v: unknown = JSON.parse(payloadJson);
    return v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    // a payload that is no JSON shows no details
    return null;
  }
}

/// The label, and for a send the recipients after an arrow.
export function outboxWhat(e: Pick<OutboxEntry, 'kind' | 'payloadJson'>): string {
  const label = outboxLabel(e.kind);
  if (e.kind !== 'compose' && e.kind !== 'send') return label;
  const to = parse(e.payloadJson)?.to;
  if (!Array.isArray(to) || to.length === 0) return label;
  return `${label} → ${to.map(String).join(', ')}`;
}

/// Drains leave a message alone once it has failed this often (the compose queue's rule):
/// it stays here, where the user can see why and remove it.
export const HELD_AFTER = 3;

/// A message no drain tries any more.
export const isHeld = (e: Pick<OutboxEntry, 'attempts'> & { kind?: string }): boolean => e.kind === 'compose' && e.attempts >= HELD_AFTER;

export const outboxState = (e: Pick<OutboxEntry, 'attempts'> & { kind?: string }): string =>
  e.attempts === 0 ? 'Queued' : isHeld(e) ? `Not sent after ${e.attempts} attempts` : `Retrying (attempt ${e.attempts + 1})`;

export const isFailing = (e: Pick<OutboxEntry, 'attempts'>): boolean => e.attempts > 0;

export const canCancel = (e: Pick<OutboxEntry, 'kind'>): boolean => e.kind === 'file_upload';

export const canRemove = (e: Pick<OutboxEntry, 'kind' | 'attempts'>): boolean => isHeld(e);

export const REMOVE_TITLE = 'Remove message';
export const REMOVE_MESSAGE = 'Remove this message from the outbox? It will not be sent.';

export const CANCEL_TITLE = 'Cancel upload';
export const CANCEL_MESSAGE = 'Cancel this upload? The queued file is removed from this device and will not be sent.';

export interface OutboxState {
  entries: OutboxEntry[];
  loaded: boolean;
  retrying: boolean;
}

export interface OutboxDeps {
  list?: () => Promise<OutboxEntry[]>;
  /// A forced sync cycle of the main window.
  runSync: () => Promise<unknown>;
  confirm?: (title: string, message: string) => Promise<boolean>;
  remove?: (id: number) => Promise<unknown>;
  deleteLocalFile?: (id: string) => Promise<unknown>;
  filesChanged?: () => Promise<unknown>;
}

export class OutboxController {
  state: OutboxState = { entries: [], loaded: false, retrying: false };
  private readonly d: Required<OutboxDeps>;

  constructor(
    deps: OutboxDeps,
    private readonly changed: (s: OutboxState) => void = () => {},
  ) {
    this.d = {
      list: storeListOutbox,
      confirm: (title, message) => nativeConfirm(title, message, 'warning'),
      remove: outboxRemove,
      deleteLocalFile: (id) => storeDeleteFile(id, 'user_action'),
      filesChanged: () => emit(FILES_CHANGED, { source: 'outbox' }),
      ...deps,
    };
  }

  private set(patch: Partial<OutboxState>): void {
    this.state = { ...this.state, ...patch };
    this.changed(this.state);
  }

  /// Lists the queue; a failing list keeps what was shown.
  async load(): Promise<void> {
    try {
      this.set({ entries: await this.d.list(), loaded: true });
    } catch {
      // the list stays as it was; the next open reads it again
      this.set({ loaded: true });
    }
  }

  canRetry(): boolean {
    return !this.state.retrying && this.state.entries.length > 0;
  }

  /// A forced sync cycle, then the queue again; a failure leaves the list as it was.
  async retry(): Promise<void> {
    if (!this.canRetry()) return;
    this.set({ retrying: true });
    try {
      await this.d.runSync();
    } catch {
      // a failed run leaves the list as it was
      this.set({ retrying: false });
      return;
    }
    await this.load();
    this.set({ retrying: false });
  }

  /// A held message: asks first, then removes it from the outbox.
  async removeHeld(entry: OutboxEntry): Promise<void> {
    try {
      if (!canRemove(entry) || !(await this.d.confirm(REMOVE_TITLE, REMOVE_MESSAGE))) return;
      await this.d.remove(entry.id);
    } catch {
      // the list below shows what is still queued
    } finally {
      await this.load();
    }
  }

  /// Asks first; removes the entry and, for a file not yet on the service, its local copy.
  async cancel(entry: OutboxEntry): Promise<void> {
    try {
      if (!(await this.d.confirm(CANCEL_TITLE, CANCEL_MESSAGE))) return;
      await this.d.remove(entry.id);
      const id = payloadFileId(entry);
      if (id !== null && isLocalId(id)) await this.d.deleteLocalFile(id);
      await this.d.filesChanged();
    } catch {
      // the list below shows what is still queued
    } finally {
      await this.load();
    }
  }
}
