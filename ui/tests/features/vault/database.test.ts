// The vault model over real KDBX files: new vaults, the change set, history, the bin, the
// generator and the strength estimate. Light key derivation except where the parameters of
// new vaults are the point.
import * as kdbxweb from 'kdbxweb';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { installVaultKdf } from '../../../src/lib/kdf';
import {
  DEFAULT_GENERATOR,
  NEW_VAULT_KDF,
  VaultUnlockError,
  applyEntryChanges,
  binEntries,
  binGroups,
  createVaultFile,
  createVaultGroup,
  deleteEntry,
  deleteEntryForever,
  deleteVaultGroup,
  emptyRecycleBin,
  ensureRecycleBin,
  entryHistory,
  filterEntries,
  findEntry,
  generatePassword,
  generatorAlphabet,
  groupTree,
  moveEntryToGroup,
  newEntry,
  openVault,
  passwordStrength,
  recycleBinId,
  restoreEntry,
  restoreEntryVersion,
  saveVault,
  setNewVaultKdfForTests,
  setVaultInflatedLimitForTests,
  updateEntry,
  type OpenVault,
} from '../../../src/features/vault/database';

const LIGHT = { memoryBytes: 64 * 1024, iterations: 1, parallelism: 1 };
beforeAll(() => {
  installVaultKdf();
  setNewVaultKdfForTests(LIGHT);
});
afterAll(() => setNewVaultKdfForTests(null));

async function fresh(): Promise<OpenVault> {
  return openVault(await createVaultFile('Personal', 'pw'), 'pw');
}
const reopen = async (v: OpenVault) => openVault(await saveVault(v), 'pw');
const kdf = (db: kdbxweb.Kdbx) => {
  const p = db.header.kdfParameters!;
  return {
    uuid: kdbxweb.ByteUtils.bytesToBase64(p.get('$UUID') as ArrayBuffer),
    m: (p.get('M') as kdbxweb.Int64).value,
    i: (p.get('I') as kdbxweb.Int64).value,
    p: p.get('P'),
    salt: (p.get('S') as ArrayBuffer).byteLength,
  };
};

describe('new vaults', () => {
  it('reload as 4.1, AES-256, ChaCha20, Argon2d 64 MiB x10 p2, with the bin in the default group', async () => {
    setNewVaultKdfForTests(null);
    try {
      const v = await openVault(await createVaultFile('Personal', 'x'), 'x');
      const h = v.db.header;
      expect([h.versionMajor, h.versionMinor]).toEqual([4, 1]);
      expect(h.dataCipherUuid!.toString()).toBe(kdbxweb.Consts.CipherId.Aes);
      expect(h.crsAlgorithm).toBe(kdbxweb.Consts.CrsAlgorithm.ChaCha20);
      expect(h.compression).toBe(kdbxweb.Consts.CompressionAlgorithm.GZip);
      expect(kdf(v.db)).toEqual({ uuid: kdbxweb.Consts.KdfId.Argon2d, m: 67108864, i: 10, p: 2, salt: 32 });
      expect(NEW_VAULT_KDF).toEqual({ memoryBytes: 67108864, iterations: 10, parallelism: 2 });
      const def = v.db.getDefaultGroup();
      expect(def.name).toBe('Personal');
      expect(v.db.meta.name).toBe('Personal');
      const bin = def.groups.find((g) => g.uuid.id === recycleBinId(v.db));
      expect(bin && [bin.name, bin.icon, bin.enableAutoType, bin.enableSearching]).toEqual(['Recycle Bin', 43, false, false]);
      expect([v.db.meta.historyMaxItems, v.db.meta.historyMaxSize, v.db.meta.mntncHistoryDays]).toEqual([10, 6291456, 365]);
      expect(v.db.meta.memoryProtection.password).toBe(true);
      expect(v.db.meta.memoryProtection.title).toBe(false);
    } finally {
      setNewVaultKdfForTests(LIGHT);
    }
    // Two full derivations of 64 MiB and 10 passes: about 2 s alone, far more on a busy machine.
  }, 120_000);

  it('refuses a wrong password and a damaged file alike', async () => {
    const bytes = await createVaultFile('V', 'right');
    await expect(openVault(bytes, 'wrong')).rejects.toBeInstanceOf(VaultUnlockError);
    const broken = bytes.slice();
    broken[broken.length - 40]! ^= 0xff;
    await expect(openVault(broken, 'right')).rejects.toMatchObject({ name: 'VaultUnlockError' });
    await expect(openVault(new Uint8Array([1, 2, 3]), 'right')).rejects.toBeInstanceOf(VaultUnlockError);
  });

  it('keeps a one-character master password', async () => {
    expect((await openVault(await createVaultFile('V', 'a'), 'a')).entries).toEqual([]);
  });

  it('wipes the decrypted contents once their XML is read out', async () => {
    const v = await fresh();
    newEntry(v);
    updateEntry(v, v.entries[0]!.id, { title: 'Bank', notes: 'PIN is in the safe' });
    const file = await saveVault(v);
    // Every buffer the XML is decoded from, as the library's decoder sees it.
    const decoded: Uint8Array[] = [];
    const decode = TextDecoder.prototype.decode;
    TextDecoder.prototype.decode = function (this: TextDecoder, input?: AllowSharedBufferSource, options?: TextDecodeOptions) {
      const text = decode.call(this, input, options);
      if (input && text.includes('<KeePassFile')) decoded.push(ArrayBuffer.isView(input) ? new Uint8Array(input.buffer) : new Uint8Array(input));
      return text;
    };
    try {
      const again = await openVault(file, 'pw');
      expect(again.entries.map((e) => e.notes)).toEqual(['PIN is in the safe']);
    } finally {
      TextDecoder.prototype.decode = decode;
    }
    expect(decoded).toHaveLength(1);
    // Handed back (length 0) where the engine can, zeroed where it can't.
    expect(decoded[0]!.every((b) => b === 0)).toBe(true);
  });

  it('forgets the password hash on dispose', async () => {
    const v = await fresh();
    const hash = v.db.credentials.passwordHash!;
    v.dispose();
    expect(v.db.credentials.passwordHash).toBeUndefined();
    expect(hash.value.every((b) => b === 0)).toBe(true);
  });
});

