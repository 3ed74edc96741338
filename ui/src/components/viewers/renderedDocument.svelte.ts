// A viewer's document made from its bytes by an abortable renderer (a worker): the latest
// bytes win, an earlier render still running is stopped, and a failure becomes the viewer's
// error text.
import { describeError } from '../../lib/errors/describe';

export interface RenderedDocument {
  readonly doc: string | null;
  readonly error: string | null;
}

export function renderedDocument(
  bytes: () => Uint8Array,
  render: (data: Uint8Array, signal: AbortSignal) => Promise<string>,
  failure: string,
): RenderedDocument {
  const state: { doc: string | null; error: string | null } = $state({ doc: null, error: null });
  let load = 0;
  $effect(() => {
    const data = bytes();
    const mine = ++load;
    state.doc = null;
    state.error = null;
    const stop = new AbortController();
    render(data, stop.signal).then(
      (doc) => {
        if (mine === load) state.doc = doc;
      },
      (e) => {
        if (mine === load) state.error = describeError(e, failure);
      },
    );
    return () => stop.abort();
  });
  return state;
}
