// The ZIP reader against archives made by Python's zipfile and Info-ZIP (and patched by
// hand where an archive must be odd), each also listed by `unzip -l` where that tool accepts it.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { extractZipEntry, inflateAllBounded, listZipEntries, type ZipEntry } from '../../src/lib/zip';

let dir = '';
const fixture = (name: string) => new Uint8Array(readFileSync(join(dir, name)));
const unzipList = (name: string) => spawnSync('unzip', ['-l', join(dir, name)], { encoding: 'utf8' });

// Every fixture in one Python run.
const MAKE = String.raw`
import io, os, struct, sys, zipfile, zlib
d = sys.argv[1]
def save(name, data):
    open(os.path.join(d, name), 'wb').write(data)

# Stored and deflated entries, a directory and a 65,535-byte comment.
b = io.BytesIO()
with zipfile.ZipFile(b, 'w') as z:
    z.writestr('docs/', b'')
    z.writestr(zipfile.ZipInfo('docs/a.txt'), b'hello stored')
    z.writestr('docs/b.txt', b'deflated ' * 1000, compress_type=zipfile.ZIP_DEFLATED)
    z.writestr('caf\u00e9.txt', b'accent', compress_type=zipfile.ZIP_DEFLATED)
    z.comment = b'c' * 65535
save('plain.zip', b.getvalue())

# Directories only.
b = io.BytesIO()
with zipfile.ZipFile(b, 'w') as z:
    z.writestr('one/', b'')
    z.writestr('one/two/', b'')
save('dirs.zip', b.getvalue())

# ZIP64 records, as Info-ZIP writes them when told to.
open(os.path.join(d, 'small.txt'), 'wb').write(b'small')
import subprocess
subprocess.run(['zip', '-q', '-j', '-fz', os.path.join(d, 'zip64.zip'), os.path.join(d, 'small.txt')], check=True)

# Method 12 (bzip2).
b = io.BytesIO()
with zipfile.ZipFile(b, 'w') as z:
    z.writestr('b.txt', b'bzip2 ' * 100, compress_type=zipfile.ZIP_BZIP2)
save('bzip2.zip', b.getvalue())

# A deflated entry whose directory claims one byte more than it inflates to.
b = io.BytesIO()
with zipfile.ZipFile(b, 'w') as z:
    z.writestr('m.txt', b'mismatch ' * 50, compress_type=zipfile.ZIP_DEFLATED)
data = bytearray(b.getvalue())
c = data.rfind(b'PK\x01\x02')
size = struct.unpack_from('<I', data, c + 24)[0]
struct.pack_into('<I', data, c + 24, size + 1)
save('mismatch.zip', bytes(data))

# A deflated entry whose data is no deflate stream (its first block has the reserved type).
b = io.BytesIO()
with zipfile.ZipFile(b, 'w') as z:
    z.writestr('c.txt', b'corrupt ' * 50, compress_type=zipfile.ZIP_DEFLATED)
data = bytearray(b.getvalue())
start = 30 + struct.unpack_from('<H', data, 26)[0] + struct.unpack_from('<H', data, 28)[0]
data[start] = 0xff
save('broken.zip', bytes(data))

# A local header with a longer extra field than the central one.
b = io.BytesIO()
with zipfile.ZipFile(b, 'w') as z:
    i = zipfile.ZipInfo('x.txt')
    i.compress_type = zipfile.ZIP_DEFLATED
    z.writestr(i, b'extra field ' * 20)
data = bytearray(b.getvalue())
extra = struct.pack('<HH', 0xcafe, 12) + b'padding12345'
name_len = struct.unpack_from('<H', data, 26)[0]
struct.pack_into('<H', data, 28, len(extra))
data[30 + name_len:30 + name_len] = extra
c = data.rfind(b'PK\x01\x02')
e = data.rfind(b'PK\x05\x06')
struct.pack_into('<I', data, e + 16, struct.unpack_from('<I', data, e + 16)[0] + len(extra))
save('longextra.zip', bytes(data))

# An entry declared as 1 KiB whose data inflates to 1 GiB of zeros, in a ZIP and as the
# document part of a DOCX.
def bomb(names_and_data):
    out = bytearray()
    central = bytearray()
    for name, raw, declared in names_and_data:
        n = name.encode()
        crc = 0
        off = len(out)
        out += struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 8, 0, 0, crc, len(raw), declared, len(n), 0) + n + raw
        central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, 8, 0, 0, crc, len(raw), declared, len(n), 0, 0, 0, 0, 0, off) + n
    cd = len(out)
    out += central
    out += struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(names_and_data), len(names_and_data), len(central), cd, 0)
    return bytes(out)
# 16 MiB of zeros flushed to a byte boundary with a fresh dictionary, 64 times over, then
# the final block.
co = zlib.compressobj(9, zlib.DEFLATED, -15)
part = co.compress(b'\0' * (1 << 24)) + co.flush(zlib.Z_FULL_FLUSH)
zeros = part * 64 + co.flush()
small = zlib.compressobj(9, zlib.DEFLATED, -15)
ct = small.compress(b'<Types/>') + small.flush()
save('bomb.zip', bomb([('zeros.bin', zeros, 1024)]))
save('bomb.docx', bomb([('[Content_Types].xml', ct, 8), ('word/document.xml', zeros, 1024)]))
`;

