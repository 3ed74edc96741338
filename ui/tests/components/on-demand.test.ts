// @vitest-environment happy-dom
// A screen whose code loads when it is first shown.
import { flushSync, mount, unmount, type Component } from 'svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import EmptyState from '../../src/components/EmptyState.svelte';
import OnDemand from '../../src/components/OnDemand.svelte';

let target: HTMLElement | null = null;
let app: Record<string, unknown> | null = null;
afterEach(() => {
  if (app) unmount(app);
  app = null;
  target?.remove();
  vi.restoreAllMocks();
});

const settle = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
  flushSync();
};

function show(load: () => Promise<{ default: Component<any> }>, props: { icon: string; text: string; testid: string }) {
  target = document.createElement('div');
  document.body.appendChild(target);
  app = mount(OnDemand, { target, props: { load, props } });
  flushSync();
}

describe('on-demand screen', () => {
  it('renders the loaded component with its props once its code has loaded, loading it once', async () => {
    const load = vi.fn(async () => ({ default: EmptyState }));
    show(load, { icon: 'inbox', text: 'Nothing here', testid: 'empty' });
    expect(target!.querySelector('[data-testid="empty"]')).toBeNull();
    await settle();
    expect(target!.querySelector('[data-testid="empty"] p')?.textContent).toBe('Nothing here');
    expect(target!.querySelector('[data-icon="inbox"]')).not.toBeNull();
    expect(load).toHaveBeenCalledTimes(1);
  });

  it('shows nothing and says so in the log when the code cannot be loaded', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    show(() => Promise.reject(new Error('no such chunk')), { icon: 'inbox', text: 'x', testid: 'empty' });
    await settle();
    expect(target!.innerHTML.replace(/<!---->/g, '')).toBe('');
    expect(logged).toHaveBeenCalledWith('loading a screen failed', expect.any(Error));
  });
});
