// What the main window gives the drive's controls: the controls themselves, the upload
// notices it keeps from the upload events, the problem texts with their files named, and
// whether the drive button shows (supported here and permitted).
import type { Readable } from 'svelte/store';
import type { UploadNotices } from '../../lib/files/notices';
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
  const ids = await Promise.all(problems.map((p) => current(p.id).catch(() => p.id)));
  const found = new Map<string, string>();
  for (const trashed of [false, true]) {
    if (problems.every((p, i) => found.has(p.id) || found.has(ids[i]!))) break;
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
