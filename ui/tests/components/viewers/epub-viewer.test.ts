// @vitest-environment jsdom
// The EPUB reader mounted: it opens at the remembered chapter only when the book has it,
// resumes a copy of the book under another name, and keeps its settings; the spreadsheet
// viewer fails with its own text where no worker can start.
import { flushSync, mount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import EpubViewer from '../../../src/components/viewers/EpubViewer.svelte';
import FileViewer from '../../../src/components/viewers/FileViewer.svelte';
import { zipStored } from '../../../src/lib/documents/export/zip';
import { POSITION_PREFIX, SETTINGS_KEY, bookId } from '../../../src/components/viewers/reader';
import { setBridge } from '../../../src/lib/native/bridge';
import { FakeBridge } from '../../support/fake-bridge';
import { mounted, target, unmountNow, useMountTarget } from '../../support/mount-target';

const enc = (s: string) => new TextEncoder().encode(s);
const chapter = (n: number) => `<html xmlns="http://www.w3.org/1999/xhtml"><body><h1>Chapter heading ${n}</h1><p>Text ${n}</p></body></html>`;
const BOOK = zipStored([
  { name: 'META-INF/container.xml', data: enc('<container><rootfiles><rootfile full-path="b.opf"/></rootfiles></container>') },
  {
    name: 'b.opf',
    data: enc(
      '<package xmlns="http://www.idpf.org/2007/opf"><metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title></dc:title></metadata><manifest>' +
        [1, 2, 3, 4, 5].map((n) => `<item id="c${n}" href="c${n}.xhtml" media-type="application/xhtml+xml"/>`).join('') +
        '</manifest><spine>' +
        [1, 2, 3, 4, 5].map((n) => `<itemref idref="c${n}"/>`).join('') +
        '</spine></package>',
    ),
  },
  ...[1, 2, 3, 4, 5].map((n) => ({ name: `c${n}.xhtml`, data: enc(chapter(n)) })),
]);

let bridge: FakeBridge;
beforeEach(() => {
  localStorage.clear();
  bridge = new FakeBridge().install();
});
afterEach(() => {
  setBridge(null);
});
useMountTarget();

async function settled(test: () => boolean): Promise<void> {
  await vi.waitFor(
    () => {
      flushSync();
      if (!test()) throw new Error(`never settled: ${target.innerHTML.slice(0, 500)}`);
    },
    { timeout: 20_000, interval: 10 },
  );
}
const q = (id: string) => target.querySelector(`[data-testid="${id}"]`) as HTMLElement | null;
const selected = () => (q('epub-chapter') as HTMLSelectElement | null)?.selectedOptions[0]?.textContent ?? null;
const shownText = () => (q('epub-frame') as HTMLIFrameElement | null)?.getAttribute('srcdoc') ?? '';
function open(filename: string) {
  mounted(mount(EpubViewer, { target, props: { bytes: BOOK, filename } }));
}

describe('the EPUB reader', () => {
  it.each([
    ['7 for a book of 5', '7', 'Chapter 1 of 5', 'Chapter heading 1'],
    ['not a whole number', '2.5', 'Chapter 1 of 5', 'Chapter heading 1'],
    ['3', '3', 'Chapter 4 of 5', 'Chapter heading 4'],
  ])('with a stored position of %s opens %s', async (_, stored, label, heading) => {
    const id = await bookId(BOOK);
    localStorage.setItem(`${POSITION_PREFIX}${id}`, stored);
    open('river.epub');
    await settled(() => shownText().includes(heading));
    expect(selected()).toBe(label);
    // An empty title gives the file name.
    expect(q('epub-title')?.textContent).toBe('river.epub');
  });

  it('remembers the chapter for the same book under another name, and the settings', async () => {
    open('river.epub');
    await settled(() => shownText().includes('Chapter heading 1'));
    (q('epub-next') as HTMLButtonElement).click();
    await settled(() => selected() === 'Chapter 2 of 5');
    (q('epub-theme') as HTMLButtonElement).click();
    (q('epub-mode') as HTMLButtonElement).click();
    (q('epub-larger') as HTMLButtonElement).click();
    flushSync();
    expect(JSON.parse(localStorage.getItem(SETTINGS_KEY)!)).toEqual({ mode: 'scroll', theme: 'sepia', fontPx: 18 });
    expect(shownText()).toContain('data-mode="scroll"');
    expect(shownText()).toContain('--qv-bg:#f4ecd8');
    unmountNow();
    // The stored key names neither the book nor its plain digest.
    expect(Object.keys(localStorage).filter((k) => k.startsWith(POSITION_PREFIX))).toEqual([`${POSITION_PREFIX}${await bookId(BOOK)}`]);
    expect(bridge.kv.get('reader.bookKey')).toMatch(/^[0-9a-f]{64}$/);
    open('copy of river.epub');
    await settled(() => selected() === 'Chapter 2 of 5');
    expect(q('epub-theme')?.textContent).toBe('Sepia');
    expect(q('epub-mode')?.textContent).toBe('Scroll');
  });

  it('keeps no position when the store is not open', async () => {
    bridge.storeOpen = false;
    open('other.epub');
    await settled(() => shownText().includes('Chapter heading'));
    expect(Object.keys(localStorage).filter((k) => k.startsWith(POSITION_PREFIX))).toEqual([]);
  });

  it('shows its message for a file that is no book', async () => {
    mounted(mount(EpubViewer, { target, props: { bytes: enc('not a zip'), filename: 'x.epub' } }));
    await settled(() => q('viewer-error') !== null);
    expect(q('viewer-error')?.textContent).toBe('not a ZIP archive (no end record)');
  });
});

describe('the spreadsheet viewer', () => {
  it('shows its failure text when no worker can read the workbook', async () => {
    mounted(mount(FileViewer, { target, props: { bytes: enc('PK'), contentType: '', filename: 'a.xlsx' } }));
    await settled(() => q('viewer-error') !== null);
    expect(q('viewer-error')?.textContent).toBe('Could not read this spreadsheet.');
  });
});
