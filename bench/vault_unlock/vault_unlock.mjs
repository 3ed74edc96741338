// Unlocking a vault of 10,000 entries in the real app against keepassxc-cli on the same
// file, in turns in one run. The vault (make_vault.mjs) is imported through the vault list
// of the test build of the app under the WebDriver rig of the end-to-end suites; each turn
// opens it from the list, types the master password and times, in the page, from the press
// of "Unlock" to the frame after the list holds its rows (the count line reading all
// 10,000), then the time to its last row once scrolled to the bottom; then closes it. The peer's turn
// is `keepassxc-cli ls -R -q` on the same file, the password on its standard input, its
// listing checked. Both run once with a light AES-KDF (the reading, not the derivation) and
// once with Argon2d as the app writes its own vaults (64 MiB, 10 passes, 2 lanes).
// Then, on a vault of 100 entries with a heavy key setting (Argon2d 1 GiB, 2 passes, 2 lanes;
// 30,000,000 AES rounds): the unlock and the window's longest gap between two frames while
// it runs (the window should keep painting while the key is derived).
// Memory: the web process's peak resident size during the unlock (reset before it) and its
// growth over the size before, and that growth 5 s after the unlock (what the open vault
// keeps); the peer's peak, and its growth over its peak on a vault of one entry. The list of the first turn, scrolled to its end, is kept as a screenshot under
// QV_E2E_OUT/screenshots.
//
// Environment as for the WebDriver suites (QV_E2E_APP, QV_FAKE_SERVICE, QV_E2E_OUT; `run`
// sets them from build/debug). QV_VAULT_ALSO=<app> adds another build of the test app to the
// same turns (a before/after in one run). VAULT_RUNS (default 5), VAULT_COUNT (10000),
// VAULT_KDFS (the settings to run, as aes,argon2; all by default).
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Rig, $t, shown } from '../../tests/e2e/webdriver/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const RUNS = Number(process.env.VAULT_RUNS ?? 5);
const COUNT = Number(process.env.VAULT_COUNT ?? 10000);
const GOAL = 1.5;
const PASS = 'correct horse battery staple';
const MASTER = 'bench master password';
const KDFS = ['aes', 'argon2'];
const HEAVY = ['argon2-heavy', 'aes-heavy'];
// VAULT_KDFS=aes,argon2 runs only those settings.
const PICKED = process.env.VAULT_KDFS ? process.env.VAULT_KDFS.split(',') : [...KDFS, ...HEAVY];
for (const k of PICKED) assert.ok([...KDFS, ...HEAVY].includes(k), `VAULT_KDFS: no setting ${k}`);
// How long after the unlock the web process's memory is read again: time for the page's
// collection after a long answer and for the allocators to hand the free pages back.
const SETTLE_MS = 5000;
const HEAVY_COUNT = 100;
const TITLE = / account \d+$/;

const work = fs.mkdtempSync(path.join(process.env.QV_E2E_OUT ?? '/tmp', 'vault-unlock-'));
const countOf = (kdf) => (HEAVY.includes(kdf) ? HEAVY_COUNT : COUNT);
const file = (kdf, n = countOf(kdf)) => path.join(work, `Bench ${kdf} ${n}.kdbx`);
function make(kdf, n) {
  const r = spawnSync(process.execPath, [path.join(here, 'make_vault.mjs'), file(kdf, n), MASTER, String(n), kdf], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
}

// ---- the peer ----

/// One `keepassxc-cli ls -R -q`: seconds, peak resident MiB, and the entries it listed.
function peer(f) {
  const t0 = performance.now();
  const r = spawnSync('/usr/bin/time', ['-f', 'qv-maxrss %M', 'keepassxc-cli', 'ls', '-R', '-q', f], { input: `${MASTER}\n`, encoding: 'utf8', maxBuffer: 1 << 26 });
  const s = (performance.now() - t0) / 1000;
  assert.equal(r.status, 0, r.stderr);
  const rss = Number(/qv-maxrss (\d+)/.exec(r.stderr)?.[1]) / 1024;
  const entries = r.stdout.split('\n').filter((l) => TITLE.test(l.trim())).length;
  return { s, rss, entries };
}

// ---- the app ----

function children() {
  const kids = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      if (!kids.has(ppid)) kids.set(ppid, []);
      kids.get(ppid).push({ pid: Number(d), comm });
    } catch {
      // gone meanwhile
    }
  }
  return kids;
}

