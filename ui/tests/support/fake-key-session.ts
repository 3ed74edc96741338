// The native key session as the boards and share code meet it, over the fake bridge: a
// "message" is readable text naming its keys, whether it was signed and by whom, so tests
// can open what the page encrypted and hand it back for decryption.
import { base64ToBytes, bytesToBase64 } from '../../src/lib/base64';
import type { FakeBridge } from './fake-bridge';

export interface SealedMessage {
  keys: string[];
  signed: boolean;
  binary: boolean;
  text: string;
}

const PREFIX = 'SEALED:';

export const seal = (m: SealedMessage): string => PREFIX + JSON.stringify(m);

export function unseal(message: string | Uint8Array): SealedMessage {
  const s = typeof message === 'string' ? message : new TextDecoder().decode(message);
  if (!s.startsWith(PREFIX)) throw new Error(`not a sealed message: ${s.slice(0, 40)}`);
  return JSON.parse(s.slice(PREFIX.length)) as SealedMessage;
}

export const fingerprintOf = (key: string): string => `fp-${key}`;

export class FakeKeySession {
  unlocked = true;
  /// The share keys this device holds, as "id:version".
  held = new Set<string>();
  /// Share keys that a refresh loads (as "id:version").
  served = new Set<string>();
  generated: Array<{ shareId: string; version: number }> = [];
  wraps: Array<{ shareId: string; version: number; kind: string; member: string; key: string; signer: string }> = [];
  refreshes = 0;
  /// What a check of a signed message with signer keys answers.
  sig: 'good' | 'failed' = 'good';
  /// Messages whose text contains this fail to decrypt.
  undecryptable = '\u0000none';

  constructor(bridge: FakeBridge) {
    const guard = () => {
      if (!this.unlocked) throw 'locked';
    };
    bridge.on('crypto_is_unlocked', () => this.unlocked);
    bridge.on('crypto_parse_public_key', ({ armored }) => ({
      userIds: [],
      fingerprint: fingerprintOf(armored as string),
      isPrivate: false,
      canEncrypt: true,
    }));
    bridge.on('share_generate_key', ({ shareId, version }) => {
      guard();
      this.generated.push({ shareId: shareId as string, version: version as number });
      this.held.add(`${shareId}:${version}`);
      return { publicKeyArmored: `SHAREKEY ${shareId} v${version}`, fingerprint: `sfp-${shareId}-${version}` };
    });
    bridge.on('share_wrap', (a) => {
      guard();
      const w = {
        shareId: a.shareId as string,
        version: a.version as number,
        kind: a.kind as string,
        member: a.member as string,
        key: a.memberPublicKeyArmored as string,
        signer: a.signer as string,
      };
      this.wraps.push(w);
      return `WRAP ${w.shareId} v${w.version} ${w.kind} for ${w.member} by ${w.signer}`;
    });
    bridge.on('share_refresh', () => {
      this.refreshes += 1;
      for (const s of this.served) this.held.add(s);
      return [];
    });
    bridge.on('share_fingerprints', () =>
      [...this.held].map((h) => {
        const [shareId, version] = h.split(':');
        return { shareId, version: Number(version), fingerprint: `sfp-${shareId}-${version}` };
      }),
    );
    bridge.on('crypto_encrypt', ({ plaintext, isBinary, recipients, sign }) => {
      guard();
      const text = isBinary ? new TextDecoder().decode(base64ToBytes(plaintext as string)) : (plaintext as string);
      return seal({ keys: recipients as string[], signed: sign === true, binary: isBinary === true, text });
    });
    bridge.on('crypto_encrypt_binary_b64', ({ plaintextB64, recipients }) => {
      guard();
      const text = new TextDecoder().decode(base64ToBytes(plaintextB64 as string));
      return bytesToBase64(new TextEncoder().encode(seal({ keys: recipients as string[], signed: false, binary: true, text })));
    });
    const open = (armored: string) => {
      guard();
      const m = unseal(armored);
      if (m.text.includes(this.undecryptable)) throw 'decrypt: no usable key';
      return m;
    };
    bridge.on('crypto_decrypt_text', ({ armored }) => open(armored as string).text);
    bridge.on('crypto_decrypt_text_verified', ({ armored, signers }) => {
      const m = open(armored as string);
      const sig = (signers as string[]).length === 0 || !m.signed ? 'none' : this.sig;
      return { text: m.text, sig };
    });
    bridge.on('crypto_decrypt_binary_b64', ({ ciphertextB64 }) => {
      const m = open(new TextDecoder().decode(base64ToBytes(ciphertextB64 as string)));
      return bytesToBase64(new TextEncoder().encode(m.text));
    });
  }
}
