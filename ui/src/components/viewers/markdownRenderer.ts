// The window's side of the Markdown worker: a file or a text rendered there within a time
// limit. The viewer cleans the file's markup for its frame; the notes clean a text's markup
// with their own cleaner.
import { MARKDOWN_FAILURE } from './markdown';
import { sanitizeMarkup } from './viewer';
import { oneRequest, type WorkerLike } from './viewerWorker';

export const MARKDOWN_TIMEOUT_MS = 15_000;

const worker = (): WorkerLike => new Worker(new URL('./markdown.worker.ts', import.meta.url), { type: 'module' });
let makeWorker: () => WorkerLike = worker;

/// Tests that mount the viewer where there are no workers give one of their own; null puts
/// the real one back.
export function useMarkdownWorker(make: (() => WorkerLike) | null): void {
  makeWorker = make ?? worker;
}

/// The file's cleaned markup; fails with the failure text when it can't be rendered in time.
export async function renderMarkdownFile(bytes: Uint8Array, signal?: AbortSignal, timeoutMs = MARKDOWN_TIMEOUT_MS): Promise<string> {
  const html = (await oneRequest({ make: makeWorker, failure: MARKDOWN_FAILURE, timeoutMs, signal }, bytes)) as string;
  return sanitizeMarkup(html);
}

/// The text's markup as the renderer gives it, not cleaned; fails with the failure text when
/// it can't be rendered in time (or is no longer wanted).
export async function renderMarkdownText(text: string, signal?: AbortSignal, timeoutMs = MARKDOWN_TIMEOUT_MS): Promise<string> {
  return (await oneRequest({ make: makeWorker, failure: MARKDOWN_FAILURE, timeoutMs, signal }, text)) as string;
}
