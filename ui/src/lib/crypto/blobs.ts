// The JSON metadata documents ("blobs") that the service stores for folders, files and
// uploads: each is the armoured, unsigned message of the document's JSON text, encrypted
// to one key (the owner's, or a shared folder's key).
import { cryptoProvider, type CryptoProvider } from './provider';
import { nowIso } from '../clock';

export interface FolderDocument {
  name: string;
  createdAt: string;
  kind?: string;
}

export interface UploadDocument {
  filename: string;
  contentType: string;
  sizeBytes: number;
  uploadedAt: string;
}

/// What an upload needs: the encrypted document, the binary message of the content, and
/// the plaintext size and name.
export interface EncryptedUpload {
  headersBlob: string;
  ciphertext: Uint8Array;
  sizeBytes: number;
  filename: string;
}

/// A picked file: its name, type and bytes.
export interface PickedFile {
  name: string;
  type: string;
  arrayBuffer(): Promise<ArrayBuffer>;
}

export interface BlobDeps {
  provider?: CryptoProvider;
}

export function encryptJsonTo(document: unknown, key: string, d: BlobDeps = {}): Promise<string> {
  return (d.provider ?? cryptoProvider()).encryptToKeys(JSON.stringify(document), [key]);
}

export function encryptFolderHeaders(name: string, key: string, kind?: string, d: BlobDeps = {}): Promise<string> {
  const doc: FolderDocument = { name, createdAt: nowIso() };
  if (kind !== undefined) doc.kind = kind;
  return encryptJsonTo(doc, key, d);
}

export async function encryptFileForUpload(file: PickedFile, key: string, d: BlobDeps = {}): Promise<EncryptedUpload> {
  const p = d.provider ?? cryptoProvider();
  const bytes = new Uint8Array(await file.arrayBuffer());
  const doc: UploadDocument = {
    filename: file.name,
    contentType: file.type || 'application/octet-stream',
    sizeBytes: bytes.length,
    uploadedAt: nowIso(),
  };
  const [headersBlob, ciphertext] = await Promise.all([encryptJsonTo(doc, key, d), p.encryptToKeysBinary(bytes, [key])]);
  return { headersBlob, ciphertext, sizeBytes: bytes.length, filename: file.name };
}

export async function decryptJson<T = unknown>(armored: string, d: BlobDeps = {}): Promise<T> {
  return JSON.parse(await (d.provider ?? cryptoProvider()).decryptText(armored)) as T;
}

/// The metadata document and the decrypted content, concurrently.
export async function decryptJsonAndBytes<T = unknown>(
  headersBlob: string,
  ciphertextB64: string,
  d: BlobDeps = {},
): Promise<{ metadata: T; bytes: Uint8Array }> {
  const p = d.provider ?? cryptoProvider();
  const [metadata, bytes] = await Promise.all([decryptJson<T>(headersBlob, d), p.decryptBinaryB64(ciphertextB64)]);
  return { metadata, bytes };
}
