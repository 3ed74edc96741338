// Keeps a conversation that was read to its end at its end while its box changes size (the
// window made narrower or lower lays the messages out taller): scrolled up, it stays where
// the reader left it.

/// How far from the end still counts as at the end, in pixels.
export const AT_END_PX = 80;

export function atEnd(el: HTMLElement): boolean {
  return el.scrollHeight - el.scrollTop - el.clientHeight <= AT_END_PX;
}

/// A Svelte action on the scrolling box.
export function stickToEnd(el: HTMLElement): { destroy(): void } {
  let pinned = atEnd(el);
  const onScroll = () => {
    pinned = atEnd(el);
  };
  el.addEventListener('scroll', onScroll, { passive: true });
  const resized = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(() => {
    if (pinned) el.scrollTop = el.scrollHeight;
  });
  resized?.observe(el);
  return {
    destroy() {
      el.removeEventListener('scroll', onScroll);
      resized?.disconnect();
    },
  };
}
