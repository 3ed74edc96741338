// The sign-in screen's state machine: user name, then either the returning step (a trusted
// device with its cached key) or an e-mailed code, then the key passphrase (the service
// keeps the protected key) or a pasted key. Every action runs busy, one at a time.
//
// The sign-in screen never coexists with an unlocked key: when anything after the unlock
// fails (the store, entering the application, a key that is not this account's), the key
// is locked again before the error shows.
import { writable, type Readable } from 'svelte/store';
import { isNativeError } from '../../lib/native/bridge';
import { ownEntry } from '../../lib/ownEntry';
import type { VerifyAnswer } from './service';

export type Step = 'username' | 'returning' | 'code' | 'passphrase' | 'paste';

export interface SignInState {
  step: Step;
  username: string;
  code: string;
  passphrase: string;
  pastedKey: string;
  trustDevice: boolean;
  busy: boolean;
  error: string;
  /// Given by the main root (after this device was removed).
  notice: string;
}

export const TEXTS = {
  wrongPassphrase: 'That passphrase is incorrect. Please try again.',
  notAKey: 'That isn’t a private key. Paste the whole key, from “-----BEGIN PGP PRIVATE KEY BLOCK-----” to its end.',
  publicKey: 'That is a public key. Paste your private key (it begins “-----BEGIN PGP PRIVATE KEY BLOCK-----”).',
  noSecret: 'That key holds no secret part (it may live on a smart card). Paste a key exported with its secret part.',
  fallback: 'Something went wrong. Please try again.',
  offlineAtUsername:
    'Could not reach Quorvelle. You appear to be offline. Offline sign-in works on a device where it was allowed (Settings → Security → Offline sign-in, while online).',
  sessionExpired: 'Session expired. Please start again.',
} as const;

export const SET_ASIDE_TEXT =
  'This computer had an old copy of your account, made by a test version of Quorvelle with a different key. It has been set aside. Sign in again to start a fresh copy.';

/// Entering found a local copy made with another key; the sign-in starts over.
export class SetAsideError extends Error {
  constructor() {
    super(SET_ASIDE_TEXT);
    this.name = 'SetAsideError';
  }
}

export interface SignInDeps {
  cachedKeyPresent(username: string): Promise<boolean>;
  isTrusted(username: string): Promise<boolean>;
  requestCode(username: string): Promise<void>;
  verifyCode(username: string, code: string): Promise<VerifyAnswer>;
  unlockWithKey(username: string, blob: string, passphrase: string, cache: boolean): Promise<void>;
  unlockCached(username: string, passphrase: string): Promise<void>;
  setTrusted(username: string, trusted: boolean): Promise<unknown>;
  /// Enters the application after an unlock (the main root's step).
  enter(username: string): Promise<void>;
  isUnlocked(): Promise<boolean>;
  lock(): Promise<unknown>;
  openUrl(url: string): Promise<unknown>;
  serviceBase(): string;
}

/// What the key unlock's own failures say on this screen.
const KEY_FAILURES: Readonly<Record<string, string>> = {
  'wrong passphrase': TEXTS.wrongPassphrase,
  'parse private key': TEXTS.notAKey,
  'not a private key': TEXTS.publicKey,
  'primary key has no secret material': TEXTS.noSecret,
};

/// The text the screen shows for a failure: the key unlock's own failures ("wrong
/// passphrase", a paste that is no private key) in the sign-in wording, an empty message the
/// fallback.
export function messageOf(e: unknown): string {
  const text = typeof e === 'string' ? e : e instanceof Error ? e.message : '';
  const known = ownEntry(KEY_FAILURES, text);
  if (known !== undefined) return known;
  return text === '' ? TEXTS.fallback : text;
}

const initial = (): SignInState => ({
  step: 'username',
  username: '',
  code: '',
  passphrase: '',
  pastedKey: '',
  trustDevice: true,
  busy: false,
  error: '',
  notice: '',
});

export class SignIn {
  private s: SignInState = initial();
  private verifyAnswer: VerifyAnswer | null = null;
  private readonly store = writable<SignInState>({ ...this.s });
  readonly state: Readable<SignInState> = { subscribe: this.store.subscribe };

  constructor(private readonly deps: SignInDeps) {}

  get current(): SignInState {
    return { ...this.s };
  }

  private set(patch: Partial<SignInState>): void {
    this.s = { ...this.s, ...patch };
    this.store.set({ ...this.s });
  }

