// Workbooks read with SheetJS, for the spreadsheet viewer's worker: the sheet names, and
// one sheet at a time as an HTML table of at most MAX_ROWS × MAX_COLS cells.
import { read, utils, type WorkBook } from 'xlsx';
import { looksLikeZip, repackBounded, ZipError } from './office';

export const MAX_ROWS = 1000;
export const MAX_COLS = 100;
export const SHEET_FAILURE = 'Could not read this spreadsheet.';

/// A failure whose own message is not shown: the viewer's failure text is.
export class SheetFailure extends Error {
  constructor() {
    super(SHEET_FAILURE);
    this.name = 'SheetFailure';
  }
}

export async function openWorkbook(bytes: Uint8Array, maxUnpacked?: number): Promise<WorkBook> {
  let data = bytes;
  if (looksLikeZip(bytes)) {
    try {
      data = await repackBounded(bytes, maxUnpacked);
    } catch (e) {
      if (e instanceof ZipError) throw new SheetFailure();
      throw e;
    }
  }
  // One row more than shown tells a clipped sheet from a full one.
  return read(data, { type: 'array', sheetRows: MAX_ROWS + 1, cellFormula: false, cellHTML: false, cellStyles: false, bookVBA: false, dense: true });
}

export interface SheetTable {
  html: string;
  /// Whether rows or columns beyond the shown ones were left out.
  clipped: boolean;
}

export function sheetTable(wb: WorkBook, index: number): SheetTable {
  const name = wb.SheetNames[index];
  const ws = name === undefined ? undefined : wb.Sheets[name];
  if (!ws) throw new SheetFailure();
  const ref = ws['!ref'];
  if (!ref) return { html: '<table></table>', clipped: false };
  const full = utils.decode_range((ws['!fullref'] as string | undefined) ?? ref);
  const range = utils.decode_range(ref);
  const lastRow = Math.min(range.e.r, range.s.r + MAX_ROWS - 1);
  const lastCol = Math.min(range.e.c, range.s.c + MAX_COLS - 1);
  const clipped = full.e.r > lastRow || full.e.c > lastCol;
  ws['!ref'] = utils.encode_range({ s: range.s, e: { r: lastRow, c: lastCol } });
  try {
    return { html: utils.sheet_to_html(ws, { editable: false, header: '', footer: '' }), clipped };
  } finally {
    ws['!ref'] = ref;
  }
}
