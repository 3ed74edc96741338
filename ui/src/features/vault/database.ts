// The password vault in memory: a KDBX 4 database opened with its master password, the entry
// and group views the screens use, the change set of the editor, history, the recycle bin, the
// generator and the strength estimate. Nothing here touches storage; bytes come in and go out.
import * as kdbxweb from 'kdbxweb';
import { aesKdf, vaultKdf } from '../../lib/kdf';
import { buildOtpauthUri, isUnsupportedKeePassSettings, otpFromKeePassFields } from './totp';
import { now } from '../../lib/clock';
import { inflateWithin } from '../../lib/zip';
import { installVaultXmlReader } from './vaultXml';

type Db = kdbxweb.Kdbx;
type Entry = kdbxweb.KdbxEntry;
type Group = kdbxweb.KdbxGroup;
type Field = kdbxweb.KdbxEntryField;

const { ProtectedValue, KdbxCredentials, Kdbx, Consts, CryptoEngine, Int64, VarDictionary, KeyEncryptorAes } = kdbxweb;

export const ICON_KEY = 0;
export const ICON_FOLDER = 48;
export const ICON_TRASH = 43;

const STANDARD_FIELDS = ['Title', 'UserName', 'Password', 'URL', 'Notes'];
const OTP_FIELDS = ['otp', 'TOTP Seed', 'TOTP Settings'];
const HISTORY_MAX_ITEMS = 10;
const HISTORY_MAX_SIZE = 6 * 1024 * 1024;

/// Argon2d parameters of vaults this page creates. Files made elsewhere keep their own.
export interface NewVaultKdf {
  memoryBytes: number;
  iterations: number;
  parallelism: number;
}
export const NEW_VAULT_KDF: Readonly<NewVaultKdf> = { memoryBytes: 64 * 1024 * 1024, iterations: 10, parallelism: 2 };
let newVaultKdf: NewVaultKdf = { ...NEW_VAULT_KDF };

/// Tests make light vaults; null restores the parameters above.
export function setNewVaultKdfForTests(params: NewVaultKdf | null): void {
  newVaultKdf = params ? { ...params } : { ...NEW_VAULT_KDF };
}

/// Why a vault did not open: the key did not fit; the file is cut short, garbled or no vault
/// (which a file shows before any key is tried, and a KDBX 4 file's blocks after); it is a
/// version, cipher or key derivation the library doesn't read; or it asks for a key
/// derivation far past what any vault program sets. A KDBX 3 file's damaged contents can't
/// be told from a wrong key: they read as one.
export type VaultUnlockReason = 'password' | 'damaged' | 'unsupported' | 'cost';

function unlockReason(e: unknown): VaultUnlockReason {
  if (!(e instanceof kdbxweb.KdbxError)) return 'damaged';
  if (e.code === Consts.ErrorCodes.InvalidKey) return 'password';
  if (e.code === Consts.ErrorCodes.InvalidVersion || e.code === Consts.ErrorCodes.Unsupported) return 'unsupported';
  return 'damaged';
}

export class VaultUnlockError extends Error {
  constructor(
    message: string,
    readonly reason: VaultUnlockReason = 'password',
  ) {
    super(message);
    this.name = 'VaultUnlockError';
  }
}

/// The most key derivation a vault file may ask for. The derivations run in a worker, but
/// a file declaring 2^40 AES rounds or 2^31 passes would hold it (and its memory) for hours,
/// and neither is checked against the file's contents until the derivation is done. The bounds are far above what
/// vault programs set for a few seconds of unlocking (KeePass-compatible ones cap AES rounds
/// at 2^31 − 1), and about two minutes of work here at most.
export const VAULT_KDF_LIMITS = {
  aesRounds: 2 ** 31 - 1,
  argon2MemoryBytes: 2 ** 31,
  /// Passes over the memory, counted in KiB: 64 GiB of passes, such as 1 GiB 64 times.
  argon2KibPasses: 2 ** 26,
} as const;

export interface VaultEntryView {
  id: string;
  title: string;
  username: string;
  url: string;
  password: string;
  notes: string;
  custom: Record<string, string>;
  groupId: string;
  tags: string[];
  icon: number;
  customIconId: string | null;
  expires: boolean;
  expiryTime: string | null;
  expired: boolean;
  created: string | null;
  modified: string | null;
  otp: string | null;
  /// False when the entry's code settings are of a kind this model can't compute (a "TOTP
  /// Settings" digits part "S"); the screens show them as unreadable, not as a wrong code.
  otpReadable: boolean;
  historyCount: number;
  inBin: boolean;
  previousGroupId: string | null;
}

export interface EntryChanges {
  title?: string;
  username?: string;
  url?: string;
  password?: string;
  notes?: string;
  custom?: Record<string, string>;
  tags?: string[];
  icon?: number;
  expires?: boolean;
  expiryTime?: string | null;
  otp?: string | null;
}

export interface VaultGroupView {
  id: string;
  name: string;
  notes: string;
  icon: number;
  parentId: string | null;
  autoTypeEnabled: boolean;
  isRecycleBin: boolean;
  children: VaultGroupView[];
  entryCount: number;
}

