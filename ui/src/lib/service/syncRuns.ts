// The main window's sync runs as the other windows see them: asking for a run, hearing when
// one is done, and the status line it leaves.
import { emit, listen, type Unlisten } from '../native/bridge';
import { SYNC_DONE, SYNC_REQUEST, type SyncDone } from '../native/events';

/// Asks the main window for a full sync run.
export function requestSync(): void {
  // the main window syncs on its own timer anyway
  emit(SYNC_REQUEST).catch(() => {});
}

export function onSyncDone(callback: (p: SyncDone) => void): Unlisten {
  let stop: Unlisten | null = null;
  let stopped = false;
  listen<SyncDone>(SYNC_DONE, callback).then((u) => {
    if (stopped) u();
    else stop = u;
  });
  return () => {
    stopped = true;
    stop?.();
  };
}

const two = (n: number): string => String(n).padStart(2, '0');

export function syncStatusText(p: SyncDone): string {
  if (!p.ok) return p.error ? p.error : 'Sync failed, will retry.';
  const at = new Date(p.at);
  const base = `Synced ${two(at.getHours())}:${two(at.getMinutes())}`;
  return p.error ? `${base} (${p.error})` : base;
}
