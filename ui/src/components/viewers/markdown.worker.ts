// The Markdown renderer off the window's thread: one file or text per request, answered as
// markup for the window to clean.
import { markdownHtml } from './markdown';

self.onmessage = (e: MessageEvent<{ id: number; bytes?: Uint8Array; text?: string }>) => {
  const { id, bytes, text } = e.data;
  let answer: unknown;
  try {
    answer = { id, ok: markdownHtml(text ?? bytes ?? '') };
  } catch {
    // A stack exhausted by nesting says nothing to the reader: the failure text does.
    answer = { id, error: null };
  }
  (self as unknown as Worker).postMessage(answer);
};