describe('saving a vault made elsewhere', () => {
  /// A vault of the given version and key derivation, as another program would write it.
  async function made(major: number, minor: number): Promise<Uint8Array> {
    const db = (await fresh()).db;
    if (major === 3) {
      db.setVersion(3);
      db.setKdf(kdbxweb.Consts.KdfId.Aes);
      db.header.keyEncryptionRounds = 1000;
    } else {
      db.header.versionMinor = minor;
    }
    db.createEntry(db.getDefaultGroup()).fields.set('Title', 'Shop');
    return new Uint8Array(await db.save());
  }

  it.each([
    [3, 1, kdbxweb.Consts.KdfId.Aes],
    [4, 0, kdbxweb.Consts.KdfId.Argon2d],
    [4, 1, kdbxweb.Consts.KdfId.Argon2d],
  ])('writes KDBX %i.%i back as that version with its own key derivation', async (major, minor, kdfId) => {
    const v = await openVault(await made(major, minor), 'pw');
    updateEntry(v, v.entries[0]!.id, { password: 'changed' });
    const back = await reopen(v);
    expect([back.db.header.versionMajor, back.db.header.versionMinor]).toEqual([major, minor]);
    const id = major === 3 ? kdbxweb.Consts.KdfId.Aes : kdf(back.db).uuid;
    expect(id).toBe(kdfId);
    expect(back.entries[0]).toMatchObject({ title: 'Shop', password: 'changed', historyCount: 1 });
  });
});

