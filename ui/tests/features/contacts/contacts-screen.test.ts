// @vitest-environment happy-dom
// The contacts screen as a mounted component: where the form's error line is drawn.
import { flushSync, mount, unmount } from 'svelte';
import { writable } from 'svelte/store';
import { afterEach, expect, it } from 'vitest';
import ContactsScreen from '../../../src/features/contacts/ContactsScreen.svelte';
import { TEXTS } from '../../../src/features/contacts/listAndForm';

let target: HTMLElement;
let app: Record<string, unknown> | null = null;
afterEach(() => {
  if (app) unmount(app);
  target?.remove();
});

it('shows a refused save in the footer beside "Save", which stays in view however the form scrolls', async () => {
  target = document.createElement('div');
  document.body.appendChild(target);
  const store = { state: writable({ contacts: [], error: '', loaded: true }) };
  app = mount(ContactsScreen, { target, props: { store: store as never, onClose: () => {} } });
  flushSync();
  target.querySelector<HTMLElement>('[data-testid="contacts-new"]')!.click();
  flushSync();
  target.querySelector<HTMLElement>('[data-testid="contact-save"]')!.click();
  for (let i = 0; i < 3; i++) await new Promise((r) => setTimeout(r, 0));
  flushSync();
  const error = target.querySelector('[data-testid="contact-form-error"]');
  expect(error?.textContent).toBe(TEXTS.needNameOrEmail);
  expect(error?.closest('footer')).not.toBeNull();
  expect(target.querySelector('[data-testid="contact-form"] .error')).toBeNull();
});
