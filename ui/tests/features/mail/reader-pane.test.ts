// @vitest-environment happy-dom
// The reader as a mounted component: the attachment preview layer and the "⋯" menu.
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import Reader from '../../../src/features/mail/Reader.svelte';
import { MessageReader, type ReaderDeps } from '../../../src/features/mail/reader';
import type { MailMessage } from '../../../src/features/mail/store';

const PNG = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
const item: MailMessage = {
  id: 'm1', accountId: 'a', folderId: 'inbox', from: { name: 'Ann Lee', email: 'ann@x.example' }, subject: 'Photos',
  receivedAt: '2026-12-01T10:00:00.000Z', isRead: true, hasAttachments: true, encrypted: true, signedOk: false,
  sigStatus: 'none', preview: '', flag: null, answered: false, forwarded: false, serverPurgedAt: null, body: '',
};

const deps = (filename = 'harbour.png'): ReaderDeps => ({
  settings: () => ({ allowImagesInMail: false, mailViewHtml: false, proxyRemoteImages: false }),
  getHeaders: async () => ({ to: [], cc: [], attachments: [{ id: 'att1', filename, contentType: 'image/png', sizeBytes: PNG.length }] }),
  ensureAttachmentsCached: async () => {},
  fetchRaw: () => Promise.reject(new Error('none')),
  parseRaw: () => Promise.reject(new Error('none')),
  listCachedAttachments: async () => [],
  getCachedHtml: async () => null,
  getCachedRaw: async () => null,
  cachedAttachmentBase64: async () => 'iVBORw0KGgo=',
  fetchServiceAttachment: async (a) => ({ filename: a.filename, contentType: a.contentType, bytes: PNG }),
  getImageProxy: async () => null,
  setFlag: async () => {},
  saveDialog: async () => null,
  writeFile: async () => {},
  writeTextFile: async () => {},
  canPreview: (a) => a.contentType === 'image/png',
});

let target: HTMLElement;
let app: Record<string, unknown> | null = null;
afterEach(() => {
  if (app) unmount(app);
  app = null;
  target?.remove();
});
const settle = async () => {
  for (let i = 0; i < 5; i++) {
    await new Promise((r) => setTimeout(r, 0));
    flushSync();
  }
};
async function render(filename?: string) {
  target = document.createElement('div');
  document.body.appendChild(target);
  const reader = new MessageReader(deps(filename));
  app = mount(Reader, { target, props: { item, body: 'Hello', reader } });
  await settle();
  return reader;
}
const $ = (sel: string) => document.body.querySelector<HTMLElement>(sel);
const escape = () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));