export interface GeneratorOptions {
  length: number;
  upper: boolean;
  lower: boolean;
  digits: boolean;
  symbols: boolean;
  excludeAmbiguous: boolean;
}
export const DEFAULT_GENERATOR: Readonly<GeneratorOptions> = {
  length: 20,
  upper: true,
  lower: true,
  digits: true,
  symbols: true,
  excludeAmbiguous: true,
};

export interface OpenVault {
  db: Db;
  entries: VaultEntryView[];
  dispose(): void;
}

// ---- the library's key derivation ----

/// The library's two key derivations go to the page's hooks, which run them off the
/// window's thread; `signal` ends the derivation of the open it belongs to.
function installKdf(signal?: AbortSignal): void {
  const hook = vaultKdf();
  if (!hook) throw new Error('vault key derivation is not installed');
  CryptoEngine.setArgon2Impl(async (password, salt, memory, iterations, length, parallelism, type, version) => {
    // The library wipes what it hands in and gets back; the copies made here are wiped too.
    const key = new Uint8Array(password);
    let out: Uint8Array | null = null;
    try {
      // The version the file names (1.0 or 1.3) is the one derived.
      out = await hook(key, new Uint8Array(salt), memory, iterations, length, parallelism, type, version, signal);
      return out.buffer.slice(out.byteOffset, out.byteOffset + out.byteLength) as ArrayBuffer;
    } finally {
      key.fill(0);
      out?.fill(0);
    }
  });
  // The library's AES-KDF chains its rounds through the page's WebCrypto calls one piece at
  // a time; the hook does it in the worker. Same arguments and result (the transformed key
  // before its hash), which the library wipes.
  (KeyEncryptorAes as { encrypt: (credentials: Uint8Array, key: Uint8Array, rounds: number) => Promise<Uint8Array> }).encrypt = (credentials, key, rounds) =>
    aesKdf(credentials, key, rounds, signal);
}

function credentialsOf(password: string): kdbxweb.KdbxCredentials {
  return new KdbxCredentials(ProtectedValue.fromString(password));
}

function wipeCredentials(db: Db): void {
  const hash = db.credentials.passwordHash;
  if (hash) {
    hash.value.fill(0);
    hash.salt.fill(0);
  }
  db.credentials.passwordHash = undefined;
}

/// The key derivation a vault file's header declares, without deriving anything; null when
/// the header can't be read that far (the library then says what is wrong with it).
export function declaredKdf(bytes: Uint8Array): { kdf: 'aes'; rounds: number } | { kdf: 'argon2'; memoryBytes: number; iterations: number } | null {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const u64 = (at: number) => view.getUint32(at, true) + view.getUint32(at + 4, true) * 2 ** 32;
  try {
    const major = view.getUint16(10, true);
    const width = major >= 4 ? 4 : 2;
    for (let at = 12; at < bytes.length; ) {
      const id = bytes[at]!;
      const size = width === 4 ? view.getUint32(at + 1, true) : view.getUint16(at + 1, true);
      const start = at + 1 + width;
      if (id === 0 || start + size > bytes.length) return null;
      // KDBX 3: the AES rounds; KDBX 4: the parameters of its derivation.
      if (major === 3 && id === 6 && size === 8) return { kdf: 'aes', rounds: u64(start) };
      if (major === 4 && id === 11) {
        const p = VarDictionary.read(new kdbxweb.BinaryStream(toArrayBuffer(bytes.subarray(start, start + size))));
        const num = (v: unknown) => (v instanceof Int64 ? v.hi * 2 ** 32 + v.lo : typeof v === 'number' ? v : 0);
        const uuid = p.get('$UUID');
        const id64 = uuid instanceof ArrayBuffer ? kdbxweb.ByteUtils.bytesToBase64(uuid) : '';
        if (id64 === Consts.KdfId.Aes) return { kdf: 'aes', rounds: num(p.get('R')) };
        if (id64 === Consts.KdfId.Argon2d || id64 === Consts.KdfId.Argon2id) return { kdf: 'argon2', memoryBytes: num(p.get('M')), iterations: num(p.get('I')) };
        return null;
      }
      at = start + size;
    }
  } catch {
    // a header cut short or garbled: the library's load reports it
  }
  return null;
}

function refuseCostlyKdf(bytes: Uint8Array): void {
  const kdf = declaredKdf(bytes);
  if (!kdf) return;
  const L = VAULT_KDF_LIMITS;
  const costly =
    kdf.kdf === 'aes'
      ? kdf.rounds > L.aesRounds
      : kdf.memoryBytes > L.argon2MemoryBytes || (kdf.memoryBytes / 1024) * kdf.iterations > L.argon2KibPasses;
  if (costly) throw new VaultUnlockError('key derivation beyond the limits', 'cost');
}

function toArrayBuffer(bytes: Uint8Array): ArrayBuffer {
  const copy = new Uint8Array(bytes.byteLength);
  copy.set(bytes);
  return copy.buffer;
}

// ---- the blocks of a KDBX 4 file ----

