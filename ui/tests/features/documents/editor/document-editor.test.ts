// @vitest-environment jsdom
// The document editor: its shortcut table, undo history and figure layout, and the
// component mounted with a recording stand-in for the web view's editing commands.
import { flushSync, mount, tick, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import DocumentEditor from '../../../../src/features/documents/editor/DocumentEditor.svelte';
import { EditHistory } from '../../../../src/features/documents/editor/history';
import { figureStyle, imageAlt } from '../../../../src/features/documents/editor/images';
import { SHORTCUTS, matchShortcut, shortcutKeys, shortcutsFor } from '../../../../src/features/documents/editor/shortcuts';
import type { QvdocImage } from '../../../../src/lib/documents/qvdoc';
import { FakeClock } from '../../../support/fake-clock';
import { setClock } from '../../../../src/lib/clock';

const press = (key: string, code: string, mods: { ctrl?: boolean; meta?: boolean; shift?: boolean; alt?: boolean } = { ctrl: true }) => ({
  key,
  code,
  ctrlKey: !!mods.ctrl,
  metaKey: !!mods.meta,
  shiftKey: !!mods.shift,
  altKey: !!mods.alt,
});

describe('shortcuts', () => {
  it.each<[string, ReturnType<typeof press>, boolean, string | null]>([
    ['Ctrl+B', press('b', 'KeyB'), false, 'bold'],
    ['Ctrl+Shift+B is no shortcut', press('B', 'KeyB', { ctrl: true, shift: true }), false, null],
    ['Ctrl+Alt+1 by its code (the character is another one)', press('¡', 'Digit1', { ctrl: true, alt: true }), false, 'h1'],
    ['Ctrl+Alt+0', press('0', 'Digit0', { ctrl: true, alt: true }), false, 'p'],
    ['Ctrl+1 without Alt', press('1', 'Digit1'), false, null],
    ['Ctrl+Shift+8 gives "*"', press('*', 'Digit8', { ctrl: true, shift: true }), false, 'bullets'],
    ['Ctrl+Shift+9', press('(', 'Digit9', { ctrl: true, shift: true }), false, 'tasks'],
    ['Ctrl+Shift+Z', press('Z', 'KeyZ', { ctrl: true, shift: true }), false, 'redo'],
    ['Ctrl+Y', press('y', 'KeyY'), false, 'redo'],
    ['Ctrl+] by its code', press('+', 'BracketRight'), false, 'indent'],
    ['Ctrl+\\', press('\\', 'Backslash'), false, 'clear'],
    ['Cmd+B elsewhere is nothing', press('b', 'KeyB', { meta: true }), false, null],
    ['Cmd+B on Apple platforms', press('b', 'KeyB', { meta: true }), true, 'bold'],
    ['Ctrl+B on Apple platforms is nothing', press('b', 'KeyB'), true, null],
  ])('%s', (_name, e, apple, action) => {
    expect(matchShortcut(e, SHORTCUTS, apple)?.action ?? null).toBe(action);
  });

  it('offers "Save" only with something to save with, and shows the keys per platform', () => {
    expect(matchShortcut(press('s', 'KeyS'), shortcutsFor(false), false)).toBeNull();
    expect(matchShortcut(press('s', 'KeyS'), shortcutsFor(true), false)?.label).toBe('Save');
    expect(shortcutsFor(false).some((s) => s.label === 'Save')).toBe(false);
    const h1 = SHORTCUTS.find((s) => s.action === 'h1')!;
    const redo = SHORTCUTS.find((s) => s.action === 'redo')!;
    expect([shortcutKeys(h1, false), shortcutKeys(h1, true), shortcutKeys(redo, false), shortcutKeys(redo, true)]).toEqual([
      'Ctrl+Alt+1',
      '⌥⌘1',
      'Ctrl+Shift+Z',
      '⇧⌘Z',
    ]);
  });
});

describe('undo history', () => {
  it('keeps a typing burst as one step and starts another after a pause over 800 ms', () => {
    const h = new EditHistory();
    h.typing('', 1000);
    h.typing('a', 1500);
    h.typing('ab', 2300);
    h.typing('abc', 3101);
    expect(h.undoStack).toEqual(['', 'abc']);
    expect(h.undo('abcd')).toBe('abc');
    expect(h.undo('abc')).toBe('');
    expect(h.undo('')).toBeNull();
    expect(h.redo('')).toBe('abc');
    expect(h.redo('abc')).toBe('abcd');
  });

  it('drops the oldest of 101 states and a new snapshot ends redo', () => {
    const h = new EditHistory();
    for (let i = 0; i <= 100; i++) h.snapshot(`s${i}`);
    h.snapshot('s100');
    expect(h.undoStack).toHaveLength(100);
    let state = 'now';
    const seen: string[] = [];
    for (let s = h.undo(state); s !== null; s = h.undo(state)) seen.push((state = s));
    expect(seen.at(-1)).toBe('s1');
    expect(h.redoStack).toHaveLength(100);
    h.snapshot('other');
    expect(h.redoStack).toEqual([]);
  });
});

describe('figures', () => {
  it.each<[string, Record<string, string>, string | null]>([
    ['nothing set', {}, null],
    ['width only', { 'data-width': '50' }, 'width: 50%;'],
    ['centred', { 'data-align': 'center' }, 'margin-left: auto; margin-right: auto;'],
    ['right at 25%', { 'data-width': '25', 'data-align': 'right' }, 'width: 25%; float: right; margin: 0.25em 0 0.6em 1.2em;'],
    ['left', { 'data-align': 'left' }, 'float: left; margin: 0.25em 1.2em 0.6em 0;'],
  ])('%s', (_name, attrs, style) => {
    const f = document.createElement('figure');
    for (const [k, v] of Object.entries(attrs)) f.setAttribute(k, v);
    expect(figureStyle(f)).toBe(style);
  });

  it.each([
    ['Chart.png', 'Chart'],
    ['my.holiday.photo.JPEG', 'my.holiday.photo'],
    ['no extension', 'no extension'],
    ['odd.tar-gz', 'odd.tar-gz'],
  ])('alt of %s', (name, alt) => expect(imageAlt(name)).toBe(alt));
});

// ---- The component ----

let target: HTMLElement;
let app: Record<string, unknown> | null = null;
let clock: FakeClock;

beforeEach(() => {
  target = document.createElement('div');
  document.body.appendChild(target);
  clock = new FakeClock().install();
  Element.prototype.scrollIntoView = () => {};
});
afterEach(() => {
  if (app) unmount(app);
  app = null;
  target.remove();
  setClock(null);
});

const settle = async () => {
  for (let i = 0; i < 5; i++) await tick();
  flushSync();
};
const $ = (sel: string) => target.querySelector(sel) as HTMLElement;
const button = (label: string) => target.querySelector(`button[aria-label="${label}"]`) as HTMLButtonElement;
const buttonText = (text: string) => [...target.querySelectorAll('button')].find((b) => b.textContent?.trim() === text) as HTMLButtonElement;

interface Mounted {
  area: HTMLElement;
  calls: Array<[string, string | undefined]>;
  props: { value: string; media: QvdocImage[] };
  saves: number;
}

async function editor(html: string, extra: Record<string, unknown> = {}, media: QvdocImage[] = []): Promise<Mounted> {
  const m: Mounted = { area: null as never, calls: [], props: { value: html, media }, saves: 0 };
  const props = { value: html, media };
  m.props = props;
  app = mount(DocumentEditor, {
    target,
    props: {
      get value() {
        return props.value;
      },
      set value(v: string) {
        props.value = v;
      },
      get media() {
        return props.media;
      },
      set media(v: QvdocImage[]) {
        props.media = v;
      },
      exec: (c: string, v?: string) => (m.calls.push([c, v]), true),
      commandState: () => false,
      platform: 'Linux x86_64',
      ...extra,
    },
  });
  await settle();
  m.area = $('[data-testid="qvdoc-area"]');
  return m;
}

function caret(node: Node, offset: number, endNode = node, endOffset = offset) {
  const r = document.createRange();
  r.setStart(node, offset);
  r.setEnd(endNode, endOffset);
  const sel = document.getSelection()!;
  sel.removeAllRanges();
  sel.addRange(r);
  document.dispatchEvent(new Event('selectionchange'));
}

const key = (area: HTMLElement, k: string, code: string, mods: { shift?: boolean; alt?: boolean } = {}) => {
  const e = new KeyboardEvent('keydown', { key: k, code, ctrlKey: true, shiftKey: !!mods.shift, altKey: !!mods.alt, bubbles: true, cancelable: true });
  area.dispatchEvent(e);
  return e;
};

function paste(area: HTMLElement, data: Record<string, string>) {
  const e = new Event('paste', { bubbles: true, cancelable: true }) as Event & { clipboardData: unknown };
  e.clipboardData = { getData: (t: string) => data[t] ?? '' };
  area.dispatchEvent(e);
  return e;
}

function choose(input: HTMLInputElement, file: File) {
  const bytes = new Uint8Array(file.size);
  Object.defineProperty(file, 'arrayBuffer', { value: async () => bytes.buffer });
  Object.defineProperty(input, 'files', { configurable: true, value: [file] });
  input.dispatchEvent(new Event('change', { bubbles: true }));
}

describe('document editor', () => {
  it('opens one menu at a time, closes it on a second press, and gives headings ids for cross-references', async () => {
    const m = await editor('<h2>Intro</h2><p>text</p>');
    button('Headings and paragraph style').click();
    flushSync();
    expect($('[data-testid="qvdoc-menu"]').dataset.menu).toBe('blocks');
    button('Font').click();
    flushSync();
    expect($('[data-testid="qvdoc-menu"]').dataset.menu).toBe('font');
    button('Font').click();
    flushSync();
    expect($('[data-testid="qvdoc-menu"]')).toBeNull();
    button('Cross-reference to a heading').click();
    flushSync();
    expect(m.props.value).toBe('<h2 id="h-intro">Intro</h2><p>text</p>');
    expect(buttonText('Intro')).toBeTruthy();
    // The special characters stay open for more.
    caret(m.area.querySelector('p')!.firstChild!, 4);
    button('Special character').click();
    flushSync();
    buttonText('€').click();
    flushSync();
    expect($('[data-testid="qvdoc-menu"]').dataset.menu).toBe('chars');
    expect(m.calls.at(-1)).toEqual(['insertText', '€']);
  });

  it.each<[string, string, () => Record<string, unknown>, string, string, number]>([
    ['Ctrl+Alt+2 makes a heading', '<p>some <b>bold</b> text</p>', () => ({}), '2', 'Digit2', 0],
    ['Ctrl+S saves with onSave', '<p>x</p>', () => ({ onSave: () => saves++ }), 's', 'KeyS', 1],
    ['Ctrl+S is nothing without onSave', '<p>x</p>', () => ({}), 's', 'KeyS', 0],
  ])('%s', async (name, html, extra, k, code, wantSaves) => {
    saves = 0;
    const m = await editor(html, extra());
    caret(m.area.querySelector('p')!.lastChild!, 1);
    const e = key(m.area, k, code, { alt: code.startsWith('Digit') });
    expect(saves).toBe(wantSaves);
    if (name.includes('heading')) {
      expect(e.defaultPrevented).toBe(true);
      expect(m.props.value).toBe('<h2>some bold text</h2>');
    } else expect(e.defaultPrevented).toBe(wantSaves === 1);
    button('Keyboard shortcuts (Ctrl+/)').click();
    flushSync();
    const listed = $('[data-testid="qvdoc-shortcuts"]').textContent ?? '';
    expect(listed.includes('Save')).toBe(wantSaves === 1);
    expect(listed).toContain('Heading 2Ctrl+Alt+2');
  });

  it('refuses an image without a type and one over the cap, and counts each image once against the document cap', async () => {
    const MIB = 1024 * 1024;
    // 18 MiB of image data already in the document: shown as data URLs, never counted twice.
    const held = { id: 'i3', type: 'image/png', data: 'A'.repeat(18 * MIB) };
    const m = await editor('<figure data-align="center"><img data-ref="i3" alt="big"><figcaption><br></figcaption></figure><p>end</p>', {}, [held]);
    expect(m.area.querySelector('img')!.getAttribute('src')!.length).toBeGreaterThan(18 * MIB);
    expect(m.props.value.length).toBeLessThan(200);
    const input = $('[data-testid="qvdoc-file-input"]') as HTMLInputElement;
    const before = m.area.innerHTML;

    choose(input, new File([new Uint8Array(10)], 'photo.heic', { type: '' }));
    await settle();
    expect($('[data-testid="qvdoc-image-error"]').textContent).toBe('Only PNG, JPEG, GIF and WebP images can be embedded.');
    expect(m.area.innerHTML).toBe(before);

    choose(input, new File([new Uint8Array(6_291_456)], 'huge.png', { type: 'image/png' }));
    await settle();
    expect($('[data-testid="qvdoc-image-error"]').textContent).toBe('That image is 6.0 MB. The per-image limit is 5 MB.');

    choose(input, new File([new Uint8Array(4 * MIB)], 'Chart.v2.png', { type: 'image/png' }));
    await settle();
    await new Promise((r) => globalThis.setTimeout(r, 0));
    await settle();
    expect($('[data-testid="qvdoc-image-error"]')).toBeNull();
    expect(m.props.media.map((x) => x.id)).toEqual(['i3', 'i4']);
    expect(m.props.value).toContain('<img data-ref="i4" alt="Chart.v2">');
    expect(m.props.value).not.toContain('data:');
    expect(m.area.querySelectorAll('figure img[src^="data:image/png;base64,"]')).toHaveLength(2);

    // Undo takes the figure away; the image stays in the list until the caller prunes it.
    button('Undo (Ctrl+Z)').click();
    flushSync();
    expect(m.area.querySelectorAll('figure')).toHaveLength(1);
    expect(m.area.querySelector('img')!.getAttribute('src')).toMatch(/^data:image\/png;base64,A/);
    expect(m.props.media.map((x) => x.id)).toEqual(['i3', 'i4']);
  });

  it.each<[string, Record<string, string>, [string, string]]>([
    ['HTML holding only a comment pastes the plain text', { 'text/html': '<!-- nothing -->', 'text/plain': 'plain words' }, ['insertText', 'plain words']],
    ['HTML is cleaned and inserted', { 'text/html': '<p onclick="x()" style="color: red">Hi <b>there</b></p><script>1</script>', 'text/plain': 'Hi there' }, ['insertHTML', '<p>Hi <b>there</b></p>']],
    ['plain text alone', { 'text/plain': 'just text' }, ['insertText', 'just text']],
  ])('paste: %s', async (_name, data, want) => {
    const m = await editor('<p>a</p>');
    caret(m.area.querySelector('p')!.firstChild!, 1);
    const e = paste(m.area, data);
    expect(e.defaultPrevented).toBe(true);
    expect(m.calls.at(-1)).toEqual(want);
  });

  it('pastes plain text after Ctrl+Shift+V, and reads the clipboard when no paste comes', async () => {
    const m = await editor('<p>a</p>', { readClipboard: async () => 'from the clipboard' });
    caret(m.area.querySelector('p')!.firstChild!, 1);
    const e = key(m.area, 'V', 'KeyV', { shift: true });
    expect(e.defaultPrevented).toBe(false);
    paste(m.area, { 'text/html': '<b>rich</b>', 'text/plain': 'rich' });
    expect(m.calls.at(-1)).toEqual(['insertText', 'rich']);
    key(m.area, 'V', 'KeyV', { shift: true });
    clock.advance(150);
    await settle();
    expect(m.calls.at(-1)).toEqual(['insertText', 'from the clipboard']);
  });

  it('counts matches from the second one, and Replace before any Next replaces the first', async () => {
    const m = await editor('<p>one cat, two cat, three cat, four cat, five cat</p>');
    button('Find and replace (Ctrl+F)').click();
    await settle();
    const find = $('[data-testid="qvdoc-find-text"]') as HTMLInputElement;
    find.value = 'CAT';
    find.dispatchEvent(new Event('input', { bubbles: true }));
    flushSync();
    expect($('[data-testid="qvdoc-find-count"]').textContent).toBe('none');
    const replace = $('[data-testid="qvdoc-replace-text"]') as HTMLInputElement;
    replace.value = 'dog';
    replace.dispatchEvent(new Event('input', { bubbles: true }));
    buttonText('Replace').click();
    flushSync();
    expect(m.area.textContent).toBe('one dog, two cat, three cat, four cat, five cat');
    expect($('[data-testid="qvdoc-find-count"]').textContent).toBe('1/4');
    expect(document.getSelection()!.toString()).toBe('cat');

    find.value = 'cat';
    find.dispatchEvent(new Event('input', { bubbles: true }));
    find.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    flushSync();
    expect($('[data-testid="qvdoc-find-count"]').textContent).toBe('2/4');
    buttonText('All').click();
    flushSync();
    expect(m.area.textContent).toBe('one dog, two dog, three dog, four dog, five dog');
    expect($('[data-testid="qvdoc-find-count"]').textContent).toBe('none');
    button('Undo (Ctrl+Z)').click();
    flushSync();
    expect(m.area.textContent).toBe('one dog, two cat, three cat, four cat, five cat');
  });

  it('keeps a typing burst as one undo step and starts another after a pause', async () => {
    const m = await editor('<p>a</p>');
    const type = (text: string) => {
      m.area.dispatchEvent(new InputEvent('beforeinput', { inputType: 'insertText', bubbles: true }));
      m.area.querySelector('p')!.textContent = text;
      m.area.dispatchEvent(new InputEvent('input', { inputType: 'insertText', bubbles: true }));
    };
    type('ab');
    clock.advance(500);
    type('abc');
    clock.advance(801);
    type('abcd');
    expect(m.props.value).toBe('<p>abcd</p>');
    key(m.area, 'z', 'KeyZ');
    expect(m.props.value).toBe('<p>abc</p>');
    key(m.area, 'z', 'KeyZ');
    expect(m.props.value).toBe('<p>a</p>');
    key(m.area, 'y', 'KeyY');
    expect(m.props.value).toBe('<p>abc</p>');
  });

  it.each<[string, string, string, string]>([
    ['only http, https, mailto and heading links are made', 'javascript:alert(1)', '', ''],
    ['an https link', ' https://example.com/a ', 'createLink', 'https://example.com/a'],
    ['a heading of the body', '#h-intro', 'createLink', '#h-intro'],
    ['a bare host, given its scheme', 'www.example.org/a', 'createLink', 'https://www.example.org/a'],
    ['a bare mail address', 'ann@example.org', 'createLink', 'mailto:ann@example.org'],
    ['a file address', 'file:///etc/passwd', '', ''],
  ])('link: %s', async (_name, answer, command, url) => {
    const m = await editor('<p>some text</p>', { ask: () => answer });
    caret(m.area.querySelector('p')!.firstChild!, 0, m.area.querySelector('p')!.firstChild!, 4);
    button('Link').click();
    expect(m.calls.filter((c) => c[0] === 'createLink')).toEqual(command ? [[command, url]] : []);
  });

  it('ticks a task item only when the press hits its box, and selects a pressed figure', async () => {
    const m = await editor('<ul data-tasks="1"><li data-checked="false">one</li></ul><figure><img data-ref="i1" alt="x"><figcaption><br></figcaption></figure>');
    const li = m.area.querySelector('li')!;
    li.getBoundingClientRect = () => ({ left: 100, top: 0, bottom: 20, right: 300, width: 200, height: 20, x: 100, y: 0, toJSON: () => ({}) });
    for (const [x, checked] of [[150, 'false'], [80, 'true'], [73, 'true'], [105.2, 'false'], [106, 'false'], [74, 'true']] as const) {
      li.dispatchEvent(new MouseEvent('mousedown', { clientX: x, clientY: 5, bubbles: true, cancelable: true }));
      expect(`${x}: ${li.getAttribute('data-checked')}`).toBe(`${x}: ${checked}`);
    }
    m.area.querySelector('img')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    flushSync();
    expect($('[data-testid="qvdoc-image-options"]')).toBeTruthy();
    buttonText('25%').click();
    buttonText('Right').click();
    flushSync();
    expect(m.area.querySelector('figure')!.getAttribute('style')).toBe('width: 25%; float: right; margin: 0.25em 0 0.6em 1.2em;');
    buttonText('Remove').click();
    flushSync();
    expect(m.area.querySelector('figure')).toBeNull();
    expect($('[data-testid="qvdoc-image-options"]')).toBeNull();
  });
});

let saves = 0;
