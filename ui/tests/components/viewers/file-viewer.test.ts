// @vitest-environment jsdom
// The file viewer mounted: its refusals and limits, and the markup viewers' documents with
// hostile input (nothing that runs, nothing that loads from elsewhere).
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import FileViewer from '../../../src/components/viewers/FileViewer.svelte';
import { VIEWER_POLICY } from '../../../src/lib/html/viewer';
import { markdownHtml } from '../../../src/components/viewers/markdown';
import { useMarkdownWorker } from '../../../src/components/viewers/markdownRenderer';
import { InProcessWorker } from '../../support/in-process-worker';

let target: HTMLElement;
let app: Record<string, unknown> | null = null;
let saves = 0;
beforeEach(() => {
  saves = 0;
  // The Markdown worker's side, run here.
  useMarkdownWorker(() => new InProcessWorker(markdownHtml));
  target = document.createElement('div');
  document.body.appendChild(target);
});
afterEach(() => {
  useMarkdownWorker(null);
  if (app) unmount(app);
  app = null;
  target.remove();
});

const enc = (s: string) => new TextEncoder().encode(s);
function show(props: { bytes: Uint8Array; contentType: string; filename: string; uncapped?: boolean }) {
  app = mount(FileViewer, { target, props: { onDownload: () => saves++, ...props } });
  flushSync();
}
async function settled(selector: string): Promise<HTMLElement> {
  return vi.waitFor(
    () => {
      flushSync();
      const el = target.querySelector(selector);
      if (!el) throw new Error(`${selector} never showed: ${target.innerHTML}`);
      return el as HTMLElement;
    },
    { timeout: 20_000, interval: 10 },
  );
}
const MIB = 1024 * 1024;

describe('file viewer refusals', () => {
  it.each([
    ['x.odt', 'application/vnd.oasis.opendocument.text', 10, false, 'This file type can’t be previewed.'],
    ['report.rtf', 'text/plain', 10, false, 'This file type can’t be previewed.'],
    ['blob.bin', 'application/octet-stream', 10, false, 'This file type can’t be previewed.'],
    ['big.txt', 'text/plain', 8 * MIB + 1, false, 'This file is too big to preview.'],
    ['big.eml', 'message/rfc822', 12 * MIB + 1, false, 'This file is too big to preview.'],
  ])('%s (%s, %d bytes, uncapped %s): %s with a save button', (filename, contentType, size, uncapped, text) => {
    show({ bytes: new Uint8Array(size), contentType, filename, uncapped });
    const refusal = target.querySelector('[data-testid="viewer-refusal"]')!;
    expect(refusal.querySelector('p')?.textContent).toBe(text);
    (refusal.querySelector('[data-testid="viewer-save"]') as HTMLButtonElement).click();
    expect(saves).toBe(1);
  });

  it('shows a file at its limit, and one above it when uncapped', async () => {
    show({ bytes: new Uint8Array(8 * MIB).fill(0x61), contentType: 'text/plain', filename: 'edge.txt' });
    expect((await settled('[data-testid="text-viewer"]')).textContent?.length).toBe(8 * MIB);
    unmount(app!);
    show({ bytes: new Uint8Array(8 * MIB + 1).fill(0x61), contentType: 'text/plain', filename: 'edge.txt', uncapped: true });
    expect((await settled('[data-testid="text-viewer"]')).textContent?.length).toBe(8 * MIB + 1);
  });

  it('has no save button when the owner gives none', () => {
    app = mount(FileViewer, { target, props: { bytes: new Uint8Array(1), contentType: '', filename: 'a.rtf' } });
    flushSync();
    expect(target.querySelector('[data-testid="viewer-save"]')).toBeNull();
  });
});