/// The library's reading of a KDBX 4 file's blocks, which checks every block's HMAC but not
/// the end block's (an HMAC over its index and the length 0): a file cut after any block and
/// ended with 36 bytes of anything, such as the zeros a crash leaves, read as a vault with
/// its later blocks gone (cut after its header, as an empty one, which a save would then
/// write over the file). Here the end block is checked too.
async function readHmacBlocks(data: ArrayBuffer, key: ArrayBuffer): Promise<ArrayBuffer> {
  const stm = new kdbxweb.BinaryStream(data);
  const blocks: ArrayBuffer[] = [];
  let total = 0;
  for (let index = 0; ; index++) {
    if (data.byteLength - stm.pos < 36) throw new kdbxweb.KdbxError(Consts.ErrorCodes.FileCorrupt, 'blocks cut short');
    const hmac = stm.readBytes(32);
    const length = stm.getUint32(true);
    if (length > data.byteLength - stm.pos) throw new kdbxweb.KdbxError(Consts.ErrorCodes.FileCorrupt, 'block longer than the file');
    const block = stm.readBytes(length);
    const signed = new Uint8Array(12 + length);
    const view = new DataView(signed.buffer);
    view.setUint32(0, index, true);
    view.setUint32(8, length, true);
    signed.set(new Uint8Array(block), 12);
    const blockKey = await kdbxweb.HmacBlockTransform.getHmacKey(key, new Int64(index));
    const expected = await CryptoEngine.hmacSha256(blockKey, signed.buffer);
    if (!kdbxweb.ByteUtils.arrayBufferEquals(expected, hmac)) throw new kdbxweb.KdbxError(Consts.ErrorCodes.FileCorrupt, 'invalid hash block');
    if (length === 0) break;
    blocks.push(block);
    total += length;
  }
  const out = new Uint8Array(total);
  let at = 0;
  for (const b of blocks) {
    out.set(new Uint8Array(b), at);
    at += b.byteLength;
  }
  return out.buffer;
}

function installBlockReader(): void {
  (kdbxweb.HmacBlockTransform as { decrypt: typeof readHmacBlocks }).decrypt = readHmacBlocks;
}

// ---- the inflated contents ----

/// The most a vault's compressed contents may inflate to: far above any real vault (its
/// entries, history and attachments together), far below what would take the page's
/// memory. The library inflates into one buffer as large as the file's own trailer says, so
/// a few kilobytes that inflate to gigabytes (or a trailer that claims them) would fill it.
export const VAULT_INFLATED_LIMIT = 2 ** 30;
let inflatedLimit = VAULT_INFLATED_LIMIT;

/// Tests set a small bound; null restores the one above.
export function setVaultInflatedLimitForTests(bytes: number | null): void {
  inflatedLimit = bytes ?? VAULT_INFLATED_LIMIT;
}

const tooLarge = () => new kdbxweb.KdbxError(Consts.ErrorCodes.FileCorrupt, 'contents too large when inflated');

/// GZip data inflated as it comes, refused as soon as it passes the bound (its trailer's
/// size is not trusted for an allocation); broken data reads as a damaged file.
async function gunzipBounded(data: ArrayBuffer): Promise<ArrayBuffer> {
  const broken = () => new kdbxweb.KdbxError(Consts.ErrorCodes.FileCorrupt, 'bad compressed data');
  return (await inflateWithin('gzip', new Uint8Array(data), inflatedLimit, { tooLarge, broken }, true)).buffer as ArrayBuffer;
}

/// Vaults whose contents were inflated here: the library is told they are not compressed
/// (so it doesn't inflate them again without a bound), and they get their compression back
/// once loaded, so a save compresses as the file did.
const inflatedHere = new WeakSet<object>();

interface FormatInternals {
  kdbx: kdbxweb.Kdbx;
  decryptData(data: ArrayBuffer, key: ArrayBuffer): Promise<ArrayBuffer>;
  getMasterKeyV3(): Promise<ArrayBuffer>;
  trimStartBytesV3(data: ArrayBuffer): ArrayBuffer;
  decryptXmlV3(stm: kdbxweb.BinaryStream): Promise<string>;
}

let inflaterInstalled = false;

/// Zeroes decrypted contents and hands their memory back at once where the engine can
/// (tens of megabytes for a large vault, which would otherwise stay until a collection).
function release(buffer: ArrayBuffer): void {
  // (nothing left of one already handed back)
  if (buffer.byteLength === 0) return;
  new Uint8Array(buffer).fill(0);
  (buffer as { transfer?: (length: number) => ArrayBuffer }).transfer?.(0);
}

/// The decrypted inner header and XML of the KDBX 4 file being opened, until its XML is
/// read out as text. The library then keeps both that and its own copy of the XML's bytes
/// until the whole model is built, beside the text and the model: they are released as soon
/// as the text is made.
let contentsToRelease: ArrayBuffer | null = null;

