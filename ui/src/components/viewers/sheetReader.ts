// The window's side of the spreadsheet worker: each request is answered within a time
// limit, past which the worker is ended and the viewer shows its failure text.
import { SHEET_FAILURE, type SheetTable } from './sheet';
import { ViewerWorker, type WorkerLike } from './viewerWorker';

export type { WorkerLike };

export const SHEET_TIMEOUT_MS = 15_000;

const makeWorker = (): WorkerLike => new Worker(new URL('./sheet.worker.ts', import.meta.url), { type: 'module' });

export class SheetReader {
  private readonly worker: ViewerWorker;

  constructor(make: () => WorkerLike = makeWorker, timeoutMs = SHEET_TIMEOUT_MS) {
    this.worker = new ViewerWorker(make, SHEET_FAILURE, timeoutMs);
  }

  /// The workbook's sheet names.
  open(bytes: Uint8Array): Promise<string[]> {
    const copy = bytes.slice();
    return this.worker.request({ op: 'open', bytes: copy }, [copy.buffer]) as Promise<string[]>;
  }

  sheet(index: number): Promise<SheetTable> {
    return this.worker.request({ op: 'sheet', index }) as Promise<SheetTable>;
  }

  /// Ends the worker; whatever was still asked fails with the failure text.
  close(): void {
    this.worker.close();
  }
}
