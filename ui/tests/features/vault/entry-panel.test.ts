// @vitest-environment jsdom
// The entry panel and the code view as mounted components over the fake native side.
import { flushSync, mount, tick, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import TotpCodeView from '../../../src/features/vault/TotpCodeView.svelte';
import VaultEntryPanel from '../../../src/features/vault/VaultEntryPanel.svelte';
import type { EntryChanges, VaultEntryView } from '../../../src/features/vault/database';
import { FakeBridge } from '../../support/fake-bridge';

let target: HTMLElement;
let app: Record<string, unknown> | null = null;
let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge().install();
  bridge.on('plugin:opener|open_url', () => null);
  target = document.createElement('div');
  document.body.appendChild(target);
});
afterEach(() => {
  if (app) unmount(app);
  app = null;
  target.remove();
  vi.useRealTimers();
});

const settle = async () => {
  for (let i = 0; i < 5; i++) await tick();
  flushSync();
};
const $ = (sel: string) => target.querySelector(sel) as HTMLElement;
const byText = (text: string) => [...target.querySelectorAll('button')].find((b) => b.textContent!.trim() === text) as HTMLElement;

const entry = (over: Partial<VaultEntryView> = {}): VaultEntryView => ({
  id: 'e1',
  title: 'Mail',
  username: 'ann',
  url: 'https://mail.example/',
  password: 'hunter22',
  notes: 'a note',
  custom: { 'API key': 'k-1', PIN: '0000', 'Shipping address': '1 Road', Colour: 'blue' },
  groupId: 'g',
  tags: ['work'],
  icon: 0,
  customIconId: null,
  expires: false,
  expiryTime: null,
  expired: false,
  created: '2026-01-01T10:00:00.000Z',
  modified: '2026-02-01T10:00:00.000Z',
  otp: null,
  otpReadable: true,
  historyCount: 0,
  inBin: false,
  previousGroupId: null,
  ...over,
});

describe('entry view', () => {
  it('masks the password and secret-looking custom fields until shown', async () => {
    app = mount(VaultEntryPanel, { target, props: { entry: entry(), groupName: 'Personal' } });
    await settle();
    expect($('[data-testid="vault-password-value"]').textContent).toBe('••••••••••••');
    const values = [...target.querySelectorAll('dd span')].map((s) => s.textContent);
    expect(values).toEqual(expect.arrayContaining(['••••', 'blue']));
    expect(values.filter((v) => v === '••••')).toHaveLength(3);
    byText('Show').click();
    await settle();
    expect($('[data-testid="vault-password-value"]').textContent).toBe('hunter22');
    expect($('[data-testid="vault-history"]').textContent).toContain('No earlier versions yet.');
  });

  it('opens http links through the desktop and leaves other schemes as text', async () => {
    app = mount(VaultEntryPanel, { target, props: { entry: entry() } });
    await settle();
    const a = $('[data-testid="vault-entry-url"]');
    expect(a.tagName).toBe('A');
    a.click();
    await settle();
    expect(bridge.calls.filter((c) => c.cmd === 'plugin:opener|open_url').map((c) => c.args.url)).toEqual(['https://mail.example/']);
    unmount(app);
    app = mount(VaultEntryPanel, { target, props: { entry: entry({ url: 'javascript:alert(1)' }) } });
    await settle();
    expect($('[data-testid="vault-entry-url"]').tagName).toBe('SPAN');
  });

  it('shows an unreadable code instead of a wrong one', async () => {
    app = mount(VaultEntryPanel, { target, props: { entry: entry({ otp: 'otpauth://totp/x?secret=AB&digits=5', otpReadable: false }) } });
    await settle();
    expect($('[data-testid="vault-totp"]').textContent).toContain('This entry’s code settings can’t be read.');
    expect($('[data-testid="vault-totp-code"]')).toBeNull();
  });
});

describe('editor', () => {
  it('hands the form as a change set; the generator and the strength bar', async () => {
    const applied: EntryChanges[] = [];
    app = mount(VaultEntryPanel, { target, props: { entry: entry(), editing: true, onApply: (c: EntryChanges) => applied.push(c) } });
    await settle();
    const pw = $('[data-testid="edit-password"]') as HTMLInputElement;
    expect(pw.value).toBe('hunter22');
    pw.value = 'aaa';
    pw.dispatchEvent(new Event('input'));
    await settle();
    expect(target.querySelector('.strength')!.textContent).toContain('Very weak: use a longer passphrase');
    expect((target.querySelector('.strength .bar div') as HTMLElement).style.width).toBe('20%');
    $('[data-testid="vault-gen-toggle"]').click();
    await settle();
    for (const box of target.querySelectorAll('[data-testid="vault-generator"] input[type="checkbox"]')) {
      if ((box as HTMLInputElement).checked && (box.parentElement!.textContent ?? '').trim() !== 'No look-alikes') (box as HTMLElement).click();
    }
    await settle();
    ($('[data-testid="vault-generator"]').querySelector('button') as HTMLElement).click();
    await settle();
    expect(pw.value).toBe('aaa');
    const otp = $('[data-testid="edit-otp"]') as HTMLInputElement;
    otp.value = 'jbsw y3dp';
    otp.dispatchEvent(new Event('input'));
    await settle();
    $('[data-testid="vault-entry-apply"]').click();
    expect(applied).toHaveLength(1);
    expect(applied[0]).toMatchObject({ password: 'aaa', otp: 'otpauth://totp/Mail?secret=JBSWY3DP', tags: ['work'] });
  });
});

describe('code view', () => {
  it('ticks every second and groups the code', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'setTimeout', 'clearTimeout', 'Date'] });
    vi.setSystemTime(59_000);
    app = mount(TotpCodeView, { target, props: { uri: 'otpauth://totp/x?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&digits=8' } });
    await vi.waitFor(() => expect($('[data-testid="vault-totp-code"]').textContent).toBe('9428 7082'));
    expect(target.textContent).toContain('1 s');
    vi.setSystemTime(60_000);
    await vi.advanceTimersByTimeAsync(1000);
    await vi.waitFor(() => expect(target.textContent).toContain('30 s'));
    expect($('[data-testid="vault-totp-code"]').textContent).not.toBe('9428 7082');
  });
});
