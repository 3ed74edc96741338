// @vitest-environment happy-dom
// The photo gallery: index arithmetic and the keep set, the load order and its stop by a
// newer generation, the byte bounds, swipes and zoom, and the keys on the mounted gallery.
import { flushSync, mount, tick, unmount } from 'svelte';
import { afterEach, describe, expect, it } from 'vitest';
import { setClock } from '../../../src/lib/clock';
import { FakeClock } from '../../support/fake-clock';
import PhotoGallery from '../../../src/features/files/PhotoGallery.svelte';
import {
  clampIndex,
  keepSet,
  keyAction,
  loadOrder,
  PHOTO_OPEN_LIMIT,
  PhotoWindow,
  stepIndex,
  ZoomPan,
  type GalleryItem,
} from '../../../src/features/files/gallery';

const photos = (n: number, size = 10): GalleryItem[] =>
  Array.from({ length: n }, (_, i) => ({ id: `p${i}`, filename: `photo-${i}.png`, contentType: 'image/png', sizeBytes: size }));

/// A loader that answers when told, recording what was asked in order.
function controlledLoader() {
  const asked: string[] = [];
  const pending = new Map<string, (b: Uint8Array) => void>();
  const load = (item: GalleryItem) =>
    new Promise<Uint8Array>((resolve) => {
      asked.push(item.id);
      pending.set(item.id, resolve);
    });
  const answer = async (id: string, bytes = new Uint8Array(10)) => {
    pending.get(id)!(bytes);
    for (let i = 0; i < 5; i++) await Promise.resolve();
  };
  return { asked, load, answer };
}

const urls = () => {
  const live = new Set<string>();
  let n = 0;
  return {
    live,
    make: () => {
      const u = `blob:${++n}`;
      live.add(u);
      return u;
    },
    revoke: (u: string) => live.delete(u),
  };
};

describe('index arithmetic and the keep set', () => {
  it.each([
    [0, -1, 5, 4],
    [4, 1, 5, 0],
    [2, 7, 5, 4],
    [0, -11, 5, 4],
    [3, 0, 0, 0],
  ])('step from %i by %i in %i is %i', (i, off, len, want) => expect(stepIndex(i, off, len)).toBe(want));

  it.each([
    [-3, 5, 0],
    [9, 5, 4],
    [2, 5, 2],
    [3, 0, 0],
  ])('jump to %i in %i is %i', (i, len, want) => expect(clampIndex(i, len)).toBe(want));

  it('keeps all three of 3 photos with keepAround 40, and 2A+1 of a long list', () => {
    expect([...keepSet(photos(3), 0, 40)].sort()).toEqual(['p0', 'p1', 'p2']);
    expect(keepSet(photos(200), 100, 40).size).toBe(81);
    expect([...keepSet(photos(10), 0, 2)]).toEqual(['p8', 'p9', 'p0', 'p1', 'p2']);
  });

  it('loads nearest first, next before previous', () => {
    expect(loadOrder(10, 5, 40)).toEqual([5, 6, 4, 7, 3, 8, 2, 9, 1, 0]);
    expect(loadOrder(10, 0, 2)).toEqual([0, 1, 9, 2, 8]);
    expect(loadOrder(1, 0, 40)).toEqual([0]);
  });
});

