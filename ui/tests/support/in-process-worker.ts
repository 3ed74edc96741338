// A viewer's worker run in the test's own thread: each request's bytes (or text) go to
// `answer`, whose result (or thrown error) comes back as the worker would post it; an answer
// of undefined makes a worker that never answers.
import type { WorkerLike } from '../../src/components/viewers/viewerWorker';

export class InProcessWorker<I extends Uint8Array | string = Uint8Array> implements WorkerLike {
  onmessage: ((e: MessageEvent) => void) | null = null;
  onerror: ((e: ErrorEvent) => void) | null = null;
  terminated = false;
  constructor(
    private readonly answer: ((input: I) => unknown) | undefined,
    /// The error message the worker would not pass on (the viewer's failure text instead).
    private readonly unnamed = '',
  ) {}
  postMessage(m: { id: number; bytes?: Uint8Array; text?: string }) {
    const answer = this.answer;
    if (!answer) return;
    Promise.resolve()
      .then(() => answer((m.text ?? m.bytes) as I))
      .then(
        (ok) => this.onmessage?.({ data: { id: m.id, ok } } as MessageEvent),
        (e: unknown) => {
          const message = e instanceof Error && !(e instanceof RangeError) && e.message !== this.unnamed ? e.message : null;
          this.onmessage?.({ data: { id: m.id, error: message } } as MessageEvent);
        },
      );
  }
  terminate() {
    this.terminated = true;
  }
}
