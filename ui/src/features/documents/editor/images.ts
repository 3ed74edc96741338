// Embedded images of the editing tree: ids, the size checks and the display sources.
import { IMAGE_TYPES, QVDOC_DOCUMENT_CAP, QVDOC_IMAGE_CAP, type QvdocImage } from '../../../lib/documents/qvdoc';

const MIB = 1024 * 1024;

/// "i" and one more than the highest numbered id.
export function nextImageId(media: readonly Pick<QvdocImage, 'id'>[]): string {
  let top = 0;
  for (const { id } of media) {
    const m = /^i(\d+)$/.exec(id);
    if (m) top = Math.max(top, Number(m[1]));
  }
  return `i${top + 1}`;
}

/// Why an image cannot be embedded, or null. `bodyLength` is the body's length in characters
/// without the images' own data (the media list holds that).
export function checkImage(type: string, size: number, media: readonly Pick<QvdocImage, 'data'>[], bodyLength: number): string | null {
  if (!(IMAGE_TYPES as readonly string[]).includes(type)) return 'Only PNG, JPEG, GIF and WebP images can be embedded.';
  if (size > QVDOC_IMAGE_CAP) return `That image is ${(size / MIB).toFixed(1)} MB. The per-image limit is 5 MB.`;
  const held = media.reduce((sum, m) => sum + m.data.length, 0);
  if (held + bodyLength + Math.ceil((size * 4) / 3) + MIB > QVDOC_DOCUMENT_CAP) {
    return 'Adding this image would push the document over its 25 MB limit.';
  }
  return null;
}

/// Gives every image with a known `data-ref` a data URL to show.
export function showImages(root: Element, media: readonly QvdocImage[]): void {
  const byId = new Map(media.map((m) => [m.id, m]));
  for (const img of Array.from(root.querySelectorAll('img[data-ref]'))) {
    const m = byId.get(img.getAttribute('data-ref') ?? '');
    if (m) img.setAttribute('src', `data:${m.type};base64,${m.data}`);
  }
}

/// The tree's HTML without the display sources of images that have a `data-ref`: what the
/// editor publishes and keeps in its undo snapshots (the media list holds the data).
export function htmlWithoutImageData(root: Element): string {
  const copy = root.cloneNode(true) as Element;
  for (const img of Array.from(copy.querySelectorAll('img[data-ref]'))) {
    if ((img.getAttribute('src') ?? '').startsWith('data:')) img.removeAttribute('src');
  }
  return copy.innerHTML;
}

/// An image's text alternative from its file name: the name without its last extension.
export const imageAlt = (filename: string): string => filename.replace(/\.[A-Za-z0-9]+$/, '');

/// How a figure is laid out in the editing area, from its `data-width` and `data-align`.
export function figureStyle(figure: Element): string | null {
  const width = figure.getAttribute('data-width');
  const align = figure.getAttribute('data-align');
  let style = width ? `width: ${width}%;` : '';
  if (align === 'center') style += ' margin-left: auto; margin-right: auto;';
  else if (align === 'right') style += ' float: right; margin: 0.25em 0 0.6em 1.2em;';
  else if (align === 'left') style += ' float: left; margin: 0.25em 1.2em 0.6em 0;';
  style = style.trim();
  return style === '' ? null : style;
}

export function showFigure(figure: Element): void {
  const style = figureStyle(figure);
  if (style === null) figure.removeAttribute('style');
  else figure.setAttribute('style', style);
}

/// A new figure for image `id`: centred, the picture and an empty caption.
export function newFigure(doc: Document, id: string, alt: string, src: string): HTMLElement {
  const figure = doc.createElement('figure');
  figure.setAttribute('data-align', 'center');
  const img = doc.createElement('img');
  img.setAttribute('data-ref', id);
  img.setAttribute('alt', alt);
  img.setAttribute('src', src);
  const caption = doc.createElement('figcaption');
  caption.appendChild(doc.createElement('br'));
  figure.append(img, caption);
  showFigure(figure);
  return figure;
}
