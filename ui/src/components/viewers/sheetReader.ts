// The window's side of the spreadsheet worker: each request is answered within a time
// limit, past which the worker is ended and the viewer shows its failure text.
import { clearTimer, setTimer, type TimerId } from '../../lib/clock';
import { SHEET_FAILURE, type SheetTable } from './sheet';

export const SHEET_TIMEOUT_MS = 15_000;

export interface WorkerLike {
  postMessage(message: unknown, transfer?: Transferable[]): void;
  terminate(): void;
  onmessage: ((e: MessageEvent) => void) | null;
  onerror: ((e: ErrorEvent) => void) | null;
}

const makeWorker = (): WorkerLike => new Worker(new URL('./sheet.worker.ts', import.meta.url), { type: 'module' });

export class SheetReader {
  private worker: WorkerLike | null;
  private seq = 0;
  private readonly pending = new Map<number, { resolve(v: unknown): void; reject(e: Error): void; timer: TimerId }>();

  constructor(make: () => WorkerLike = makeWorker, private readonly timeoutMs = SHEET_TIMEOUT_MS) {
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
      else p.reject(new Error(e.data.error || SHEET_FAILURE));
    };
    this.worker.onerror = (e) => {
      e.preventDefault?.();
      this.close();
    };
  }

  /// The workbook's sheet names.
  open(bytes: Uint8Array): Promise<string[]> {
    const copy = bytes.slice();
    return this.request({ op: 'open', bytes: copy }, [copy.buffer]) as Promise<string[]>;
  }

  sheet(index: number): Promise<SheetTable> {
    return this.request({ op: 'sheet', index }) as Promise<SheetTable>;
  }

  /// Ends the worker; whatever was still asked fails with the failure text.
  close(): void {
    this.worker?.terminate();
    this.worker = null;
    for (const p of this.pending.values()) {
      clearTimer(p.timer);
      p.reject(new Error(SHEET_FAILURE));
    }
    this.pending.clear();
  }

  private request(message: Record<string, unknown>, transfer: Transferable[] = []): Promise<unknown> {
    const worker = this.worker;
    if (!worker) return Promise.reject(new Error(SHEET_FAILURE));
    const id = ++this.seq;
    return new Promise((resolve, reject) => {
      const timer = setTimer(() => this.close(), this.timeoutMs);
      this.pending.set(id, { resolve, reject, timer });
      worker.postMessage({ ...message, id }, transfer);
    });
  }
}
