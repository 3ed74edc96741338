// The texts of the Security page's "This device" block: the store
// check's verdict, the usage line and a deletion's reason.
import type { IntegrityReport, UsageReport } from '../../lib/native/store';
import { deviceSizeText } from '../../lib/sizes';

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
  const text = `This device holds ${deviceSizeText(u.totalBytes)} (${deviceSizeText(u.fileBytes)} files, ${deviceSizeText(u.attachmentBytes)} attachments, ${deviceSizeText(u.messageBodyBytes)} messages).`;
  if (!(u.retainedBytes > 0)) return { text, retained: null, retainedRest: '' };
  return {
    text,
    retained: deviceSizeText(u.retainedBytes),
    retainedRest: ` of that (${u.retainedMessages} message(s), ${u.retainedFiles} file(s)) is no longer on the server. These are your only copies.`,
  };
}

/// A deletion's reason as words.
export const reasonText = (reason: string): string => reason.replace(/_/g, ' ');
