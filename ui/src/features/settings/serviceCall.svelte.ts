import { SESSION_NOT_READY, tokenOf, type TokenArea } from './tokens';

// One call to the service from a settings block: its error cleared when it starts, the block
// busy while it runs, and a failure told in the block's own words.
export class ServiceCall {
  busy = $state(false);
  error = $state('');

  async run(work: () => Promise<void>, failure: (e: unknown) => string): Promise<void> {
    this.error = '';
    this.busy = true;
    try {
      await work();
    } catch (e) {
      this.error = failure(e);
    } finally {
      this.busy = false;
    }
  }

  /// `run` with the area's CSRF token; without one the session is not ready yet.
  async runWithToken(area: TokenArea, work: (token: string) => Promise<void>, failure: (e: unknown) => string): Promise<void> {
    const token = tokenOf(area);
    if (!token) {
      this.error = SESSION_NOT_READY;
      return;
    }
    await this.run(() => work(token), failure);
  }
}

// A save told in a status line: "Saving…" while it runs, then what `work` sets or the failure.
export class SaveCall {
  busy = $state(false);
  status = $state('');

  async run(work: () => Promise<void>, failure: (e: unknown) => string): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    this.status = 'Saving…';
    try {
      await work();
    } catch (e) {
      this.status = failure(e);
    } finally {
      this.busy = false;
    }
  }

  /// `run` with the area's CSRF token; without one the session is not ready yet.
  async runWithToken(area: TokenArea, work: (token: string) => Promise<void>, failure: (e: unknown) => string): Promise<void> {
    if (this.busy) return;
    const token = tokenOf(area);
    if (!token) {
      this.status = SESSION_NOT_READY;
      return;
    }
    await this.run(() => work(token), failure);
  }
}
