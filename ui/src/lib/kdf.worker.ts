// A key derivation off the window's thread: one request (perhaps after a start ahead of it), answered with the derived bytes
// handed over (not copied), after which the page ends this worker and its memory goes.
// Nothing of the key material is logged; the request's copy of it is zeroed here.
import { deriveHere, simd, type KdfRequest } from './kdfWork';

self.onmessage = async (e: MessageEvent<KdfRequest | { op: 'prepare' }>) => {
  const post = (self as unknown as Worker).postMessage.bind(self);
  if (e.data.op === 'prepare') {
    // Started ahead of its derivation: the module compiles meanwhile; the derivation that
    // follows answers.
    simd().catch(() => {
      // the derivation loads it again and reports what fails then
    });
    return;
  }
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