describe('the window of photos in memory', () => {
  it('loads one after another in order; a new generation stops the old loads and evicts', async () => {
    const l = controlledLoader();
    const u = urls();
    const w = new PhotoWindow(l.load, () => {}, u);
    const items = photos(10);
    void w.show(items, 0, 2);
    expect(l.asked).toEqual(['p0']);
    await l.answer('p0');
    expect(l.asked).toEqual(['p0', 'p1']);
    await l.answer('p1');
    expect(l.asked).toEqual(['p0', 'p1', 'p9']);
    // The user moves on to 5 while p9 loads: p9 is not kept, nothing more of the old round.
    void w.show(items, 5, 2);
    expect([...w.loaded.keys()]).toEqual([]);
    expect(u.live.size).toBe(0);
    expect(l.asked.at(-1)).toBe('p5');
    await l.answer('p9');
    expect(w.loaded.has('p9')).toBe(false);
    await l.answer('p5');
    expect(l.asked.slice(3)).toEqual(['p5', 'p6']);
    w.close();
  });

  it('marks a failed load and never retries it; the others go on', async () => {
    const asked: string[] = [];
    const w = new PhotoWindow(async (item) => {
      asked.push(item.id);
      if (item.id === 'p1') throw new Error('no');
      return new Uint8Array(1);
    }, () => {}, urls());
    await w.show(photos(3), 0, 40);
    await w.show(photos(3), 1, 40);
    expect(asked).toEqual(['p0', 'p1', 'p2']);
    expect([...w.failed]).toEqual(['p1']);
  });

  it('bounds bytes: a photo above the open limit fails unread; neighbours stop past the budget, the current one loads', async () => {
    const items = photos(5, 100);
    items[2]!.sizeBytes = PHOTO_OPEN_LIMIT + 1;
    const asked: string[] = [];
    const w = new PhotoWindow(async (item) => {
      asked.push(item.id);
      return new Uint8Array(100);
    }, () => {}, urls(), 250);
    await w.show(items, 2, 40);
    expect(w.failed.has('p2')).toBe(true);
    expect(asked).toEqual(['p3', 'p1', 'p4']);
    // Past the budget of 250 bytes no neighbour loads, but the current photo still does.
    await w.show(items, 0, 40);
    expect(asked).toEqual(['p3', 'p1', 'p4', 'p0']);
    expect(w.heldBytes).toBeGreaterThan(250);
  });

  it('revokes every address on teardown', async () => {
    const u = urls();
    const w = new PhotoWindow(async () => new Uint8Array(1), () => {}, u);
    await w.show(photos(4), 0, 40);
    expect(u.live.size).toBe(4);
    w.close();
    expect(u.live.size).toBe(0);
  });
});

describe('zoom, pan and swipes', () => {
  const drag = (z: ZoomPan, dx: number, dy = 0) => {
    z.down(1, 100, 100);
    z.move(1, 100 + dx, 100 + dy);
    return z.up(1, 100 + dx, 100 + dy);
  };

  it('turns at 40 px, not at 39, and not while zoomed', () => {
    expect(drag(new ZoomPan(), -39)).toBe(null);
    expect(drag(new ZoomPan(), -40)).toBe('next');
    expect(drag(new ZoomPan(), 40)).toBe('previous');
    expect(drag(new ZoomPan(), 40, 60)).toBe(null);
    const z = new ZoomPan();
    z.setScale(2);
    expect(drag(z, -80)).toBe(null);
    expect([z.x, z.y]).toEqual([-80, 0]);
  });

  it('clamps the scale and re-centres when not zoomed; wheel, double click and pinch', () => {
    const z = new ZoomPan();
    z.wheel(-1);
    expect(z.scale).toBeCloseTo(1.15);
    z.setScale(50);
    expect(z.scale).toBe(8);
    z.x = 30;
    z.setScale(0.2);
    expect([z.scale, z.x]).toEqual([1, 0]);
    z.doubleClick(3000, 1000);
    expect(z.scale).toBe(3);
    z.doubleClick(3000, 1000);
    expect(z.scale).toBe(1);
    z.doubleClick(0, 0);
    expect(z.scale).toBe(2);
    z.reset();
    z.down(1, 0, 0);
    z.down(2, 100, 0);
    z.move(2, 200, 0);
    expect(z.scale).toBe(2);
    expect(z.up(2, 200, 0)).toBe(null);
  });

  it('Escape resets the zoom, then leaves fullscreen, then closes; Space needs two photos', () => {
    const s = { len: 5, zoomed: true, fullscreen: true, canClose: true };
    expect(keyAction('Escape', s)).toBe('reset-zoom');
    expect(keyAction('Escape', { ...s, zoomed: false })).toBe('leave-fullscreen');
    expect(keyAction('Escape', { ...s, zoomed: false, fullscreen: false })).toBe('close');
    expect(keyAction(' ', { ...s, len: 1 })).toBe(null);
    expect(keyAction(' ', s)).toBe('toggle-slideshow');
  });
});

