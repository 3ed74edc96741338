// A viewer's work off the window's thread: requests to a worker of its own, each answered
// within a time limit, past which the worker is ended and whatever was asked fails with
// the viewer's failure text. A slow or hostile file takes the worker's time, never the
// window's.
import { clearTimer, setTimer, type TimerId } from '../../lib/clock';

export interface WorkerLike {
  postMessage(message: unknown, transfer?: Transferable[]): void;
  terminate(): void;
  onmessage: ((e: MessageEvent) => void) | null;
  onerror: ((e: ErrorEvent) => void) | null;
}

/// Answers from the worker: {id, ok} or {id, error}, the error a message of its own or null
/// for the failure text.
export class ViewerWorker {
  private worker: WorkerLike | null;
  private seq = 0;
  private readonly pending = new Map<number, { resolve(v: unknown): void; reject(e: Error): void; timer: TimerId }>();

  constructor(
    make: () => WorkerLike,
    private readonly failure: string,
    private readonly timeoutMs: number,
  ) {
    try {
      this.worker = make();
    } catch {
      // No worker can start: every request fails with the failure text.
      this.worker = null;
      return;
    }
    this.worker.onmessage = (e: MessageEvent<{ id: number; ok?: unknown; error?: string | null }>) => {
      const p = this.pending.get(e.data.id);
      if (!p) return;
      this.pending.delete(e.data.id);
      clearTimer(p.timer);
      if ('ok' in e.data) p.resolve(e.data.ok);
      else p.reject(new Error(e.data.error || this.failure));
    };
    this.worker.onerror = (e) => {
      e.preventDefault?.();
      this.close();
    };
  }

  /// Ends the worker; whatever was still asked fails with the failure text.
  close(): void {
    this.worker?.terminate();
    this.worker = null;
    for (const p of this.pending.values()) {
      clearTimer(p.timer);
      p.reject(new Error(this.failure));
    }
    this.pending.clear();
  }

  request(message: Record<string, unknown>, transfer: Transferable[] = []): Promise<unknown> {
    const worker = this.worker;
    if (!worker) return Promise.reject(new Error(this.failure));
    const id = ++this.seq;
    return new Promise((resolve, reject) => {
      const timer = setTimer(() => this.close(), this.timeoutMs);
      this.pending.set(id, { resolve, reject, timer });
      worker.postMessage({ ...message, id }, transfer);
    });
  }
}

export interface OneRequest {
  make: () => WorkerLike;
  failure: string;
  timeoutMs: number;
  /// Ends the request (and its worker) when the viewer no longer wants it.
  signal?: AbortSignal;
}

/// One request to a worker made for it, ended once answered, no longer wanted or past the
/// time limit. Bytes go over as a copy the worker owns ({bytes}), a text as itself ({text}).
export async function oneRequest(opts: OneRequest, input: Uint8Array | string): Promise<unknown> {
  const worker = new ViewerWorker(opts.make, opts.failure, opts.timeoutMs);
  const stop = () => worker.close();
  opts.signal?.addEventListener('abort', stop);
  // Given up before it began: nothing is asked.
  if (opts.signal?.aborted) stop();
  try {
    if (typeof input === 'string') return await worker.request({ text: input });
    const copy = input.slice();
    return await worker.request({ bytes: copy }, [copy.buffer]);
  } finally {
    opts.signal?.removeEventListener('abort', stop);
    worker.close();
  }
}
