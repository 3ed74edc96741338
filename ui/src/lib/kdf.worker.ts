// A key derivation off the window's thread: one request, answered with the derived bytes
// handed over (not copied), after which the page ends this worker and its memory goes.
// Nothing of the key material is logged; the request's copy of it is zeroed here.
import { deriveHere, type KdfRequest } from './kdfWork';

self.onmessage = async (e: MessageEvent<KdfRequest>) => {
  const post = (self as unknown as Worker).postMessage.bind(self);
  try {
    const derived = await deriveHere(e.data);
    // A buffer of its own, exactly the result, goes over; the rest is zeroed here.
    const out = derived.slice();
    derived.fill(0);
    post({ ok: out }, [out.buffer]);
  } catch (err) {
    post({ error: err instanceof Error ? err.message : 'key derivation failed' });
  }
};
