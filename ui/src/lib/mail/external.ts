// The page's layer over the external-account commands: the user's own IMAP or POP3
// accounts with their SMTP servers. Each operation answers what its command answers; a
// failure is the command's own error text. Shared by the composer, the compose queue, the
// mail views and the external accounts settings.
import * as native from '../native/external';
import { storeForgetFolder } from '../native/store';
import type { ExternalAccountInput, Security, SmtpAttachment } from '../native/external';

export type { ExternalAccount, ExternalAccountInput, Security, SmtpAttachment } from '../native/external';

export const addExternalAccount = (account: ExternalAccountInput) => native.storeAddExternalAccount(account);
export const setExternalAccountKey = async (accountId: string, privateKey: string, passphrase: string): Promise<void> => {
  await native.storeSetExternalKey(accountId, privateKey, passphrase);
};
export const hasExternalAccountKey = (accountId: string) => native.storeHasExternalKey(accountId);
export const listExternalAccounts = () => native.storeListExternalAccounts();
export const updateExternalAccount = async (id: string, account: ExternalAccountInput): Promise<void> => {
  await native.storeUpdateExternalAccount(id, account);
};
export const deleteExternalAccount = async (id: string): Promise<void> => {
  await native.storeDeleteExternalAccount(id);
};
export const testExternalAccount = async (id: string): Promise<void> => {
  await native.imapTestConnection(id);
};
export const fetchExternalAccount = (id: string) => native.imapFetch(id);
export const fetchExternalFolder = (accountId: string, folderId: string) => native.imapFetchFolder(accountId, folderId);
export const createExternalFolder = async (accountId: string, name: string): Promise<void> => {
  await native.imapCreateFolder(accountId, name);
};
export const renameExternalFolder = async (accountId: string, from: string, to: string): Promise<void> => {
  await native.imapRenameFolder(accountId, from, to);
};
export const deleteExternalFolder = async (accountId: string, name: string): Promise<void> => {
  await native.imapDeleteFolder(accountId, name);
};
export const forgetLocalFolder = async (folderId: string): Promise<void> => {
  await storeForgetFolder(folderId);
};
export const probeServerCertificate = (host: string, port: number, security: Security) =>
  native.imapProbeCertificate(host, port, security);
export const pinServerCertificate = async (id: string, der: Uint8Array | number[] | null): Promise<void> => {
  await native.storeSetPinnedCert(id, der === null ? null : Array.from(der));
};

export interface SmtpSend {
  to: string[];
  cc: string[];
  /// Delivered through the envelope only; no header names them.
  bcc?: string[];
  subject: string;
  body: string;
  encryptTo: string[];
  bodyHtml?: string;
  attachments?: SmtpAttachment[];
  /// A reply's threading data: its headers name the message it answers.
  thread?: { inReplyTo: string; references: string[] } | null;
}

export async function sendViaSmtp(accountId: string, m: SmtpSend): Promise<void> {
  await native.smtpSend(accountId, {
    to: m.to,
    cc: m.cc,
    subject: m.subject,
    body: m.body,
    encryptTo: m.encryptTo,
    bodyHtml: m.bodyHtml ?? '',
    attachments: m.attachments ?? [],
    bcc: m.bcc ?? [],
    ...(m.thread ? { inReplyTo: m.thread.inReplyTo, references: m.thread.references } : {}),
  });
}

/// SHA-256 of the certificate's DER bytes as upper-case hex pairs joined by ":".
export async function certificateFingerprint(der: Uint8Array | number[]): Promise<string> {
  const bytes = der instanceof Uint8Array ? der : Uint8Array.from(der);
  const digest = new Uint8Array(await globalThis.crypto.subtle.digest('SHA-256', bytes as BufferSource));
  return Array.from(digest, (b) => b.toString(16).toUpperCase().padStart(2, '0')).join(':');
}