  /// Field edits from the screen.
  update(patch: Partial<Pick<SignInState, 'username' | 'code' | 'passphrase' | 'pastedKey' | 'trustDevice'>>): void {
    this.set(patch);
  }

  setNotice(notice: string): void {
    this.set({ notice });
  }

  // One action at a time: a second press while busy is ignored.
  private async run(action: () => Promise<void>): Promise<void> {
    if (this.s.busy) return;
    this.set({ error: '', busy: true });
    try {
      await action();
    } catch (e) {
      if (e instanceof SetAsideError) this.set({ error: e.message, passphrase: '', step: 'username' });
      else this.set({ error: messageOf(e) });
    } finally {
      this.set({ busy: false });
    }
  }

  // Unlocks, then enters; whatever fails after the unlock locks the key again.
  private async unlockAndEnter(unlock: () => Promise<void>): Promise<void> {
    try {
      await unlock();
      await this.deps.enter(this.s.username);
    } catch (e) {
      try {
        if (await this.deps.isUnlocked()) await this.deps.lock();
      } catch {
        // The error the user must see is the first one.
      }
      throw e;
    }
  }

  /// "Continue" of the user-name step (and "Resend code").
  continue(): Promise<void> {
    return this.run(async () => {
      const username = this.s.username.trim().toLowerCase();
      this.set({ username });
      const [cached, trusted] = await Promise.all([
        this.deps.cachedKeyPresent(username),
        this.deps.isTrusted(username),
      ]);
      if (cached && trusted) {
        this.set({ passphrase: '', step: 'returning' });
        return;
      }
      try {
        await this.deps.requestCode(username);
      } catch (e) {
        // A relay that got no answer rejects with the native side's text: offline.
        if (isNativeError(e)) throw new Error(TEXTS.offlineAtUsername);
        throw e;
      }
      this.set({ code: '', step: 'code' });
    });
  }

  /// "Unlock" of the returning step: the key cached on this computer.
  unlockReturning(): Promise<void> {
    return this.run(async () => {
      await this.unlockAndEnter(async () => {
        await this.deps.unlockCached(this.s.username, this.s.passphrase);
        this.set({ passphrase: '' });
      });
    });
  }

  /// "Verify" of the code step.
  verify(): Promise<void> {
    return this.run(async () => {
      const answer = await this.deps.verifyCode(this.s.username, this.s.code.trim());
      this.verifyAnswer = answer;
      this.set({ passphrase: '', step: answer.keyStored === true ? 'passphrase' : 'paste' });
    });
  }

  /// "Unlock" of the passphrase step: the service's key, cached here, the device trusted as chosen.
  unlockPassphrase(): Promise<void> {
    return this.run(async () => {
      const answer = this.verifyAnswer;
      if (!answer) throw new Error(TEXTS.sessionExpired);
      const blob = typeof answer.encryptedPrivateKeyArmored === 'string' ? answer.encryptedPrivateKeyArmored : '';
      await this.unlockAndEnter(async () => {
        await this.deps.unlockWithKey(this.s.username, blob, this.s.passphrase, true);
        // the sign-in stands; trust is asked again at the next sign-in
        await this.deps.setTrusted(this.s.username, this.s.trustDevice).catch(() => {});
        this.set({ passphrase: '' });
      });
    });
  }

  /// "Unlock" of the paste step: never cached, the device never trusted.
  unlockPaste(): Promise<void> {
    return this.run(async () => {
      await this.unlockAndEnter(async () => {
        await this.deps.unlockWithKey(this.s.username, this.s.pastedKey.trim(), this.s.passphrase, false);
        this.set({ passphrase: '', pastedKey: '' });
      });
    });
  }

  startOver(): void {
    this.verifyAnswer = null;
    this.set({ error: '', code: '', passphrase: '', pastedKey: '', username: '', trustDevice: true, step: 'username' });
  }

  /// "Create an account": the service's registration page in the desktop's browser.
  register(): void {
    // no browser to open: nothing the sign-in screen can do
    this.deps.openUrl(this.deps.serviceBase() + '/register').catch(() => {});
  }

  /// Back to the start with nothing kept (sign-out, removal): the screen shows anew, with
  /// what leaving could not do as its error.
  reset(notice = '', error = ''): void {
    this.verifyAnswer = null;
    this.s = { ...initial(), notice, error };
    this.store.set({ ...this.s });
  }
}
