// Writes a KDBX 4 vault of COUNT entries for the unlock bench: 25 groups, each entry with a
// title, user name, protected password, URL and notes, every tenth with a protected custom
// field and tags, every twentieth with a one-time code, every fourth with two earlier
// versions, and a recycle bin holding a few more. The key derivation is given: a light
// AES-KDF, so a comparison times the reading and not the derivation, or Argon2d with the
// parameters the app gives its own new vaults.
// A heavy key setting (argon2-heavy: 1 GiB, 2 passes, 2 lanes; aes-heavy: 30,000,000 AES
// rounds) is for timing how the window keeps up while the key is derived.
// Usage: node make_vault.mjs OUT.kdbx PASSWORD COUNT aes|argon2|aes-heavy|argon2-heavy
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ui = path.join(path.dirname(fileURLToPath(import.meta.url)), '../../ui');
const require = createRequire(path.join(ui, 'package.json'));
const kdbxweb = require('kdbxweb');
const { argon2d, argon2i, argon2id } = require('hash-wasm');

const [out, password, countArg, kdf = 'aes'] = process.argv.slice(2);
if (!out || !password) {
  console.error('usage: node make_vault.mjs OUT.kdbx PASSWORD COUNT aes|argon2');
  process.exit(2);
}
const COUNT = Number(countArg ?? 10000);
// The same parameters the app writes its new vaults with.
export const ARGON2 = { memoryBytes: 64 * 1024 * 1024, iterations: 10, parallelism: 2 };
export const AES_ROUNDS = 1000;
export const ARGON2_HEAVY = { memoryBytes: 1024 * 1024 * 1024, iterations: 2, parallelism: 2 };
export const AES_HEAVY_ROUNDS = 30_000_000;

kdbxweb.CryptoEngine.setArgon2Impl(async (pw, salt, memory, iterations, length, parallelism, type) => {
  const fn = [argon2d, argon2i, argon2id][type];
  const r = await fn({ password: new Uint8Array(pw), salt: new Uint8Array(salt), memorySize: memory, iterations, hashLength: length, parallelism, outputType: 'binary' });
  return r.buffer.slice(r.byteOffset, r.byteOffset + r.byteLength);
});

// A fixed sequence, so every run writes the same vault contents.
let seed = 77;
const rand = () => ((seed = (seed * 1103515245 + 12345) >>> 0) / 2 ** 32);
const pick = (xs) => xs[Math.floor(rand() * xs.length)];
const ALPHA = 'abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789!@#$%^&*-_=+';
const secret = (n) => Array.from({ length: n }, () => pick(ALPHA)).join('');
const SITES = ['mail', 'shop', 'bank', 'forum', 'cloud', 'news', 'travel', 'games', 'school', 'work'];
const WORDS = ['recovery codes in the safe', 'shared with the family', 'renew every spring', 'second factor on the phone', 'old account, keep for invoices'];
const B32 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';

const cred = new kdbxweb.KdbxCredentials(kdbxweb.ProtectedValue.fromString(password));
await cred.ready;
const db = kdbxweb.Kdbx.create(cred, 'Bench vault');
db.upgrade();
if (kdf.startsWith('argon2')) {
  const a = kdf === 'argon2-heavy' ? ARGON2_HEAVY : ARGON2;
  db.setKdf(kdbxweb.Consts.KdfId.Argon2d);
  const p = db.header.kdfParameters;
  p.set('P', kdbxweb.VarDictionary.ValueType.UInt32, a.parallelism);
  p.set('I', kdbxweb.VarDictionary.ValueType.UInt64, kdbxweb.Int64.from(a.iterations));
  p.set('M', kdbxweb.VarDictionary.ValueType.UInt64, kdbxweb.Int64.from(a.memoryBytes));
} else {
  db.setKdf(kdbxweb.Consts.KdfId.Aes);
  const rounds = kdf === 'aes-heavy' ? AES_HEAVY_ROUNDS : AES_ROUNDS;
  db.header.kdfParameters.set('R', kdbxweb.VarDictionary.ValueType.UInt64, kdbxweb.Int64.from(rounds));
}
db.meta.memoryProtection = { title: false, userName: false, password: true, url: false, notes: false };
db.createRecycleBin();
const root = db.getDefaultGroup();
const groups = Array.from({ length: 25 }, (_, i) => db.createGroup(root, `Group ${String(i + 1).padStart(2, '0')}`));
const day = 86_400_000;
const base = Date.UTC(2024, 0, 1);

function fill(e, i, version) {
  const site = SITES[i % SITES.length];
  e.fields.set('Title', `${site[0].toUpperCase()}${site.slice(1)} account ${i + 1}`);
  e.fields.set('UserName', `user${i + 1}@${site}.example`);
  e.fields.set('Password', kdbxweb.ProtectedValue.fromString(secret(version === 0 ? 20 : 16)));
  e.fields.set('URL', `https://${site}.example/login/${i + 1}`);
  e.fields.set('Notes', i % 3 === 0 ? `${pick(WORDS)}\n${pick(WORDS)}` : '');
  if (i % 10 === 0) {
    e.fields.set('API key', kdbxweb.ProtectedValue.fromString(secret(32)));
    e.tags = ['work', site];
  }
  if (i % 20 === 0) e.fields.set('otp', kdbxweb.ProtectedValue.fromString(`otpauth://totp/${site}:user${i + 1}?secret=${Array.from({ length: 16 }, () => pick(B32)).join('')}&issuer=${site}`));
  const t = new Date(base + (i % 500) * day - version * 30 * day);
  e.times.creationTime = new Date(base - 400 * day);
  e.times.lastModTime = t;
  e.times.lastAccessTime = t;
}

for (let i = 0; i < COUNT; i++) {
  const e = db.createEntry(groups[i % groups.length]);
  if (i % 4 === 0) {
    for (let v = 2; v >= 1; v--) {
      fill(e, i, v);
      e.pushHistory();
    }
  }
  fill(e, i, 0);
}
const bin = db.getGroup(db.meta.recycleBinUuid);
for (let i = 0; i < 5; i++) {
  const e = db.createEntry(root);
  fill(e, COUNT + i, 0);
  db.move(e, bin);
}
fs.writeFileSync(out, Buffer.from(await db.save()));
