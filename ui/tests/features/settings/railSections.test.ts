// @vitest-environment happy-dom
// The Settings frame: the rail by permission and drive support, and the section boundary.
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { railSections, sectionLabel } from '../../../src/features/settings/railSections';
import BoundaryHarness from './BoundaryHarness.svelte';
import { control } from './thrower';

describe('rail', () => {
  const keys = (granted: string[], drive: boolean) => railSections((p) => granted.includes(p), drive).map((s) => s.key);
  const base = ['account', 'mailboxes', 'domains', 'contact-form', 'mail-behavior', 'security', 'appearance', 'about'];

  it.each([
    ['no permissions', [], false, base],
    ['blocked senders and external accounts', ['blocked_senders', 'external_accounts'], false, ['account', 'mailboxes', 'domains', 'contact-form', 'blocked-senders', 'mail-behavior', 'mail-accounts', 'security', 'appearance', 'about']],
    ['drive permission without drive support', ['drive'], false, base],
    ['drive support without the permission', [], true, base],
    ['drive permission and support', ['drive'], true, ['account', 'mailboxes', 'domains', 'contact-form', 'mail-behavior', 'security', 'drive', 'drive-activity', 'appearance', 'about']],
  ])('%s', (_, granted, drive, want) => {
    expect(keys(granted, drive)).toEqual(want);
  });

  it('labels a section by its rail label, an unknown one "Settings"', () => {
    expect(sectionLabel('mail-accounts')).toBe('Mail accounts');
    expect(sectionLabel('nope')).toBe('Settings');
  });
});

describe('section boundary', () => {
  let target: HTMLElement;
  let app: Record<string, unknown> | null = null;
  afterEach(() => {
    if (app) unmount(app);
    app = null;
    target?.remove();
  });

  it('contains a section that throws, logs it, and renders it again on "Try again"', () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    control.fail = true;
    target = document.createElement('div');
    document.body.appendChild(target);
    app = mount(BoundaryHarness, { target });
    flushSync();
    const failed = target.querySelector('[data-testid="settings-block-failed"]');
    expect(failed?.textContent).toContain('Mailboxes');
    expect(failed?.textContent).toContain('This section failed to load: TypeError: the answer was not readable');
    expect(target.querySelector('[data-testid="outside"]')?.textContent).toBe('still here');
    expect(logged.mock.calls.some((c) => c[0] === '[settings:Mailboxes]')).toBe(true);

    control.fail = false;
    target.querySelector<HTMLElement>('[data-testid="settings-block-retry"]')!.click();
    flushSync();
    expect(target.querySelector('[data-testid="settings-block-failed"]')).toBeNull();
    expect(target.querySelector('[data-testid="thrower-ok"]')?.textContent).toBe('rendered');
    logged.mockRestore();
  });
});
