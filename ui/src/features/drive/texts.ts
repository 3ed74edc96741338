// The drive's words and rules that the main window's controls and the Settings sections
// share: sizes and upload progress, the notices, the folder choice list and its warnings,
// the automatic-detach choices, activity states and the unsent report.
import type { FilesProgress, FilesProgressBytes } from '../../lib/native/events';
import type { DriveActivityEntry, OpenFile, Unsent } from '../../lib/native/drive';
import type { ListedFolder } from '../../lib/files/local';
import type { SharesMap } from '../../lib/files/keys';
import { describeError } from '../../lib/errors/describe';
import { formatSize } from '../../lib/sizes';

export const HOME_FOLDER = 'Desktop drive';
export const SHARED_FILES_ID = 'shared-files';
export const SHARED_FILES_NAME = 'Files shared with me';

/// The sign-out question's removal that failed or refused, with the command's own words: the
/// drive and its copies stay on this computer.
export const driveNotRemovedText = (failure: unknown) =>
  `The drive was not removed from this computer: ${describeError(failure).replace(/\.$/, '')}. Its files stay here until you remove it in Settings › Drive after signing in again.`;

export const SCAN_WARNING = 'The drive allows your operating system to scan your files.';
export const WARNING_READ =
  'While it is attached, any program running on this computer can read the folders you put on it, not only the one you opened a file with: backup tools, search indexers, antivirus, malware.';
export const WARNING_COPIES = 'Files you open are kept decrypted on this computer until you detach or clear the drive.';
export const WARNING_ERASE =
  'Detaching removes access, but it cannot erase copies other programs made meanwhile: Office’s AutoRecover, recent-file lists, thumbnails.';
export const SCOPE_LINE = 'Only the folders you select in Settings › Drive are accessible; the root folder of your storage can’t be shared.';
export const BEST_PRACTICE =
  'Best practice is to share only the Desktop drive folder, and to copy or move files into it to work on them from this computer. Share more folders only if you know what you are doing.';
export const TOP_LEVEL_RULE = 'With several folders, the drive’s top level only holds those folders. Put files inside one of them.';

/// The attach warning's paragraphs, with the copies line between them when there are copies.
export const warningLines = (copiesOnDisk: boolean): string[] =>
  copiesOnDisk ? [WARNING_READ, WARNING_COPIES, WARNING_ERASE] : [WARNING_READ, WARNING_ERASE];

export type ShownProgress = FilesProgress & { current?: FilesProgressBytes };

/// The upload line of a progress that has files, is not finished and has no problems;
/// null otherwise. `withBytes` false leaves the bytes out (the Settings' progress line).
export function uploadText(p: ShownProgress | null, withBytes = true): string | null {
  if (!p || !(p.total > 0) || !(p.done < p.total) || p.problems !== undefined) return null;
  const cur = withBytes ? p.current : undefined;
  const sent = cur ? cur.sentBytes || 0 : 0;
  // The bytes sent are the ciphertext's, a little more than the files' own sizes.
  const bytes = p.totalBytes > 0 ? `${formatSize(Math.min(p.doneBytes + sent, p.totalBytes))} of ${formatSize(p.totalBytes)}` : '';
  if (cur && cur.name) {
    return `Uploading ${cur.name}${p.total > 1 ? ` (${p.done + 1} of ${p.total})` : ''}${bytes ? `: ${bytes}` : ''}…`;
  }
  const head = p.total === 1 ? 'Uploading 1 file' : `Uploading ${p.done + 1} of ${p.total} files`;
  return `${head}${bytes ? ` (${bytes})` : ''}…`;
}

export const preparingText = (n: number): string => (n === 1 ? 'Preparing 1 file…' : `Preparing ${n} files…`);

export const topLevelText = (name: string): string => `“${name}” can’t be stored at the top of the drive. ${TOP_LEVEL_RULE}`;

export const viewOnlyText = (n: { name: string; copy?: string | null }): string =>
  n.copy
    ? `“${n.name}” is view only, so your changes were kept as “${n.copy}” in your Files.`
    : `“${n.name}” stays on this computer. That folder is view only, so it won’t reach Quorvelle.`;

export const problemsText = (texts: string[]): string =>
  `${texts.length === 1 ? 'A file needs your attention:' : `${texts.length} files need your attention:`} ${texts.join('; ')}.`;

export const storageFullText = (n: number): string =>
  n === 1
    ? 'Quorvelle storage is full: 1 file not uploaded. It goes by itself once you free space or add storage.'
    : `Quorvelle storage is full: ${n} files not uploaded. They go by themselves once you free space or add storage.`;

export const openFileText = (f: OpenFile): string => (f.program ? `${f.path} (${f.program})` : f.path);

export function detachedOpenText(files: OpenFile[]): string | null {
  if (files.length === 0) return null;
  const list = files.map(openFileText).join(', ');
  return files.length === 1
    ? `The drive was detached while this file was open: ${list}. Changes not saved in its program are lost.`
    : `The drive was detached while these files were open: ${list}. Changes not saved in their programs are lost.`;
}

// The folder choice list.

export interface FolderChoice {
  id: string;
  name: string;
  depth: number;
}

const byName = (a: { name: string }, b: { name: string }) => a.name.localeCompare(b.name, undefined, { sensitivity: 'base' });

