// The main window's drive: its controls over the native drive commands, the problem texts
// of the upload notices with their files named, and whether the button shows.
import { derived, type Writable } from 'svelte/store';
import type { UploadNotices } from '../../lib/files/notices';
import { DriveControls } from '../../features/drive/controls';
import { openProblemTexts, type DriveWindow } from '../../features/drive/window';
import {
  driveAttach,
  driveDetach,
  driveOpenFiles,
  driveQuit,
  driveRemove,
  driveResume,
  driveSetWarned,
  driveStatus,
  driveTakeNotice,
  driveUnsent,
} from '../../lib/native/drive';
import { currentIdentity, hasPermission } from '../../lib/service/identity';
import { appLog } from '../../lib/service/log';

export function wireDrive(uploads: Writable<UploadNotices>, signOut: (error?: string) => Promise<unknown>, quit = (go: () => Promise<unknown>) => go()): DriveWindow {
  const controls = new DriveControls({
    status: driveStatus,
    setWarned: driveSetWarned,
    attach: driveAttach,
    detach: driveDetach,
    openFiles: driveOpenFiles,
    takeNotice: driveTakeNotice,
    resume: driveResume,
    remove: driveRemove,
    quit: (removeDrive) => quit(() => driveQuit(removeDrive)),
    unsent: driveUnsent,
    log: appLog,
    username: () => currentIdentity()?.username ?? '',
    signOut,
  });
  const problems = openProblemTexts(uploads);
  return {
    controls,
    uploads,
    problems,
    dismissProblems: () => uploads.update((n) => ({ ...n, problems: [] })),
    shown: derived(controls.state, (s) => s.status?.supported === true && hasPermission('drive')),
  };
}
