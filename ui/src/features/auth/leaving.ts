// Leaving the account: sign-out, the device removed by the service (this computer's copy
// goes), the settings' "Remove account from this device" with its confirmations, and the
// service account deleted.
import type { DriveStatus } from '../../lib/native/drive';
import { REMOVAL_TITLE, nativeRemovalMessage, removalProtocols } from './removal';

export const DEVICE_REMOVED_NOTICE =
  'This computer was removed from your Quorvelle account, so its copy of your mail and files, its stored key and its drive were deleted. Sign in again to use it here.';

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
  /// Back to the sign-in screen, with this notice.
  signedOut(notice: string): void;
}

export class Leaving {
  private removing = false;

  constructor(
    private readonly d: LeavingDeps,
    private readonly h: LeavingHost,
  ) {}

  async signOut(ask: boolean): Promise<void> {
    this.d.log(`sign-out ask=${ask}`);
    // a drive that can't answer has nothing to ask about
    if (ask && this.d.driveAsksAtSignOut && (await this.d.driveAsksAtSignOut().catch(() => false))) return;
    // the window signs out regardless; app.log has the native failure
    await this.d.signOutNative().catch(() => {});
    this.h.signedOut('');
  }

  /// A 401 with "device_revoked", or the device check: this computer's copy goes.
  async deviceRemoved(): Promise<void> {
    if (this.removing) return;
    this.removing = true;
    try {
      this.h.closeSettings();
      // the device is revoked: the window leaves whatever the wipe says; app.log has its failure
      await this.d.wipeAccount(this.h.current.username, true).catch(() => {});
      this.h.signedOut(DEVICE_REMOVED_NOTICE);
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
    // the window leaves regardless; app.log has a wipe that failed
    await this.d.wipeAccount(this.h.current.username, false).catch(() => {});
    this.h.signedOut('');
  }

  /// The settings report that the service account was deleted.
  async accountDeleted(): Promise<void> {
    this.h.closeSettings();
    // the account is gone on the service; app.log has a wipe that failed
    await this.d.wipeAccount(this.h.current.username).catch(() => {});
    this.h.signedOut('');
  }
}