/// Depth first from the top level, each level by name; the Notes subtree, a top-level
/// "Vault" and repeated ids left out; the shared-files entry last when files are shared.
export function folderChoices(folders: ListedFolder[], shares: SharesMap): FolderChoice[] {
  const ids = new Set(folders.map((f) => f.id));
  const children = new Map<string | null, ListedFolder[]>();
  for (const f of folders) {
    const parent = f.parentId !== null && ids.has(f.parentId) ? f.parentId : null;
    const list = children.get(parent) ?? [];
    list.push(f);
    children.set(parent, list);
  }
  const out: FolderChoice[] = [];
  const emitted = new Set<string>();
  const walk = (parent: string | null, depth: number) => {
    for (const f of [...(children.get(parent) ?? [])].sort(byName)) {
      if (f.kind === 'notesRoot' || (depth === 0 && f.name === 'Vault') || emitted.has(f.id)) continue;
      emitted.add(f.id);
      out.push({ id: f.id, name: f.name, depth });
      walk(f.id, depth + 1);
    }
  };
  walk(null, 0);
  if (Object.values(shares.files ?? {}).some((s) => s?.sharedWithMe === true)) out.push({ id: SHARED_FILES_ID, name: SHARED_FILES_NAME, depth: 0 });
  return out;
}

/// Whether a shown, selected row is anything but the top-level "Desktop drive".
export const riskySelection = (rows: FolderChoice[], selected: ReadonlySet<string>): boolean =>
  rows.some((r) => selected.has(r.id) && !(r.depth === 0 && r.name === HOME_FOLDER));

/// The ids to send: the shown rows in the new set, in display order.
export const selectionToSend = (rows: FolderChoice[], selected: ReadonlySet<string>): string[] =>
  rows.filter((r) => selected.has(r.id)).map((r) => r.id);

/// "· shared by {owner}" for a top-level folder shared with the user, "· view only" for
/// one that is not writable.
export function folderMarks(row: FolderChoice, shares: SharesMap): string[] {
  const s = shares.folders?.[row.id];
  if (!s) return [];
  const marks: string[] = [];
  if (row.depth === 0 && s.sharedWithMe && s.owner) marks.push(`· shared by ${s.owner}`);
  if (s.writable === false) marks.push('· view only');
  return marks;
}

// Automatic detach.

export const IDLE_CHOICES = [0, 1, 2, 4, 8] as const;
export const idleLabel = (h: number): string => (h === 0 ? 'Never' : h === 1 ? '1 hour' : `${h} hours`);

// Activity.

export const ACTIVITY_LIMIT = 30;

export function activityStateText(e: Pick<DriveActivityEntry, 'state' | 'why'>): string {
  switch (e.state) {
    case 'queued':
      return 'Waiting to upload';
    case 'sent':
      return 'In Quorvelle';
    case 'waiting':
      return 'Waiting for storage';
    default:
      return e.why || 'Needs attention';
  }
}

export const activityNeedsAttention = (e: Pick<DriveActivityEntry, 'state'>): boolean => e.state === 'attention' || e.state === 'waiting';

export const shortDateTime = (at: string): string => {
  const t = new Date(at);
  return Number.isNaN(t.getTime()) ? at : t.toLocaleString(undefined, { dateStyle: 'short', timeStyle: 'short' });
};

// The unsent report.

export const allSent = (u: Unsent): boolean => u.files.length === 0 && !(u.pending > 0);
export const unsentCount = (u: Unsent): number => u.files.length + (u.pending > 0 ? u.pending : 0);
export const filesCount = (n: number): string => (n === 1 ? '1 file' : `${n} files`);

/// The remove block's line for a report (null = unknown).
export function removeBlockText(u: Unsent | null): string {
  if (u === null) return 'Quorvelle couldn’t tell whether everything on the drive has been sent.';
  if (allSent(u)) return 'Everything on it is in Quorvelle.';
  const n = unsentCount(u);
  const list = u.files.length > 0 ? `: ${u.files.join(', ')}` : '';
  return n === 1
    ? `1 file on it isn’t in Quorvelle yet${list}. Attach the drive so they’re sent, then remove it.`
    : `${n} files on it aren’t in Quorvelle yet${list}. Attach the drive so they’re sent, then remove it.`;
}

// The quit and sign-out question.

export type DriveDialogMode = 'quit' | 'signout';

export const quitTitle = (sent: boolean): string => (sent ? 'Remove the drive from this computer?' : 'Files are still on their way to Quorvelle');

export const quitAllSentText = (mode: DriveDialogMode): string =>
  `Everything on the drive is in Quorvelle. Remove the drive as you ${mode === 'quit' ? 'quit' : 'sign out'}, or keep it on this computer for next time. Its files then open only after you attach it again.`;

export const QUIT_UNKNOWN = 'Quorvelle couldn’t tell whether everything on the drive has been sent, so the drive stays on this computer.';
export const QUIT_WAITING =
  'Waiting. This list updates by itself, and you can remove the drive once everything is sent. A file still open in a program counts until you close it.';

export const quitLaterText = (mode: DriveDialogMode): string =>
  mode === 'quit'
    ? 'If you quit now, they stay on this computer and are sent when you open Quorvelle and attach the drive again.'
    : 'If you sign out now, they stay on this computer and are sent when you sign in and attach the drive again.';

export const pendingText = (n: number): string => (n === 1 ? '1 change queued in the app' : `${n} changes queued in the app`);

export const quitButtons = (mode: DriveDialogMode): { keep: string; remove: string } =>
  mode === 'quit'
    ? { keep: 'Quit, keep the drive', remove: 'Quit and remove the drive' }
    : { keep: 'Sign out, keep the drive', remove: 'Sign out and remove the drive' };
