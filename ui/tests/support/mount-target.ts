// The page tests' mount fixture: a fresh element in the document for each test to mount a
// component in, and whatever the test mounted taken down again when it ends.
import { unmount } from 'svelte';
import { afterEach, beforeEach } from 'vitest';

/// The running test's element (a live binding: read it inside the test, not at load).
export let target: HTMLElement;
let app: Record<string, unknown> | null = null;

/// Registers the fixture for the file's tests. Called after the file's own hooks, the target
/// is made after the file's set-up, and the component is gone before the file's own clean-up
/// runs (after-hooks run in the reverse order of their registration).
export function useMountTarget(): void {
  beforeEach(() => {
    target = document.createElement('div');
    document.body.appendChild(target);
  });
  afterEach(() => {
    unmountNow();
    target.remove();
  });
}

/// Keeps what `mount` answered, to be unmounted when the test ends; answers it.
export function mounted<T extends Record<string, unknown>>(component: T): T {
  app = component;
  return component;
}

/// Unmounts what the test mounted before the test ends (nothing when nothing is mounted).
export function unmountNow(): void {
  if (app) unmount(app);
  app = null;
}
