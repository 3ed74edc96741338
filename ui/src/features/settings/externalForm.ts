// The external accounts screen's form: defaults, the ports that follow the protocol and
// security, the server names suggested from the address, and the account input it saves.
import type { ExternalAccount, ExternalAccountInput, Security } from '../../lib/mail/external';

export type Protocol = 'imap' | 'pop3';

export interface ExternalForm {
  label: string;
  email: string;
  protocol: Protocol;
  inHost: string;
  inPort: number;
  inSecurity: Security;
  inUsername: string;
  inPassword: string;
  sameCredentials: boolean;
  smtpHost: string;
  smtpPort: number;
  smtpSecurity: Security;
  smtpUsername: string;
  smtpPassword: string;
  keyText: string;
  keyPassphrase: string;
}

export const newForm = (): ExternalForm => ({
  label: '',
  email: '',
  protocol: 'imap',
  inHost: '',
  inPort: 993,
  inSecurity: 'tls',
  inUsername: '',
  inPassword: '',
  sameCredentials: true,
  smtpHost: '',
  smtpPort: 587,
  smtpSecurity: 'starttls',
  smtpUsername: '',
  smtpPassword: '',
  keyText: '',
  keyPassphrase: '',
});

/// The form of an account being edited; both passwords are left empty.
export function formOf(a: ExternalAccount): ExternalForm {
  return {
    ...newForm(),
    label: a.label,
    email: a.email,
    protocol: a.protocol === 'pop3' ? 'pop3' : 'imap',
    inHost: a.inHost,
    inPort: a.inPort,
    inSecurity: a.inSecurity,
    inUsername: a.inUsername,
    sameCredentials: a.smtpUsername === a.inUsername,
    smtpHost: a.smtpHost,
    smtpPort: a.smtpPort,
    smtpSecurity: a.smtpSecurity,
    smtpUsername: a.smtpUsername,
  };
}

/// The incoming port for a protocol and security.
export const incomingPort = (protocol: Protocol, security: Security): number =>
  protocol === 'pop3' ? (security === 'tls' ? 995 : 110) : security === 'tls' ? 993 : 143;

export const smtpPortFor = (security: Security): number => (security === 'tls' ? 465 : security === 'starttls' ? 587 : 25);

/// Fills the empty servers from the address's domain.
export function suggestHosts(f: ExternalForm): void {
  const at = f.email.indexOf('@');
  const domain = at < 0 ? '' : f.email.slice(at + 1).trim();
  if (domain === '') return;
  if (f.inHost === '') f.inHost = `${f.protocol === 'pop3' ? 'pop' : 'imap'}.${domain}`;
  if (f.smtpHost === '') f.smtpHost = `smtp.${domain}`;
}

export const FORM_INCOMPLETE = 'Fill in the name, email, incoming server and username.';

/// The input to save, or the local refusal.
export function accountInput(f: ExternalForm): ExternalAccountInput | string {
  const label = f.label.trim();
  const email = f.email.trim();
  const inHost = f.inHost.trim();
  const inUsername = f.inUsername.trim();
  if (label === '' || email === '' || inHost === '' || inUsername === '') return FORM_INCOMPLETE;
  const smtpHost = f.smtpHost.trim() || inHost;
  return {
    label,
    email,
    protocol: f.protocol,
    inHost,
    inPort: Number(f.inPort),
    inSecurity: f.inSecurity,
    inUsername,
    inPassword: f.inPassword,
    smtpHost,
    smtpPort: Number(f.smtpPort),
    smtpSecurity: f.smtpSecurity,
    smtpUsername: f.sameCredentials ? inUsername : f.smtpUsername.trim(),
    smtpPassword: f.sameCredentials ? f.inPassword : f.smtpPassword,
  };
}

/// The certificate check's question: a server whose certificate no longer is the one trusted
/// for the account has changed it (renewed, or someone in between); else no public authority
/// signed it.
export const certificatePromptText = (email: string, pinned: boolean): string =>
  pinned
    ? `This server's certificate has changed: it does not match the one trusted for ${email}. Trust the new one only if this fingerprint matches what your server reports:`
    : `This server's certificate isn't signed by a public authority. Trust it for ${email} only if this fingerprint matches what your server reports:`;

/// Whether a failure's text points at the server's certificate.
export function isCertificateProblem(status: string): boolean {
  const s = status.toLowerCase();
  return ['handshake', 'certificate', 'unknownissuer', 'notvalidforname'].some((w) => s.includes(w));
}

export const fetchedText = (n: number): string => `fetched:${n} ${n === 1 ? 'message' : 'messages'} fetched`;