describe('the mounted gallery', () => {
  let app: Record<string, unknown> | null = null;
  let target: HTMLElement;
  afterEach(() => {
    if (app) unmount(app);
    app = null;
    target?.remove();
  });
  const settle = async () => {
    for (let i = 0; i < 8; i++) {
      await tick();
      await new Promise((r) => setTimeout(r, 0));
    }
    flushSync();
  };
  const el = (id: string) => target.querySelector(`[data-testid="${id}"]`) as HTMLElement;
  const key = (k: string) => window.dispatchEvent(new KeyboardEvent('keydown', { key: k, cancelable: true }));

  function show(props: Record<string, unknown>) {
    target = document.createElement('div');
    document.body.appendChild(target);
    app = mount(PhotoGallery, { target, props: { items: [], load: async () => new Uint8Array([1, 2, 3]), ...props } });
  }

  it('steps with arrows and keys, wraps from the first to the last, and Escape goes zoom, fullscreen, close', async () => {
    let closes = 0;
    const wanted: boolean[] = [];
    show({ items: photos(5), onClose: () => closes++, fullscreen: (on: boolean) => wanted.push(on) });
    await settle();
    expect(el('gallery-counter').textContent).toBe('1 / 5');
    key('ArrowLeft');
    await settle();
    expect([el('gallery-counter').textContent, el('gallery-name').textContent]).toEqual(['5 / 5', 'photo-4.png']);
    el('gallery-next').click();
    await settle();
    expect(el('gallery-counter').textContent).toBe('1 / 5');
    expect(target.querySelectorAll('[data-thumb] img').length).toBe(5);

    el('gallery-fullscreen').click();
    await settle();
    expect(el('gallery-fullscreen').getAttribute('aria-label')).toBe('Leave fullscreen');
    el('gallery-viewer').dispatchEvent(new WheelEvent('wheel', { deltaY: -100, cancelable: true }));
    await settle();
    expect(el('gallery-layer').style.transform).toContain('scale(1.15)');
    key('Escape');
    await settle();
    expect([el('gallery-layer').style.transform.includes('scale(1)'), wanted, closes]).toEqual([true, [true], 0]);
    key('Escape');
    await settle();
    expect([wanted, closes]).toEqual([[true, false], 0]);
    key('Escape');
    expect(closes).toBe(1);
  });

  it('Space with one photo does nothing; a shrinking list clamps the index; the slideshow toggles', async () => {
    show({ items: photos(1) });
    await settle();
    key(' ');
    await settle();
    expect(el('gallery-play').getAttribute('aria-pressed')).toBe('false');
    expect((el('gallery-play') as HTMLButtonElement).disabled).toBe(true);
    unmount(app!);

    const props = $state({ items: photos(4), initialIndex: 3 });
    target.remove();
    target = document.createElement('div');
    document.body.appendChild(target);
    app = mount(PhotoGallery, { target, props: { load: async () => new Uint8Array(1), get items() { return props.items; }, get initialIndex() { return props.initialIndex; } } });
    await settle();
    expect(el('gallery-counter').textContent).toBe('4 / 4');
    key(' ');
    await settle();
    expect(el('gallery-play').getAttribute('aria-pressed')).toBe('true');
    key('ArrowRight');
    await settle();
    expect(el('gallery-play').getAttribute('aria-pressed')).toBe('false');
    key('ArrowLeft');
    await settle();
    props.items = photos(4).slice(0, 3);
    await settle();
    expect([el('gallery-counter').textContent, el('gallery-name').textContent]).toEqual(['3 / 3', 'photo-2.png']);
  });

  it('the slideshow steps every 5000 ms until an arrow stops it', async () => {
    const clock = new FakeClock().install();
    try {
      show({ items: photos(3) });
      await settle();
      el('gallery-play').click();
      await settle();
      clock.advance(4999);
      await settle();
      expect(el('gallery-counter').textContent).toBe('1 / 3');
      clock.advance(1);
      await settle();
      expect(el('gallery-counter').textContent).toBe('2 / 3');
      clock.advance(5000);
      await settle();
      expect(el('gallery-counter').textContent).toBe('3 / 3');
      el('gallery-prev').click();
      await settle();
      clock.advance(20000);
      await settle();
      expect([el('gallery-counter').textContent, el('gallery-play').getAttribute('aria-pressed')]).toEqual(['2 / 3', 'false']);
    } finally {
      setClock(null);
    }
  });

  it('shows the empty list, a loading photo and a failed one', async () => {
    show({ items: [] });
    await settle();
    expect([el('gallery-viewer').textContent?.includes('No photos here.'), el('gallery-counter').textContent]).toEqual([true, '0 / 0']);
    unmount(app!);
    target.remove();
    show({ items: photos(2), load: (i: GalleryItem) => (i.id === 'p0' ? Promise.reject(new Error('x')) : new Promise(() => {})) });
    await settle();
    expect(el('gallery-viewer').textContent).toContain('Could not open photo-0.png.');
    key('ArrowRight');
    await settle();
    expect([el('gallery-viewer').textContent?.includes('Loading photo-1.png…'), !!el('gallery-loading')]).toEqual([true, true]);
  });
});
