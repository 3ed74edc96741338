// Leaving the account: sign-out, the device removed by the service (this computer's copy
// goes), the settings' "Remove account from this device" with its confirmations, and the
// service account deleted.
import { describeError } from '../../lib/errors/describe';
import type { DriveStatus } from '../../lib/native/drive';
import { REMOVAL_TITLE, nativeRemovalMessage, removalProtocols } from './removal';

export const DEVICE_REMOVED_NOTICE =
  'This computer was removed from your Quorvelle account, so its copy of your mail and files, its stored key and its drive were deleted. Sign in again to use it here.';

/// After a removal whose wipe failed: the device is gone, its copy may not be.
export const DEVICE_REMOVED_KEPT_NOTICE = 'This computer was removed from your Quorvelle account. Sign in again to use it here.';

/// A wipe that failed, with the command's own words: the account's files may still be here.
export const wipeFailedText = (failure: unknown) =>
  `This computer’s copy of the account could not be deleted: ${describeError(failure)}. Some of its mail, files or stored key may still be on this computer.`;

export interface LeavingState {
  username: string;
  /// The typed removal confirmation, with the protocols it names; null when not shown.
  removalDialog: { protocols: string[] } | null;
}

export interface LeavingDeps {
  log(line: string): void;
  signOutNative(): Promise<unknown>;
  wipeAccount(username: string, revoked?: boolean): Promise<unknown>;
  listExternalAccounts(): Promise<Array<{ id: string; protocol: string }>>;
  driveStatus(): Promise<DriveStatus>;
  driveUnsent(): Promise<{ files: string[] }>;
  confirmNative(title: string, message: string): Promise<boolean>;
  /// Unregisters this device on the service; failures are its own.
  unregisterDevice(): Promise<unknown>;
  /// Before an asking sign-out: true when the drive's question opened instead (it signs
  /// out without asking once answered).
  driveAsksAtSignOut?(): Promise<boolean>;
}

export interface LeavingHost {
  readonly current: LeavingState;
  set(patch: Partial<LeavingState>): void;
  /// The settings dialog closes before any of these.
  closeSettings(): void;
  /// Back to the sign-in screen, with this notice and, when something failed, this error.
  signedOut(notice: string, error?: string): void;
}

export class Leaving {
  private removing = false;

  constructor(
    private readonly d: LeavingDeps,
    private readonly h: LeavingHost,
  ) {}

  /// `error`: what the drive's question could not do, shown on the sign-in screen.
  async signOut(ask: boolean, error?: string): Promise<void> {
    this.d.log(`sign-out ask=${ask}`);
    // a drive that can't answer has nothing to ask about
    if (ask && this.d.driveAsksAtSignOut && (await this.d.driveAsksAtSignOut().catch(() => false))) return;
    // the window signs out regardless; app.log has the native failure
    await this.d.signOutNative().catch(() => {});
    this.leave(error ?? null);
  }

  /// A 401 with "device_revoked", or the device check: this computer's copy goes.
  async deviceRemoved(): Promise<void> {
    if (this.removing) return;
    this.removing = true;
    try {
      this.h.closeSettings();
      // the device is revoked: the window leaves whatever the wipe says, and says what it said
      const failed = await this.wipe(true);
      if (failed === null) this.h.signedOut(DEVICE_REMOVED_NOTICE);
      else this.h.signedOut(DEVICE_REMOVED_KEPT_NOTICE, failed);
    } finally {
      this.removing = false;
    }
  }

  /// The settings' "Remove account from this device".
  async removeFromDevice(): Promise<void> {
    this.h.closeSettings();
    // no accounts readable, none to warn about
    const external = await this.d.listExternalAccounts().catch(() => []);
    const protocols = removalProtocols(external);
    if (protocols.length > 0) {
      this.h.set({ removalDialog: { protocols } });
      return;
    }
    // without the drive's state the message leaves the drive out
    const drive = await this.d.driveStatus().catch(() => null);
    const unsent = await this.d
      .driveUnsent()
      .then((u) => u.files)
      // without the list the message names no unsent files
      .catch(() => [] as string[]);
    // a dialog that can't open is a no: nothing is removed
    if (await this.d.confirmNative(REMOVAL_TITLE, nativeRemovalMessage(this.h.current.username, drive, unsent)).catch(() => false))
      await this.confirmRemoval();
  }

  cancelRemoval(): void {
    this.h.set({ removalDialog: null });
  }

  async confirmRemoval(): Promise<void> {
    this.h.set({ removalDialog: null });
    // the local account goes either way; the device stays on the account's list until removed there
    await this.d.unregisterDevice().catch(() => {});
    // the window leaves regardless (the key and the store are closed by then); a failed wipe is shown
    this.leave(await this.wipe(false));
  }

  /// The settings report that the service account was deleted.
  async accountDeleted(): Promise<void> {
    this.h.closeSettings();
    // the account is gone on the service: the window leaves; a failed wipe is shown
    this.leave(await this.wipe());
  }

  /// Wipes this computer's copy; null when it went, else the text the sign-in screen shows.
  private async wipe(revoked?: boolean): Promise<string | null> {
    const username = this.h.current.username;
    try {
      await (revoked === undefined ? this.d.wipeAccount(username) : this.d.wipeAccount(username, revoked));
      return null;
    } catch (e) {
      // app.log already has it: the native side logs every command that fails
      return wipeFailedText(e);
    }
  }

  private leave(failed: string | null): void {
    if (failed === null) this.h.signedOut('');
    else this.h.signedOut('', failed);
  }
}