describe('Reader', () => {
  it('names a sender\'s attachment without the characters that turn it around, on its chip and over its preview', async () => {
    // shown with the override kept, the name reads "invoiceexe.pdf"
    await render('invoice\u202Efdp.exe');
    const chip = $('[data-testid="reader-attachment"]')!;
    expect([chip.querySelector('.fname')!.textContent, chip.getAttribute('title')]).toEqual(['invoicefdp.exe', 'Open “invoicefdp.exe”']);
    chip.click();
    await vi.waitFor(async () => {
      await settle();
      if (!$('[data-testid="preview-name"]')) throw new Error('no preview');
    });
    expect($('[data-testid="preview-name"]')!.textContent).toBe('invoicefdp.exe');
    escape();
  });

  it('previews an image attachment as an image of its bytes, and Escape closes the layer', async () => {
    await render();
    $('[data-testid="reader-attachment"]')!.click();
    // The image viewer is loaded on first use.
    await vi.waitFor(
      async () => {
        await settle();
        if (!$('[data-testid="attachment-preview"] img')) throw new Error('no image preview');
      },
      { timeout: 20_000, interval: 10 },
    );
    const img = $('[data-testid="attachment-preview"] img') as HTMLImageElement | null;
    expect(img).not.toBeNull();
    expect(img!.getAttribute('src')).toMatch(/^blob:/);
    expect(img!.alt).toBe('harbour.png');
    escape();
    await settle();
    expect($('[data-testid="attachment-preview"]')).toBeNull();
  });

  it('names each attachment as it would be saved: no direction override, no folder', async () => {
    target = document.createElement('div');
    document.body.appendChild(target);
    const names = ['invoice\u202Efdp.exe', '../../.config/autostart/x.desktop', 'harbour.png'];
    const reader = new MessageReader({
      ...deps(),
      getHeaders: async () => ({
        to: [],
        cc: [],
        attachments: names.map((filename, i) => ({ id: `att${i}`, filename, contentType: 'application/octet-stream', sizeBytes: 3 })),
      }),
    });
    app = mount(Reader, { target, props: { item, body: 'Hello', reader } });
    await settle();
    const chips = [...document.body.querySelectorAll<HTMLElement>('[data-testid="reader-attachment"]')];
    expect(chips.map((c) => c.querySelector('.fname')!.textContent)).toEqual(['invoicefdp.exe', 'x.desktop', 'harbour.png']);
    expect(chips[0]!.title).toBe('Open “invoicefdp.exe”');
  });

  it('shows a sender and the recipients by their names without direction overrides, and a name that holds another address by the address', async () => {
    target = document.createElement('div');
    document.body.appendChild(target);
    const reader = new MessageReader({
      ...deps(),
      getHeaders: async () => ({
        // shown as given, the first name turns the rest of the line around
        to: [{ name: 'Eve \u202E', email: 'eve@x.example' }, { name: 'Bo\u200Fb', email: 'bob@x\u202E.example' }],
        cc: [{ name: '\u2067Cy\u2069', email: 'cy@x.example' }],
        attachments: [],
      }),
    });
    // "Support" and, turned around, "support@bank.example", from someone else
    const spoof = { ...item, from: { name: 'Support \u202Eelpmaxe.knab@troppus', email: 'x@evil.example' } };
    app = mount(Reader, { target, props: { item: spoof, body: 'Hello', reader } });
    await settle();
    expect($('[data-testid="reader-from"]')!.textContent).toBe('x@evil.example');
    expect($('.from .addr')).toBeNull();
    expect($('[data-testid="reader-to"]')!.textContent).toBe('to Eve <eve@x.example>, Bob <bob@x.example>');
    expect($('[data-testid="reader-cc"]')!.textContent).toBe('cc Cy <cy@x.example>');
    // Clipped to a few lines, the whole list is in the tip.
    expect($('[data-testid="reader-to"]')!.title).toBe('Eve <eve@x.example>, Bob <bob@x.example>');
    unmount(app);
    target.remove();

    // A plain name, and one that names the sender's own address, show as given.
    for (const [name, email] of [['Ann \u202ELee', 'ann@x.example'], ['Ann (ANN@x.example)', 'ann@x.example']] as const) {
      target = document.createElement('div');
      document.body.appendChild(target);
      app = mount(Reader, { target, props: { item: { ...item, from: { name, email } }, body: 'Hello', reader: new MessageReader(deps()) } });
      await settle();
      expect([$('[data-testid="reader-from"]')!.textContent, $('.from .addr')!.textContent]).toEqual([name.replace('\u202E', ''), email]);
      unmount(app);
      target.remove();
    }
    app = null;
  });

  it('offers no block for a message from the user\'s own address', () => {
    const reader = new MessageReader({ ...deps(), blocklist: { ready: () => true, add: async () => {} }, isOwnAddress: (e) => e === 'me@q.example' });
    const perms = { blockedSenders: true, contacts: true };
    expect(reader.offers(item, perms).block).toBe(true);
    expect(reader.offers({ ...item, from: { name: 'Me', email: 'me@q.example' } }, perms).block).toBe(false);
  });

  it('closes the "⋯" menu on Escape', async () => {
    await render();
    $('[data-testid="reader-more"]')!.click();
    flushSync();
    expect($('[data-testid="reader-print"]')).not.toBeNull();
    escape();
    flushSync();
    expect($('[data-testid="reader-print"]')).toBeNull();
    expect($('[data-testid="reader-more"]')!.getAttribute('aria-expanded')).toBe('false');
  });
});
