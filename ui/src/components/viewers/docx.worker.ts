// The DOCX renderer off the window's thread: one document per request, answered as markup
// for the window to clean, or with the error to show.
import { DOCX_FAILURE } from './docx';
import { renderDocxMarkup } from './docxMarkup';

const post = (m: unknown) => (self as unknown as Worker).postMessage(m);

self.onmessage = async (e: MessageEvent<{ id: number; bytes: Uint8Array }>) => {
  const { id, bytes } = e.data;
  try {
    post({ id, ok: await renderDocxMarkup(bytes) });
  } catch (err) {
    post({ id, error: err instanceof Error && err.message && err.message !== DOCX_FAILURE ? err.message : null });
  }
};
