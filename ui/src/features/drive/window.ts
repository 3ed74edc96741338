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

/// "{name}: {reason}", the name looked up among the live files, then the trashed ones.
export async function problemTexts(
  problems: Array<{ id: string; reason: string }>,
  names: (trashed: boolean) => Promise<Array<{ id: string; filename: string }>>,
): Promise<string[]> {
  if (problems.length === 0) return [];
  const found = new Map<string, string>();
  for (const trashed of [false, true]) {
    if (problems.every((p) => found.has(p.id))) break;
    for (const f of await names(trashed).catch(() => [])) if (!found.has(f.id)) found.set(f.id, f.filename);
  }
  return problems.map((p) => `${found.get(p.id) ?? 'A file'}: ${p.reason}`);
}
