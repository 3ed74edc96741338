// The user's encrypted files as the page lists them from the local mirror: files and
// folders with their names (the cached manifest fields, else the decrypted manifest, which
// is then cached), and one file's decrypted content. A file whose content is not on this
// device yet can't be read here.
import { cryptoProvider, type CryptoProvider } from '../crypto/provider';
import {
  storeFileDecryptBin,
  storeListFileFolders,
  storeListFiles,
  storeSetFileFolderName,
  storeSetFileName,
} from '../native/files';

export const ENCRYPTED_FILE = '(encrypted file)';
export const FOLDER_FALLBACK = '(folder)';
export const OCTET_STREAM = 'application/octet-stream';

/// A file of the local mirror with its decrypted name.
export interface ListedFile {
  id: string;
  parentId: string | null;
  filename: string;
  contentType: string;
  sizeBytes: number;
  createdAt: string;
  hasContent: boolean;
  serverPurgedAt: string | null;
  headersBlob: string;
  version: number | null;
  keep: boolean;
}
export interface ListedFolder {
  id: string;
  parentId: string | null;
  name: string;
  kind?: string;
  keep?: true;
}
/// The folders from below `top` (the top of the tree when null) down to `current`: the walk
/// up the parents stops at `top`, at an id that is not in `folders`, or where the parents go
/// round in a circle.
export function folderChain(folders: readonly ListedFolder[], current: string | null, top: string | null = null): ListedFolder[] {
  const byId = new Map(folders.map((f) => [f.id, f]));
  const out: ListedFolder[] = [];
  const seen = new Set<string>();
  for (let id = current; id !== null && id !== top && !seen.has(id); ) {
    const f = byId.get(id);
    if (!f) break;
    seen.add(id);
    out.unshift(f);
    id = f.parentId;
  }
  return out;
}

export interface ReadFile {
  filename: string;
  contentType: string;
  bytes: Uint8Array;
}

type Decrypt = Pick<CryptoProvider, 'decryptText'>;

async function manifest(p: Decrypt, blob: string): Promise<Record<string, unknown> | null> {
  try {
    const doc: unknown = JSON.parse(await p.decryptText(blob));
    return doc !== null && typeof doc === 'object' && !Array.isArray(doc) ? (doc as Record<string, unknown>) : null;
  } catch {
    // an unreadable manifest: the row keeps its fallback name
    return null;
  }
}
const text = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

/// The live (or trashed) files; a manifest read here is cached in the store.
export async function listLocalFiles(trashed: boolean, p: Decrypt = cryptoProvider()): Promise<ListedFile[]> {
  const rows = await storeListFiles(trashed);
  return Promise.all(
    rows.map(async (r) => {
      let filename = text(r.name);
      let contentType = filename ? (text(r.contentType) ?? OCTET_STREAM) : OCTET_STREAM;
      if (!filename) {
        const m = await manifest(p, r.headersBlob);
        if (m && text(m.filename)) {
          filename = text(m.filename)!;
          contentType = text(m.contentType) ?? OCTET_STREAM;
          // kept for next time only when the store takes it; this listing has the name anyway
          await storeSetFileName(r.id, filename, contentType).catch(() => {});
        }
      }
      return {
        id: r.id,
        parentId: r.parentId ?? null,
        filename: filename ?? ENCRYPTED_FILE,
        contentType,
        sizeBytes: r.sizeBytes,
        createdAt: r.createdAt,
        hasContent: r.hasContent,
        serverPurgedAt: r.serverPurgedAt ?? null,
        headersBlob: r.headersBlob,
        version: r.version ?? null,
        keep: r.keep === true,
      };
    }),
  );
}

export async function listLocalFolders(p: Decrypt = cryptoProvider()): Promise<ListedFolder[]> {
  const rows = await storeListFileFolders();
  return Promise.all(
    rows.map(async (r) => {
      let name = text(r.name);
      let kind = name ? text(r.kind) : null;
      if (!name) {
        const m = await manifest(p, r.headersBlob);
        if (m && text(m.name)) {
          name = text(m.name)!;
          kind = text(m.kind);
          // kept for next time only when the store takes it; this listing has the name anyway
          await storeSetFileFolderName(r.id, name, kind).catch(() => {});
        }
      }
      const out: ListedFolder = { id: r.id, parentId: r.parentId ?? null, name: name ?? FOLDER_FALLBACK };
      if (kind) out.kind = kind;
      if (r.keep === true) out.keep = true;
      return out;
    }),
  );
}

/// Decrypts the stored content natively: the ciphertext never crosses to the page.
export async function decryptLocalFile(id: string, m: { filename: string; contentType?: string }): Promise<ReadFile> {
  const bytes = Uint8Array.from(await storeFileDecryptBin(id));
  return { filename: m.filename, contentType: m.contentType || OCTET_STREAM, bytes };
}

// ---- the pickers' view ----

export interface LocalFolderEntry {
  id: string;
  name: string;
  parentId: string | null;
}
export interface LocalFileEntry {
  id: string;
  name: string;
  size: number;
  folderId: string | null;
  contentType: string;
  hasContent: boolean;
}

export function localFilesSource(p: Pick<CryptoProvider, 'decryptText'> = cryptoProvider()) {
  return {
    async listFolders(): Promise<LocalFolderEntry[]> {
      return (await listLocalFolders(p)).map((f) => ({ id: f.id, parentId: f.parentId, name: f.name }));
    },
    async listFiles(): Promise<LocalFileEntry[]> {
      return (await listLocalFiles(false, p)).map((f) => ({
        id: f.id,
        folderId: f.parentId,
        size: f.sizeBytes,
        name: f.filename,
        contentType: f.contentType,
        hasContent: f.hasContent,
      }));
    },
    async read(f: { id: string; contentType?: string }): Promise<{ contentType: string; bytes: Uint8Array }> {
      const { bytes } = await decryptLocalFile(f.id, { filename: '', contentType: f.contentType });
      return { contentType: f.contentType ?? OCTET_STREAM, bytes };
    },
  };
}
