// @vitest-environment happy-dom
// The print view prints its document on its own, with the page set-up it was given.
import { flushSync, mount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import PrintView from '../../src/components/PrintView.svelte';
import { setBridge } from '../../src/lib/native/bridge';
import { FakeBridge } from '../support/fake-bridge';
import { mounted, target, useMountTarget } from '../support/mount-target';

let native: FakeBridge;

beforeEach(() => {
  native = new FakeBridge().install();
  native.on('webview_print', () => null);
});
afterEach(() => {
  setBridge(null);
});
useMountTarget();

const HTML = '<!doctype html><html><body><p>Doc</p></body></html>';

describe('print view', () => {
  it.each([
    ['with a page set-up', { size: 'letter', marginMm: 25 } as const, { size: 'letter', marginMm: 25, html: HTML }],
    ['without one', undefined, { html: HTML }],
  ])('prints the document it shows %s', async (_, page, args) => {
    mounted(mount(PrintView, { target, props: { html: HTML, page, onClose: () => {} } }));
    flushSync();
    const frame = target.querySelector('iframe') as HTMLIFrameElement;
    expect([frame.getAttribute('sandbox'), frame.getAttribute('srcdoc')]).toEqual(['allow-same-origin allow-modals', HTML]);
    (target.querySelector('[data-testid="print-button"]') as HTMLButtonElement).click();
    await new Promise((r) => setTimeout(r, 0));
    expect(native.callsOf('webview_print')).toEqual([args]);
  });
});