/// Whether `part` is the end of `whole` (the library's copy of the XML after the inner
/// header), by its length and its first and last bytes.
function isTailOf(part: ArrayBuffer, whole: ArrayBuffer): boolean {
  const offset = whole.byteLength - part.byteLength;
  if (offset < 0) return false;
  const a = new Uint8Array(part);
  const b = new Uint8Array(whole, offset);
  const n = Math.min(64, a.length);
  for (let k = 0; k < n; k++) if (a[k] !== b[k] || a[a.length - 1 - k] !== b[b.length - 1 - k]) return false;
  return true;
}

function installBoundedInflate(): void {
  if (inflaterInstalled) return;
  inflaterInstalled = true;
  const proto = kdbxweb.KdbxFormat.prototype as unknown as FormatInternals;
  const decryptData = proto.decryptData;
  // KDBX 4: the decrypted blocks are the inner header and XML, most often compressed.
  proto.decryptData = async function (this: FormatInternals, data, key) {
    const plain = await decryptData.call(this, data, key);
    const header = this.kdbx.header;
    if (header.versionMajor !== 4) return plain;
    if (header.compression !== Consts.CompressionAlgorithm.GZip) {
      contentsToRelease = plain;
      return plain;
    }
    const inflated = await gunzipBounded(plain);
    new Uint8Array(plain).fill(0);
    header.compression = Consts.CompressionAlgorithm.None;
    inflatedHere.add(this.kdbx);
    contentsToRelease = inflated;
    return inflated;
  };
  const bytesToString = kdbxweb.ByteUtils.bytesToString;
  kdbxweb.ByteUtils.bytesToString = (arr: ArrayBuffer | Uint8Array): string => {
    const text = bytesToString(arr);
    const contents = contentsToRelease;
    if (contents && arr instanceof ArrayBuffer && isTailOf(arr, contents)) {
      contentsToRelease = null;
      release(arr);
      if (contents !== arr) release(contents);
    }
    return text;
  };
  // KDBX 3: the library's own steps, with the bounded inflate in place of its own.
  proto.decryptXmlV3 = async function (this: FormatInternals, stm) {
    const data = stm.readBytesToEnd();
    const masterKey = await this.getMasterKeyV3();
    let plain: ArrayBuffer;
    try {
      plain = await decryptData.call(this, data, masterKey);
    } finally {
      kdbxweb.ByteUtils.zeroBuffer(masterKey);
    }
    let blocks = await kdbxweb.HashedBlockTransform.decrypt(this.trimStartBytesV3(plain));
    release(plain);
    if (this.kdbx.header.compression === Consts.CompressionAlgorithm.GZip) {
      const inflated = await gunzipBounded(blocks);
      kdbxweb.ByteUtils.zeroBuffer(blocks);
      blocks = inflated;
    }
    const text = kdbxweb.ByteUtils.bytesToString(blocks);
    release(blocks);
    return text;
  };
}

function restoreCompression(db: Db): void {
  if (!inflatedHere.has(db)) return;
  inflatedHere.delete(db);
  db.header.compression = Consts.CompressionAlgorithm.GZip;
}

// ---- open, create, save ----

/// `signal` ends the key derivation (the screen closed or locked meanwhile): the open then
/// fails with `KDF_CANCELLED` as its message.
export async function openVault(bytes: Uint8Array, password: string, signal?: AbortSignal): Promise<OpenVault> {
  installKdf(signal);
  installVaultXmlReader();
  installBlockReader();
  installBoundedInflate();
  refuseCostlyKdf(bytes);
  const credentials = credentialsOf(password);
  let db: Db;
  try {
    await credentials.ready;
    db = await Kdbx.load(toArrayBuffer(bytes), credentials);
    restoreCompression(db);
  } catch (e) {
    const message = e instanceof Error && e.message ? e.message : 'Could not open vault.';
    throw new VaultUnlockError(message, unlockReason(e));
  } finally {
    // contents never read out (the load failed before its XML) go too
    if (contentsToRelease) release(contentsToRelease);
    contentsToRelease = null;
  }
  distinctIds(db);
  const vault: OpenVault = {
    db,
    entries: [],
    dispose: () => wipeCredentials(db),
  };
  vault.entries = listEntries(db);
  return vault;
}

/// Gives a group or an entry whose id an earlier one has (a file written by hand or
/// tampered with; vault apps keep ids apart) an id of its own, so that each is found,
/// listed and edited as itself. The first keeps its id, and with it what names it (the bin,
/// a previous group).
function distinctIds(db: Db): void {
  const groups = new Set<string>();
  const entries = new Set<string>();
  for (const top of db.groups) {
    for (const g of top.allGroups()) {
      if (groups.has(g.uuid.id)) g.uuid = kdbxweb.KdbxUuid.random();
      groups.add(g.uuid.id);
      for (const e of g.entries) {
        if (entries.has(e.uuid.id)) e.uuid = kdbxweb.KdbxUuid.random();
        entries.add(e.uuid.id);
      }
    }
  }
}

/// New vaults are written as KDBX 4.1. A file opened here keeps the version it came with.
function raiseVersion(db: Db): void {
  if (db.header.versionMajor === 4 && db.header.versionMinor < 1) db.header.versionMinor = 1;
}

