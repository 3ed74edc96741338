// @vitest-environment happy-dom
// The Settings frame: the rail by permission and drive support, the section boundary, the
// texts of the "This device" block and the single-flight connection check.
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { setClock } from '../../../src/lib/clock';
import {
  CONNECTION_RESULT_MS,
  ConnectionCheck,
  integrityText,
  railSections,
  sectionLabel,
  usageLine,
} from '../../../src/features/settings/shell';
import { FakeClock } from '../../support/fake-clock';
import BoundaryHarness from './BoundaryHarness.svelte';
import { control } from './thrower';
import { deviceSizeText as localSizeText } from '../../../src/lib/sizes';

afterEach(() => setClock(null));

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

describe('this device', () => {
  it.each([
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [10 * 1024, '10 KB'],
    [3 * 1024 * 1024 + 300 * 1024, '3.3 MB'],
    [5 * 1024 ** 5, '5,120 TB'],
  ])('local size of %d bytes is %s', (n, text) => {
    expect(localSizeText(n)).toBe(text);
  });

  it.each([
    ['sound', { ok: true, orphanRows: 0, searchIndexOk: true, detail: '' }, 'No problems found.'],
    ['orphan rows win over the index', { ok: false, orphanRows: 3, searchIndexOk: false, detail: 'x' }, '3 message(s) are filed under a folder that no longer exists'],
    ['the index', { ok: false, orphanRows: 0, searchIndexOk: false, detail: 'x' }, 'The search index no longer matches your mail'],
    ['anything else', { ok: false, orphanRows: 0, searchIndexOk: true, detail: 'page 7 unreadable' }, 'This device’s store is damaged: page 7 unreadable'],
  ])('integrity: %s', (_, report, start) => {
    const text = integrityText(report);
    expect(text.startsWith(start)).toBe(true);
    if (report.orphanRows > 0) expect(text).not.toContain('search index');
  });

  it('words the usage, with the retained part only when something is retained', () => {
    const u = { totalBytes: 2048, fileBytes: 1024, attachmentBytes: 512, messageBodyBytes: 512, boardBytes: 0, retainedBytes: 0, retainedMessages: 0, retainedFiles: 0 };
    expect(usageLine(u)).toEqual({ text: 'This device holds 2.0 KB (1.0 KB files, 512 B attachments, 512 B messages).', retained: null, retainedRest: '' });
    const r = usageLine({ ...u, retainedBytes: 1536, retainedMessages: 2, retainedFiles: 1 });
    expect(r.retained).toBe('1.5 KB');
    expect(r.retainedRest).toBe(' of that (2 message(s), 1 file(s)) is no longer on the server. These are your only copies.');
  });
});

describe('connection check', () => {
  it('ignores a second check while one runs and removes the result 4 s after it shows', async () => {
    const clock = new FakeClock();
    setClock(clock);
    let answer!: (ok: boolean) => void;
    const reachable = vi.fn(() => new Promise<boolean>((r) => (answer = r)));
    const check = new ConnectionCheck(reachable, () => {});
    const first = check.run();
    void check.run();
    expect(reachable).toHaveBeenCalledTimes(1);
    expect(check.checking).toBe(true);
    answer(true);
    await first;
    expect(check.result).toBe('connected');
    clock.advance(CONNECTION_RESULT_MS - 1);
    expect(check.result).toBe('connected');
    clock.advance(1);
    expect(check.result).toBeNull();

    reachable.mockImplementation(() => Promise.reject(new Error('down')));
    await check.run();
    expect(check.result).toBe('offline');
  });
});
