// Vault files both ways with keepassxc-cli and pykeepass: ours open there with entries, a
// protected custom field, history, an attachment, the bin and the one-time code; theirs open
// here (KDBX 3.1, 4.0 and 4.1 as keepassxc-cli writes them), are edited and saved, and open
// there again as the same version with their own key derivation.
import { DOMParser as XmlDomParser } from '@xmldom/xmldom';
import * as kdbxweb from 'kdbxweb';
import { createHash } from 'node:crypto';
import { readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { installVaultKdf } from '../../src/lib/kdf';
import {
  createVaultFile,
  deleteEntry,
  findEntry,
  newEntry,
  openVault,
  saveVault,
  setNewVaultKdfForTests,
  updateEntry,
  VaultUnlockError,
} from '../../src/features/vault/database';
import { parseOtpauthUri, totpNow } from '../../src/features/vault/totp';
import { installVaultXmlReader, readVaultXml } from '../../src/features/vault/vaultXml';
import { has, run, workDir, writeBytes } from './tools';

const dir = workDir();
const PW = 'correct horse 7';
const kx = (args: string[], input = `${PW}\n`) => run('keepassxc-cli', [args[0]!, '-q', ...args.slice(1)], input);
const OTP = 'otpauth://totp/Example%3Aann?secret=JBSWY3DPEHPK3PXP&issuer=Example';

beforeAll(() => {
  installVaultKdf();
  setNewVaultKdfForTests({ memoryBytes: 1024 * 1024, iterations: 2, parallelism: 2 });
});
afterAll(() => {
  setNewVaultKdfForTests(null);
  rmSync(dir, { recursive: true, force: true });
});

async function ourVault(): Promise<string> {
  const v = await openVault(await createVaultFile('Personal', PW), PW);
  const mail = newEntry(v).id;
  updateEntry(v, mail, { title: 'Mail', username: 'ann', password: 'first', url: 'https://mail.example' });
  updateEntry(v, mail, { password: 'p@ss w0rd', custom: { Colour: 'blue' }, otp: OTP });
  const entry = findEntry(v.db, mail)!;
  entry.fields.set('API key', kdbxweb.ProtectedValue.fromString('k-123'));
  entry.binaries.set('note.txt', await v.db.createBinary(new TextEncoder().encode('attached text\n').buffer as ArrayBuffer));
  const old = newEntry(v).id;
  updateEntry(v, old, { title: 'Old' });
  deleteEntry(v, old);
  return writeBytes(dir, 'ours.kdbx', await saveVault(v));
}

describe.skipIf(!has('keepassxc-cli', ['--version']))('keepassxc-cli', () => {
  let file = '';
  beforeAll(async () => {
    file = await ourVault();
  });

  it('lists and shows our vault with its bin, fields, history and attachment', () => {
    const ls = kx(['ls', '-R', file]);
    expect(ls.status, ls.out).toBe(0);
    expect(ls.out).toMatch(/^Mail$/m);
    expect(ls.out).toMatch(/^Recycle Bin\/$/m);
    expect(ls.out).toMatch(/^\s+Old$/m);
    const show = kx(['show', '-s', '--all', '--show-attachments', file, 'Mail']);
    expect(show.status, show.out).toBe(0);
    for (const line of ['UserName: ann', 'Password: p@ss w0rd', 'URL: https://mail.example', 'Colour: blue', 'API key: k-123', 'note.txt'])
      expect(show.out).toContain(line);
    const att = kx(['attachment-export', file, 'Mail', 'note.txt', '--stdout']);
    expect(att.out).toContain('attached text');
    const info = kx(['db-info', file]);
    expect(info.out).toMatch(/Cipher: AES 256-bit/);
    expect(info.out).toMatch(/KDF: Argon2d \(2 rounds, 1024 KB\)/);
  });

  it('gives our one-time code', async () => {
    const params = parseOtpauthUri(OTP)!;
    const before = (await totpNow(params)).code;
    const theirs = kx(['show', '--totp', file, 'Mail']).out.trim().split('\n').pop();
    const after = (await totpNow(params)).code;
    expect([before, after]).toContain(theirs);
  });

  /// A vault keepassxc-cli writes as the given KDBX version: its own new database is 3.1
  /// with AES-KDF; custom data (kept by an import of its XML) needs 4.0; an entry moved into
  /// another group (its previous group recorded) needs 4.1.
  function theirVault(name: string, version: string): string {
    const file = join(dir, `${name}.kdbx`);
    const base = version === '3.1' ? file : join(dir, `${name}-base.kdbx`);
    expect(kx(['db-create', '-p', '-t', '100', base], `${PW}\n${PW}\n`).status).toBe(0);
    if (version !== '3.1') {
      const xml = kx(['export', '-f', 'xml', base]).out.replace(/^[\s\S]*?(<\?xml)/, '$1');
      const withData = xml.replace('<Group>', '<Group><CustomData><Item><Key>made-by</Key><Value>test</Value></Item></CustomData>');
      writeBytes(dir, `${name}.xml`, new TextEncoder().encode(withData));
      expect(kx(['import', '-p', join(dir, `${name}.xml`), file], `${PW}\n${PW}\n`).status).toBe(0);
    }
    expect(kx(['add', '-u', 'bob', '-p', '--url', 'https://shop.example', file, 'Shop'], `${PW}\nshop-pw\n`).status).toBe(0);
    if (version === '4.1') {
      expect(kx(['mkdir', file, 'Stores']).status).toBe(0);
      expect(kx(['mv', file, 'Shop', 'Stores']).status).toBe(0);
    }
    writeBytes(dir, 'receipt.txt', new TextEncoder().encode('receipt 42\n'));
    expect(kx(['attachment-import', file, version === '4.1' ? 'Stores/Shop' : 'Shop', 'receipt.txt', join(dir, 'receipt.txt')]).status).toBe(0);
    return file;
  }
  const headerVersion = (file: string) => {
    const b = readFileSync(file);
    return `${b.readUInt16LE(10)}.${b.readUInt16LE(8)}`;
  };

  it.each(['3.1', '4.0', '4.1'])('opens a KDBX %s vault it made, edits one entry, and it reopens there as that version with its KDF and attachment', async (version) => {
    const theirs = theirVault(`theirs-${version}`, version);
    const entryPath = version === '4.1' ? 'Stores/Shop' : 'Shop';
    expect(headerVersion(theirs)).toBe(version);
    const kdfBefore = kx(['db-info', theirs]).out.match(/^KDF: .*$/m)![0];

    const v = await openVault(new Uint8Array(readFileSync(theirs)), PW);
    const shop = v.entries.find((e) => e.title === 'Shop')!;
    expect(shop).toMatchObject({ username: 'bob', password: 'shop-pw', url: 'https://shop.example' });
    updateEntry(v, shop.id, { password: 'changed-pw', notes: 'edited here' });
    writeBytes(dir, `theirs-${version}.kdbx`, await saveVault(v));

    expect(headerVersion(theirs)).toBe(version);
    const show = kx(['show', '-s', theirs, entryPath]);
    expect(show.status, show.out).toBe(0);
    expect(show.out).toContain('Password: changed-pw');
    expect(show.out).toContain('Notes: edited here');
    expect(kx(['attachment-export', theirs, entryPath, 'receipt.txt', '--stdout']).out).toContain('receipt 42');
    expect(kx(['db-info', theirs]).out.match(/^KDF: .*$/m)![0]).toBe(kdfBefore);
  });

  it('opens a vault keepassxc-cli made with an empty master password', async () => {
    const file = join(dir, 'empty-password.kdbx');
    expect(kx(['db-create', '-p', file], '\ny\n').status).toBe(0);
    expect(kx(['add', '-u', 'bob', file, 'Shop'], '\n').status).toBe(0);
    const v = await openVault(new Uint8Array(readFileSync(file)), '');
    expect(v.entries.map((e) => e.username)).toEqual(['bob']);
    await expect(openVault(new Uint8Array(readFileSync(file)), 'x')).rejects.toMatchObject({ reason: 'password' });
  });

  // Argon2 of version 1.0 (0x10), which KDBX 4 allows beside 1.3: the file says which, and
  // the derivation must follow it, in a vault made by this page and in one keepassxc-cli
  // wrote back.
  it('opens and saves a vault whose Argon2 is version 1.0, as keepassxc-cli does', async () => {
    const made = await createVaultFile('Old Argon', PW);
    const db = await kdbxweb.Kdbx.load(made.slice().buffer, new kdbxweb.KdbxCredentials(kdbxweb.ProtectedValue.fromString(PW)));
    db.header.kdfParameters!.set('V', kdbxweb.VarDictionary.ValueType.UInt32, 0x10);
    db.createEntry(db.getDefaultGroup()).fields.set('Title', 'Old');
    const file = writeBytes(dir, 'argon10.kdbx', new Uint8Array(await db.save()));
    const ls = kx(['ls', file]);
    expect(ls.status, ls.out).toBe(0);
    expect(ls.out).toMatch(/^Old$/m);
    expect(kx(['edit', '-u', 'kx', file, 'Old']).status).toBe(0);

    const v = await openVault(new Uint8Array(readFileSync(file)), PW);
    const old = v.entries.find((e) => e.title === 'Old')!;
    expect(old.username).toBe('kx');
    updateEntry(v, old.id, { password: 'changed here' });
    writeBytes(dir, 'argon10.kdbx', await saveVault(v));
    expect(kx(['show', '-s', '-a', 'Password', file, 'Old']).out).toMatch(/^changed here$/m);
  });

  /// A vault keepassxc-cli made, with tabs in an entry's notes and in a custom field, written
  /// again by the library with its XML changed by `edit` into XML the light reader leaves to
  /// the browser's parser. Answers the file and that XML.
  async function theirVaultWithXml(name: string, edit: (xml: string) => string): Promise<{ file: string; xml: string }> {
    const file = join(dir, `${name}.kdbx`);
    expect(kx(['db-create', '-p', '-t', '100', file], `${PW}\n${PW}\n`).status).toBe(0);
    expect(kx(['add', '-u', 'bob', '-p', '--notes', 'card\tending 4242', file, 'Shop'], `${PW}\nshop-pw\n`).status).toBe(0);
    installVaultXmlReader(true);
    const db = await kdbxweb.Kdbx.load(new Uint8Array(readFileSync(file)).buffer, new kdbxweb.KdbxCredentials(kdbxweb.ProtectedValue.fromString(PW)));
    db.getDefaultGroup().entries.find((e) => e.fields.get('Title') === 'Shop')!.fields.set('Card', 'Visa\t4242');
    const utils = kdbxweb.XmlUtils as { serialize: (doc: Document, pretty?: boolean) => string };
    const serialize = utils.serialize;
    let xml = '';
    utils.serialize = (doc, pretty) => (xml = edit(serialize(doc, pretty)));
    try {
      writeBytes(dir, `${name}.kdbx`, new Uint8Array(await db.save()));
    } finally {
      utils.serialize = serialize;
    }
    return { file, xml };
  }

  it.each([
    ['a document type', (xml: string) => xml.replace(/^(<\?xml[^>]*\?>)?/, '$1<!DOCTYPE KeePassFile>')],
    ['a namespace prefix', (xml: string) => xml.replace('<KeePassFile>', '<KeePassFile xmlns:q="urn:example:q">').replace('<Meta>', '<Meta><q:Origin>edited</q:Origin>')],
  ])('keeps the tabs in notes and fields of a vault whose XML has %s through the open and the save', async (name, edit) => {
    const { file, xml } = await theirVaultWithXml(`tabs-${name.replace(/ /g, '-')}`, edit);
    expect(readVaultXml(xml), 'the light reader leaves it to the browser').toBeNull();
    expect(xml).toContain('card\tending 4242');
    // (keepassxc-cli says on stderr that it skips the prefixed element)
    expect(kx(['show', '-a', 'Notes', '-a', 'Card', file, 'Shop']).out).toMatch(/^card\tending 4242\nVisa\t4242\n/);

    const v = await openVault(new Uint8Array(readFileSync(file)), PW);
    const shop = v.entries.find((e) => e.title === 'Shop')!;
    expect(shop).toMatchObject({ notes: 'card\tending 4242', password: 'shop-pw' });
    updateEntry(v, shop.id, { password: 'changed-pw' });
    writeBytes(dir, `tabs-${name}.kdbx`, await saveVault(v));

    const show = kx(['show', '-s', '-a', 'Password', '-a', 'Notes', '-a', 'Card', join(dir, `tabs-${name}.kdbx`), 'Shop']);
    expect(show.status, show.out).toBe(0);
    expect(show.out).toMatch(/^changed-pw\ncard\tending 4242\nVisa\t4242\n/);
  });
});

/// The file with header field `id` given `data` (a field of a KDBX 4 header is hashed into
/// the file: the hash is made again, as anyone crafting such a file would).
function withHeaderField(file: Uint8Array, id: number, data: (old: Uint8Array) => Uint8Array): Uint8Array {
  const view = new DataView(file.buffer, file.byteOffset, file.byteLength);
  const v4 = view.getUint16(10, true) >= 4;
  const width = v4 ? 4 : 2;
  const parts: Uint8Array[] = [file.subarray(0, 12)];
  let at = 12;
  for (;;) {
    const field = file[at]!;
    const size = v4 ? view.getUint32(at + 1, true) : view.getUint16(at + 1, true);
    const old = file.subarray(at + 1 + width, at + 1 + width + size);
    const value = field === id ? data(old) : old;
    const head = new Uint8Array(1 + width);
    head[0] = field;
    if (v4) new DataView(head.buffer).setUint32(1, value.length, true);
    else new DataView(head.buffer).setUint16(1, value.length, true);
    parts.push(head, value);
    at += 1 + width + size;
    if (field === 0) break;
  }
  const header = Buffer.concat(parts);
  const rest = Buffer.from(file.subarray(at));
  if (v4) createHash('sha256').update(header).digest().copy(rest, 0);
  return new Uint8Array(Buffer.concat([header, rest]));
}

/// KDBX 4 key derivation parameters with the given values set.
function kdfParameters(old: Uint8Array, kdf: string, set: Record<string, number>): Uint8Array {
  const d = kdbxweb.VarDictionary.read(new kdbxweb.BinaryStream(new Uint8Array(old).buffer));
  d.set('$UUID', kdbxweb.VarDictionary.ValueType.Bytes, kdbxweb.ByteUtils.arrayToBuffer(kdbxweb.ByteUtils.base64ToBytes(kdf)));
  d.remove('R');
  for (const [k, v] of Object.entries(set)) {
    if (k === 'P' || k === 'V') d.set(k, kdbxweb.VarDictionary.ValueType.UInt32, v);
    else d.set(k, kdbxweb.VarDictionary.ValueType.UInt64, kdbxweb.Int64.from(v));
  }
  const out = new kdbxweb.BinaryStream();
  d.write(out);
  return new Uint8Array(out.getWrittenBytes());
}

describe.skipIf(!has('keepassxc-cli', ['--version']))('hostile vault files made from keepassxc-cli ones', () => {
  let v31: Uint8Array;
  let v40: Uint8Array;
  beforeAll(() => {
    const f31 = join(dir, 'hostile-31.kdbx');
    expect(kx(['db-create', '-p', f31], `${PW}\n${PW}\n`).status).toBe(0);
    v31 = new Uint8Array(readFileSync(f31));
    // Custom data makes keepassxc-cli write KDBX 4.
    const base = join(dir, 'hostile-base.kdbx');
    expect(kx(['db-create', '-p', base], `${PW}\n${PW}\n`).status).toBe(0);
    const xml = kx(['export', '-f', 'xml', base]).out.replace(/^[\s\S]*?(<\?xml)/, '$1');
    writeBytes(dir, 'hostile.xml', new TextEncoder().encode(xml.replace('<Group>', '<Group><CustomData><Item><Key>k</Key><Value>v</Value></Item></CustomData>')));
    const f40 = join(dir, 'hostile-40.kdbx');
    expect(kx(['import', '-p', join(dir, 'hostile.xml'), f40], `${PW}\n${PW}\n`).status).toBe(0);
    v40 = new Uint8Array(readFileSync(f40));
  });

  const u64 = (n: number) => {
    const b = new Uint8Array(8);
    new DataView(b.buffer).setBigUint64(0, BigInt(n), true);
    return b;
  };
  const { Aes, Argon2d, Argon2id } = kdbxweb.Consts.KdfId;
  // Each would run for hours or fill the memory before any check of the file could fail.
  it.each([
    ['KDBX 3.1 with 2^40 AES rounds', () => withHeaderField(v31, 6, () => u64(2 ** 40))],
    ['KDBX 4 with 2^40 AES rounds', () => withHeaderField(v40, 11, (d) => kdfParameters(d, Aes, { R: 2 ** 40 }))],
    ['KDBX 4 with Argon2d of 2^31 passes', () => withHeaderField(v40, 11, (d) => kdfParameters(d, Argon2d, { M: 8192, I: 2 ** 31, P: 1, V: 0x13 }))],
    ['KDBX 4 with Argon2id of 1 TiB', () => withHeaderField(v40, 11, (d) => kdfParameters(d, Argon2id, { M: 2 ** 40, I: 2, P: 1, V: 0x13 }))],
  ])('refuses %s at once, saying why', async (_, make) => {
    const started = Date.now();
    const failure = await openVault(make(), PW).then(
      () => null,
      (e: unknown) => e,
    );
    expect(failure).toBeInstanceOf(VaultUnlockError);
    expect((failure as VaultUnlockError).reason).toBe('cost');
    expect(Date.now() - started).toBeLessThan(5000);
  }, 20_000);

  const flip = (file: Uint8Array, at: number) => {
    const out = file.slice();
    out[at]! ^= 0x01;
    return out;
  };
  const headerEnd = (file: Uint8Array) => {
    const v = new DataView(file.buffer, file.byteOffset);
    let at = 12;
    while (file[at] !== 0) at += 5 + v.getUint32(at + 1, true);
    return at + 5 + v.getUint32(at + 1, true);
  };
  // After the header come its hash and its HMAC (32 bytes each), then the blocks, each an
  // HMAC, a length and the data.
  it.each([
    ['KDBX 4 whole, the right password', () => v40, PW, null],
    ['KDBX 4 with a wrong password', () => v40, 'not it', 'password'],
    ['KDBX 4 cut short in its header', () => v40.slice(0, 100), PW, 'damaged'],
    ['KDBX 4 cut short in its blocks', () => v40.slice(0, v40.length - 50), PW, 'damaged'],
    ['KDBX 4 with a block HMAC changed', () => flip(v40, headerEnd(v40) + 64 + 3), PW, 'damaged'],
    ['KDBX 4 with its end block HMAC changed', () => flip(v40, v40.length - 10), PW, 'damaged'],
    ['KDBX 4 cut after its header, with an end block put after it', () => withEnd(v40.slice(0, headerEnd(v40) + 64)), PW, 'damaged'],
    ['KDBX 4 with a block longer than the file', () => withBytes(v40, headerEnd(v40) + 64 + 32, [0xff, 0xff, 0xff, 0x7f]), PW, 'damaged'],
    ['KDBX 4 with its master seed changed, not the header hash', () => flip(v40, 60), PW, 'damaged'],
    ['KDBX 4 with an empty cipher field', () => withHeaderField(v40, 2, () => new Uint8Array(0)), PW, 'unsupported'],
    ['KDBX 4 with an empty compression field', () => withHeaderField(v40, 3, () => new Uint8Array(0)), PW, 'damaged'],
    ['KDBX 4 with a master seed 100 KiB long', () => withHeaderField(v40, 4, () => new Uint8Array(100 * 1024)), PW, 'damaged'],
    ['KDBX 4 with a version 5 header', () => withBytes(v40, 10, [5, 0]), PW, 'unsupported'],
    ['KDBX 3.1 cut short in its header', () => v31.slice(0, 60), PW, 'damaged'],
    ['not a vault at all', () => new TextEncoder().encode('<KeePassFile/>'), PW, 'damaged'],
  ])('a file keepassxc-cli made, %s, opens or says why not', async (_, make, password, reason) => {
    const failure = await openVault(make(), password).then(
      () => null,
      (e: unknown) => e,
    );
    if (reason === null) expect(failure).toBeNull();
    else expect(failure).toMatchObject({ name: 'VaultUnlockError', reason });
  });
});

/// The file with an end block (an HMAC and the length 0) after it, made without the key.
const withEnd = (file: Uint8Array) => new Uint8Array(Buffer.concat([file, new Uint8Array(36)]));

function withBytes(file: Uint8Array, at: number, bytes: number[]): Uint8Array {
  const out = file.slice();
  out.set(bytes, at);
  return out;
}

describe.skipIf(!has('keepassxc-cli', ['--version']))('vault XML with declarations, in a vault keepassxc-cli made', () => {
  // Ten levels of ten: a few hundred bytes that stand for 10^10 characters. The window's
  // XML parser expands them (for minutes, into gigabytes).
  const laughs = ['<!ENTITY l0 "lollollol">', ...Array.from({ length: 9 }, (_, k) => `<!ENTITY l${k + 1} "${`&l${k};`.repeat(10)}">`)].join('');
  it.each([
    ['entities that expand tenfold ten times', 'laughs', `<!DOCTYPE KeePassFile [${laughs}]>`, '&l9;'],
    ['one internal entity', 'entity', '<!DOCTYPE KeePassFile [<!ENTITY who "mallory">]>', '&who;'],
  ])('refuses a vault whose document type declares %s', async (_, name, doctype, use) => {
    const file = join(dir, `declared-${name}.kdbx`);
    expect(kx(['db-create', '-p', file], `${PW}\n${PW}\n`).status).toBe(0);
    expect(kx(['add', '-u', 'bob', file, 'Shop'], `${PW}\n`).status).toBe(0);
    installVaultXmlReader(true);
    const db = await kdbxweb.Kdbx.load(new Uint8Array(readFileSync(file)).buffer, new kdbxweb.KdbxCredentials(kdbxweb.ProtectedValue.fromString(PW)));
    const utils = kdbxweb.XmlUtils as { serialize: (doc: Document, pretty?: boolean) => string };
    const serialize = utils.serialize;
    utils.serialize = (doc, pretty) => serialize(doc, pretty).replace(/^(<\?xml[^>]*\?>)?/, `$1${doctype}`).replace('<Value>bob</Value>', `<Value>${use}</Value>`);
    let bytes: Uint8Array;
    try {
      bytes = new Uint8Array(await db.save());
    } finally {
      utils.serialize = serialize;
    }
    // The window's parser (here one that only counts) is never handed such a document.
    const parsed: string[] = [];
    const g = globalThis as { DOMParser?: unknown };
    g.DOMParser = class {
      parseFromString(xml: string, type: string) {
        parsed.push(xml);
        return new XmlDomParser().parseFromString(xml, type);
      }
    };
    try {
      await expect(openVault(bytes, PW)).rejects.toMatchObject({ name: 'VaultUnlockError', message: expect.stringMatching(/document type/) });
    } finally {
      delete g.DOMParser;
    }
    expect(parsed).toEqual([]);
  });
});

const pykeepass = has('/usr/bin/python3', ['-c', 'import pykeepass']);
describe.skipIf(!pykeepass)('pykeepass', () => {
  it('reads our vault', async () => {
    const file = await ourVault();
    const script = [
      'import sys, json, pykeepass',
      'kp = pykeepass.PyKeePass(sys.argv[1], password=sys.stdin.readline().rstrip("\\n"))',
      'e = kp.find_entries(title="Mail", first=True)',
      'print(json.dumps({"user": e.username, "password": e.password, "api": e.custom_properties.get("API key"),',
      '  "otp": e.otp, "history": len(e.history), "attachments": [a.filename for a in e.attachments],',
      '  "bin": [x.title for x in kp.recyclebin_group.entries]}))',
    ].join('\n');
    const r = run('/usr/bin/python3', ['-c', script, file], `${PW}\n`);
    expect(r.status, r.out).toBe(0);
    expect(JSON.parse(r.out)).toEqual({
      user: 'ann',
      password: 'p@ss w0rd',
      api: 'k-123',
      otp: OTP,
      history: 2,
      attachments: ['note.txt'],
      bin: ['Old'],
    });
  });
});
