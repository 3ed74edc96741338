// The events the main window hears: of the native side, the sync requests and the activity
// of other windows, the drive's attach and detach, refusals and quit question, the upload
// progress, the boards' changes and the compose hand-off's wake-up; of the window itself, the user's activity, its focus
// and its keys.
import type { Writable } from 'svelte/store';
import { withBytes, withProgress, withQueued, type UploadNotices } from '../../lib/files/notices';
import { listen, type Unlisten } from '../../lib/native/bridge';
import type { DriveControls } from '../../features/drive/controls';
import {
  ACTIVITY,
  BOARDS_CHANGED,
  BOARDS_SYNCED,
  COMPOSE_WITH,
  DRIVE_QUIT,
  DRIVE_STATE,
  DRIVE_TOP_LEVEL,
  DRIVE_VIEW_ONLY,
  FILES_PROGRESS,
  FILES_PROGRESS_BYTES,
  FILES_QUEUED,
  SYNC_REQUEST,
  type FilesProgress,
  type FilesProgressBytes,
} from '../../lib/native/events';
import type { MainSession } from './session';

/// Starts listening; each stop reaches `keep` once its listener is in place.
export function hearMainEvents(
  session: MainSession,
  uploads: Writable<UploadNotices>,
  keep: (stop: Unlisten) => void,
  drive: DriveControls,
  composeWith: () => void = () => {},
): void {
  const hear = <T>(event: string, fn: (p: T) => void) => void listen<T>(event, fn).then(keep);
  hear(SYNC_REQUEST, (p) => void session.syncRequested(p));
  hear(ACTIVITY, () => session.activity());
  hear<boolean>(DRIVE_STATE, (attached) => void drive.stateChanged(attached, session.signedIn));
  hear(DRIVE_TOP_LEVEL, (name) => drive.topLevelRefused(name));
  hear(DRIVE_VIEW_ONLY, (p) => drive.viewOnlyRefused(p));
  hear(DRIVE_QUIT, () => void drive.open('quit'));
  hear<FilesProgress>(FILES_PROGRESS, (p) => uploads.update((n) => withProgress(n, p)));
  hear<FilesProgressBytes>(FILES_PROGRESS_BYTES, (b) => uploads.update((n) => withBytes(n, b)));
  hear<number>(FILES_QUEUED, (c) => uploads.update((n) => withQueued(n, c)));
  hear(BOARDS_CHANGED, () => session.recountBoards());
  hear(BOARDS_SYNCED, () => session.recountBoards());
  hear(COMPOSE_WITH, () => composeWith());
}

const ACTIVITY_EVENTS = ['mousedown', 'keydown', 'wheel', 'touchstart', 'mousemove'] as const;

/// The window's own events: activity (for the idle lock), focus and visibility (for the
/// session's checks) and the keys (`onKey`). Returns the stop.
export function hearWindow(session: MainSession, onKey: (e: KeyboardEvent) => void): Unlisten {
  const onActivity = () => session.activity();
  const onFocus = () => session.focused();
  for (const e of ACTIVITY_EVENTS) window.addEventListener(e, onActivity, { passive: true });
  window.addEventListener('focus', onFocus);
  window.addEventListener('keydown', onKey);
  document.addEventListener('visibilitychange', onFocus);
  return () => {
    for (const e of ACTIVITY_EVENTS) window.removeEventListener(e, onActivity);
    window.removeEventListener('focus', onFocus);
    window.removeEventListener('keydown', onKey);
    document.removeEventListener('visibilitychange', onFocus);
  };
}
