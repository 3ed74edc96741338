// The session-expired overlay: a sign-in code is asked for at once (Resend asks again),
// the code the user types continues the session; when the window was entered behind the
// overlay, it is entered again once the code is accepted.
export const REAUTH_TEXTS = {
  requesting: 'Requesting a sign-in code…',
  requested: 'Enter the code from your registered email, or from your authenticator app if this account uses one.',
  requestFailed: 'Could not request a code. Check your connection and try Resend.',
  wrongCode: 'That code is incorrect or has expired.',
} as const;

export interface ReauthState {
  username: string;
  sessionExpired: boolean;
  reauthStatus: string;
  reauthError: string;
  reauthBusy: boolean;
}

export interface ReauthDeps {
  requestCode(username: string): Promise<void>;
  verifyCode(username: string, code: string): Promise<unknown>;
  persistSession(): Promise<unknown>;
  describe(e: unknown): string;
}

export interface ReauthHost {
  readonly current: ReauthState;
  set(patch: Partial<ReauthState>): void;
  /// Enters the window after the overlay (when it was entered behind it).
  enter(username: string): Promise<void>;
  /// The session goes on: a sync run.
  resumed(): void;
}

export class Reauth {
  /// The window was entered behind the overlay and is entered again after it.
  enterAfter = false;

  constructor(
    private readonly d: ReauthDeps,
    private readonly h: ReauthHost,
  ) {}

  show(): void {
    if (this.h.current.sessionExpired) return;
    this.h.set({ sessionExpired: true, reauthError: '' });
    void this.requestCode();
  }

  async requestCode(): Promise<void> {
    this.h.set({ reauthStatus: REAUTH_TEXTS.requesting });
    try {
      await this.d.requestCode(this.h.current.username);
      this.h.set({ reauthStatus: REAUTH_TEXTS.requested });
    } catch {
      this.h.set({ reauthStatus: REAUTH_TEXTS.requestFailed });
    }
  }

  async continueWith(code: string): Promise<boolean> {
    if (this.h.current.reauthBusy) return false;
    this.h.set({ reauthBusy: true, reauthError: '' });
    try {
      await this.d.verifyCode(this.h.current.username, code.trim());
      await this.d.persistSession();
    } catch (e) {
      const message = typeof e === 'string' ? e : e instanceof Error ? e.message : '';
      this.h.set({ reauthBusy: false, reauthError: message || REAUTH_TEXTS.wrongCode });
      return false;
    }
    this.h.set({ reauthBusy: false, sessionExpired: false });
    if (this.enterAfter) {
      this.enterAfter = false;
      try {
        await this.h.enter(this.h.current.username);
      } catch (e) {
        this.h.set({ sessionExpired: true, reauthError: this.d.describe(e) });
        return false;
      }
    } else {
      this.h.resumed();
    }
    return true;
  }
}
