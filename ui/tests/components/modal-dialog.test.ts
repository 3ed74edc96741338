// @vitest-environment happy-dom
// The modal frame as a mounted component.
import { createRawSnippet, flushSync, mount } from 'svelte';
import { beforeEach, describe, expect, it } from 'vitest';
import ModalDialog from '../../src/components/ModalDialog.svelte';
import { mounted, target, unmountNow, useMountTarget } from '../support/mount-target';

let closes = 0;

beforeEach(() => {
  closes = 0;
});
useMountTarget();

const body = createRawSnippet(() => ({ render: () => '<p class="content">Body</p>' }));

function show(props: Record<string, unknown> = {}) {
  mounted(mount(ModalDialog, { target, props: { title: 'Outbox', children: body, onClose: () => closes++, ...props } }));
  flushSync();
}

describe('modal dialog', () => {
  it('is a labelled modal card with header, body and no footer without content for it', () => {
    show({ icon: 'outbox', hint: 'queued' });
    const card = target.querySelector('[role="dialog"]') as HTMLElement;
    expect(card.getAttribute('aria-modal')).toBe('true');
    expect(card.getAttribute('aria-label')).toBe('Outbox');
    expect(card.querySelector('.title')?.textContent).toBe('Outbox');
    expect(card.querySelector('.hint')?.textContent).toBe('queued');
    expect(card.querySelector('[data-icon="outbox"]')?.getAttribute('width')).toBe('17');
    expect(card.querySelector('.content')).not.toBeNull();
    expect(card.querySelector('footer')).toBeNull();
    expect(card.style.getPropertyValue('--card-width')).toBe('560px');
    expect(card.style.getPropertyValue('--card-min-height')).toBe('');
  });

  it('shows the footnote in a footer, and the width and minimum height asked for', () => {
    show({ footnote: 'Encrypted', width: 'wide', minHeight: 400 });
    const card = target.querySelector('[role="dialog"]') as HTMLElement;
    expect(card.querySelector('.footnote')?.textContent).toBe('Encrypted');
    expect(card.style.getPropertyValue('--card-width')).toBe('880px');
    expect(card.style.getPropertyValue('--card-min-height')).toBe('400px');
  });

  it('closes on Escape anywhere and on the close button; the backdrop only when asked', () => {
    show();
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    (target.querySelector('.close') as HTMLButtonElement).click();
    (target.querySelector('.backdrop') as HTMLButtonElement).click();
    expect(closes).toBe(2);
    unmountNow();
    show({ dismissOnBackdrop: true });
    (target.querySelector('.backdrop') as HTMLButtonElement).click();
    expect(closes).toBe(3);
  });
});
