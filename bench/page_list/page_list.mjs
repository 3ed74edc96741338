// The message list in the real app with a folder of 10,000 cached messages: the time from
// the folder click to its first rows on screen (cold: the folder's list not in the page's
// memory, the very first show and the median and worst of five such shows; warm: shown
// just before), the folder's list command alone, and the frames while
// the list is scrolled from top to bottom (one viewport per frame). Runs the test build of the app under the
// WebDriver rig of the end-to-end suites and prints one JSON line with the figures. The
// window with the folder shown is kept as screenshots/page-list.png under QV_E2E_OUT.
// bench/page_list/compare.mjs runs it against two builds in turns.
//
// Environment as for the WebDriver suites (QV_E2E_APP, QV_FAKE_SERVICE, QV_E2E_OUT); the
// benchmark program bench/page_list sets it. PAGE_LIST_COUNT changes the folder's size.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Rig, sleep } from '../../tests/e2e/webdriver/harness.mjs';

const COUNT = Number(process.env.PAGE_LIST_COUNT ?? 10000);
const MAILBOX = 'mbx-alice';
const RUNS = 5;
const PASS = 'correct horse battery staple';
const $t = (b, id) => b.$(`[data-testid="${id}"]`);

// Distinct encrypted headers, made by the app itself in one go, then reused round-robin.
async function headerBlobs(rig, publicKey, n) {
  const r = await rig.browser.executeAsync(
    (key, n, done) => {
      const post = (args) => window.webkit.messageHandlers.quorvelle.postMessage({ cmd: 'crypto_encrypt', args });
      const names = ['Maya Lindqvist', 'Tomás Ferreira', 'Priya Natarajan', 'Jonas Weber', 'Lena Okafor', 'Ravi Menon'];
      const jobs = [];
      for (let i = 0; i < n; i++) {
        const name = names[i % names.length];
        const email = `${name.split(' ')[0].toLowerCase()}@example.org`;
        const headers = { from: [{ name, email }], to: [{ email: 'alice@quorvelle.com' }], subject: `Weekly report ${i + 1}: numbers, notes and next steps` };
        jobs.push(post({ plaintext: JSON.stringify(headers), isBinary: false, recipients: [key], sign: false, wildcard: false }));
      }
      Promise.all(jobs).then((blobs) => done({ ok: blobs }), (e) => done({ err: String(e) }));
    },
    publicKey,
    n,
  );
  assert.ok(r.ok, JSON.stringify(r));
  return r.ok;
}

async function signIn(rig, b) {
  const key = await rig.invoke('crypto_generate_key', { userId: 'Alice <alice@quorvelle.com>', passphrase: PASS });
  assert.ok(key.ok, JSON.stringify(key));
  const blobs = await headerBlobs(rig, key.ok.publicKeyArmored, 120);
  const now = Date.now();
  const feed = [];
  for (let i = 0; i < COUNT; i++)
    feed.push({
      id: `b${i}`,
      folder: 'inbox',
      mailboxId: MAILBOX,
      parentId: null,
      isRead: i % 7 !== 0,
      hasAttachments: i % 11 === 0,
      receivedAt: new Date(now - i * 600_000).toISOString(),
      headersBlob: blobs[i % blobs.length],
    });
  await rig.fake.admin('PUT', '/__fake/accounts', {
    accounts: [{ username: 'alice', publicKeyArmored: key.ok.publicKeyArmored, encryptedPrivateKeyArmored: key.ok.privateKeyArmored, feed }],
  });
  await $t(b, 'signin-username').waitForDisplayed({ timeout: 20000 });
  await $t(b, 'signin-username').setValue('alice');
  await $t(b, 'signin-continue').click();
  await $t(b, 'signin-code').waitForDisplayed({ timeout: 20000 });
  let code;
  await b.waitUntil(async () => (code = (await rig.fake.admin('GET', '/__fake/codes')).alice) !== undefined, { timeout: 10000 });
  await $t(b, 'signin-code').setValue(code);
  await $t(b, 'signin-verify').click();
  await $t(b, 'signin-passphrase').waitForDisplayed({ timeout: 20000 });
  await $t(b, 'signin-passphrase').setValue(PASS);
  await $t(b, 'signin-unlock').click();
  await $t(b, 'main-layout').waitForDisplayed({ timeout: 20000 });
  // The first sync has pulled the whole feed once the inbox counts its unread mail.
  const unread = Math.ceil(COUNT / 7);
  await b.waitUntil(
    async () =>
      (await b.execute(() => document.querySelector('[data-testid="folder"][data-folder="mbx-alice:inbox"] .count')?.textContent)) ===
      String(unread),
    { timeout: 120000, interval: 250, timeoutMsg: 'the feed was not pulled' },
  );
  await b.waitUntil(async () => !(await $t(b, 'sync-running').isExisting()), { timeout: 60000 });
}

