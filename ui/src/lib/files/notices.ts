// What the main window keeps of the upload events for the drive controls: the progress of
// the running drain (with the file being sent), the count of files the drive has queued
// and the problems of the last drain.
import type { FilesProgress, FilesProgressBytes } from '../native/events';

export interface UploadProblem {
  id: string;
  reason: string;
}
export interface UploadNotices {
  progress: (FilesProgress & { current?: FilesProgressBytes }) | null;
  queued: number;
  problems: UploadProblem[];
}

export const noUploadNotices = (): UploadNotices => ({ progress: null, queued: 0, problems: [] });

/// Whether an unfinished upload progress without problems is showing.
export function uploading(n: UploadNotices): boolean {
  const p = n.progress;
  return p !== null && p.total > 0 && p.done < p.total && p.problems === undefined;
}

const problemsOf = (v: unknown): UploadProblem[] =>
  Array.isArray(v)
    ? v
        .filter((x): x is Record<string, unknown> => x !== null && typeof x === 'object')
        .map((x) => ({ id: String(x.id ?? ''), reason: String(x.reason ?? '') }))
    : [];

/// A files-progress event: the new progress; its problems (an empty list too) replace the
/// shown ones; the queued count is cleared. The file being sent stays named unless it was
/// all handed on and a file more is done: that one is counted in the done bytes now.
export function withProgress(n: UploadNotices, p: FilesProgress): UploadNotices {
  const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  const progress: UploadNotices['progress'] = {
    done: num(p?.done),
    total: num(p?.total),
    doneBytes: num(p?.doneBytes),
    totalBytes: num(p?.totalBytes),
  };
  if (p?.problems !== undefined) progress.problems = problemsOf(p.problems);
  const current = n.progress?.current;
  const counted = current !== undefined && progress.done > (n.progress?.done ?? 0) && current.sentBytes >= current.totalBytes;
  if (current && progress.problems === undefined && !counted) progress.current = current;
  return { progress, queued: 0, problems: p?.problems !== undefined ? problemsOf(p.problems) : n.problems };
}

/// A files-progress-bytes event: the file being sent, while a progress is shown.
export function withBytes(n: UploadNotices, b: FilesProgressBytes): UploadNotices {
  if (!n.progress) return n;
  return { ...n, progress: { ...n.progress, current: b } };
}

/// A files-queued event: the "Preparing" count, unless an upload progress is showing.
export function withQueued(n: UploadNotices, count: number): UploadNotices {
  if (uploading(n)) return n;
  return { ...n, queued: typeof count === 'number' && Number.isFinite(count) ? count : 0 };
}
