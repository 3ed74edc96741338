// The main window's drive: its controls over the native drive commands, the problem texts
// of the upload notices with their files named, and whether the button shows.
import { derived, writable, type Writable } from 'svelte/store';
import { DriveControls } from '../../features/drive/controls';
import { openProblems, problemTexts, type DriveWindow } from '../../features/drive/window';
import { listLocalFiles } from '../../lib/files/local';
import type { UploadNotices, UploadProblem } from '../../lib/files/notices';
import { currentFileId, pendingContentIds } from '../../lib/files/queue';
import { listen } from '../../lib/native/bridge';
import { FILES_CHANGED, FILES_SYNCED } from '../../lib/native/events';
import { storeListOutbox } from '../../lib/native/offline';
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
import { appLog } from '../../lib/service/misc';

export function wireDrive(uploads: Writable<UploadNotices>, signOut: () => Promise<unknown>): DriveWindow {
  const controls = new DriveControls({
    status: driveStatus,
    setWarned: driveSetWarned,
    attach: driveAttach,
    detach: driveDetach,
    openFiles: driveOpenFiles,
    takeNotice: driveTakeNotice,
    resume: driveResume,
    remove: driveRemove,
    quit: driveQuit,
    unsent: driveUnsent,
    log: appLog,
    username: () => currentIdentity()?.username ?? '',
    signOut,
  });
  const problems = writable<string[]>([]);
  // The problems of the last drain, with the files of theirs that were still queued when
  // they came; they are looked at again whenever files change (another window's drain).
  let shown: UploadProblem[] = [];
  let queuedWhenReported: Promise<Set<string>> = Promise.resolve(new Set());
  let asked = 0;
  const queuedNow = () => storeListOutbox().then(pendingContentIds, () => null);
  const update = () => {
    const mine = ++asked;
    const list = shown;
    void (async () => {
      const [then, now] = await Promise.all([queuedWhenReported, queuedNow()]);
      const open = now === null ? list : openProblems(list, then, now);
      const texts = await problemTexts(open, (trashed) => listLocalFiles(trashed), currentFileId);
      if (mine === asked) problems.set(texts);
    })();
  };
  uploads.subscribe((n) => {
    if (n.problems !== shown) {
      shown = n.problems;
      const ids = new Set(shown.map((p) => p.id));
      queuedWhenReported = queuedNow().then((q) => new Set([...(q ?? [])].filter((id) => ids.has(id))));
    }
    update();
  });
  for (const event of [FILES_CHANGED, FILES_SYNCED]) void listen(event, update).catch(() => {});
  return {
    controls,
    uploads,
    problems,
    dismissProblems: () => uploads.update((n) => ({ ...n, problems: [] })),
    shown: derived(controls.state, (s) => s.status?.supported === true && hasPermission('drive')),
  };
}
