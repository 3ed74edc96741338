// The spreadsheet reader off the window's thread: a slow or hostile workbook takes this
// worker's time, and the window ends the worker when it takes too long.
import type { WorkBook } from 'xlsx';
import { SheetFailure, openWorkbook, sheetTable } from './sheet';

let book: WorkBook | null = null;
const post = (m: unknown) => (self as unknown as Worker).postMessage(m);

self.onmessage = async (e: MessageEvent<{ id: number; op: 'open'; bytes: Uint8Array } | { id: number; op: 'sheet'; index: number }>) => {
  const m = e.data;
  try {
    if (m.op === 'open') {
      book = await openWorkbook(m.bytes);
      post({ id: m.id, ok: book.SheetNames.slice() });
    } else {
      if (!book) throw new SheetFailure();
      post({ id: m.id, ok: sheetTable(book, m.index) });
    }
  } catch (err) {
    post({ id: m.id, error: err instanceof SheetFailure || !(err instanceof Error) || !err.message ? null : err.message });
  }
};