describe('markup viewers', () => {
  it('shows Markdown in a bare sandbox without its iframe, form or script', async () => {
    const md = '# Title\n\n<iframe src="http://127.0.0.1:9/x"></iframe>\n\n<form action="http://127.0.0.1:9/"><input name="q"><button>Go</button></form>\n\n<script>alert(1)</script>\n\n| a | b |\n|---|---|\n| 1 | 2 |\n';
    show({ bytes: enc(md), contentType: 'text/markdown', filename: 'notes.MD' });
    const frame = (await settled('[data-testid="markdown-viewer"]')) as HTMLIFrameElement;
    expect(frame.getAttribute('sandbox')).toBe('');
    expect(frame.getAttribute('title')).toBe('Markdown preview');
    const doc = frame.getAttribute('srcdoc') ?? '';
    expect(doc).toContain(`content="${VIEWER_POLICY}"`);
    expect(doc).toContain('<base target="_blank">');
    expect(doc).toContain('<h1>Title</h1>');
    expect(doc).toContain('<table>');
    for (const gone of ['<iframe', '<form', '<input', '<button', '<script', '127.0.0.1']) expect(doc).not.toContain(gone);
  });

  it('shows its failure text in the pane for Markdown nested deeper than the renderer’s stack', async () => {
    show({ bytes: enc(`${'>'.repeat(20_000)} deep`), contentType: 'text/markdown', filename: 'deep.md' });
    expect((await settled('[data-testid="viewer-error"]')).textContent).toBe('Could not show this Markdown file.');
  });

  it('draws an SVG without its script or handlers', async () => {
    const svg =
      '<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10" onload="alert(1)"><script>alert(2)</script><rect width="10" height="10" fill="red"/><image href="http://127.0.0.1:9/x.png"/></svg>';
    const made: Blob[] = [];
    const original = URL.createObjectURL;
    URL.createObjectURL = (b: Blob) => (made.push(b), 'blob:fake');
    try {
      show({ bytes: enc(svg), contentType: 'application/octet-stream', filename: 'pic.svg' });
      const img = (await settled('[data-testid="image-viewer"] img')) as HTMLImageElement;
      expect(img.getAttribute('alt')).toBe('pic.svg');
      expect(made[0]!.type).toBe('image/svg+xml');
      const text = await new Promise<string>((resolve) => {
        const r = new FileReader();
        r.onload = () => resolve(String(r.result));
        r.readAsText(made[0]!);
      });
      expect(text).toContain('<rect');
      for (const gone of ['<script', 'onload', 'alert']) expect(text).not.toContain(gone);
    } finally {
      URL.createObjectURL = original;
    }
  });

  const eml = (html: string) =>
    enc(
      'From: Mallory <m@evil.test>\r\nTo: ann@q.test\r\nSubject: Hi\r\nMIME-Version: 1.0\r\n' +
        'Content-Type: multipart/alternative; boundary="b"\r\n\r\n' +
        '--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nthe text part\r\n' +
        `--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n${html}\r\n--b--\r\n`,
    );

  it('shows a saved message cleaned in a bare sandbox, and its text when the HTML is past the reader’s bounds', async () => {
    show({ bytes: eml('<p>hello</p><script>alert(1)</script><img src="http://127.0.0.1:9/t.png">'), contentType: 'message/rfc822', filename: 'm.eml' });
    let frame = (await settled('[data-testid="eml-viewer"]')) as HTMLIFrameElement;
    expect(frame.getAttribute('sandbox')).toBe('');
    let doc = frame.getAttribute('srcdoc')!;
    expect(doc).toContain('<p>hello</p>');
    for (const gone of ['<script', 'alert', '127.0.0.1']) expect(doc).not.toContain(gone);
    expect(target.querySelector('[data-testid="eml-too-complex"]')).toBeNull();
    unmount(app!);
    // More elements than the reader takes on: the text part, with the reason.
    show({ bytes: eml('<b>x</b>'.repeat(15_001)), contentType: 'message/rfc822', filename: 'big.eml' });
    frame = (await settled('[data-testid="eml-viewer"]')) as HTMLIFrameElement;
    doc = frame.getAttribute('srcdoc')!;
    expect(doc).toContain('the text part');
    expect(doc).not.toContain('<b>x</b>');
    expect(target.querySelector('[data-testid="eml-too-complex"]')?.textContent).toContain('too large or too complex');
  });
});
