// Uploads of the files window: paths from the picker or a drop are walked natively,
// checked against the quota, their folders made once each on the service, and each file
// encrypted from its path into the store with its upload queued; the queue shows what has
// not reached the server yet.
import type { ListedFile, ListedFolder } from '../../lib/files/local';
import { uploadPayload, UPLOAD_KIND } from '../../lib/files/queue';
import type { OutboxEntry } from '../../lib/native/offline';
import type { UploadPath } from '../../lib/native/files';
import { formatSize } from '../../lib/service/settings';
import { T } from './texts';

/// The store's own cap on one file's content: 600 MiB.
export const STORE_FILE_CAP = 629_145_600;
/// More accepted files than this ask first.
export const CONFIRM_ABOVE = 20;

export interface Quota {
  usedBytes: number;
  limitBytes: number;
  maxFileBytes?: number;
  isReadOnly: boolean;
}
export interface Rejected {
  name: string;
  reason: string;
}
export interface LimitPass {
  accepted: UploadPath[];
  rejected: Rejected[];
  totalBytes: number;
}

/// The per-file limit: the quota's own when it names a smaller one than the store's cap.
export function perFileLimit(quota: Quota | null): number {
  const q = quota?.maxFileBytes;
  return typeof q === 'number' && Number.isFinite(q) && q >= 0 && q < STORE_FILE_CAP ? q : STORE_FILE_CAP;
}

/// The limits in walk order; a rejected file does not count against the free space.
export function applyLimits(walked: readonly UploadPath[], quota: Quota | null): LimitPass {
  const limit = perFileLimit(quota);
  const free = quota ? Math.max(0, quota.limitBytes - quota.usedBytes) : Infinity;
  const accepted: UploadPath[] = [];
  const rejected: Rejected[] = [];
  let total = 0;
  for (const w of walked) {
    if (w.sizeBytes > limit) rejected.push({ name: w.relPath, reason: T.overPerFile(formatSize(limit)) });
    else if (total + w.sizeBytes > free) rejected.push({ name: w.relPath, reason: T.notEnoughStorage(formatSize(free)) });
    else {
      accepted.push(w);
      total += w.sizeBytes;
    }
  }
  return { accepted, rejected, totalBytes: total };
}

const dirOf = (rel: string): string => {
  const i = rel.lastIndexOf('/');
  return i < 0 ? '' : rel.slice(0, i);
};
const segments = (prefix: string): number => (prefix === '' ? 0 : prefix.split('/').length);

/// Every directory prefix of the paths once, by depth, then by name ('' is the target).
export function folderPrefixes(relPaths: readonly string[]): string[] {
  const set = new Set<string>(['']);
  for (const rel of relPaths) {
    const parts = rel.split('/').slice(0, -1);
    for (let i = 1; i <= parts.length; i++) set.add(parts.slice(0, i).join('/'));
  }
  return [...set].sort((a, b) => segments(a) - segments(b) || a.localeCompare(b));
}

export interface UploadDeps {
  walk(paths: string[]): Promise<UploadPath[]>;
  keyForFolder(folderId: string | null, ownKey: string): Promise<string>;
  /// Encrypts a folder manifest to the key and creates it under the parent; the new id.
  createFolder(parentId: string | null, name: string, key: string): Promise<string>;
  uploadLocalPath(path: string, filename: string, sizeBytes: number, parentId: string | null, key: string): Promise<string>;
  confirm(title: string, message: string): Promise<boolean>;
  progress(text: string): void;
}

export interface UploadPlanInput {
  paths: string[];
  target: string | null;
  folders: readonly ListedFolder[];
  quota: Quota | null;
  ownKey: string;
}
export interface UploadOutcome {
  rejected: Rejected[];
  uploaded: string[];
  /// False when nothing was stored (nothing walked, all refused, or the question declined).
  stored: boolean;
}

/// Steps 3 to 8 of an upload: walk, limits, the question, the folders, the files. The
/// caller shows `rejected` as soon as it has it through `onRejected`.
export async function uploadPaths(
  input: UploadPlanInput,
  d: UploadDeps,
  onRejected: (r: Rejected[]) => void,
): Promise<UploadOutcome> {
  const walked = await d.walk(input.paths);
  if (walked.length === 0) throw new Error(T.nothingToUpload);
  const pass = applyLimits(walked, input.quota);
  if (pass.rejected.length > 0) onRejected(pass.rejected);
  const out: UploadOutcome = { rejected: pass.rejected, uploaded: [], stored: false };
  if (pass.accepted.length === 0) return out;
  if (pass.accepted.length > CONFIRM_ABOVE) {
    const yes = await d.confirm(T.confirmManyTitle, T.confirmMany(pass.accepted.length, formatSize(pass.totalBytes)));
    if (!yes) return out;
  }
  const made = new Map<string, { id: string | null; key: string }>();
  made.set('', { id: input.target, key: await d.keyForFolder(input.target, input.ownKey) });
  for (const prefix of folderPrefixes(pass.accepted.map((a) => a.relPath))) {
    if (prefix === '') continue;
    const parent = made.get(dirOf(prefix))!;
    const name = prefix.slice(prefix.lastIndexOf('/') + 1);
    const existing = input.folders.find((f) => f.parentId === parent.id && f.name === name);
    if (existing) {
      made.set(prefix, { id: existing.id, key: await d.keyForFolder(existing.id, input.ownKey) });
    } else {
      made.set(prefix, { id: await d.createFolder(parent.id, name, parent.key), key: parent.key });
    }
  }
  out.stored = true;
  const n = pass.accepted.length;
  for (let i = 0; i < n; i++) {
    const f = pass.accepted[i]!;
    d.progress(T.progress(i + 1, n));
    const at = made.get(dirOf(f.relPath))!;
    const name = f.relPath.slice(f.relPath.lastIndexOf('/') + 1);
    out.uploaded.push(await d.uploadLocalPath(f.path, name, f.sizeBytes, at.id, at.key));
  }
  return out;
}

// ---- the queue ----

export type QueueState = 'uploading' | 'queued' | 'retrying' | 'stuck';
export interface QueueRow {
  opId: string;
  fileId: string;
  name: string;
  sizeBytes: number;
  attempts: number;
  state: QueueState;
}

export function queueRows(outbox: readonly OutboxEntry[], files: readonly ListedFile[], uploading: boolean): QueueRow[] {
  const byId = new Map(files.map((f) => [f.id, f]));
  return outbox
    .filter((e) => e.kind === UPLOAD_KIND)
    .map((e, i) => {
      const p = uploadPayload(e);
      const fileId = p?.id ?? '';
      const payloadSize = p?.sizeBytes ?? 0;
      const listed = byId.get(fileId);
      const state: QueueState =
        i === 0 && uploading ? 'uploading' : e.attempts >= 3 ? 'stuck' : e.attempts > 0 ? 'retrying' : 'queued';
      return {
        opId: e.opId,
        fileId,
        name: listed?.filename ?? T.fileFallback,
        sizeBytes: listed?.sizeBytes ?? payloadSize,
        attempts: e.attempts,
        state,
      };
    });
}

export const queueRowDetail = (r: QueueRow): string => `${formatSize(r.sizeBytes)}${r.attempts > 0 ? T.attempts(r.attempts) : ''}`;
