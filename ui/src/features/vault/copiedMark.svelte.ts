// Copies a secret and marks which value was copied for a moment and a half; a failed copy
// marks nothing. `dispose` drops a pending unmark when the view goes away.
import { clearTimer, setTimer, type TimerId } from '../../lib/clock';
import { copySecret } from '../../lib/service';

export class CopiedMark {
  which: string | null = $state(null);
  #timer: TimerId | undefined;

  async copy(name: string, value: string): Promise<void> {
    if (value === '') return;
    try {
      await copySecret(value);
    } catch {
      // nothing copied: no mark claims it was
      return;
    }
    this.which = name;
    clearTimer(this.#timer);
    this.#timer = setTimer(() => (this.which = null), 1500);
  }

  dispose(): void {
    clearTimer(this.#timer);
  }
}
