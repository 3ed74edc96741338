// @vitest-environment happy-dom
// The reader pane as a mounted component over the fake bridge: the remote-content choice
// of the open message reaches the window (replies quote with it).
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, expect, it } from 'vitest';
import type { MailMessage } from '../../../src/features/mail/store';
import ReaderPane from '../../../src/features/mail/ReaderPane.svelte';
import { signInAs } from '../../support/fake-address-book';
import { FakeBridge } from '../../support/fake-bridge';

let target: HTMLElement;
let app: Record<string, unknown> | null = null;
afterEach(() => {
  if (app) unmount(app);
  target?.remove();
});

const message: MailMessage = {
  id: 'm1', accountId: 'a', folderId: 'inbox', from: { name: 'Ann', email: 'ann@x.example' }, subject: 'Hi',
  receivedAt: '2026-12-01T10:00:00.000Z', isRead: true, hasAttachments: false, encrypted: true, signedOk: false,
  sigStatus: 'none', preview: '', flag: null, answered: false, forwarded: false, serverPurgedAt: null, body: '',
};

it('tells the window the remote-content choice of the open message', async () => {
  const bridge = new FakeBridge().install();
  bridge.answer('store_get_headers', null);
  signInAs();
  const choices: Array<[string, boolean]> = [];
  target = document.createElement('div');
  document.body.appendChild(target);
  app = mount(ReaderPane, { target, props: { message, body: 'Hello', onRemoteChoice: (id: string, allowed: boolean) => choices.push([id, allowed]) } });
  for (let i = 0; i < 5; i++) {
    await new Promise((r) => setTimeout(r, 0));
    flushSync();
  }
  expect(choices.at(-1)).toEqual(['m1', false]);
  expect(target.querySelector('[data-testid="reader-body"]')?.textContent).toBe('Hello');
});
