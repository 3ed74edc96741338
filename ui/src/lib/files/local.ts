// The user's encrypted files as the pickers read them from the local mirror: folder and
// file lists with their names (the cached manifest fields, else the decrypted manifest)
// and one file's decrypted content. A file whose content is not on this device yet can't
// be read here.
import { cryptoProvider, type CryptoProvider } from '../crypto/provider';
import { storeFileContentB64, storeListFileFolders, storeListFiles } from '../native/files';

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

async function manifest(p: Pick<CryptoProvider, 'decryptText'>, blob: string): Promise<Record<string, unknown>> {
  try {
    const doc: unknown = JSON.parse(await p.decryptText(blob));
    return doc !== null && typeof doc === 'object' ? (doc as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}
const text = (v: unknown, fallback: string): string => (typeof v === 'string' && v !== '' ? v : fallback);

export function localFilesSource(p: Pick<CryptoProvider, 'decryptText' | 'decryptBinaryB64'> = cryptoProvider()) {
  return {
    async listFolders(): Promise<LocalFolderEntry[]> {
      const rows = await storeListFileFolders();
      return Promise.all(
        rows.map(async (r) => ({
          id: r.id,
          parentId: r.parentId ?? null,
          name: r.name ? r.name : text((await manifest(p, r.headersBlob)).name, '(folder)'),
        })),
      );
    },
    async listFiles(): Promise<LocalFileEntry[]> {
      const rows = await storeListFiles(false);
      return Promise.all(
        rows.map(async (r) => {
          const m = r.name ? {} : await manifest(p, r.headersBlob);
          return {
            id: r.id,
            folderId: r.parentId ?? null,
            size: r.sizeBytes,
            name: r.name ? r.name : text(m.filename, '(file)'),
            contentType: text(r.contentType ?? m.contentType, 'application/octet-stream'),
            hasContent: r.hasContent,
          };
        }),
      );
    },
    async read(f: { id: string; contentType?: string }): Promise<{ contentType: string; bytes: Uint8Array }> {
      const bytes = await p.decryptBinaryB64(await storeFileContentB64(f.id));
      return { contentType: f.contentType ?? 'application/octet-stream', bytes };
    },
  };
}