describe('entries and their changes', () => {
  it('a new entry has the defaults and survives a save', async () => {
    const v = await fresh();
    v.db.meta.defaultUser = 'ann';
    const e = newEntry(v);
    expect([e.title, e.username, e.password, e.icon, e.otp, e.inBin, e.historyCount]).toEqual(['', 'ann', '', 0, null, false, 0]);
    updateEntry(v, e.id, { title: 'Mail', password: 's3cret', custom: { PIN: '1234' }, tags: ['a', 'b'] });
    const back = await reopen(v);
    expect(back.entries).toHaveLength(1);
    expect(back.entries[0]).toMatchObject({ title: 'Mail', username: 'ann', password: 's3cret', custom: { PIN: '1234' }, tags: ['a', 'b'], historyCount: 1 });
    expect(findEntry(back.db, e.id)!.fields.get('Password')).toBeInstanceOf(kdbxweb.ProtectedValue);
  });

  it('an equal change set adds no version; reordered tags do', async () => {
    const v = await fresh();
    const e = newEntry(v);
    updateEntry(v, e.id, { title: 'A', tags: ['x', 'y'], custom: { k: 'v' } });
    const entry = findEntry(v.db, e.id)!;
    const view = v.entries[0]!;
    const { id, groupId, created, modified, expired, historyCount, inBin, previousGroupId, customIconId, otpReadable, ...same } = view;
    expect(applyEntryChanges(entry, same)).toBe(false);
    expect(entry.history).toHaveLength(1);
    expect(applyEntryChanges(entry, { tags: ['y', 'x'] })).toBe(true);
    expect(entry.history).toHaveLength(2);
  });

  it('moves a seed/settings pair into a protected otp field', async () => {
    const v = await fresh();
    const e = newEntry(v);
    const entry = findEntry(v.db, e.id)!;
    entry.fields.set('Title', 'Bank');
    entry.fields.set('TOTP Seed', 'JBSWY3DPEHPK3PXP');
    entry.fields.set('TOTP Settings', '60;8');
    const view = v.entries.length ? (await reopen(v)).entries[0]! : e;
    expect(view.otp).toBe('otpauth://totp/Bank?secret=JBSWY3DPEHPK3PXP&digits=8&period=60');
    expect(applyEntryChanges(entry, { otp: view.otp })).toBe(true);
    expect(entry.fields.get('otp')).toBeInstanceOf(kdbxweb.ProtectedValue);
    expect([entry.fields.has('TOTP Seed'), entry.fields.has('TOTP Settings'), entry.history.length]).toEqual([false, false, 1]);
  });

  it('leaves "S" settings as they are and marks them unreadable', async () => {
    const v = await fresh();
    const entry = findEntry(v.db, newEntry(v).id)!;
    entry.fields.set('TOTP Seed', 'JBSWY3DPEHPK3PXP');
    entry.fields.set('TOTP Settings', '30;S');
    const view = (await reopen(v)).entries[0]!;
    expect(view.otpReadable).toBe(false);
    expect(applyEntryChanges(entry, { otp: view.otp, title: 'Game' })).toBe(true);
    expect([entry.fields.get('TOTP Seed'), entry.fields.get('TOTP Settings'), entry.fields.has('otp')]).toEqual(['JBSWY3DPEHPK3PXP', '30;S', false]);
  });

  it.each([
    // present fields, the change set, then "otp" (p = protected), "TOTP Seed", "TOTP Settings", versions added
    ['plain otp, same code, new title', { otp: 'otpauth://totp/A?secret=AAAA' }, { title: 'New' }, ['p:otpauth://totp/A?secret=AAAA', null, null, 1]],
    ['plain otp, same code only', { otp: 'otpauth://totp/A?secret=AAAA' }, {}, ['otpauth://totp/A?secret=AAAA', null, null, 0]],
    ['otp and a seed pair, same code, new title', { otp: 'otpauth://totp/A?secret=AAAA', 'TOTP Seed': 'BBBB', 'TOTP Settings': '30;6' }, { title: 'New' }, ['p:otpauth://totp/A?secret=AAAA', null, null, 1]],
    ['otp, blank code, new title', { otp: 'otpauth://totp/A?secret=AAAA' }, { title: 'New', otpGiven: '  ' }, [null, null, null, 1]],
    ['a "30;S" pair, its code unchanged, new title', { 'TOTP Seed': 'BBBB', 'TOTP Settings': '30;S' }, { title: 'New' }, [null, 'BBBB', '30;S', 1]],
  ] as const)('the code of %s', async (_label, fields, change, [otp, seed, settings, versions]) => {
    const v = await fresh();
    const entry = findEntry(v.db, newEntry(v).id)!;
    for (const [k, val] of Object.entries(fields)) entry.fields.set(k, val);
    const view = (await reopen(v)).entries[0]!;
    const { otpGiven, ...rest } = change as { otpGiven?: string; title?: string };
    applyEntryChanges(entry, { ...rest, otp: otpGiven ?? view.otp });
    const f = entry.fields.get('otp');
    const shown = f === undefined ? null : f instanceof kdbxweb.ProtectedValue ? `p:${f.getText()}` : f;
    expect([shown, entry.fields.get('TOTP Seed') ?? null, entry.fields.get('TOTP Settings') ?? null, entry.history.length]).toEqual([otp, seed, settings, versions]);
  });

  it('custom fields: protected stay protected, new ones are plain, missing ones go', async () => {
    const v = await fresh();
    const entry = findEntry(v.db, newEntry(v).id)!;
    entry.fields.set('API key', kdbxweb.ProtectedValue.fromString('old'));
    entry.fields.set('Colour', 'red');
    applyEntryChanges(entry, { custom: { 'API key': 'new', Shipping: 'street' } });
    expect(entry.fields.get('API key')).toBeInstanceOf(kdbxweb.ProtectedValue);
    expect((entry.fields.get('API key') as kdbxweb.ProtectedValue).getText()).toBe('new');
    expect(entry.fields.get('Shipping')).toBe('street');
    expect(entry.fields.has('Colour')).toBe(false);
    expect(entry.fields.has('Title')).toBe(true);
  });

  it('an expiry time alone turns expiry on; null clears it', async () => {
    const v = await fresh();
    const id = newEntry(v).id;
    updateEntry(v, id, { expiryTime: '2020-01-01T00:00:00.000Z' });
    expect(v.entries[0]).toMatchObject({ expires: true, expiryTime: '2020-01-01T00:00:00.000Z', expired: true });
    updateEntry(v, id, { expires: false, expiryTime: null });
    expect(v.entries[0]).toMatchObject({ expires: false, expiryTime: null, expired: false });
  });

  it('eleven edits list eleven versions, ten after saving; restore and drop', async () => {
    const v = await fresh();
    const id = newEntry(v).id;
    for (let i = 1; i <= 11; i++) updateEntry(v, id, { title: `t${i}` });
    expect(entryHistory(v, id)).toHaveLength(11);
    const back = await reopen(v);
    const hist = entryHistory(back, id);
    expect(hist.map((h) => h.snapshot.title)).toEqual(['t10', 't9', 't8', 't7', 't6', 't5', 't4', 't3', 't2', 't1']);
    expect(hist[0]!.index).toBe(9);
    restoreEntryVersion(back, id, 0);
    expect(back.entries[0]!.title).toBe('t1');
    expect(entryHistory(back, id)[0]!.snapshot.title).toBe('t11');
    expect(entryHistory(back, 'nope')).toEqual([]);
  });
});