// In the page: click the folders of `via` one after the other (each until its list is in),
// then the folder `to`; `firstRows` is the animation frame in which its first rows are in
// the document (the frame is painted right after it), `settled` the next frame, which waits
// for the fresh list the store answers meanwhile, and `whole` the frame in which the list
// holds all `count` messages (a long folder shows its first rows before the rest is read).
// The page keeps the lists of the last four folders shown, so four folders on the way make
// `to` a first show again.
const showFolder = (b, via, to) =>
  b.executeAsync(
    (via, to, count, done) => {
      const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
      const rows = () => document.querySelectorAll('[data-testid="message-row"]').length;
      const title = () => document.querySelector('[data-testid="list-title"]')?.textContent;
      // The messages the list is sized for: its height over one row's.
      const listed = () => {
        const spacer = document.querySelector('[data-testid="message-list"]')?.firstElementChild;
        const row = document.querySelector('[data-testid="message-row"]');
        return spacer && row ? Math.round(spacer.offsetHeight / row.offsetHeight) : 0;
      };
      const loading = () => document.querySelector('[data-testid="list-empty"]')?.textContent.includes('Loading');
      const click = (f) => document.querySelector(`[data-testid="folder"][data-folder="${f}"]`).click();
      (async () => {
        for (const f of via) {
          click(f);
          await frame();
          while (title() === 'Inbox' || loading()) await frame();
          await frame();
        }
        const t0 = performance.now();
        click(to);
        while (!(title() === 'Inbox' && rows() > 0)) await frame();
        const firstRows = performance.now() - t0;
        await frame();
        const settled = performance.now() - t0;
        while (listed() < count) await frame();
        done({ firstRows, settled, whole: performance.now() - t0, rows: rows() });
      })().catch((e) => done({ err: String(e) }));
    },
    via,
    to,
    COUNT,
  );

// In the page: the folder's list command alone, through the page's bridge, and the time the
// page takes to parse an answer text of the same length.
const listCommand = (b) =>
  b.executeAsync((done) => {
    const t0 = performance.now();
    window.webkit.messageHandlers.quorvelle
      .postMessage({ cmd: 'store_list_folder', args: { accountId: 'mbx-alice', folderId: 'mbx-alice:inbox' } })
      .then(
        (rows) => {
          const ms = performance.now() - t0;
          // The page's own share of it: parsing an answer text of the same size.
          const text = JSON.stringify({ ok: rows });
          const t1 = performance.now();
          JSON.parse(text);
          done({ ms, parseMs: performance.now() - t1, bytes: text.length, rows: rows.length });
        },
        (e) => done({ err: String(e) }),
      );
  });

