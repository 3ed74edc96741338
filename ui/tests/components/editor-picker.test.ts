// @vitest-environment jsdom
// The rich-text editor, the Files picker and the confirmation dialog as mounted components.
import { flushSync, mount, tick } from 'svelte';
import { describe, expect, it } from 'vitest';
import ConfirmDialog from '../../src/components/ConfirmDialog.svelte';
import FilesPicker from '../../src/components/FilesPicker.svelte';
import RichTextEditor from '../../src/components/RichTextEditor.svelte';
import type { FilesSource, PickerFile } from '../../src/components/filesPicker';
import { highlight } from '../../src/components/richText';
import { cleanRichText } from '../../src/lib/html/sanitize';
import { mounted, target, useMountTarget } from '../support/mount-target';
useMountTarget();



const settle = async () => {
  for (let i = 0; i < 5; i++) await tick();
  flushSync();
};
const $ = (sel: string) => target.querySelector(sel) as HTMLElement;
const $$ = (sel: string) => [...target.querySelectorAll(sel)] as HTMLElement[];

describe('rich-text editor', () => {
  it('pastes the plain text only and never shows script or remote content it is given', async () => {
    const calls: Array<[string, string | undefined]> = [];
    mounted(mount(RichTextEditor, {
      target,
      props: {
        value: '<p>Hi<img src="https://tracker.example/x.png" onerror="alert(1)"><script>alert(2)</script></p><style>body{display:none}</style>',
        exec: (c: string, v?: string) => (calls.push([c, v]), true),
      },
    }));
    await settle();
    const region = $('[data-testid="rich-editor-region"]');
    expect(region.innerHTML).not.toMatch(/script|onerror|tracker|style/i);
    const paste = new Event('paste', { bubbles: true, cancelable: true }) as Event & { clipboardData: unknown };
    paste.clipboardData = { getData: (t: string) => (t === 'text/plain' ? 'plain words' : '<b>rich</b>') };
    region.dispatchEvent(paste);
    expect(paste.defaultPrevented).toBe(true);
    expect(calls.at(-1)).toEqual(['insertText', 'plain words']);
  });

  it('gives each paragraph the direction of its own text, and keeps one set by hand', async () => {
    mounted(mount(RichTextEditor, { target, props: { value: '<p>English first</p><p dir="ltr">kept</p>', exec: () => true } }));
    await settle();
    const region = $('[data-testid="rich-editor-region"]');
    expect(region.getAttribute('dir')).toBe('auto');
    expect(region.innerHTML).toBe('<p dir="auto">English first</p><p dir="ltr">kept</p>');
    // A line the engine writes as a new block of its own, as Enter does.
    const line = document.createElement('div');
    line.textContent = 'مرحبا world';
    region.appendChild(line);
    region.dispatchEvent(new Event('input', { bubbles: true }));
    await settle();
    expect(region.innerHTML).toBe('<p dir="auto">English first</p><p dir="ltr">kept</p><div dir="auto">مرحبا world</div>');
  });

  it('runs the toolbar commands, opens one menu at a time, and falls back to backColor', async () => {
    const calls: Array<[string, string | undefined]> = [];
    mounted(mount(RichTextEditor, { target, props: { value: '', exec: (c: string, v?: string) => (calls.push([c, v]), c !== 'hiliteColor') } }));
    await settle();
    $('[aria-label="Heading"]').click();
    $('[aria-label="Font size"]').click();
    flushSync();
    expect($('[aria-label="Font size"]').getAttribute('aria-expanded')).toBe('true');
    $('[aria-label="Highlight"]').click();
    flushSync();
    expect($('[aria-label="Font size"]').getAttribute('aria-expanded')).toBe('false');
    ($$('.edit-swatch')[0] as HTMLElement).click();
    flushSync();
    expect($('[data-testid="editor-menu"]')).toBeNull();
    expect(calls.filter(([c]) => c !== 'styleWithCSS')).toEqual([
      ['formatBlock', 'H2'],
      ['hiliteColor', '#fef08a'],
      ['backColor', '#fef08a'],
    ]);
    const seen: string[] = [];
    highlight((c) => (seen.push(c), true), '#bbf7d0');
    expect(seen).toEqual(['hiliteColor']);
  });

  it('links an address typed without its scheme to the web or mail address it names, so that sending keeps it', async () => {
    const calls: Array<[string, string | undefined]> = [];
    mounted(mount(RichTextEditor, { target, props: { value: '', exec: (c: string, v?: string) => (calls.push([c, v]), true) } }));
    await settle();
    const answers = ['  www.example.com/a?b=1 ', 'ann@x.example', 'https://x.example/', 'mailto:bo@x.example', 'localhost:8080/x', '   ', null];
    const asked = window.prompt;
    window.prompt = () => answers.shift() ?? null;
    try {
      for (let i = 0; i < 7; i++) $('[aria-label="Link"]').click();
    } finally {
      window.prompt = asked;
    }
    expect(calls.filter(([c]) => c === 'createLink').map(([, v]) => v)).toEqual([
      'https://www.example.com/a?b=1',
      'mailto:ann@x.example',
      'https://x.example/',
      'mailto:bo@x.example',
      'https://localhost:8080/x',
    ]);
    // What the editor links is what the message keeps.
    expect(cleanRichText('<a href="https://www.example.com/a?b=1">x</a><a href="www.example.com">y</a>')).toBe('<a href="https://www.example.com/a?b=1">x</a><a>y</a>');
  });
});

