// The texts of the Security page's "This device" block: sizes on this device, the store
// check's verdict, the usage line and a deletion's reason.
import type { IntegrityReport, UsageReport } from '../../lib/native/store';

const UNITS = ['KB', 'MB', 'GB', 'TB'] as const;

/// Sizes on this device: "{n} B", else one decimal under 10 and whole numbers above,
/// stepping up to TB at most ("1.5 KB", "10 KB", "5,120 TB").
export function localSizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  let v = bytes / 1024;
  let unit = 0;
  while (v >= 1024 && unit < UNITS.length - 1) {
    v /= 1024;
    unit += 1;
  }
  const shown = v < 10 ? v.toFixed(1) : Math.round(v).toLocaleString('en-US');
  return `${shown} ${UNITS[unit]}`;
}

export const NO_PROBLEMS = 'No problems found.';

/// The store check's verdict: the first problem by weight (stranded rows, then the search
/// index, then the store's own words).
export function integrityText(r: IntegrityReport): string {
  if (r.ok) return NO_PROBLEMS;
  if (r.orphanRows > 0)
    return `${r.orphanRows} message(s) are filed under a folder that no longer exists, so they show in no view. Repairing puts them back in the inbox.`;
  if (r.searchIndexOk === false)
    return 'The search index no longer matches your mail, so searches can miss messages that are still here. Repairing rebuilds it. Your mail isn’t touched.';
  return `This device’s store is damaged: ${r.detail}`;
}

export interface UsageLine {
  text: string;
  /// The retained size, shown in bold on a line of its own; null when nothing is retained.
  retained: string | null;
  retainedRest: string;
}

export function usageLine(u: UsageReport): UsageLine {
  const text = `This device holds ${localSizeText(u.totalBytes)} (${localSizeText(u.fileBytes)} files, ${localSizeText(u.attachmentBytes)} attachments, ${localSizeText(u.messageBodyBytes)} messages).`;
  if (!(u.retainedBytes > 0)) return { text, retained: null, retainedRest: '' };
  return {
    text,
    retained: localSizeText(u.retainedBytes),
    retainedRest: ` of that (${u.retainedMessages} message(s), ${u.retainedFiles} file(s)) is no longer on the server. These are your only copies.`,
  };
}

/// A deletion's reason as words.
export const reasonText = (reason: string): string => reason.replace(/_/g, ' ');