// In the page: scroll the list from top to bottom, one viewport per frame. Each frame's gap
// is split into the page's own script (its scroll handling, up to the rows it changed), the
// style and layout of those rows (forced at the start of the next frame, where they would be
// done anyway) and the rest: painting, compositing and waiting for the frame.
const scrollThrough = (b) =>
  b.executeAsync((done) => {
    const el = document.querySelector('[data-testid="message-list"]');
    const frames = [];
    let last = null;
    let maxRows = 0;
    let script = 0;
    // Runs after the list's own scroll handler; its microtask after the list's update.
    el.addEventListener('scroll', () => {
      const t0 = performance.now();
      queueMicrotask(() => (script += performance.now() - t0));
    });
    el.scrollTop = 0;
    const step = (t) => {
      const t0 = performance.now();
      void el.firstElementChild.getBoundingClientRect();
      const layout = performance.now() - t0;
      if (last !== null) frames.push({ gap: t - last, script, layout });
      script = 0;
      last = t;
      maxRows = Math.max(maxRows, el.querySelectorAll('[data-testid="message-row"]').length);
      if (el.scrollTop + el.clientHeight >= el.scrollHeight - 1) {
        const sorted = (f) => frames.map(f).sort((a, c) => a - c);
        const q = (xs, p) => xs[Math.min(xs.length - 1, Math.floor(xs.length * p))] ?? 0;
        const gaps = sorted((f) => f.gap);
        const layouts = sorted((f) => f.layout);
        const scripts = sorted((f) => f.script);
        const r1 = (x) => Math.round(x * 10) / 10;
        const long = frames.map((f, i) => ({ frame: i, gap: r1(f.gap), script: r1(f.script), layout: r1(f.layout) })).filter((f) => f.gap > 50);
        const lastId = [...el.querySelectorAll('[data-testid="message-row"]')].at(-1)?.dataset.id;
        done({
          frames: frames.length,
          max: gaps.at(-1) ?? 0,
          median: q(gaps, 0.5),
          p95: q(gaps, 0.95),
          over50: long.length,
          scriptP95: r1(q(scripts, 0.95)),
          scriptMax: r1(scripts.at(-1) ?? 0),
          layoutMedian: r1(q(layouts, 0.5)),
          layoutP95: r1(q(layouts, 0.95)),
          layoutMax: r1(layouts.at(-1) ?? 0),
          long: long.slice(0, 20),
          maxRows,
          lastId,
        });
        return;
      }
      el.scrollTop += el.clientHeight;
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  });

// The proportional set size of a process and all its descendants (the app with its web and
// network processes), in MiB, by process name, and their private pages apart.
function pssOfTree(root, label = '') {
  const parent = new Map();
  const name = new Map();
  for (const e of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(e)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${e}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      name.set(Number(e), stat.slice(stat.indexOf('(') + 1, close));
      parent.set(Number(e), Number(stat.slice(close + 2).split(' ')[1]));
    } catch {
      // gone meanwhile
    }
  }
  const under = (pid) => {
    for (let p = pid; p > 1; p = parent.get(p) ?? 0) if (p === root) return true;
    return false;
  };
  const out = {};
  const priv = {};
  const anon = {};
  for (const pid of parent.keys()) {
    if (!under(pid)) continue;
    try {
      const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      // PAGE_LIST_SMAPS=<dir>: each process's mapping table at each point, to see what holds
      // the memory (bench/page_list/smaps.mjs sums it by kind).
      if (process.env.PAGE_LIST_SMAPS && label)
        fs.writeFileSync(path.join(process.env.PAGE_LIST_SMAPS, `${label}-${name.get(pid).replace(/\W/g, '')}-${pid}.smaps`), fs.readFileSync(`/proc/${pid}/smaps`, 'utf8'));
      const kib = (field) => Number(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(rollup)?.[1] ?? 0);
      const key = name.get(pid).startsWith('WebKitWebProces') ? 'web' : name.get(pid).startsWith('WebKitNetwork') ? 'network' : 'native';
      out[key] = (out[key] ?? 0) + kib('Pss') / 1024;
      // The pages of this process alone: unlike the PSS, not moved by how many other
      // processes of the machine share the libraries.
      priv[key] = (priv[key] ?? 0) + (kib('Private_Clean') + kib('Private_Dirty')) / 1024;
      // The anonymous pages (heaps, the script engine's among them): what the process made
      // itself, whatever other processes map the same libraries.
      anon[key] = (anon[key] ?? 0) + kib('Anonymous') / 1024;
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  out.total = Object.values(out).reduce((a, c) => a + c, 0);
  priv.total = Object.values(priv).reduce((a, c) => a + c, 0);
  anon.total = Object.values(anon).reduce((a, c) => a + c, 0);
  for (const k of Object.keys(out)) out[k] = Math.round(out[k]);
  for (const k of Object.keys(priv)) priv[k] = Math.round(priv[k]);
  for (const k of Object.keys(anon)) anon[k] = Math.round(anon[k]);
  out.private = priv;
  out.anonymous = anon;
  return out;
}

// The app's process (started by the driver, below this one).
function appPid() {
  const exe = path.basename(process.env.QV_E2E_APP).slice(0, 15);
  for (const e of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(e)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${e}/stat`, 'utf8');
      if (stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')) === exe) {
        const env = fs.readFileSync(`/proc/${e}/environ`, 'utf8');
        if (env.includes(`DISPLAY=${rigDisplay}\0`)) return Number(e);
      }
    } catch {
      // not ours
    }
  }
  throw new Error('the app process was not found');
}

// The peer: the least a WebKitGTK program does to show a page (bench/start_paint), on the
// same display, painting the way the app paints here (src/shell/rendering.h: on the CPU
// without compositing where there is no render node), measured once it has settled.
async function barePagePss(dir, display) {
  const exe = path.join(dir, 'minimal_page');
  const src = new URL('../start_paint/minimal_page.c', import.meta.url).pathname;
  const flags = spawnSync('pkg-config', ['--cflags', '--libs', 'webkit2gtk-4.1', 'gtk+-3.0'], { encoding: 'utf8' }).stdout.trim().split(/\s+/);
  const cc = spawnSync('cc', ['-O2', src, '-o', exe, ...flags], { stdio: 'inherit' });
  assert.equal(cc.status, 0, 'the minimal page did not build');
  const home = path.join(dir, 'bare-home');
  fs.mkdirSync(home, { recursive: true });
  const child = spawn(exe, [], {
    env: { ...sameRendering(), PATH: process.env.PATH, DISPLAY: display, HOME: home, XDG_DATA_HOME: home, XDG_CACHE_HOME: home, XDG_CONFIG_HOME: home, GDK_BACKEND: 'x11', LIBGL_ALWAYS_SOFTWARE: '1', NO_AT_BRIDGE: '1', LANG: 'C.UTF-8' },
    stdio: 'ignore',
  });
  try {
    await sleep(6000);
    return pssOfTree(child.pid, 'bare');
  } finally {
    child.kill('SIGKILL');
  }
}

function sameRendering() {
  const chosen = ['WEBKIT_SKIA_ENABLE_CPU_RENDERING', 'WEBKIT_SKIA_CPU_PAINTING_THREADS', 'WEBKIT_SKIA_GPU_PAINTING_THREADS', 'WEBKIT_DISABLE_COMPOSITING_MODE', 'WEBKIT_FORCE_COMPOSITING_MODE', 'WEBKIT_DISABLE_DMABUF_RENDERER'];
  if (chosen.some((v) => process.env[v] !== undefined)) return Object.fromEntries(chosen.filter((v) => process.env[v] !== undefined).map((v) => [v, process.env[v]]));
  const node = fs.existsSync('/dev/dri') && fs.readdirSync('/dev/dri').some((n) => n.startsWith('renderD'));
  return node ? {} : { WEBKIT_SKIA_ENABLE_CPU_RENDERING: '1', WEBKIT_DISABLE_COMPOSITING_MODE: '1' };
}

let rigDisplay = '';
// PAGE_LIST_APP_ENV: a JSON object of more variables for the app's environment (an
// allocator's or the script engine's setting tried without a build).
const rig = await Rig.start('page-list', { env: JSON.parse(process.env.PAGE_LIST_APP_ENV ?? '{}') });
rigDisplay = rig.display;
let report;
try {
  report = await rig.step('page-list', async (b) => {
    await b.setTimeout({ script: 150000 });
    const app = appPid();
    await $t(b, 'signin-username').waitForDisplayed({ timeout: 20000 });
    await sleep(3000);
    const atSignIn = pssOfTree(app, 'signin');
    await signIn(rig, b);
    // The first show finds no list of the folder in memory; the next ones do; the last ones
    // come after four other folders, which push the folder's list out again.
    const show = async (via) => {
      const r = await showFolder(b, via.map((f) => `${MAILBOX}:${f}`), `${MAILBOX}:inbox`);
      assert.ok(r.firstRows !== undefined, JSON.stringify(r));
      return r;
    };
    const shows = [await show(['sent'])];
    // The memory with the folder shown once, before the other shows and the scroll.
    await sleep(4000);
    const firstShown = pssOfTree(app, 'first');
    for (let i = 1; i < RUNS; i++) shows.push(await show(['sent']));
    await rig.shot('page-list');
    const colds = [shows[0]];
    for (let i = 1; i < RUNS; i++) colds.push(await show(['unread', 'flagged', 'sent', 'drafts']));
    const scroll = await scrollThrough(b);
    assert.equal(scroll.lastId, `b${COUNT - 1}`, 'the scroll reached the last message');
    // The memory with the folder shown (and the four others of the cold shows kept), once the
    // page has been idle a few seconds, against the minimal page on the same display.
    await sleep(4000);
    const shown = pssOfTree(app, 'shown');
    const bare = await barePagePss(rig.dir, rig.display);
    // After the scroll: each of these holds the whole list twice more and an answer text of
    // it (some 80 MB of the page's heap in all), whose collection would otherwise fall in
    // the scroll's first frames.
    const lists = [];
    for (let i = 0; i < 3; i++) {
      const r = await listCommand(b);
      assert.equal(r.rows, COUNT, JSON.stringify(r));
      lists.push(r);
    }
    lists.sort((a, c) => a.ms - c.ms);
    const median = (xs) => [...xs].sort((a, c) => a - c)[Math.floor(xs.length / 2)];
    const warm = shows.slice(1);
    return {
      count: COUNT,
      coldFirstRowsMs: shows[0].firstRows,
      coldSettledMs: shows[0].settled,
      coldFirstRowsMedianMs: median(colds.map((r) => r.firstRows)),
      coldFirstRowsMaxMs: Math.max(...colds.map((r) => r.firstRows)),
      coldWholeListMedianMs: median(colds.map((r) => r.whole)),
      warmFirstRowsMs: median(warm.map((r) => r.firstRows)),
      warmFirstRowsMaxMs: Math.max(...warm.map((r) => r.firstRows)),
      warmSettledMs: median(warm.map((r) => r.settled)),
      listCommandMs: lists[1].ms,
      listParseMs: lists[1].parseMs,
      listAnswerBytes: lists[1].bytes,
      scroll,
      pssMiB: { atSignIn, firstShown, folderShown: shown, barePage: bare, ratio: Math.round((shown.total / bare.total) * 100) / 100, privateRatio: Math.round((shown.private.total / bare.private.total) * 100) / 100, goal: 1.5 },
    };
  });
} finally {
  await rig.close();
}
console.log(JSON.stringify(report));
