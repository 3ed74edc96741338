// The MIME parser off the window's thread: a large or hostile raw message takes the
// worker's time, not the window's. It answers the parser's result with the attachments'
// bytes handed over, not copied.
import PostalMime from 'postal-mime';

self.onmessage = async (e: MessageEvent<{ raw: string }>) => {
  try {
    const email = await PostalMime.parse(e.data.raw, { attachmentEncoding: 'arraybuffer' });
    const buffers = email.attachments.map((a) => a.content).filter((c): c is ArrayBuffer => c instanceof ArrayBuffer);
    (self as unknown as Worker).postMessage({ email }, buffers);
  } catch (err) {
    (self as unknown as Worker).postMessage({ error: String(err) });
  }
};