function setNewVaultKdf(db: Db): void {
  db.setKdf(Consts.KdfId.Argon2d);
  const p = db.header.kdfParameters!;
  p.set('P', VarDictionary.ValueType.UInt32, newVaultKdf.parallelism);
  p.set('I', VarDictionary.ValueType.UInt64, Int64.from(newVaultKdf.iterations));
  p.set('M', VarDictionary.ValueType.UInt64, Int64.from(newVaultKdf.memoryBytes));
  p.set('V', VarDictionary.ValueType.UInt32, 0x13);
}

export async function createVaultFile(name: string, password: string): Promise<Uint8Array> {
  installKdf();
  const credentials = credentialsOf(password);
  await credentials.ready;
  const db = Kdbx.create(credentials, name);
  setNewVaultKdf(db);
  db.meta.memoryProtection = { title: false, userName: false, password: true, url: false, notes: false };
  raiseVersion(db);
  try {
    return new Uint8Array(await db.save());
  } finally {
    wipeCredentials(db);
  }
}

function allGroups(db: Db): Group[] {
  const out: Group[] = [];
  for (const top of db.groups) for (const g of top.allGroups()) out.push(g);
  return out;
}

export async function saveVault(vault: OpenVault): Promise<Uint8Array> {
  installKdf();
  const { db } = vault;
  const meta = db.meta;
  if (meta.historyMaxItems === undefined || meta.historyMaxItems === null) meta.historyMaxItems = HISTORY_MAX_ITEMS;
  if (meta.historyMaxSize === undefined || meta.historyMaxSize === null) meta.historyMaxSize = HISTORY_MAX_SIZE;
  db.cleanup({ historyRules: true });
  if (meta.mntncHistoryDays === undefined) meta.mntncHistoryDays = 365;
  if (meta.keyChangeRec === undefined) meta.keyChangeRec = -1;
  if (meta.keyChangeForce === undefined) meta.keyChangeForce = -1;
  for (const g of allGroups(db)) {
    if (g.enableAutoType === undefined) g.enableAutoType = null;
    if (g.enableSearching === undefined) g.enableSearching = null;
    if (g.icon === undefined) g.icon = ICON_FOLDER;
    for (const e of g.entries) {
      if (e.icon === undefined) e.icon = ICON_KEY;
      for (const h of e.history) if (h.icon === undefined) h.icon = ICON_KEY;
    }
  }
  // The header stays the file's own: a 3.1 or 4.0 vault made elsewhere is written back as
  // 3.1 or 4.0, so the programs that made it can still open it.
  return new Uint8Array(await db.save());
}

// ---- views ----

function text(field: Field | undefined): string {
  if (field === undefined) return '';
  return typeof field === 'string' ? field : field.getText();
}

const iso = (d: Date | undefined): string | null => (d instanceof Date && !Number.isNaN(d.getTime()) ? d.toISOString() : null);

export function recycleBinId(db: Db): string | null {
  if (!db.meta.recycleBinEnabled || !db.meta.recycleBinUuid) return null;
  return db.meta.recycleBinUuid.id;
}

function binGroup(db: Db): Group | undefined {
  const id = recycleBinId(db);
  return id ? db.getGroup(id) : undefined;
}

function isUnder(item: Entry | Group, group: Group): boolean {
  for (let g = item.parentGroup; g; g = g.parentGroup) if (g === group) return true;
  return false;
}

function entryOtp(entry: Entry): { otp: string | null; readable: boolean } {
  const otp = text(entry.fields.get('otp')).trim();
  if (otp !== '') return { otp, readable: true };
  const seed = text(entry.fields.get('TOTP Seed'));
  if (seed.trim() === '') return { otp: null, readable: true };
  const settings = text(entry.fields.get('TOTP Settings'));
  const params = otpFromKeePassFields(seed, settings.trim() === '' ? null : settings);
  if (!params) return { otp: null, readable: true };
  return { otp: buildOtpauthUri(params, text(entry.fields.get('Title'))), readable: !isUnsupportedKeePassSettings(settings) };
}

function entryView(entry: Entry, inBin: boolean): VaultEntryView {
  const custom: Record<string, string> = {};
  for (const [name, value] of entry.fields) {
    if (STANDARD_FIELDS.includes(name) || OTP_FIELDS.includes(name)) continue;
    custom[name] = text(value);
  }
  const expires = entry.times.expires === true;
  const expiry = entry.times.expiryTime;
  const { otp, readable } = entryOtp(entry);
  return {
    id: entry.uuid.id,
    title: text(entry.fields.get('Title')),
    username: text(entry.fields.get('UserName')),
    url: text(entry.fields.get('URL')),
    password: text(entry.fields.get('Password')),
    notes: text(entry.fields.get('Notes')),
    custom,
    groupId: entry.parentGroup ? entry.parentGroup.uuid.id : '',
    // A tag repeated in the file is one tag.
    tags: [...new Set(entry.tags)],
    icon: entry.icon ?? 0,
    customIconId: entry.customIcon ? entry.customIcon.id : null,
    expires,
    expiryTime: iso(expiry),
    expired: expires && expiry instanceof Date && expiry.getTime() <= now(),
    created: iso(entry.times.creationTime),
    modified: iso(entry.times.lastModTime),
    otp,
    otpReadable: readable,
    historyCount: entry.history.length,
    inBin,
    previousGroupId: entry.previousParentGroup ? entry.previousParentGroup.id : null,
  };
}

