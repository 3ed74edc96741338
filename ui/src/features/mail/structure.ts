// The service's mailbox tree brought into the store: each mailbox of the overview with its
// folders (their names decrypted), a locked one with its unread count only.
import { cryptoProvider } from '../../lib/crypto/provider';
import { storeReplaceStructure, type StructureAccount } from '../../lib/native/store';
import { currentIdentity } from '../../lib/service/identity';
import { isServiceError } from '../../lib/service/error';
import { listFolders, mailboxOverview, type Mailbox } from '../../lib/service/mailbox';

const FOLDER_FALLBACK = '(folder)';

async function folderName(headersBlob: string): Promise<string> {
  try {
    const doc: unknown = JSON.parse(await cryptoProvider().decryptText(headersBlob));
    const name = doc !== null && typeof doc === 'object' ? (doc as { name?: unknown }).name : undefined;
    return typeof name === 'string' ? name : FOLDER_FALLBACK;
  } catch {
    // a name that won't decrypt shows the fallback
    return FOLDER_FALLBACK;
  }
}

/// A mailbox of the overview with the page's defaults: a locked mailbox shows its unread
/// count and nothing of its share or holder.
export function normaliseMailbox(m: Mailbox): Mailbox {
  const locked = m.locked === true;
  return {
    ...m,
    locked,
    unread: locked ? (typeof m.unread === 'number' ? m.unread : 0) : 0,
    sharedWith: Array.isArray(m.sharedWith) ? m.sharedWith : [],
    grantedBy: m.grantedBy ?? null,
    suspended: locked && m.suspended === true,
    share: locked ? null : (m.share ?? null),
    listed: m.listed !== false,
    holder: locked ? null : (m.holder ?? null),
  };
}

async function accountOf(m: Mailbox): Promise<StructureAccount> {
  const common = {
    id: m.id,
    label: m.email,
    address: m.email,
    sharedWith: m.sharedWith ?? [],
    grantedBy: m.grantedBy ?? null,
    listed: m.listed !== false,
  };
  if (m.locked) {
    return { ...common, locked: true, lockedUnread: m.unread ?? 0, suspended: m.suspended === true, share: null, holder: null, folders: [] };
  }
  const { rows } = await listFolders(m.id);
  const folders = [];
  for (const f of Array.isArray(rows) ? rows : []) {
    folders.push({ id: f.id, name: await folderName(f.headersBlob), parentId: f.parentId ?? null });
  }
  return {
    ...common,
    locked: false,
    lockedUnread: 0,
    suspended: false,
    share: (m.share ?? null) as StructureAccount['share'],
    holder: m.holder ?? null,
    folders,
  };
}

/// Brings the service's mailbox tree into the store. When the overview is refused (403)
/// the signed-in user's primary mailbox stands in, and the store keeps what it knows of
/// the others (not authoritative).
export async function refreshMailStructure(): Promise<void> {
  let mailboxes: Mailbox[];
  let authoritative = true;
  try {
    const doc = await mailboxOverview();
    mailboxes = (Array.isArray(doc?.mailboxes) ? doc.mailboxes : []).map(normaliseMailbox);
  } catch (e) {
    const identity = currentIdentity();
    if (!(isServiceError(e, 403) && identity?.primaryMailboxId)) throw e;
    mailboxes = [
      normaliseMailbox({ id: identity.primaryMailboxId, email: identity.primaryEmail, locked: false, unread: 0 }),
    ];
    authoritative = false;
  }
  const accounts: StructureAccount[] = [];
  for (const m of mailboxes) accounts.push(await accountOf(m));
  await storeReplaceStructure(accounts, authoritative);
}