beforeAll(() => {
  dir = mkdtempSync(join(tmpdir(), 'qv-zip-'));
  const r = spawnSync('python3', ['-c', MAKE, dir], { encoding: 'utf8' });
  expect(r.status, r.stderr).toBe(0);
}, 60_000);
afterAll(() => rmSync(dir, { recursive: true, force: true }));

const text = (b: Uint8Array) => new TextDecoder().decode(b);
const byName = (entries: ZipEntry[], name: string) => entries.find((e) => e.name === name)!;

describe('listing and extracting', () => {
  it('reads stored and deflated entries behind a 65,535-byte comment, in directory order', async () => {
    const bytes = fixture('plain.zip');
    expect(unzipList('plain.zip').status).toBe(0);
    const entries = listZipEntries(bytes);
    expect(entries.map((e) => [e.name, e.isDir, e.method, e.sizeBytes])).toEqual([
      ['docs/', true, 0, 0],
      ['docs/a.txt', false, 0, 12],
      ['docs/b.txt', false, 8, 9000],
      ['café.txt', false, 8, 6],
    ]);
    expect(text(await extractZipEntry(bytes, byName(entries, 'docs/a.txt')))).toBe('hello stored');
    expect(text(await extractZipEntry(bytes, byName(entries, 'docs/b.txt')))).toBe('deflated '.repeat(1000));
    expect(text(await extractZipEntry(bytes, byName(entries, 'café.txt')))).toBe('accent');
    await expect(extractZipEntry(bytes, entries[0]!)).rejects.toThrow('not a file');
  });

  it('takes the data after the local header’s own extra field', async () => {
    expect(unzipList('longextra.zip').status).toBe(0);
    const bytes = fixture('longextra.zip');
    const entry = listZipEntries(bytes)[0]!;
    expect(text(await extractZipEntry(bytes, entry))).toBe('extra field '.repeat(20));
  });

  it.each([
    ['zip64.zip', 'list', 'ZIP64 archives are not supported'],
    ['bzip2.zip', 'extract', 'unsupported compression method 12'],
    ['mismatch.zip', 'extract', 'ZIP entry size mismatch'],
    ['broken.zip', 'extract', 'ZIP entry size mismatch'],
  ])('%s fails to %s with "%s"', async (name, step, message) => {
    expect(unzipList(name).status).toBe(0);
    const bytes = fixture(name);
    if (step === 'list') {
      expect(() => listZipEntries(bytes)).toThrow(message);
      return;
    }
    const entry = listZipEntries(bytes)[0]!;
    await expect(extractZipEntry(bytes, entry)).rejects.toThrow(message);
  });

  it.each([
    ['no end record', new Uint8Array(10), 'not a ZIP archive (no end record)'],
    ['an end record pointing at nothing', Uint8Array.from([0x50, 0x4b, 5, 6, 0, 0, 0, 0, 1, 0, 1, 0, ...new Array(10).fill(0)]), 'corrupt ZIP central directory'],
  ])('%s', (_, bytes, message) => {
    expect(() => listZipEntries(bytes)).toThrow(message);
  });

  it('lists a directories-only archive as directories', () => {
    expect(listZipEntries(fixture('dirs.zip')).every((e) => e.isDir)).toBe(true);
  });

  it('refuses a 1 KiB entry that inflates to 1 GiB as soon as it passes 1 KiB', async () => {
    const bytes = fixture('bomb.zip');
    const entry = listZipEntries(bytes)[0]!;
    expect(entry.sizeBytes).toBe(1024);
    const before = process.memoryUsage().arrayBuffers;
    await expect(extractZipEntry(bytes, entry)).rejects.toThrow('ZIP entry size mismatch');
    expect(process.memoryUsage().arrayBuffers - before).toBeLessThan(64 * 1024 * 1024);
    // The same bound for a document built that way, unpacked for a viewer's library.
    const docx = fixture('bomb.docx');
    await expect(inflateAllBounded(docx, 256 * 1024 * 1024)).rejects.toThrow('ZIP entry size mismatch');
  });

  it('bounds the unpacked total of an archive', async () => {
    await expect(inflateAllBounded(fixture('plain.zip'), 9018)).resolves.toHaveProperty('size', 3);
    await expect(inflateAllBounded(fixture('plain.zip'), 9017)).rejects.toThrow('archive too large when unpacked');
  });
});
