// The files step of a sync run: both drains with progress events and drive activity,
// how many entries wait for space, then the structure walk; and the drains alone, with
// conflicts left for later, while the app is locked.
import { emit } from '../native/bridge';
import { driveActivityUpdate, type DriveActivityUpdate } from '../native/drive';
import { FILES_PROGRESS, type FilesProgress } from '../native/events';
import { drainReplaces, drainUploads, type DrainContext } from './drains';
import { CONTENT_KINDS, payloadSize } from './queue';
import { refreshFilesAndNotify } from './walk';

export const STORAGE_FULL_WHY = 'Quorvelle storage is full';

export interface FileProblem {
  id: string;
  reason: string;
}

const isContentKind = (kind: string): boolean => CONTENT_KINDS.includes(kind);

function send(p: FilesProgress): void {
  // progress is shown where it can be; the drain goes on
  emit(FILES_PROGRESS, structuredClone(p)).catch(() => {});
}

/// Both drains with progress; answers whether the storage is full.
export async function drainWithProgress(ctx: DrainContext, force: boolean): Promise<boolean> {
  const counted = (await ctx.getOutbox()).filter((e) => isContentKind(e.kind) && (force || e.attempts < 3));
  const progress: FilesProgress = {
    done: 0,
    total: counted.length,
    doneBytes: 0,
    totalBytes: counted.reduce((s, e) => s + payloadSize(e), 0),
  };
  if (progress.total > 0) send(progress);
  const sent: string[] = [];
  const onFileDone = (id: string, bytes: number) => {
    sent.push(id);
    progress.done += 1;
    progress.doneBytes += bytes;
    const copy = structuredClone(progress);
    ctx.getOutbox().then(
      (list) => {
        progress.total = Math.max(progress.total, progress.done + list.filter((e) => isContentKind(e.kind)).length);
        send(progress);
      },
      () => send(copy),
    );
  };
  let up, rep;
  try {
    up = await drainUploads(ctx, force, onFileDone);
    rep = await drainReplaces(ctx, force, onFileDone);
  } catch (e) {
    // The progress shown ends with this run: left unfinished, the upload line would stay
    // until a later run happened to send progress again. What is left stays queued.
    if (progress.total > 0) send({ ...progress, problems: [] });
    throw e;
  }
  const space = new Set([...up.spaceIds, ...rep.spaceIds]);
  const byId = { ...up.failuresById, ...rep.failuresById };
  const problems: FileProblem[] = Object.entries(byId)
    .filter(([id]) => !space.has(id))
    .map(([id, reason]) => ({ id, reason }));
  const updates: DriveActivityUpdate[] = [
    ...sent.map((id) => ({ id, state: 'sent' as const, why: '' })),
    ...[...space].map((id) => ({ id, state: 'waiting' as const, why: STORAGE_FULL_WHY })),
    ...problems.map((p) => ({ id: p.id, state: 'attention' as const, why: p.reason })),
  ];
  // the drive's activity misses this run's states, the results stand; app.log has the failure
  if (updates.length > 0) await driveActivityUpdate(updates).catch(() => {});
  if (progress.total > 0 || problems.length > 0) send({ ...progress, problems });
  return space.size > 0;
}

/// The files step of a run; never rejects. A failed drain skips the walk.
export async function syncFiles(ctx: DrainContext, force = false): Promise<{ waitingForSpace: number }> {
  let waitingForSpace = 0;
  try {
    if (await drainWithProgress(ctx, force)) {
      waitingForSpace = (await ctx.getOutbox()).filter((e) => isContentKind(e.kind)).length;
    }
  } catch {
    // a drain that failed as a whole leaves its entries queued; the next run drains and walks
    return { waitingForSpace: 0 };
  }
  // a failed walk leaves the store as it was; the next run walks again
  await refreshFilesAndNotify().catch(() => {});
  return { waitingForSpace };
}

/// The drains while the app is locked: refusals that would need a copy wait.
export async function drainDeferringConflicts(ctx: DrainContext): Promise<void> {
  const deferred = { ...ctx, deferConflicts: true };
  delete deferred.onFileDone;
  await drainUploads(deferred, false);
  await drainReplaces(deferred, false);
}
