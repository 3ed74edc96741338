// What the main window gives the drive's controls: the controls themselves, the upload
// notices it keeps from the upload events, the problem texts with their files named, and
// whether the drive button shows (supported here and permitted).
import { writable, type Readable } from 'svelte/store';
import { listLocalFiles } from '../../lib/files/local';
import type { UploadNotices, UploadProblem } from '../../lib/files/notices';
import { currentFileId, pendingContentIds } from '../../lib/files/queue';
import { listen } from '../../lib/native/bridge';
import { FILES_CHANGED, FILES_SYNCED } from '../../lib/native/events';
import { storeListOutbox } from '../../lib/native/offline';
import type { DriveControls } from './controls';

export interface DriveWindow {
  readonly controls: DriveControls;
  readonly uploads: Readable<UploadNotices>;
  /// "{file name}: {reason}" for each problem of the last drain.
  readonly problems: Readable<string[]>;
  dismissProblems(): void;
  readonly shown: Readable<boolean>;
}

/// "{name}: {reason}", the name looked up among the live files, then the trashed ones,
/// under the file's id or, for a new file that went up since, the id it has now.
export async function problemTexts(
  problems: Array<{ id: string; reason: string }>,
  names: (trashed: boolean) => Promise<Array<{ id: string; filename: string }>>,
  current: (id: string) => Promise<string> = async (id) => id,
): Promise<string[]> {
  if (problems.length === 0) return [];
  // without its current id a problem keeps the one it came with
  const ids = await Promise.all(problems.map((p) => current(p.id).catch(() => p.id)));
  const found = new Map<string, string>();
  for (const trashed of [false, true]) {
    if (problems.every((p, i) => found.has(p.id) || found.has(ids[i]!))) break;
    // without the listing a problem names "A file"
    for (const f of await names(trashed).catch(() => [])) if (!found.has(f.id)) found.set(f.id, f.filename);
  }
  return problems.map((p, i) => `${found.get(p.id) ?? found.get(ids[i]!) ?? 'A file'}: ${p.reason}`);
}

/// The problems still open: one whose file was still queued when it was reported (a try
/// that failed and stays queued) is settled once nothing of that file is queued any more,
/// as a later try (a "Retry now" in another window, say) delivered it. A problem of a file
/// that was no longer queued (a refusal whose copy was kept) stays until dismissed.
export function openProblems<P extends { id: string }>(problems: readonly P[], queuedWhenReported: ReadonlySet<string>, queuedNow: ReadonlySet<string>): P[] {
  return problems.filter((p) => !queuedWhenReported.has(p.id) || queuedNow.has(p.id));
}

/// The texts of the last drain's problems that are still open, with their files named: the
/// files of theirs still queued when they came are noted, and the problems looked at again
/// whenever files change (another window's drain may deliver them).
export function openProblemTexts(uploads: Readable<UploadNotices>): Readable<string[]> {
  const texts = writable<string[]>([]);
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
      const named = await problemTexts(open, (trashed) => listLocalFiles(trashed), currentFileId);
      if (mine === asked) texts.set(named);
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
  // Without the events the problems are still looked at with each drain's notices.
  for (const event of [FILES_CHANGED, FILES_SYNCED]) void listen(event, update).catch(() => {});
  return texts;
}
