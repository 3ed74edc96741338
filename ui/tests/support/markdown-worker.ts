// The Markdown worker run in the test's own thread, for the screens that render Markdown:
// every text it is asked is kept (`asked`), as is every worker made (`made`, to see which
// were ended). Answers for the texts `hold` picks wait for `release`, as a slow note's would.
import { markdownHtml } from '../../src/components/viewers/markdown';
import { useMarkdownWorker } from '../../src/components/viewers/markdownRenderer';
import { InProcessWorker } from './in-process-worker';

export class MarkdownWorkers {
  readonly made: Array<InProcessWorker<Uint8Array | string>> = [];
  readonly asked: string[] = [];
  hold: (text: string) => boolean = () => false;
  private gates: Array<() => void> = [];

  install(): this {
    useMarkdownWorker(() => {
      const w = new InProcessWorker<Uint8Array | string>((input) => this.answer(input));
      this.made.push(w);
      return w;
    });
    return this;
  }

  uninstall(): void {
    useMarkdownWorker(null);
  }

  /// Lets every held answer go.
  release(): void {
    for (const open of this.gates.splice(0)) open();
  }

  private async answer(input: Uint8Array | string): Promise<string> {
    const text = typeof input === 'string' ? input : new TextDecoder('utf-8').decode(input);
    this.asked.push(text);
    if (this.hold(text)) await new Promise<void>((open) => this.gates.push(open));
    return markdownHtml(text);
  }
}
