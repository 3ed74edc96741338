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
}