/// The web process of the rig's app: below its driver, the app, then WebKitWebProcess.
function webProcess(rig) {
  const kids = children();
  const todo = [rig.driver.pid];
  while (todo.length) {
    const p = todo.shift();
    for (const c of kids.get(p) ?? []) {
      if (c.comm.startsWith('WebKitWebProces')) return c.pid;
      todo.push(c.pid);
    }
  }
  throw new Error('no web process under the driver');
}
const status = (pid, key) => Number(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm').exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;

// VAULT_PERF=<path> records each unlock of the web process with perf into <path>-<kdf>.
function startPerf(pid, out) {
  const child = spawn('perf', ['record', '-F', '999', '-g', '-p', String(pid), '-o', out], { stdio: 'ignore' });
  spawnSync('sleep', ['0.5']);
  return child;
}
async function stopPerf(child) {
  const ended = new Promise((r) => child.once('exit', r));
  child.kill('SIGINT');
  await ended;
}

async function startApp(app, name) {
  process.env.QV_E2E_APP = app;
  const rig = await Rig.start(name, process.env.VAULT_PERF ? { env: { JSC_logJITCodeForPerf: '1' } } : {});
  const b = rig.browser;
  const key = await rig.invoke('crypto_generate_key', { userId: 'Alice <alice@quorvelle.com>', passphrase: PASS });
  assert.ok(key.ok, JSON.stringify(key));
  await rig.fake.admin('PUT', '/__fake/accounts', {
    accounts: [{ username: 'alice', publicKeyArmored: key.ok.publicKeyArmored, encryptedPrivateKeyArmored: key.ok.privateKeyArmored, feed: [], contacts: [] }],
  });
  await rig.signIn('alice', PASS);
  await b.setWindowSize(1280, 800);
  await $t(b, 'apps-trigger').click();
  await shown(b, 'apps-menu');
  await b.$('[role="menuitem"][data-app="vault"]').click();
  await shown(b, 'vault-list');
  await b.execute(() => {
    document.querySelector('[data-testid="vault-list-picker"]').hidden = false;
  });
  let n = 0;
  const listed = async () => (await b.$$('[data-testid="vault-list-row"]')).length;
  const refused = async () => (await b.$$('[data-testid="vault-list-error"]')).length > 0;
  for (const kdf of PICKED) {
    n += 1;
    // Right after the sign-in the first import may find its new "Vault" folder missing from
    // the listing that the start-up walk is still writing; it is picked again then.
    for (let attempt = 1; ; attempt++) {
      await $t(b, 'vault-list-picker').setValue(file(kdf));
      try {
        await b.waitUntil(async () => (await listed()) === n || (await refused()), { timeout: 120000, timeoutMsg: `${name}: the import never listed` });
      } catch (e) {
        await rig.shot(`${name}-import`);
        throw e;
      }
      if ((await listed()) === n) break;
      const why = await $t(b, 'vault-list-error').getText();
      if (attempt === 3) {
        await rig.shot(`${name}-import`);
        throw new Error(`${name}: the import failed: ${why}`);
      }
      console.log(`${name}: import ${attempt} of ${kdf} failed (${why}); picking it again`);
    }
  }
  rig.webPid = webProcess(rig);
  return rig;
}

/// One unlock in the app: opens the vault from the list, types the password, times the
/// unlock in the page, checks the list and closes the vault again.
async function ours(rig, kdf) {
  const b = rig.browser;
  const rows = await b.$$('[data-testid="vault-list-row"]');
  let row;
  for (const r of rows) if ((await r.getText()).includes(`Bench ${kdf} ${countOf(kdf)}`)) row = r;
  assert.ok(row, `no vault list row for ${kdf}`);
  await row.click();
  await shown(b, 'vault-password', 60000);
  await $t(b, 'vault-password').setValue(MASTER);
  // The file's long answer has the page collected once it is idle for a second: waited for,
  // so that the size before is the settled one and not the last unlock's garbage.
  await new Promise((res) => setTimeout(res, SETTLE_MS));
  const before = status(rig.webPid, 'VmRSS');
  fs.writeFileSync(`/proc/${rig.webPid}/clear_refs`, '5');
  const perf = process.env.VAULT_PERF ? startPerf(rig.webPid, `${process.env.VAULT_PERF}-${kdf}`) : null;
  const r = await b.executeAsync((count, done) => {
    // The longest wait for a frame: how long the window went without painting.
    let gap = 0;
    let last = performance.now();
    const frame = () =>
      new Promise((res) =>
        requestAnimationFrame(() => {
          const t = performance.now();
          gap = Math.max(gap, t - last);
          last = t;
          res();
        }),
      );
    const rows = () => document.querySelectorAll('[data-testid="vault-entries"] [data-testid="vault-entry-row"]').length;
    const countLine = () => document.querySelector('[data-testid="vault-entries"] .count-line')?.textContent ?? '';
    (async () => {
      const t0 = performance.now();
      document.querySelector('[data-testid="vault-unlock"]').click();
      while (!(rows() > 0 && countLine().includes(String(count)))) await frame();
      await frame();
      const firstRows = performance.now() - t0;
      const gapToRows = gap;
      const inDocument = rows();
      // Then to the end of the list: scrolled to the bottom, its last row is in.
      const list = document.querySelector('[data-testid="vault-entries"]');
      const t1 = performance.now();
      list.scrollTop = list.scrollHeight;
      const last = () => [...document.querySelectorAll('[data-testid="vault-entries"] [data-testid="vault-entry-row"]')].at(-1)?.getAttribute('aria-posinset');
      // A list with every row in the document has no positions: its last row is the end.
      while (!(last() === String(count) || (last() === null && rows() === count))) await frame();
      await frame();
      done({ firstRows, toEnd: performance.now() - t1, rows: inDocument, countLine: countLine(), gap: gapToRows });
    })().catch((e) => done({ err: String(e) }));
  }, countOf(kdf));
  if (perf) await stopPerf(perf);
  assert.ok(!r.err, r.err);
  const peak = status(rig.webPid, 'VmHWM');
  // What stays with the vault open, once the garbage of the unlock is gone.
  await new Promise((res) => setTimeout(res, SETTLE_MS));
  const settled = status(rig.webPid, 'VmRSS');
  const n = countOf(kdf);
  assert.match(r.countLine.replace(/[\s,.\u202f]/g, ''), new RegExp(`${n}\\D*${n}`), `the count line: ${r.countLine}`);
  // The first turn's list, scrolled to the end, is kept as screenshots/vault-unlock-<kdf>.png.
  if (!rig.shot0?.[kdf]) {
    (rig.shot0 ??= {})[kdf] = true;
    await rig.settledShot(`vault-unlock-${kdf}`);
  }
  await $t(b, 'vault-close').click();
  await shown(b, 'vault-list-row', 30000);
  return { s: r.firstRows / 1000, toEnd: r.toEnd / 1000, rss: peak, grew: peak - before, kept: settled - before, rows: r.rows, gap: r.gap };
}

// ---- the run ----

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) >> 1] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const f2 = (x) => x.toFixed(3);
const f0 = (x) => x.toFixed(0);

