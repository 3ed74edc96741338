// A crypto provider for the send pipeline that records every encryption: a "message" is
// a readable text naming its keys and options, so tests can open it again and assert who
// could read what.
import type { ComposeInput, InternalRecipient, SendCrypto, SendEnv } from '../../src/lib/mail/send';
import { FakeClock } from './fake-clock';

export interface Sealed {
  keys: string[];
  sign: boolean;
  wildcard: boolean;
  binary: boolean;
  text: string;
}

const PREFIX = 'SEALED:';

export class FakeSendCrypto implements SendCrypto {
  unlocked = true;
  sealed: Sealed[] = [];
  /// What a signature check with signer keys answers.
  verdict: 'valid' | 'invalid' = 'valid';

  isUnlocked(): boolean {
    return this.unlocked;
  }

  private seal(s: Sealed): string {
    this.sealed.push(s);
    return PREFIX + JSON.stringify(s);
  }

  async encryptToKeys(plaintext: string | Uint8Array, recipients: string[], o: { sign?: boolean; wildcard?: boolean } = {}) {
    const binary = typeof plaintext !== 'string';
    const text = binary ? new TextDecoder().decode(plaintext) : plaintext;
    return this.seal({ keys: [...recipients], sign: o.sign ?? false, wildcard: o.wildcard ?? false, binary, text });
  }

  async encryptToKeysBinary(bytes: Uint8Array, recipients: string[]) {
    const s = this.seal({ keys: [...recipients], sign: false, wildcard: false, binary: true, text: new TextDecoder().decode(bytes) });
    return new TextEncoder().encode(s);
  }

  async signDetachedText(content: string) {
    return `SIG(${content.length})`;
  }

  async decryptText(armored: string) {
    return open(armored).text;
  }

  async decryptTextVerified(armored: string, signers: string | string[] | null) {
    const signature = signers && signers.length ? this.verdict : ('unchecked' as const);
    return { text: open(armored).text, signature };
  }
}

/// The sealed record of a message the fake made (armoured text or binary bytes).
export function open(message: string | Uint8Array): Sealed {
  const s = typeof message === 'string' ? message : new TextDecoder().decode(message);
  if (!s.startsWith(PREFIX)) throw new Error(`not a sealed message: ${s.slice(0, 40)}`);
  return JSON.parse(s.slice(PREFIX.length)) as Sealed;
}

/// A deterministic environment: counted uuids and a fixed fraction; the page's clock is put
/// at `at` (a fake clock) for the test.
export function fixedEnv(crypto: SendCrypto, at = '2026-03-04T05:06:07.089Z'): SendEnv & { uuids: number } {
  new FakeClock(Date.parse(at)).install();
  const env = {
    crypto,
    uuids: 0,
    uuid() {
      env.uuids += 1;
      return `00000000-0000-4000-8000-${String(env.uuids).padStart(12, '0')}`;
    },
    random: () => 0.5,
  };
  return env;
}

// The sender's own key in these tests, a message to compose and a service user to send to.
export const OWN = 'KEY-me';

export const message = (over: Partial<ComposeInput> = {}): ComposeInput => ({
  to: [],
  cc: [],
  bcc: [],
  subject: 'Plans',
  body: 'See attached.',
  attachments: [{ filename: 'a.txt', contentType: 'text/plain', bytes: new TextEncoder().encode('hello') }],
  ...over,
});

export const user = (username: string, extra: Partial<InternalRecipient> = {}): InternalRecipient => ({
  username,
  email: `${username}@quorvelle.com`,
  publicKeyArmored: `KEY-${username}`,
  ...extra,
});
