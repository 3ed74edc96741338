// Saves of notes and documents around their versions: the local log of edits, stamped when
// the service has the version; noticing a newer version from another device while a file
// is open; and the name of the copy that keeps the user's text when they had both.
import { storeLogDocEdit, storeMarkDocEditsSynced } from '../native/offline';

/// This machine as the user would name it, from the web view's platform text.
export function deviceLabel(platform: string = typeof navigator === 'undefined' ? '' : navigator.platform): string {
  const p = platform.toLowerCase();
  if (p.startsWith('mac')) return 'this Mac';
  if (p.startsWith('win')) return 'this PC';
  if (p.includes('linux')) return 'this Linux PC';
  return 'this computer';
}

/// "Plan (copy from this Linux PC).qvdoc".
export function copyFileName(name: string, ext: string, device: string = deviceLabel()): string {
  return `${name.trim() || 'Untitled'} (copy from ${device}).${ext}`;
}

export type VersionComparison = 'unknown' | 'same' | 'newer';

/// Any other current version is newer, also a lower one (a restore elsewhere).
export function compareVersions(known: number, current: number): VersionComparison {
  if (known <= 0 || current <= 0) return 'unknown';
  return known === current ? 'same' : 'newer';
}

/// Writes a save to the log; nothing when the store refuses (a save never stops for it).
export async function logDocEdit(fileId: string, baseVersion: number, log = storeLogDocEdit): Promise<number | undefined> {
  try {
    return await log(fileId, baseVersion, deviceLabel());
  } catch {
    // the edit log is a record; the save doesn't wait on it
    return undefined;
  }
}

export async function markDocEditsSynced(fileId: string, newVersion: number, mark = storeMarkDocEditsSynced): Promise<number | undefined> {
  try {
    return await mark(fileId, newVersion);
  } catch {
    // the edit log is a record; the save doesn't wait on it
    return undefined;
  }
}

export type CheckOutcome =
  | { kind: 'none' }
  | { kind: 'adopt'; version: number }
  | { kind: 'stale'; version: number }
  | { kind: 'reload'; version: number };

/// What a check of an open file does with its row: take the version silently (a file that
/// had none), mark the file stale (newer elsewhere while the user has changes), reload it
/// (newer elsewhere, nothing unsaved), or nothing (no row, not newer, content not here yet).
export function checkOpenFile(base: number, row: { version: number; hasContent: boolean } | null, unsaved: boolean): CheckOutcome {
  if (!row) return { kind: 'none' };
  if (base === 0 && row.version > 0 && !unsaved) return { kind: 'adopt', version: row.version };
  if (compareVersions(base, row.version) !== 'newer' || !row.hasContent) return { kind: 'none' };
  return unsaved ? { kind: 'stale', version: row.version } : { kind: 'reload', version: row.version };
}