for (const kdf of PICKED) make(kdf, countOf(kdf));
make('aes', 1);
const peerBase = peer(file('aes', 1)).rss;
const apps = [{ name: 'app', path: process.env.QV_E2E_APP }];
if (process.env.QV_VAULT_ALSO) apps.push({ name: 'also', path: process.env.QV_VAULT_ALSO });
const rigs = [];
const results = {};
try {
  for (const a of apps) rigs.push(await startApp(a.path, `vault-unlock-${a.name}`));
  for (let i = 1; i <= RUNS; i++) {
    for (const kdf of PICKED) {
      const p = peer(file(kdf));
      assert.equal(p.entries, countOf(kdf) + 5, `keepassxc-cli listed ${p.entries} entries`);
      const line = [`run ${i} ${kdf}: keepassxc-cli ${f2(p.s)} s ${f0(p.rss)} MiB (+${f0(p.rss - peerBase)})`];
      (results[`peer ${kdf}`] ??= []).push(p);
      // The apps take turns in a different order each run.
      const order = i % 2 ? rigs.map((r, k) => k) : rigs.map((r, k) => k).reverse();
      for (const k of order) {
        const o = await ours(rigs[k], kdf);
        (results[`${apps[k].name} ${kdf}`] ??= []).push(o);
        line.push(`${apps[k].name} ${f2(o.s)} s (${o.rows} rows in the document; to the end ${f2(o.toEnd)} s) peak ${f0(o.rss)} MiB (+${f0(o.grew)}, +${f0(o.kept)} ${SETTLE_MS / 1000} s after), longest frame gap ${f0(o.gap)} ms`);
      }
      console.log(line.join(', '));
    }
  }
} finally {
  for (const r of rigs) await r.close();
  fs.rmSync(work, { recursive: true, force: true });
}

const NAMES = {
  aes: 'AES-KDF, 1000 rounds',
  argon2: 'Argon2d, 64 MiB, 10 passes, 2 lanes',
  'argon2-heavy': `Argon2d, 1 GiB, 2 passes, 2 lanes, ${HEAVY_COUNT} entries`,
  'aes-heavy': `AES-KDF, 30,000,000 rounds, ${HEAVY_COUNT} entries`,
};
console.log(`\nmedians of ${RUNS} turns, ${COUNT} entries unless said (goal: the app within ${GOAL}x of keepassxc-cli; the window's longest frame gap while it unlocks):`);
for (const kdf of PICKED) {
  const p = results[`peer ${kdf}`];
  const ps = median(p.map((x) => x.s));
  const prss = median(p.map((x) => x.rss));
  console.log(`  ${NAMES[kdf]}: keepassxc-cli ${f2(ps)} s, peak ${f0(prss)} MiB (+${f0(prss - peerBase)} over one entry)`);
  for (const a of apps) {
    const o = results[`${a.name} ${kdf}`];
    const os = median(o.map((x) => x.s));
    const ratio = os / ps;
    const rss = median(o.map((x) => x.rss));
    const grew = median(o.map((x) => x.grew));
    console.log(
      `    ${a.name}: ${f2(os)} s (scrolled to the end ${f2(median(o.map((x) => x.toEnd)))} s after), ratio ${ratio.toFixed(2)}x (goal ${GOAL}x${ratio <= GOAL ? ', met' : ''}); ` +
        `web process peak ${f0(rss)} MiB, +${f0(grew)} MiB over before (peer +${f0(prss - peerBase)}), ratio ${(grew / Math.max(1, prss - peerBase)).toFixed(2)}x, +${f0(median(o.map((x) => x.kept)))} MiB ${SETTLE_MS / 1000} s after; longest frame gap ${f0(median(o.map((x) => x.gap)))} ms`,
    );
  }
}
