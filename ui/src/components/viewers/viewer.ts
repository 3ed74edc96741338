// What every viewer takes, and the helpers the markup viewers share.
import { purify } from '../../lib/html/sanitize';

export interface ViewerProps {
  bytes: Uint8Array;
  contentType: string;
  filename: string;
  onExtractEntry?: (name: string, bytes: Uint8Array) => void;
}

/// UTF-8 with invalid sequences replaced.
export const decodeText = (bytes: Uint8Array) => new TextDecoder('utf-8').decode(bytes);

/// Markup with no form, frame, embedded object, outside link, base or sheet of its own.
export const FORBID_MARKUP = ['form', 'input', 'button', 'iframe', 'object', 'embed', 'link', 'base', 'style'];

export function sanitizeMarkup(html: string, forbid: readonly string[] = FORBID_MARKUP): string {
  return purify().sanitize(html, { USE_PROFILES: { html: true }, FORBID_TAGS: [...forbid] }) as string;
}

