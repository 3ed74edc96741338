// Where vaults live among the user's files: the files of the top-level folder "Vault", and
// storing a new or imported vault file there (making the folder first when there is none).
import type { PickedFile } from '../../lib/crypto/blobs';
import { encryptJsonTo } from '../../lib/crypto/blobs';
import { nowIso } from '../../lib/clock';
import { KEY_NOT_LOADED, ownKey, uploadPickedFile } from '../../lib/files/actions';
import { drainUploads } from '../../lib/files/drains';
import { listLocalFiles, listLocalFolders, OCTET_STREAM, type ListedFile } from '../../lib/files/local';
import { screenDrainContext } from '../../lib/files/screen';
import { refreshFilesAndNotify } from '../../lib/files/walk';
import { createFolder } from '../../lib/service/files';
import { currentIdentity } from '../../lib/service/identity';

export const VAULT_FOLDER = 'Vault';

export const LIST_TEXTS = {
  needName: 'Give the vault a name.',
  mismatch: 'The master passwords don’t match.',
  keyNotLoaded: KEY_NOT_LOADED,
  notKdbx: 'That is not a .kdbx file.',
  noFolder: 'Could not create the Vault folder.',
};

export interface VaultListing {
  folderId: string | null;
  files: ListedFile[];
}

export const isKdbxName = (name: string): boolean => /\.kdbx$/i.test(name);

/// The first top-level folder named "Vault" and the .kdbx files directly in it, by name.
/// Anything else kept in that folder is no vault and is not offered for unlocking.
export async function loadVaultListing(): Promise<VaultListing> {
  const [folders, files] = await Promise.all([listLocalFolders(), listLocalFiles(false)]);
  const folder = folders.find((f) => f.parentId === null && f.name === VAULT_FOLDER);
  if (!folder) return { folderId: null, files: [] };
  const vaults = files.filter((f) => f.parentId === folder.id && isKdbxName(f.filename));
  return { folderId: folder.id, files: vaults.sort((a, b) => a.filename.localeCompare(b.filename)) };
}
export const vaultDisplayName = (filename: string): string => filename.replace(/\.kdbx$/i, '');
export const hasOwnKey = (): boolean => Boolean(currentIdentity()?.publicKeyArmored);

/// The create form's refusal, or null when the vault can be made. Any non-empty master
/// password is accepted.
export function createProblem(name: string, password: string, confirm: string): string | null {
  if (name.trim() === '') return LIST_TEXTS.needName;
  if (password === '' || password !== confirm) return LIST_TEXTS.mismatch;
  if (!hasOwnKey()) return LIST_TEXTS.keyNotLoaded;
  return null;
}

/// The create form's error line after the user changed a field: kept while the same
/// refusal still holds, gone once that field is fixed (or another refusal would come first,
/// which the next "Create" shows).
export function createErrorAfterEdit(shown: string, name: string, password: string, confirm: string): string {
  return shown !== '' && createProblem(name, password, confirm) === shown ? shown : '';
}

/// The import's refusal for a picked file, or null.
export function importProblem(name: string): string | null {
  if (!isKdbxName(name)) return LIST_TEXTS.notKdbx;
  if (!hasOwnKey()) return LIST_TEXTS.keyNotLoaded;
  return null;
}

export function pickedBytes(name: string, bytes: Uint8Array): PickedFile {
  return {
    name,
    type: OCTET_STREAM,
    arrayBuffer: async () => bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer,
  };
}

/// Makes the "Vault" folder at the top level; its header carries no kind.
async function makeVaultFolder(): Promise<void> {
  const headersBlob = await encryptJsonTo({ name: VAULT_FOLDER, createdAt: nowIso() }, ownKey());
  await createFolder(null, headersBlob, await screenDrainContext().filesMutateCsrf());
  await refreshFilesAndNotify();
}

/// The "Vault" folder's id, made first when there is none. The walk after the make has it
/// in the store by the time it returns; one lookup runs at a time, so that an import and a
/// new vault stored at once don't each make a folder.
let folderLookup: Promise<string> | null = null;
function vaultFolderId(): Promise<string> {
  folderLookup ??= (async () => {
    const found = (await loadVaultListing()).folderId;
    if (found !== null) return found;
    await makeVaultFolder();
    const made = (await loadVaultListing()).folderId;
    if (made === null) throw new Error(LIST_TEXTS.noFolder);
    return made;
  })().finally(() => {
    folderLookup = null;
  });
  return folderLookup;
}

/// Stores a vault file in the "Vault" folder and sends it. A failure of any step, the last
/// walk included, reaches the caller (the file may be stored and queued by then).
export async function storeVaultFile(file: PickedFile): Promise<void> {
  const folderId = await vaultFolderId();
  await uploadPickedFile(file, folderId);
  await drainUploads(screenDrainContext());
  await refreshFilesAndNotify();
}
