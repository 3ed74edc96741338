// Native commands of external mail: the user's own IMAP or POP3 accounts with their SMTP
// servers, fetching and sending.
import { invoke } from './bridge';

export type ExternalProtocol = 'imap' | 'pop3';
export type Security = 'tls' | 'starttls' | 'none';

export interface ExternalAccountInput {
  label: string;
  email: string;
  protocol: ExternalProtocol;
  inHost: string;
  inPort: number;
  inSecurity: Security;
  inUsername: string;
  inPassword: string;
  smtpHost: string;
  smtpPort: number;
  smtpSecurity: Security;
  smtpUsername: string;
  smtpPassword: string;
}

/// As listed: without passwords or the trusted certificate, only whether one is kept.
export type ExternalAccount = Omit<ExternalAccountInput, 'inPassword' | 'smtpPassword'> & { id: string; certificatePinned?: boolean };

export interface SmtpAttachment {
  filename: string;
  contentType: string;
  bytesBase64: string;
}

export interface SmtpMessage {
  to: string[];
  cc: string[];
  subject: string;
  body: string;
  encryptTo: string[];
  bodyHtml: string;
  attachments: SmtpAttachment[];
  /** Delivered through the envelope only: no header of the message names them. */
  bcc?: string[];
  /** A reply: the message it answers (In-Reply-To) and its thread (References). */
  inReplyTo?: string;
  references?: string[];
}

export const storeListExternalAccounts = () => invoke<ExternalAccount[]>('store_list_external_accounts');
export const storeAddExternalAccount = (account: ExternalAccountInput) =>
  invoke<string>('store_add_external_account', { account });
export const storeUpdateExternalAccount = (id: string, account: ExternalAccountInput) =>
  invoke<null>('store_update_external_account', { id, account });
export const storeDeleteExternalAccount = (id: string) => invoke<null>('store_delete_external_account', { id });
export const storeHasExternalKey = (accountId: string) => invoke<boolean>('store_has_external_key', { accountId });
export const storeSetExternalKey = (accountId: string, privateKey: string, passphrase: string) =>
  invoke<null>('store_set_external_key', { accountId, privateKey, passphrase });
export const storeSetPinnedCert = (id: string, der: number[] | null) => invoke<null>('store_set_pinned_cert', { id, der });

/// New mail of the account; answers how many messages were fetched.
export const imapFetch = (id: string) => invoke<number>('imap_fetch', { id });
/// One folder's new headers, then its messages gone from the server removed; answers how many
/// were fetched (0 for a POP3 account).
export const imapFetchFolder = (accountId: string, folderId: string) =>
  invoke<number>('imap_fetch_folder', { accountId, folderId });
export const imapFetchBody = (id: string) => invoke<string>('imap_fetch_body', { id });
/// What imap_fetch_body answers for a message listed under the folder's old numbering: the
/// user gets it to open by refreshing the folder.
export const RENUMBERED_FOLDER = "the server renumbered this folder's messages; refresh the folder to open them";
export const imapCreateFolder = (accountId: string, name: string) => invoke<null>('imap_create_folder', { accountId, name });
export const imapDeleteFolder = (accountId: string, name: string) => invoke<null>('imap_delete_folder', { accountId, name });
export const imapRenameFolder = (accountId: string, from: string, to: string) =>
  invoke<null>('imap_rename_folder', { accountId, from, to });
export const imapTestConnection = (id: string) => invoke<null>('imap_test_connection', { id });
export const imapProbeCertificate = (host: string, port: number, security: Security) =>
  invoke<number[]>('imap_probe_certificate', { host, port, security });
export const smtpSend = (accountId: string, m: SmtpMessage) => invoke<null>('smtp_send', { accountId, ...m });