describe('groups and the bin', () => {
  it('deleting goes to the bin; restore targets', async () => {
    const v = await fresh();
    const def = v.db.getDefaultGroup().uuid.id;
    const work = createVaultGroup(v, def, 'Work')!;
    const gone = createVaultGroup(v, def, 'Gone')!;
    const a = newEntry(v).id;
    const b = newEntry(v).id;
    const c = newEntry(v).id;
    moveEntryToGroup(v, a, work.id);
    moveEntryToGroup(v, b, gone.id);
    moveEntryToGroup(v, c, work.id);
    deleteEntry(v, a);
    deleteEntry(v, c);
    expect(v.entries.map((e) => e.id)).toEqual([b]);
    expect(binEntries(v).map((e) => [e.id, e.inBin])).toEqual([[a, true], [c, true]]);
    restoreEntry(v, a);
    expect(v.entries.find((e) => e.id === a)!.groupId).toBe(work.id);

    // The previous group itself deleted: the entry lands in the default group.
    deleteVaultGroup(v, work.id);
    emptyRecycleBin(v); // drops c and Work for good
    expect(v.db.deletedObjects.map((d) => d.uuid!.id)).toEqual(expect.arrayContaining([c, work.id, a]));
    deleteEntry(v, b);
    deleteVaultGroup(v, gone.id);
    // b sits in the bin with Gone as previous group, and Gone is in the bin too.
    restoreEntry(v, b);
    expect(v.entries.find((e) => e.id === b)!.groupId).toBe(def);
  });

  it('an entry inside a deleted group restores the whole group', async () => {
    const v = await fresh();
    const def = v.db.getDefaultGroup().uuid.id;
    const g = createVaultGroup(v, def, 'Trip')!;
    createVaultGroup(v, g.id, 'Inner');
    const e = newEntry(v).id;
    moveEntryToGroup(v, e, g.id);
    deleteVaultGroup(v, g.id);
    expect(binGroups(v)).toEqual([{ id: g.id, name: 'Trip', entryCount: 1 }]);
    expect(v.entries).toEqual([]);
    restoreEntry(v, e);
    expect(binGroups(v)).toEqual([]);
    expect(groupTree(v)[0]!.children.map((c) => c.name)).toEqual(['Recycle Bin', 'Trip']);
    expect(v.entries[0]!.groupId).toBe(g.id);
  });

  it.each([
    ['the top group', 'top', false],
    ['the bin itself', 'bin', false],
    // Into the bin it holds, the group would hang off the tree and be lost with the bin.
    ['a group holding the bin', 'holder', false],
    ['a group beside the bin', 'plain', true],
  ] as const)('deleting %s', async (_label, which, goes) => {
    const v = await fresh();
    const def = v.db.getDefaultGroup();
    const holder = createVaultGroup(v, def.uuid.id, 'Work')!.id;
    const plain = createVaultGroup(v, def.uuid.id, 'Trip')!.id;
    v.db.move(v.db.getGroup(recycleBinId(v.db)!)!, v.db.getGroup(holder)!);
    const id = { top: def.uuid.id, bin: recycleBinId(v.db)!, holder, plain }[which];
    deleteVaultGroup(v, id);
    const again = await reopen(v);
    expect(binGroups(again).map((g) => g.id)).toEqual(goes ? [id] : []);
    expect(groupTree(again)[0]!.children.map((c) => c.name)).toEqual(goes ? ['Work'] : ['Work', 'Trip']);
  });

  it('a group holding the recycle bin is not deleted into it', async () => {
    const v = await fresh();
    const def = v.db.getDefaultGroup();
    // Another app keeps the bin inside a group of its own.
    const work = createVaultGroup(v, def.uuid.id, 'Work')!;
    v.db.move(v.db.getGroup(recycleBinId(v.db)!)!, v.db.getGroup(work.id)!);
    const e = newEntry(v).id;
    moveEntryToGroup(v, e, work.id);
    deleteVaultGroup(v, work.id);
    const again = await reopen(v);
    expect(again.entries.map((x) => x.id)).toEqual([e]);
    expect(groupTree(again)[0]!.children.map((c) => c.name)).toEqual(['Work']);
    expect(recycleBinId(again.db)).not.toBeNull();
  });

  it('with the bin switched off deletes for good until ensureRecycleBin', async () => {
    const v = await fresh();
    v.db.meta.recycleBinEnabled = false;
    const a = newEntry(v).id;
    deleteEntry(v, a);
    expect(findEntry(v.db, a)).toBeUndefined();
    expect(binEntries(v)).toEqual([]);
    const g = createVaultGroup(v, v.db.getDefaultGroup().uuid.id, 'G')!;
    deleteVaultGroup(v, g.id);
    expect(groupTree(v)[0]!.children.some((c) => c.id === g.id)).toBe(false);
    ensureRecycleBin(v);
    const b = newEntry(v).id;
    deleteEntry(v, b);
    expect(binEntries(v).map((e) => e.id)).toEqual([b]);
    deleteEntryForever(v, b);
    expect(findEntry(v.db, b)).toBeUndefined();
  });

  it('filters by any text, custom field or tag', async () => {
    const v = await fresh();
    const a = newEntry(v).id;
    const b = newEntry(v).id;
    updateEntry(v, a, { title: 'Bank', tags: ['Money'] });
    updateEntry(v, b, { title: 'Mail', custom: { Recovery: 'Phrase' } });
    const ids = (q: string) => filterEntries(v.entries, q).map((e) => e.id);
    expect([ids('  '), ids('money'), ids('RECOV'), ids('phrase'), ids('zzz')]).toEqual([[a, b], [a], [b], [b], []]);
  });
});

