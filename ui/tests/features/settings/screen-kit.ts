// Mounting a settings screen over the fake bridge and service, and reading it back.
import { flushSync, mount, tick, unmount, type Component } from 'svelte';
import { setCsrfTokens, type CsrfTokens } from '../../../src/lib/service/csrf';
import { setIdentity, type Identity } from '../../../src/lib/service/identity';
import { resetCryptoProvider } from '../../../src/lib/crypto/provider';
import { FakeBridge } from '../../support/fake-bridge';
import { FakeService } from '../../support/fake-service';

export class ScreenKit {
  bridge = new FakeBridge().install();
  svc = new FakeService(this.bridge);
  target: HTMLElement;
  private app: Record<string, unknown> | null = null;
  confirms: string[] = [];

  constructor(opts: { tokens?: CsrfTokens | null; permissions?: Record<string, boolean> } = {}) {
    resetCryptoProvider();
    setCsrfTokens(opts.tokens === undefined ? { settingsMutate: 'ST', accountMutate: 'AT', blocklistMutate: 'BT', mailboxesMutate: 'MT', domainsMutate: 'DT', sharesMutate: 'SH' } : opts.tokens);
    setIdentity({ username: 'alice', primaryEmail: 'alice@quorvelle.com', publicKeyArmored: 'OWN-KEY', permissions: opts.permissions ?? {}, settings: {} } as unknown as Identity);
    this.bridge.on('native_confirm', ({ message }) => {
      this.confirms.push(String(message));
      return true;
    });
    this.target = document.createElement('div');
    document.body.appendChild(this.target);
  }

  /// The app's version, for the screens that show the release label.
  answerVersion(version = '2026.12.16-10'): void {
    this.bridge.on('plugin:app|version', () => version);
  }

  show<P extends Record<string, unknown>>(c: Component<P>, props: P = {} as P): void {
    this.app = mount(c, { target: this.target, props });
  }

  async settle(): Promise<void> {
    for (let i = 0; i < 12; i++) {
      await tick();
      await new Promise((r) => setTimeout(r, 0));
    }
    flushSync();
  }

  $<T extends HTMLElement = HTMLElement>(id: string): T | null {
    return this.target.querySelector(`[data-testid="${id}"]`) as T | null;
  }
  all(id: string): HTMLElement[] {
    return [...this.target.querySelectorAll<HTMLElement>(`[data-testid="${id}"]`)];
  }
  text(id: string): string {
    return this.$(id)?.textContent?.replace(/\s+/g, ' ').trim() ?? '';
  }
  type(id: string, value: string): void {
    const el = this.$<HTMLInputElement>(id)!;
    el.value = value;
    el.dispatchEvent(new Event('input', { bubbles: true }));
    el.dispatchEvent(new Event('change', { bubbles: true }));
    flushSync();
  }
  check(id: string, on: boolean): void {
    const el = this.$<HTMLInputElement>(id)!;
    el.checked = on;
    el.dispatchEvent(new Event('change', { bubbles: true }));
    flushSync();
  }
  select(id: string, value: string): void {
    const el = this.$<HTMLSelectElement>(id)!;
    for (const o of el.options) o.selected = o.value === value;
    el.value = value;
    el.dispatchEvent(new Event('change', { bubbles: true }));
    flushSync();
  }
  async click(id: string | HTMLElement): Promise<void> {
    (typeof id === 'string' ? this.$(id)! : id).click();
    await this.settle();
  }
  /// The buttons inside an element with the given text.
  button(within: HTMLElement | null, text: string): HTMLButtonElement {
    const b = [...(within ?? this.target).querySelectorAll('button')].find((x) => x.textContent?.trim() === text);
    if (!b) throw new Error(`no button "${text}"`);
    return b;
  }
  /// The JSON bodies of the requests to "METHOD /path".
  bodies(route: string): unknown[] {
    return this.svc.requests.filter((r) => `${r.method} ${r.path}` === route).map((r) => (r.body ? JSON.parse(r.body) : undefined));
  }

  close(): void {
    if (this.app) unmount(this.app);
    this.app = null;
    this.target.remove();
  }
}
