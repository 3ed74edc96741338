// @vitest-environment happy-dom
// A conversation read to its end stays at its end when its box changes size; one scrolled up
// stays where it was.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { stickToEnd } from '../../../src/features/chat/stickToEnd';

let resize: (() => void) | null = null;

beforeEach(() => {
  vi.stubGlobal(
    'ResizeObserver',
    class {
      constructor(cb: () => void) {
        resize = cb;
      }
      observe() {}
      disconnect() {
        resize = null;
      }
    },
  );
});
afterEach(() => {
  vi.unstubAllGlobals();
  resize = null;
});

/// A scrolling box of `height` showing `content` pixels, scrolled to `top`.
function box(content: number, height: number, top: number) {
  const el = document.createElement('div');
  let scrollHeight = content;
  let scrollTop = top;
  Object.defineProperty(el, 'scrollHeight', { get: () => scrollHeight });
  Object.defineProperty(el, 'clientHeight', { get: () => height });
  Object.defineProperty(el, 'scrollTop', {
    get: () => scrollTop,
    set: (v: number) => {
      scrollTop = Math.max(0, Math.min(v, scrollHeight - height));
    },
  });
  return {
    el,
    // The window got narrower: the same messages are laid out taller, the place kept.
    reflow(taller: number) {
      scrollHeight += taller;
      resize?.();
    },
    scrollTo(v: number) {
      el.scrollTop = v;
      el.dispatchEvent(new Event('scroll'));
    },
  };
}

describe('a conversation kept at its end', () => {
  it.each([
    { what: 'read to its end', top: 600, after: 900 },
    { what: 'a few pixels short of its end', top: 560, after: 900 },
    { what: 'scrolled up to older messages', top: 100, after: 100 },
  ])('$what, then laid out taller, is at scrollTop $after', ({ top, after }) => {
    const b = box(1000, 400, top);
    const action = stickToEnd(b.el);
    b.reflow(300);
    expect(b.el.scrollTop).toBe(after);
    action.destroy();
  });

  it('follows the reader: scrolled up after the start it stays put, back at the end it sticks again', () => {
    const b = box(1000, 400, 600);
    const action = stickToEnd(b.el);
    b.scrollTo(200);
    b.reflow(100);
    expect(b.el.scrollTop).toBe(200);
    b.scrollTo(700);
    b.reflow(100);
    expect(b.el.scrollTop).toBe(800);
    action.destroy();
    expect(resize).toBeNull();
  });
});