describe('generator', () => {
  it('length and alphabet', () => {
    expect(generatePassword({ ...DEFAULT_GENERATOR, length: 3 })).toHaveLength(4);
    expect(generatePassword({ ...DEFAULT_GENERATOR, length: 999 })).toHaveLength(256);
    expect(generatePassword({ ...DEFAULT_GENERATOR })).toHaveLength(20);
    expect(generatePassword({ length: 20, upper: false, lower: false, digits: false, symbols: false, excludeAmbiguous: false })).toBe('');
    const a = generatorAlphabet(DEFAULT_GENERATOR);
    expect(a).toHaveLength(26 + 26 + 10 + 23 - 6);
    for (const c of 'O0oIl1') expect(a).not.toContain(c);
    expect(generatorAlphabet({ ...DEFAULT_GENERATOR, upper: false, lower: false, symbols: false, excludeAmbiguous: false })).toBe('0123456789');
    expect(generatePassword({ ...DEFAULT_GENERATOR, upper: false, lower: false, symbols: false, length: 64 })).toMatch(/^[2-9]{64}$/);
  });

  it('spreads evenly over many draws', () => {
    const o = { ...DEFAULT_GENERATOR, length: 256 };
    const alphabet = generatorAlphabet(o);
    const counts = new Map<string, number>();
    const draws = 200;
    for (let i = 0; i < draws; i++) for (const c of generatePassword(o)) counts.set(c, (counts.get(c) ?? 0) + 1);
    expect(counts.size).toBe(alphabet.length);
    const expected = (draws * 256) / alphabet.length;
    // Chi-squared with 78 degrees of freedom; 140 is far beyond the 99.99th percentile.
    let chi = 0;
    for (const c of alphabet) chi += ((counts.get(c) ?? 0) - expected) ** 2 / expected;
    expect(chi).toBeLessThan(140);
  });
});