export function listEntries(db: Db, includeBin = false): VaultEntryView[] {
  const bin = binGroup(db);
  const out: VaultEntryView[] = [];
  const walk = (g: Group, inBin: boolean) => {
    const here = inBin || g === bin;
    if (here && !includeBin) return;
    for (const e of g.entries) out.push(entryView(e, here));
    for (const sub of g.groups) walk(sub, here);
  };
  for (const top of db.groups) walk(top, false);
  return out;
}

export function findEntry(db: Db, id: string): Entry | undefined {
  for (const top of db.groups) for (const e of top.allEntries()) if (e.uuid.id === id) return e;
  return undefined;
}

function findGroup(db: Db, id: string | null | undefined): Group | undefined {
  if (!id) return undefined;
  return db.getGroup(id);
}

function rebuild(vault: OpenVault): VaultEntryView[] {
  vault.entries = listEntries(vault.db);
  return vault.entries;
}

// ---- entries ----

export function newEntry(vault: OpenVault): VaultEntryView {
  const entry = vault.db.createEntry(vault.db.getDefaultGroup());
  const id = entry.uuid.id;
  const view = rebuild(vault).find((e) => e.id === id);
  if (!view) throw new Error('createEntry: failed to find newly-created entry in refreshed list');
  return view;
}

export function deleteEntry(vault: OpenVault, id: string): VaultEntryView[] {
  const entry = findEntry(vault.db, id);
  if (entry) vault.db.remove(entry);
  return rebuild(vault);
}

const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

function isCustomName(name: string): boolean {
  return !STANDARD_FIELDS.includes(name) && !OTP_FIELDS.includes(name);
}

/// Writes a change set into an entry, keeping the present state as a version first; false
/// (and nothing written) when every given value equals the present one.
export function applyEntryChanges(entry: Entry, changes: EntryChanges): boolean {
  const view = entryView(entry, false);
  const differs: boolean[] = [];
  for (const key of ['title', 'username', 'url', 'password', 'notes', 'icon', 'expires', 'expiryTime'] as const) {
    if (changes[key] !== undefined) differs.push(changes[key] !== view[key]);
  }
  if (changes.custom !== undefined) differs.push(!same(changes.custom, view.custom));
  if (changes.tags !== undefined) differs.push(!same(changes.tags, view.tags));
  // Code settings of a kind this model can't compute (a "TOTP Settings" of "30;S") are kept
  // as they are while the editor hands back the code unchanged: written as an otpauth link
  // they would give a wrong code.
  const keepOtpFields = changes.otp !== undefined && !view.otpReadable && changes.otp === view.otp;
  if (changes.otp !== undefined && !keepOtpFields) {
    differs.push(text(entry.fields.get('otp')).trim() !== (changes.otp ?? '').trim());
  }
  if (!differs.some(Boolean)) return false;

  entry.pushHistory();
  const standard: Array<[keyof EntryChanges, string]> = [
    ['title', 'Title'],
    ['username', 'UserName'],
    ['url', 'URL'],
    ['notes', 'Notes'],
  ];
  for (const [key, name] of standard) {
    const v = changes[key];
    if (typeof v === 'string') entry.fields.set(name, v);
  }
  if (changes.password !== undefined) entry.fields.set('Password', ProtectedValue.fromString(changes.password));
  if (changes.custom !== undefined) {
    for (const name of [...entry.fields.keys()]) {
      if (isCustomName(name) && !(name in changes.custom)) entry.fields.delete(name);
    }
    for (const [name, value] of Object.entries(changes.custom)) {
      if (!isCustomName(name)) continue;
      const present = entry.fields.get(name);
      if (present !== undefined && text(present) === value) continue;
      entry.fields.set(name, present instanceof ProtectedValue ? ProtectedValue.fromString(value) : value);
    }
  }
  if (changes.tags !== undefined) entry.tags = [...changes.tags];
  if (changes.icon !== undefined) entry.icon = changes.icon;
  if (changes.expires !== undefined) entry.times.expires = changes.expires;
  if (changes.expiryTime !== undefined) {
    if (changes.expiryTime === null) entry.times.expiryTime = undefined;
    else {
      entry.times.expiryTime = new Date(changes.expiryTime);
      if (changes.expires === undefined) entry.times.expires = true;
    }
  }
  if (changes.otp !== undefined && !keepOtpFields) {
    entry.fields.delete('TOTP Seed');
    entry.fields.delete('TOTP Settings');
    const v = (changes.otp ?? '').trim();
    if (v === '') entry.fields.delete('otp');
    else entry.fields.set('otp', ProtectedValue.fromString(v));
  }
  entry.times.update();
  return true;
}

export function updateEntry(vault: OpenVault, id: string, changes: EntryChanges): VaultEntryView[] {
  const entry = findEntry(vault.db, id);
  if (entry && applyEntryChanges(entry, changes)) rebuild(vault);
  return vault.entries;
}

