// Which PDF pages hold canvases, and how large those canvases are.
import { describe, expect, it } from 'vitest';
import { MAX_DRAWN_PAGES, canvasPixels, displayWidth, planPages } from '../../../src/components/viewers/pdfPages';

const set = (...n: number[]) => new Set(n);

describe('planning drawn pages', () => {
  it.each([
    ['the first screen', set(0, 1, 2), set(), [0, 1, 2], []],
    ['scrolled on: the new ones drawn, the ones left behind released', set(2, 3, 4), set(0, 1, 2), [3, 4], [0, 1]],
    ['nothing near', set(), set(5, 6), [], [5, 6]],
    ['more near than the cap: the middle ones', set(...Array.from({ length: 12 }, (_, i) => i + 100)), set(), [102, 103, 104, 105, 106, 107, 108, 109], []],
  ])('%s', (_, near, drawn, draw, release) => {
    expect(planPages(near, drawn)).toEqual({ draw, release });
  });

  it('never keeps more than the cap while scrolling through 300 pages', () => {
    const drawn = new Set<number>();
    for (let top = 0; top < 300; top += 3) {
      const near = new Set(Array.from({ length: 10 }, (_, i) => top + i).filter((p) => p < 300));
      const plan = planPages(near, drawn);
      for (const p of plan.release) drawn.delete(p);
      for (const p of plan.draw) drawn.add(p);
      expect(drawn.size).toBeLessThanOrEqual(MAX_DRAWN_PAGES);
    }
  });
});

describe('page sizes', () => {
  it.each([
    [1000, 976],
    [224, 200],
    [100, 200],
  ])('a pane %d px wide shows pages %d px wide', (pane, width) => expect(displayWidth(pane)).toBe(width));

  it.each([
    [1, 595.5, 842.25, { ratio: 1, width: 595, height: 842 }],
    [1.5, 400, 300, { ratio: 1.5, width: 600, height: 450 }],
    [3, 400, 300.7, { ratio: 2, width: 800, height: 601 }],
    [0, 10, 10, { ratio: 1, width: 10, height: 10 }],
  ])('pixel ratio %d at %d × %d', (dpr, w, h, px) => expect(canvasPixels(w, h, dpr)).toEqual(px));
});
