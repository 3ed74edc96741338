// ZIP-based office files (xlsx, ods, docx) are unpacked once by the page's own ZIP reader,
// within a bound on the unpacked total, and handed to their library as a stored archive:
// the library inflates nothing itself, so a crafted entry can never take more memory than
// the bound.
import { zipStored } from '../../lib/documents/export/zip';
import { inflateAllBounded, ZipError } from '../../lib/zip';

/// What the unpacked entries of one office file may take in all.
export const MAX_UNPACKED_BYTES = 256 * 1024 * 1024;

/// Whether the bytes begin like a ZIP archive (a local header).
export const looksLikeZip = (b: Uint8Array) => b.length >= 4 && b[0] === 0x50 && b[1] === 0x4b && b[2] === 0x03 && b[3] === 0x04;

/// The same archive with every entry stored, or a ZipError when it can't be read within the
/// bound.
export async function repackBounded(bytes: Uint8Array, maxTotal = MAX_UNPACKED_BYTES): Promise<Uint8Array> {
  const files = await inflateAllBounded(bytes, maxTotal);
  return zipStored([...files].map(([name, data]) => ({ name, data })));
}

export { ZipError };
