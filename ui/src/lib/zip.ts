// Reading ZIP archives from their bytes, with no library: the central directory is listed
// up front, and single entries (stored or deflated) are extracted when asked for. Deflated
// data goes through the web view's raw-deflate decompression stream, which is stopped as
// soon as its output passes the size the directory declares.

export interface ZipEntry {
  /// The path inside the archive (UTF-8).
  name: string;
  sizeBytes: number;
  compressedBytes: number;
  method: number;
  isDir: boolean;
  headerOffset: number;
}

export class ZipError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'ZipError';
  }
}

const END_SIG = 0x06054b50;
const CENTRAL_SIG = 0x02014b50;
const LOCAL_SIG = 0x04034b50;
const END_SIZE = 22;
const MAX_COMMENT = 65535;
const ZIP64_MARK = 0xffffffff;
/// Entries above this uncompressed size are refused before inflating.
export const MAX_ENTRY_BYTES = 629_145_600;

// Little-endian numbers; bytes past the end read as 0.
const at = (b: Uint8Array, i: number) => (i >= 0 ? (b[i] ?? 0) : 0);
const u16 = (b: Uint8Array, i: number) => at(b, i) | (at(b, i + 1) << 8);
const u32 = (b: Uint8Array, i: number) => (at(b, i) | (at(b, i + 1) << 8) | (at(b, i + 2) << 16)) + at(b, i + 3) * 16_777_216;

/// The archive's entries, in central-directory order.
export function listZipEntries(bytes: Uint8Array): ZipEntry[] {
  let end = -1;
  for (let p = bytes.length - END_SIZE; p >= Math.max(0, bytes.length - END_SIZE - MAX_COMMENT); p--) {
    if (u32(bytes, p) === END_SIG) {
      end = p;
      break;
    }
  }
  if (end < 0) throw new ZipError('not a ZIP archive (no end record)');
  const count = u16(bytes, end + 10);
  let p = u32(bytes, end + 16);
  if (count === 0xffff || p === ZIP64_MARK) throw new ZipError('ZIP64 archives are not supported');
  const names = new TextDecoder('utf-8');
  const entries: ZipEntry[] = [];
  for (let i = 0; i < count; i++) {
    if (u32(bytes, p) !== CENTRAL_SIG) throw new ZipError('corrupt ZIP central directory');
    const method = u16(bytes, p + 10);
    const compressedBytes = u32(bytes, p + 20);
    const sizeBytes = u32(bytes, p + 24);
    const nameLength = u16(bytes, p + 28);
    const extraLength = u16(bytes, p + 30);
    const commentLength = u16(bytes, p + 32);
    const headerOffset = u32(bytes, p + 42);
    if (compressedBytes === ZIP64_MARK || sizeBytes === ZIP64_MARK || headerOffset === ZIP64_MARK) {
      throw new ZipError('ZIP64 archives are not supported');
    }
    const name = names.decode(bytes.subarray(p + 46, p + 46 + nameLength));
    entries.push({ name, sizeBytes, compressedBytes, method, isDir: name.endsWith('/'), headerOffset });
    p += 46 + nameLength + extraLength + commentLength;
  }
  return entries;
}

/// One entry's bytes. Deflated data that inflates past the declared size is refused as
/// soon as it does, so an entry can never take more memory than it claims.
export async function extractZipEntry(bytes: Uint8Array, entry: ZipEntry): Promise<Uint8Array> {
  if (entry.isDir) throw new ZipError('not a file');
  if (entry.sizeBytes > MAX_ENTRY_BYTES) throw new ZipError('entry too large');
  const h = entry.headerOffset;
  if (u32(bytes, h) !== LOCAL_SIG) throw new ZipError('corrupt ZIP local header');
  const start = h + 30 + u16(bytes, h + 26) + u16(bytes, h + 28);
  const data = bytes.slice(start, start + entry.compressedBytes);
  if (entry.method === 0) return data;
  if (entry.method !== 8) throw new ZipError(`unsupported compression method ${entry.method}`);
  return inflateRaw(data, entry.sizeBytes);
}

async function inflateRaw(data: Uint8Array, expected: number): Promise<Uint8Array> {
  // A broken stream ends before it gave the entry's size: the same refusal as one that
  // inflates to the wrong length.
  const mismatch = () => new ZipError('ZIP entry size mismatch');
  const out = await inflateWithin('deflate-raw', data, expected, { tooLarge: mismatch, broken: mismatch });
  if (out.length !== expected) throw mismatch();
  return out;
}

/// Compressed data inflated as it comes, refused with `tooLarge()` as soon as it passes `limit`
/// bytes (a size the data declares is not trusted for an allocation) and with `broken()` when
/// it doesn't inflate. With `wipe`, the pieces are zeroed once joined or refused, and the
/// answer is always a copy of its own.
export async function inflateWithin(
  format: CompressionFormat,
  data: Uint8Array,
  limit: number,
  errors: { tooLarge: () => Error; broken: () => Error },
  wipe = false,
): Promise<Uint8Array> {
  const inflater = new DecompressionStream(format);
  const writer = inflater.writable.getWriter();
  // Written as one piece and taken out as it inflates; a cancelled read fails the write,
  // which nobody waits for.
  writer.write(data as Uint8Array<ArrayBuffer>).then(() => writer.close()).catch(() => {});
  const reader = inflater.readable.getReader();
  const chunks: Uint8Array[] = [];
  let filled = 0;
  const refuse = (e: Error): never => {
    // the refusal is what is reported, not how the stream takes being cancelled
    void reader.cancel().catch(() => {});
    if (wipe) for (const c of chunks) c.fill(0);
    throw e;
  };
  for (;;) {
    let step: ReadableStreamReadResult<Uint8Array>;
    try {
      step = await reader.read();
    } catch {
      // the stream's own failure is told as data that doesn't inflate
      return refuse(errors.broken());
    }
    if (step.done) break;
    filled += step.value.length;
    if (filled > limit) return refuse(errors.tooLarge());
    chunks.push(step.value);
  }
  if (chunks.length === 1 && !wipe) return chunks[0]!;
  const out = new Uint8Array(filled);
  let at = 0;
  for (const c of chunks) {
    out.set(c, at);
    at += c.length;
    if (wipe) c.fill(0);
  }
  return out;
}

/// Every file entry of an archive inflated, by name, within a bound on the total: for the
/// libraries that read ZIP-based files themselves, so that they never see more than this.
export async function inflateAllBounded(bytes: Uint8Array, maxTotal: number): Promise<Map<string, Uint8Array>> {
  const out = new Map<string, Uint8Array>();
  let total = 0;
  for (const entry of listZipEntries(bytes)) {
    if (entry.isDir) continue;
    total += entry.sizeBytes;
    if (total > maxTotal) throw new ZipError('archive too large when unpacked');
    out.set(entry.name, await extractZipEntry(bytes, entry));
  }
  return out;
}