describe('strength', () => {
  it.each([
    ['', 0, 'very weak'],
    ['password123', 1, 'weak'], // 11 x log2 36 = 56.9, minus 20
    ['aaa', 0, 'very weak'],
    ['12345678', 0, 'very weak'],
    ['sunflower', 2, 'fair'],
    ['Sunflower7', 2, 'fair'],
    ['correct horse', 3, 'strong'], // 13 x log2 59 = 76.5
    ['Sunflower7!', 3, 'strong'], // 11 x log2 95 = 72.3
    ['Tr0ub4dor&3xy', 4, 'very strong'], // 85.4
    ['k#9Lm2$vQ8@zR5!wT3^y', 4, 'very strong'],
  ])('%j', (pw, score, label) => {
    expect(passwordStrength(pw)).toEqual({ score, label });
  });

  it('a common word with three digits scores below a generated password', () => {
    expect(passwordStrength('letmein123').score).toBeLessThan(passwordStrength(generatePassword(DEFAULT_GENERATOR)).score);
  });
});

// The compressed contents of a vault (which the password opens) that inflate to more than
// any vault holds: an attachment of zeros stands for gigabytes, under a bound of 1 MiB.
describe('a vault whose contents inflate past the bound', () => {
  afterAll(() => setVaultInflatedLimitForTests(null));

  async function bomb(major: 3 | 4, zeros: number): Promise<Uint8Array> {
    const db = (await fresh()).db;
    if (major === 3) {
      db.setVersion(3);
      db.setKdf(kdbxweb.Consts.KdfId.Aes);
      db.header.keyEncryptionRounds = 1000;
    }
    const e = db.createEntry(db.getDefaultGroup());
    e.fields.set('Title', 'Large');
    e.binaries.set('zeros.bin', await db.createBinary(new ArrayBuffer(zeros)));
    return new Uint8Array(await db.save());
  }

  it.each([[4], [3]] as const)('KDBX %i is refused as damaged, and opens within it as before', async (major) => {
    const file = await bomb(major, 3 * 1024 * 1024);
    // A few kilobytes in the file.
    expect(file.length).toBeLessThan(64 * 1024);
    setVaultInflatedLimitForTests(1024 * 1024);
    const refused = await openVault(file, 'pw').then(
      () => null,
      (e: unknown) => e,
    );
    expect(refused).toBeInstanceOf(VaultUnlockError);
    expect((refused as VaultUnlockError).reason).toBe('damaged');
    setVaultInflatedLimitForTests(null);
    const v = await openVault(file, 'pw');
    const entry = findEntry(v.db, v.entries.find((x) => x.title === 'Large')!.id)!;
    expect((entry.binaries.get('zeros.bin') as { value: ArrayBuffer }).value.byteLength).toBe(3 * 1024 * 1024);
    // Saved again, it is compressed as before.
    expect((await saveVault(v)).length).toBeLessThan(64 * 1024);
  });

  it('keeps the file’s compression once opened', async () => {
    const file = await bomb(4, 16);
    const v = await openVault(file, 'pw');
    expect(v.db.header.compression).toBe(kdbxweb.Consts.CompressionAlgorithm.GZip);
  });
});