describe('files picker', () => {
  const files: PickerFile[] = [
    { id: 'f1', name: 'b.pdf', size: 600, folderId: null },
    { id: 'f2', name: 'a.txt', size: 300, folderId: null },
    { id: 'f3', name: 'deep.txt', size: 10, folderId: 'd1' },
    { id: 'f4', name: 'skip.exe', size: 10, folderId: 'd2' },
  ];
  const source = (fail = false): FilesSource => ({
    listFolders: async () => [
      { id: 'd2', name: 'Zeta', parentId: null },
      { id: 'd1', name: 'Alpha', parentId: null },
    ],
    listFiles: async () => files,
    read: async (f) => {
      if (fail) throw new Error('gone');
      return { contentType: '', bytes: new Uint8Array(f.size) };
    },
  });

  it('lists folders then accepted files by name, caps the total and marks picks', async () => {
    const picks: Array<{ filename: string; contentType: string; bytes: Uint8Array }> = [];
    mounted(mount(FilesPicker, {
      target,
      props: { source: source(), accept: (n: string) => !n.endsWith('.exe'), alreadyAttachedBytes: 100, maxTotalBytes: 999, onPick: (p: (typeof picks)[number]) => picks.push(p), onCancel: () => {} },
    }));
    await settle();
    expect($$('.row').map((r) => r.textContent!.replace(/\s+/g, ' ').trim())).toEqual([
      'Alpha',
      'Zeta',
      'a.txt 300 B Attach',
      'b.pdf 600 B Attach',
    ]);
    ($$('[data-testid="picker-file"]')[0]!.querySelector('button') as HTMLElement).click();
    await settle();
    expect(picks).toEqual([{ filename: 'a.txt', contentType: 'application/octet-stream', bytes: new Uint8Array(300) }]);
    const states = $$('[data-testid="picker-file"]').map((r) => r.lastElementChild!.textContent!.trim());
    expect(states).toEqual(['Attached', 'Too big for the attachment cap']);
    // A folder whose files are all refused shows it is empty.
    $$('.row.folder')[1]!.click();
    flushSync();
    expect(target.textContent).toContain('No files in this folder.');
  });

  it('says which file could not be attached', async () => {
    mounted(mount(FilesPicker, { target, props: { source: source(true), alreadyAttachedBytes: 0, maxTotalBytes: 1000, onPick: () => {}, onCancel: () => {} } }));
    await settle();
    ($$('[data-testid="picker-file"]')[0]!.querySelector('button') as HTMLElement).click();
    await settle();
    expect($('[role="alert"]').textContent).toBe('Could not attach a.txt.');
  });
});

describe('confirmation dialog', () => {
  it('offers the third choice only with its handler; the backdrop cancels', async () => {
    const seen: string[] = [];
    mounted(mount(ConfirmDialog, {
      target,
      props: { title: 'Close?', message: 'Sure?', confirmLabel: 'Discard', altLabel: 'Save draft', onAlt: () => seen.push('alt'), onConfirm: () => seen.push('ok'), onCancel: () => seen.push('cancel') },
    }));
    flushSync();
    expect($$('button').map((b) => b.textContent)).toEqual(['Keep editing', 'Save draft', 'Discard']);
    $('[data-testid="confirm-backdrop"]').click();
    $('[data-testid="confirm-ok"]').click();
    expect(seen).toEqual(['cancel', 'ok']);
  });
});
