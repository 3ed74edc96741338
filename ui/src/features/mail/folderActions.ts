// The folder actions of the mail views: a new folder, a rename and a delete, on the
// server of an external account (IMAP) or as the service's encrypted folder document.
// A failure is shown where the user acted: in the name dialog, which stays open with the
// name typed, or beside the folder's row for a delete; the toolbar's sync-error
// indicator reports it too.
import { cryptoProvider } from '../../lib/crypto/provider';
import { nowIso } from '../../lib/clock';
import {
  createExternalFolder,
  deleteExternalFolder,
  fetchExternalAccount,
  forgetLocalFolder,
  renameExternalFolder,
} from '../../lib/mail/external';
import { csrfTokens } from '../../lib/service/csrf';
import { currentIdentity } from '../../lib/service/identity';
import * as api from '../../lib/service/mailbox';
import type { MailAccount } from './store';

export const NOT_READY = 'Not ready. Please sign in again.';
export const FOLDER_ACTION_FAILED = 'Folder action failed';

/// The service's CSRF token for mailbox changes, when there is one.
export async function mailboxToken(): Promise<string | undefined> {
  // tokens that can't be read are no token: the caller says so
  const t = (await csrfTokens().catch(() => null))?.mailboxMutate;
  return typeof t === 'string' && t !== '' ? t : undefined;
}

/// What the folder actions need of the mail views.
export interface FolderHost {
  accounts(): MailAccount[];
  /// Asks for a name; `act` runs with each answer while the dialog stays open and answers
  /// an error to show in it, or null to close it. Settles once the dialog is closed.
  prompt(title: string, value: string, act: (answer: string) => Promise<string | null>): Promise<void>;
  confirm(title: string, message: string): Promise<boolean>;
  reportError(message: string): void;
  /// Shows a failure beside the folder's row (null clears it).
  folderError(error: FolderError | null): void;
  structureRefresh(): Promise<unknown>;
  reloadAccounts(): Promise<void>;
}

/// A folder action's failure, shown beside the row of the folder it was about.
export interface FolderError {
  folderId: string;
  message: string;
}

export class FolderActions {
  constructor(private readonly h: FolderHost) {}

  private folderFailed(e: unknown): string {
    const message = (e instanceof Error ? e.message : typeof e === 'string' ? e : '') || FOLDER_ACTION_FAILED;
    this.h.reportError(message);
    return message;
  }

  /// Runs an action for a named dialog: its failure's text, or null once it is done.
  private async named(work: () => Promise<void>): Promise<string | null> {
    try {
      await work();
      return null;
    } catch (e) {
      return this.folderFailed(e);
    }
  }

  /// The service's folder document encrypted to the keys of the mailbox that owns it.
  private async folderBlob(account: MailAccount | undefined, name: string): Promise<{ blob: string; token: string; mailboxId: string | null }> {
    const own = currentIdentity()?.publicKeyArmored ?? '';
    const token = await mailboxToken();
    if (!own || !token) throw new Error(NOT_READY);
    const mailboxId = account && account.id !== 'quorvelle' ? account.id : null;
    const keys = mailboxId
      ? await api.mailboxKeysWithSelf(
          { id: mailboxId, email: account!.address, sharedWith: account!.sharedWith, share: account!.share as api.MailboxShare | null },
          own,
        )
      : [own];
    const doc = JSON.stringify({ name, createdAt: nowIso() });
    return { blob: await cryptoProvider().encryptToKeys(doc, keys), token, mailboxId };
  }

  private accountOfFolder(folderId: string): MailAccount | undefined {
    const all = this.h.accounts();
    return all.find((a) => a.folders.some((f) => f.id === folderId)) ?? all.find((a) => folderId.startsWith(`${a.id}:`));
  }

  async newFolder(accountId: string): Promise<void> {
    this.h.folderError(null);
    await this.h.prompt('New folder name', '', async (answer) => {
      const name = answer.trim();
      if (!name) return null;
      const a = this.h.accounts().find((x) => x.id === accountId);
      return this.named(async () => {
        if (a?.kind === 'external') {
          await createExternalFolder(accountId, name);
          await fetchExternalAccount(accountId);
        } else {
          const { blob, token, mailboxId } = await this.folderBlob(a, name);
          await api.createFolder(blob, token, mailboxId);
          await this.h.structureRefresh();
        }
        await this.h.reloadAccounts();
      });
    });
  }

  async renameFolder(folderId: string, name: string): Promise<void> {
    this.h.folderError(null);
    await this.h.prompt('Rename folder', name, async (answer) => {
      const next = answer.trim();
      if (!next || next === name) return null;
      const a = this.accountOfFolder(folderId);
      return this.named(async () => {
        if (a?.kind === 'external') {
          const old = folderId.startsWith(`${a.id}:`) ? folderId.slice(a.id.length + 1) : folderId;
          await renameExternalFolder(a.id, old, next);
          await forgetLocalFolder(folderId);
          await fetchExternalAccount(a.id);
        } else {
          // A service folder's id is the service's own.
          const { blob, token } = await this.folderBlob(a, next);
          await api.renameFolder(folderId, blob, token);
          await this.h.structureRefresh();
        }
        await this.h.reloadAccounts();
      });
    });
  }

  async deleteFolder(folderId: string, name: string): Promise<void> {
    this.h.folderError(null);
    const a = this.accountOfFolder(folderId);
    try {
      if (a?.kind === 'external') {
        const ok = await this.h.confirm('Delete folder', `Delete folder "${name}" and its messages from the server?\n\nThis can't be undone.`);
        if (!ok) return;
        const old = folderId.startsWith(`${a.id}:`) ? folderId.slice(a.id.length + 1) : folderId;
        await deleteExternalFolder(a.id, old);
        await forgetLocalFolder(folderId);
        await fetchExternalAccount(a.id);
      } else {
        const ok = await this.h.confirm('Move folder to Trash', `Move folder "${name}" and the messages in it to Trash?`);
        if (!ok) return;
        const token = await mailboxToken();
        if (!token || !currentIdentity()?.publicKeyArmored) throw new Error(NOT_READY);
        await api.deleteFolder(folderId, token);
        await this.h.structureRefresh();
      }
      await this.h.reloadAccounts();
    } catch (e) {
      this.h.folderError({ folderId, message: this.folderFailed(e) });
    }
  }
}