// ---- history ----

export function entryHistory(vault: OpenVault, id: string): Array<{ index: number; modified: string | null; snapshot: VaultEntryView }> {
  const entry = findEntry(vault.db, id);
  if (!entry) return [];
  return entry.history
    .map((h, index) => ({ index, modified: iso(h.times.lastModTime), snapshot: entryView(h, false) }))
    .reverse();
}

function copyField(f: Field): Field {
  return typeof f === 'string' ? f : ProtectedValue.fromString(f.getText());
}

export function restoreEntryVersion(vault: OpenVault, id: string, index: number): VaultEntryView[] {
  const entry = findEntry(vault.db, id);
  const version = entry?.history[index];
  if (!entry || !version) return vault.entries;
  entry.pushHistory();
  entry.fields.clear();
  for (const [name, value] of version.fields) entry.fields.set(name, copyField(value));
  entry.tags = [...version.tags];
  entry.icon = version.icon;
  entry.customIcon = version.customIcon;
  entry.times.expires = version.times.expires;
  entry.times.expiryTime = version.times.expiryTime ? new Date(version.times.expiryTime) : undefined;
  entry.times.update();
  return rebuild(vault);
}

export function dropEntryVersion(vault: OpenVault, id: string, index: number): VaultEntryView[] {
  const entry = findEntry(vault.db, id);
  if (entry && index >= 0 && index < entry.history.length) {
    entry.removeHistory(index);
    return rebuild(vault);
  }
  return vault.entries;
}

export function customIconDataUrl(vault: OpenVault, iconId: string | null | undefined): string | null {
  if (!iconId) return null;
  const icon = vault.db.meta.customIcons.get(iconId);
  if (!icon) return null;
  const bytes = new Uint8Array(icon.data);
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return `data:image/png;base64,${btoa(bin)}`;
}

// ---- groups ----

function groupView(db: Db, g: Group, bin: Group | undefined): VaultGroupView {
  return {
    id: g.uuid.id,
    name: g.name ?? '',
    notes: g.notes ?? '',
    icon: g.icon ?? ICON_FOLDER,
    parentId: g.parentGroup ? g.parentGroup.uuid.id : null,
    autoTypeEnabled: g.enableAutoType !== false,
    isRecycleBin: g === bin,
    children: g.groups.map((sub) => groupView(db, sub, bin)),
    entryCount: g.entries.length,
  };
}

export function groupTree(vault: OpenVault): VaultGroupView[] {
  const bin = binGroup(vault.db);
  return vault.db.groups.map((g) => groupView(vault.db, g, bin));
}

export function createVaultGroup(vault: OpenVault, parentId: string, name: string): VaultGroupView | null {
  const parent = findGroup(vault.db, parentId);
  if (!parent) return null;
  const g = vault.db.createGroup(parent, name);
  rebuild(vault);
  return groupView(vault.db, g, binGroup(vault.db));
}

export function updateVaultGroup(
  vault: OpenVault,
  id: string,
  changes: { name?: string; notes?: string; icon?: number; autoTypeEnabled?: boolean },
): boolean {
  const g = findGroup(vault.db, id);
  if (!g) return false;
  if (changes.name !== undefined) g.name = changes.name;
  if (changes.notes !== undefined) g.notes = changes.notes;
  if (changes.icon !== undefined) g.icon = changes.icon;
  if (changes.autoTypeEnabled !== undefined) g.enableAutoType = changes.autoTypeEnabled ? null : false;
  g.times.update();
  rebuild(vault);
  return true;
}

export function moveEntryToGroup(vault: OpenVault, entryId: string, groupId: string): VaultEntryView[] {
  const entry = findEntry(vault.db, entryId);
  const group = findGroup(vault.db, groupId);
  if (entry && group && entry.parentGroup !== group) vault.db.move(entry, group);
  return rebuild(vault);
}

export function deleteVaultGroup(vault: OpenVault, id: string): VaultEntryView[] {
  const g = findGroup(vault.db, id);
  const bin = binGroup(vault.db);
  // A group that holds the bin (other apps let it sit anywhere) can't go into it: the move
  // would cut the group, the bin and everything in them off the tree.
  if (g && g.parentGroup && g !== bin && !(bin && isUnder(bin, g))) vault.db.remove(g);
  return rebuild(vault);
}

// ---- recycle bin ----

export function ensureRecycleBin(vault: OpenVault): VaultEntryView[] {
  if (!recycleBinId(vault.db)) vault.db.createRecycleBin();
  return rebuild(vault);
}

/// The entries right in the bin (those of groups deleted into it go with their group).
export function binEntries(vault: OpenVault): VaultEntryView[] {
  const bin = binGroup(vault.db);
  if (!bin) return [];
  return bin.entries.map((e) => entryView(e, true));
}

export function binGroups(vault: OpenVault): Array<{ id: string; name: string; entryCount: number }> {
  const bin = binGroup(vault.db);
  if (!bin) return [];
  return bin.groups.map((g) => ({ id: g.uuid.id, name: g.name ?? '', entryCount: [...g.allEntries()].length }));
}

