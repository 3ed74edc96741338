// The spreadsheet reader: workbooks written by SheetJS itself (xlsx, ods) read into sheet
// names and bounded tables; crafted archives refused before the library sees them; the
// worker's answers within the time limit, and the failure text when none comes.
import { afterEach, describe, expect, it } from 'vitest';
import { setClock } from '../../../src/lib/clock';
import { FakeClock } from '../../support/fake-clock';
import { utils, write } from 'xlsx';
import { MAX_COLS, MAX_ROWS, SHEET_FAILURE, SheetFailure, openWorkbook, sheetTable } from '../../../src/components/viewers/sheet';
import { SHEET_TIMEOUT_MS, SheetReader, type WorkerLike } from '../../../src/components/viewers/sheetReader';
import { deflatedZip } from '../../support/zip-bomb';

function workbook(bookType: 'xlsx' | 'ods', sheets: Record<string, unknown[][]>): Uint8Array {
  const wb = utils.book_new();
  for (const [name, rows] of Object.entries(sheets)) utils.book_append_sheet(wb, utils.aoa_to_sheet(rows), name);
  return new Uint8Array(write(wb, { type: 'array', bookType }) as ArrayBuffer);
}

describe('reading workbooks', () => {
  it.each(['xlsx', 'ods'] as const)('reads the sheets of a %s workbook and each as a table', async (bookType) => {
    const bytes = workbook(bookType, { Budget: [['Item', 'Cost'], ['Tents', 120], ['<b>Rope</b>', 8]], Team: [['Name'], ['Maya']] });
    const wb = await openWorkbook(bytes);
    expect(wb.SheetNames).toEqual(['Budget', 'Team']);
    const budget = sheetTable(wb, 0);
    expect(budget.clipped).toBe(false);
    expect(budget.html).toContain('<table');
    expect(budget.html).toContain('Tents');
    // Cell text is escaped, not markup.
    expect(budget.html).toContain('&lt;b&gt;Rope&lt;/b&gt;');
    expect(budget.html).not.toContain('contenteditable');
    expect(sheetTable(wb, 1).html).toContain('Maya');
    expect(() => sheetTable(wb, 2)).toThrow(SheetFailure);
  });

  it(`shows at most ${MAX_ROWS} rows and ${MAX_COLS} columns of a huge sheet`, async () => {
    const rows: unknown[][] = Array.from({ length: MAX_ROWS + 100 }, (_, r) => [r === 0 ? 'top-left' : r]);
    rows[0]![MAX_COLS + 50] = 'far right';
    rows[MAX_ROWS + 99]![0] = 'far down';
    const ws = utils.aoa_to_sheet(rows);
    const wb0 = utils.book_new();
    utils.book_append_sheet(wb0, ws, 'Huge');
    const wb = await openWorkbook(new Uint8Array(write(wb0, { type: 'array', bookType: 'xlsx' }) as ArrayBuffer));
    const t = sheetTable(wb, 0);
    expect(t.clipped).toBe(true);
    expect(t.html).toContain('top-left');
    expect(t.html).not.toContain('far right');
    expect(t.html).not.toContain('far down');
    expect((t.html.match(/<tr/g) ?? []).length).toBe(MAX_ROWS);
    expect((t.html.match(/<tr>.*?<\/tr>/)?.[0].match(/<td/g) ?? []).length).toBe(MAX_COLS);
  });

  it.each([
    ['an entry declaring 1 KiB that inflates to 64 MiB', deflatedZip([{ name: 'xl/worksheets/sheet1.xml', data: new Uint8Array(64 << 20), declared: 1024 }]), undefined],
    ['an unpacked total above the bound', workbook('xlsx', { A: [['x'.repeat(5000)]] }), 4096],
    ['a ZIP with a broken directory', Uint8Array.from([0x50, 0x4b, 3, 4, 1, 2, 3]), undefined],
  ])('refuses %s with the failure text, early', async (_, bytes, bound) => {
    const before = process.memoryUsage().arrayBuffers;
    await expect(openWorkbook(bytes, bound)).rejects.toThrow(SheetFailure);
    expect(process.memoryUsage().arrayBuffers - before).toBeLessThan(32 << 20);
  });
});

/// A worker that answers with `answer`, or never when it gives undefined.
class FakeWorker implements WorkerLike {
  onmessage: ((e: MessageEvent) => void) | null = null;
  onerror: ((e: ErrorEvent) => void) | null = null;
  terminated = false;
  constructor(private readonly answer: (m: { id: number; op: string }) => object | undefined) {}
  postMessage(m: { id: number; op: string }) {
    const a = this.answer(m);
    if (a) queueMicrotask(() => this.onmessage?.({ data: { id: m.id, ...a } } as MessageEvent));
  }
  terminate() {
    this.terminated = true;
  }
}

describe('the reader worker', () => {
  afterEach(() => setClock(null));

  it('passes answers and the worker’s own error messages through', async () => {
    const w = new FakeWorker((m) => (m.op === 'open' ? { ok: ['One', 'Two'] } : { error: 'Unsupported file 7' }));
    const r = new SheetReader(() => w);
    await expect(r.open(new Uint8Array(4))).resolves.toEqual(['One', 'Two']);
    await expect(r.sheet(0)).rejects.toThrow('Unsupported file 7');
    r.close();
    expect(w.terminated).toBe(true);
  });

  it('gives the failure text for an error the worker does not name', async () => {
    const r = new SheetReader(() => new FakeWorker(() => ({ error: null })));
    await expect(r.open(new Uint8Array(4))).rejects.toThrow(SHEET_FAILURE);
  });

  it('ends a worker that never answers after the time limit, with the failure text', async () => {
    const clock = new FakeClock().install();
    const w = new FakeWorker(() => undefined);
    const r = new SheetReader(() => w);
    const open = r.open(new Uint8Array(4));
    const seen = expect(open).rejects.toThrow(SHEET_FAILURE);
    await clock.advanceAsync(SHEET_TIMEOUT_MS - 1);
    expect(w.terminated).toBe(false);
    await clock.advanceAsync(1);
    await seen;
    expect(w.terminated).toBe(true);
    await expect(r.sheet(0)).rejects.toThrow(SHEET_FAILURE);
  });
});
