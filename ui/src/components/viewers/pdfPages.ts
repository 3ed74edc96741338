// Which pages of a PDF hold a drawn canvas: those near the view, at most a fixed number,
// so that a long document never holds more canvases than a few screens' worth.

/// Canvases kept at most, whatever the document's length.
export const MAX_DRAWN_PAGES = 8;

/// Pages listed at most. A page tree can claim any number of pages in a few bytes (its
/// nodes may share their children), and each listed page is an element of the pane; a
/// document past it shows its first pages and says so.
export const MAX_LISTED_PAGES = 10_000;

/// The display width of the pages in a pane: its width less 24 px, at least 200 px.
export const displayWidth = (paneWidth: number) => Math.max(200, paneWidth - 24);

/// The canvas's pixel size for a page drawn at `cssWidth` × `cssHeight`: the device pixel
/// ratio capped at 2, rounded down.
export function canvasPixels(cssWidth: number, cssHeight: number, devicePixelRatio: number) {
  const ratio = Math.min(2, Math.max(1, devicePixelRatio || 1));
  return { ratio, width: Math.floor(cssWidth * ratio), height: Math.floor(cssHeight * ratio) };
}

/// Pages (0-based) to keep drawn: the near ones, or when there are more than `max` of them
/// the `max` around the middle of the near ones; the pages to draw next, in order, and the
/// drawn pages to let go.
export function planPages(near: ReadonlySet<number>, drawn: ReadonlySet<number>, max = MAX_DRAWN_PAGES) {
  let keep = [...near].sort((a, b) => a - b);
  if (keep.length > max) {
    const start = Math.max(0, Math.floor((keep.length - max) / 2));
    keep = keep.slice(start, start + max);
  }
  const kept = new Set(keep);
  return {
    draw: keep.filter((p) => !drawn.has(p)),
    release: [...drawn].filter((p) => !kept.has(p)).sort((a, b) => a - b),
  };
}