function restoreTarget(db: Db, previous: kdbxweb.KdbxUuid | undefined): Group {
  const bin = binGroup(db);
  const g = previous ? db.getGroup(previous) : undefined;
  if (g && g !== bin && !(bin && isUnder(g, bin))) return g;
  return db.getDefaultGroup();
}

function directBinChild(db: Db, id: string): Group | undefined {
  const bin = binGroup(db);
  const g = findGroup(db, id);
  return bin && g && g.parentGroup === bin ? g : undefined;
}

export function restoreGroup(vault: OpenVault, id: string): VaultEntryView[] {
  const g = directBinChild(vault.db, id);
  if (g) vault.db.move(g, restoreTarget(vault.db, g.previousParentGroup));
  return rebuild(vault);
}

export function restoreEntry(vault: OpenVault, id: string): VaultEntryView[] {
  const bin = binGroup(vault.db);
  const entry = findEntry(vault.db, id);
  if (!bin || !entry || !isUnder(entry, bin)) return rebuild(vault);
  let top: Group | undefined = entry.parentGroup;
  while (top && top.parentGroup && top.parentGroup !== bin) top = top.parentGroup;
  if (top && top !== bin && top.parentGroup === bin) return restoreGroup(vault, top.uuid.id);
  vault.db.move(entry, restoreTarget(vault.db, entry.previousParentGroup));
  return rebuild(vault);
}

export function deleteGroupForever(vault: OpenVault, id: string): VaultEntryView[] {
  const g = directBinChild(vault.db, id);
  if (g) vault.db.move(g, null);
  return rebuild(vault);
}

export function deleteEntryForever(vault: OpenVault, id: string): VaultEntryView[] {
  const bin = binGroup(vault.db);
  const entry = findEntry(vault.db, id);
  if (bin && entry && isUnder(entry, bin)) vault.db.move(entry, null);
  return rebuild(vault);
}

export function emptyRecycleBin(vault: OpenVault): VaultEntryView[] {
  const bin = binGroup(vault.db);
  if (bin) {
    for (const e of [...bin.entries]) vault.db.move(e, null);
    for (const g of [...bin.groups]) vault.db.move(g, null);
  }
  return rebuild(vault);
}

// ---- search, generator, strength ----

export function filterEntries(entries: VaultEntryView[], query: string): VaultEntryView[] {
  const q = query.trim().toLowerCase();
  if (q === '') return entries;
  const has = (s: string) => s.toLowerCase().includes(q);
  return entries.filter(
    (e) =>
      [e.title, e.username, e.url, e.notes].some(has) ||
      Object.entries(e.custom).some(([k, v]) => has(k) || has(v)) ||
      e.tags.some(has),
  );
}

const LOWER = 'abcdefghijklmnopqrstuvwxyz';
const UPPER = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ';
const DIGITS = '0123456789';
const SYMBOLS = '!@#$%^&*()-_=+[]{};:,.?';
const AMBIGUOUS = 'O0oIl1|`';

export function generatorAlphabet(o: GeneratorOptions): string {
  let a = (o.lower ? LOWER : '') + (o.upper ? UPPER : '') + (o.digits ? DIGITS : '') + (o.symbols ? SYMBOLS : '');
  if (o.excludeAmbiguous) a = [...a].filter((c) => !AMBIGUOUS.includes(c)).join('');
  return a;
}

export function generatePassword(o: GeneratorOptions): string {
  const alphabet = generatorAlphabet(o);
  if (alphabet === '') return '';
  const length = Math.min(256, Math.max(4, Math.floor(o.length)));
  const n = alphabet.length;
  const limit = Math.floor(4294967295 / n) * n;
  const draw = new Uint32Array(1);
  let out = '';
  while (out.length < length) {
    crypto.getRandomValues(draw);
    if (draw[0]! < limit) out += alphabet[draw[0]! % n];
  }
  return out;
}

const STRENGTH_LABELS = ['very weak', 'weak', 'fair', 'strong', 'very strong'] as const;
const COMMON_RUNS = ['0123', '1234', '2345', 'abcd', 'qwer', 'asdf', 'password', 'admin', 'letmein'];

export function passwordStrength(password: string): { score: number; label: string } {
  if (password === '') return { score: 0, label: STRENGTH_LABELS[0] };
  let pool = 0;
  if (/[a-z]/.test(password)) pool += 26;
  if (/[A-Z]/.test(password)) pool += 26;
  if (/[0-9]/.test(password)) pool += 10;
  if (/[^a-zA-Z0-9]/.test(password)) pool += 33;
  let bits = pool > 0 ? password.length * Math.log2(pool) : 0;
  if (/(.)\1\1/s.test(password)) bits -= 10;
  if (/^[0-9]+$/.test(password)) bits -= 10;
  const lower = password.toLowerCase();
  if (COMMON_RUNS.some((r) => lower.includes(r))) bits -= 20;
  bits = Math.max(0, bits);
  const score = bits < 28 ? 0 : bits < 40 ? 1 : bits < 60 ? 2 : bits < 80 ? 3 : 4;
  return { score, label: STRENGTH_LABELS[score]! };
}
