// @vitest-environment happy-dom
// The apps menu: its keyboard rules, and as a mounted component opening, keys, picking.
import { flushSync, mount, tick, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { menuKey } from '../../src/components/appsMenu';
import AppsMenu from '../../src/components/AppsMenu.svelte';
import { availableApps } from '../../src/windows/main/apps';

let target: HTMLElement;
let app: Record<string, unknown> | null = null;
let picked: string[] = [];

beforeEach(() => {
  picked = [];
  target = document.createElement('div');
  document.body.appendChild(target);
  app = mount(AppsMenu, {
    target,
    props: { entries: availableApps(() => true), unread: 3, openNow: ['files'], onPick: (id: string) => picked.push(id) },
  });
  flushSync();
});
afterEach(() => {
  if (app) unmount(app);
  app = null;
  target.remove();
});

const trigger = () => target.querySelector('[data-testid="apps-trigger"]') as HTMLButtonElement;
const menu = () => target.querySelector('[role="menu"]') as HTMLElement | null;
const focusedApp = () => (document.activeElement as HTMLElement | null)?.dataset.app;
async function key(k: string) {
  menu()!.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));
  flushSync();
  await tick();
}
async function openMenu() {
  trigger().click();
  flushSync();
  await tick();
}

describe('apps menu', () => {
  it('a closed trigger with its badge; opening focuses the first item', async () => {
    expect(trigger().getAttribute('aria-haspopup')).toBe('menu');
    expect(trigger().getAttribute('aria-expanded')).toBe('false');
    expect(trigger().title).toBe('Files, Documents, Notes, Chat, Vault, Contacts');
    expect(target.querySelector('[data-testid="apps-badge"]')?.textContent).toBe('3');
    expect(menu()).toBeNull();
    await openMenu();
    expect(trigger().getAttribute('aria-expanded')).toBe('true');
    expect(menu()!.getAttribute('aria-label')).toBe('Apps');
    expect(focusedApp()).toBe('files');
    expect(menu()!.querySelectorAll('[data-testid="apps-open-dot"]')).toHaveLength(1);
    expect(menu()!.querySelector('[data-app="chat"] .count-badge')?.textContent).toBe('3');
  });

  it('arrows wrap, Home and End jump, Escape closes and gives the focus back', async () => {
    await openMenu();
    await key('ArrowUp');
    expect(focusedApp()).toBe('contacts');
    await key('ArrowDown');
    expect(focusedApp()).toBe('files');
    await key('End');
    expect(focusedApp()).toBe('contacts');
    await key('Home');
    expect(focusedApp()).toBe('files');
    await key('Escape');
    expect(menu()).toBeNull();
    expect(document.activeElement).toBe(trigger());
  });

  it('choosing an item closes the menu and picks it; a press outside closes it', async () => {
    await openMenu();
    (menu()!.querySelector('[data-app="documents"]') as HTMLButtonElement).click();
    flushSync();
    expect(picked).toEqual(['documents']);
    expect(menu()).toBeNull();
    await openMenu();
    document.body.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));
    flushSync();
    expect(menu()).toBeNull();
  });
});

describe('menu keys', () => {
  it.each([
    ['ArrowDown', 0, { focus: 1 }],
    ['ArrowDown', 5, { focus: 0 }],
    ['ArrowUp', 0, { focus: 5 }],
    ['ArrowUp', 3, { focus: 2 }],
    ['Home', 4, { focus: 0 }],
    ['End', 1, { focus: 5 }],
    ['Escape', 2, { close: true, refocusTrigger: true }],
    ['Tab', 2, { close: true, refocusTrigger: false }],
    ['a', 2, null],
  ])('%s from item %i', (key, focused, move) => {
    expect(menuKey(key, focused, 6)).toEqual(move);
  });
});
