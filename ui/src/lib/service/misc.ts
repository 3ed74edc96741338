// Small shared services of every window: log lines, the cookie session, sync events and
// copying secrets.
import { SECRET_CLIPBOARD_SECONDS } from '../config';
import { appLog as nativeAppLog, secretClipboardCopy } from '../native/app';
import { emit, listen, type Unlisten } from '../native/bridge';
import { SYNC_DONE, SYNC_REQUEST, type SyncDone } from '../native/events';
import { persistSessionNative } from '../native/net';

/// One line to the application log; never waited for, failures ignored.
export function appLog(line: string): void {
  // the log is best effort: nowhere else to say it failed
  nativeAppLog(line).catch(() => {});
}

/// Copies the cookie jar into the store so that the session survives a restart.
export const persistSession = (): Promise<null> => persistSessionNative();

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

type SecretCopy = (text: string) => Promise<void>;
let secretCopyHook: SecretCopy | null = null;

/// Installed at start-up: the native side clears the clipboard later if it still holds it.
export function installSecretCopy(): void {
  secretCopyHook = async (text) => {
    await secretClipboardCopy(text, SECRET_CLIPBOARD_SECONDS);
  };
}

export async function copySecret(text: string): Promise<void> {
  if (!secretCopyHook) throw new Error('secret copy is not installed');
  await secretCopyHook(text);
}
