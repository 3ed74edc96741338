// The window's side of the DOCX worker: one worker per rendering, ended when it is done,
// when the viewer no longer wants it, or past the time limit (then the failure text); the
// markup that comes back is cleaned for the frame and its styles kept inert.
import { DOCX_FAILURE, inertCss, type RenderedDocx } from './docx';
import { sanitizeMarkup } from './viewer';
import { oneRequest, type WorkerLike } from './viewerWorker';

export const DOCX_TIMEOUT_MS = 15_000;

/// The markup cleaned for the frame, the styles kept inert.
export const cleanRenderedDocx = (r: RenderedDocx): RenderedDocx => ({
  body: sanitizeMarkup(r.body, ['script', 'iframe', 'object', 'embed', 'link', 'base', 'form']),
  styles: inertCss(r.styles),
});

const makeWorker = (): WorkerLike => new Worker(new URL('./docx.worker.ts', import.meta.url), { type: 'module' });

export interface RenderOptions {
  makeWorker?: () => WorkerLike;
  timeoutMs?: number;
  /// Ends the rendering (and its worker) when the viewer no longer wants it.
  signal?: AbortSignal;
}

/// The document rendered in a worker of its own, which is ended when the rendering is done,
/// is no longer wanted, or takes longer than the time limit (then the failure text).
export async function renderDocx(bytes: Uint8Array, opts: RenderOptions = {}): Promise<RenderedDocx> {
  const r = (await oneRequest({ make: opts.makeWorker ?? makeWorker, failure: DOCX_FAILURE, timeoutMs: opts.timeoutMs ?? DOCX_TIMEOUT_MS, signal: opts.signal }, bytes)) as RenderedDocx;
  return cleanRenderedDocx(r);
}
