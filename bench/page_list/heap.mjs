// What the web process holds after the shows of page_list.mjs: the same sign-in, folder
// shows and scroll, with the app's test build started on its own (demo mode, no WebDriver)
// and driven through WebKit's remote inspector, which also takes heap snapshots. At each
// stage it prints the web process's private memory, then takes a snapshot (which collects
// the script heap whole first), prints the live heap by kind of object and the memory once
// the collection's pages have gone back (2 s later). The snapshots are kept beside.
//
//   HEAP_APP=<a quorvelle-e2e> node bench/page_list/heap.mjs [out dir]
//
// The gap between the memory before a snapshot and after it is garbage the script engine
// has not collected yet; the live heap is what the page keeps.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';

const require = createRequire(new URL('../../tests/e2e/webdriver/package.json', import.meta.url));
const WebSocket = require('ws');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const APP = process.env.HEAP_APP;
if (!APP) throw new Error('HEAP_APP is not set');
const COUNT = Number(process.env.PAGE_LIST_COUNT ?? 10000);
const MAILBOX = 'mbx-alice';
const PASS = 'correct horse battery staple';
const here = path.dirname(new URL(import.meta.url).pathname);
const dir = process.argv[2] ?? fs.mkdtempSync(path.join(os.tmpdir(), 'page-list-heap-'));
fs.mkdirSync(dir, { recursive: true });
const home = path.join(dir, 'home');
for (const d of ['data', 'cache', 'config']) fs.mkdirSync(path.join(home, d), { recursive: true });

const children = [];
process.on('exit', () => children.forEach((c) => c.kill('SIGKILL')));
const start = (cmd, args, opts) => {
  const c = spawn(cmd, args, opts);
  children.push(c);
  return c;
};
const firstLine = (stream, re) =>
  new Promise((resolve) => {
    let text = '';
    stream.on('data', (d) => {
      text += d;
      const m = re.exec(text);
      if (m) resolve(m[1]);
    });
  });

const xvfb = start('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1200x24', '-nolisten', 'tcp', '-noreset'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
const DISPLAY = `:${await firstLine(xvfb.stdio[3], /^(\d+)\n/)}`;
const fake = start('/usr/bin/python3', [path.join(here, '../../tests/fakes/fake_service.py'), '--dir', path.join(dir, 'fake')], { stdio: ['ignore', 'pipe', 'ignore'] });
const ready = JSON.parse(await firstLine(fake.stdout, /READY (.*)\n/));
const admin = (method, p, body) =>
  new Promise((resolve, reject) => {
    const req = https.request({ host: '127.0.0.1', port: ready.port, path: p, method, ca: fs.readFileSync(ready.ca), servername: 'localhost', rejectUnauthorized: false, headers: { 'content-type': 'application/json' } }, (res) => {
      let t = '';
      res.on('data', (d) => (t += d));
      res.on('end', () => resolve(t ? JSON.parse(t) : null));
    });
    req.on('error', reject);
    if (body) req.write(JSON.stringify(body));
    req.end();
  });

const inspectorPort = 9300 + (process.pid % 600);
const log = fs.openSync(path.join(dir, 'app.log'), 'a');
start(APP, ['--demo', '--service-port', String(ready.port), '--service-ca', ready.ca], {
  env: { PATH: process.env.PATH, LANG: 'C.UTF-8', DISPLAY, HOME: home, XDG_DATA_HOME: path.join(home, 'data'), XDG_CACHE_HOME: path.join(home, 'cache'), XDG_CONFIG_HOME: path.join(home, 'config'), GDK_BACKEND: 'x11', LIBGL_ALWAYS_SOFTWARE: '1', NO_AT_BRIDGE: '1', WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${inspectorPort}` },
  stdio: ['ignore', log, log],
});

// The inspector's page target; its commands go through Target.sendMessageToTarget.
async function inspect(url) {
  const ws = new WebSocket(url, { maxPayload: 2 ** 31 });
  const pending = new Map();
  let target;
  let next = 1;
  const targetSeen = new Promise((resolve) =>
    ws.on('message', (m) => {
      const msg = JSON.parse(String(m));
      if (msg.method === 'Target.targetCreated') {
        target = msg.params.targetInfo.targetId;
        resolve();
      } else if (msg.method === 'Target.dispatchMessageFromTarget') {
        const inner = JSON.parse(msg.params.message);
        const p = pending.get(inner.id);
        if (!p) return;
        pending.delete(inner.id);
        if (inner.error) p.reject(new Error(JSON.stringify(inner.error)));
        else p.resolve(inner.result);
      }
    }),
  );
  await new Promise((resolve, reject) => (ws.on('open', resolve), ws.on('error', reject)));
  await targetSeen;
  return (method, params = {}) =>
    new Promise((resolve, reject) => {
      const id = next++;
      pending.set(id, { resolve, reject });
      ws.send(JSON.stringify({ id: next++, method: 'Target.sendMessageToTarget', params: { targetId: target, message: JSON.stringify({ id, method, params }) } }));
    });
}
let call;
for (let i = 0; i < 60 && !call; i++) {
  await sleep(500);
  call = await inspect(`ws://127.0.0.1:${inspectorPort}/socket/1/1/WebPage`).catch(() => undefined);
}
if (!call) throw new Error('no inspectable page');
await call('Runtime.enable');

// Runs `fn(...args, done)` in the page; resolves with what it passes to done.
async function run(fn, ...args) {
  for (let attempt = 0; ; attempt++) {
    try {
      const r = await call('Runtime.evaluate', { expression: `new Promise((done) => (${fn})(...${JSON.stringify(args)}, done))`, objectGroup: 'run' });
      if (r.wasThrown) throw new Error(JSON.stringify(r.result));
      const a = await call('Runtime.awaitPromise', { promiseObjectId: r.result.objectId, returnByValue: true });
      await call('Runtime.releaseObjectGroup', { objectGroup: 'run' });
      if (a.wasThrown) throw new Error(JSON.stringify(a.result));
      return a.result.value;
    } catch (e) {
      // The page is still loading.
      if (attempt > 40 || !String(e.message).includes('Missing injected script')) throw e;
      await sleep(500);
    }
  }
}
async function waitFor(expression, ms = 30000) {
  for (const t = Date.now(); Date.now() - t < ms; await sleep(200)) if (await run(`(done) => done(Boolean(${expression}))`)) return;
  throw new Error(`timed out: ${expression}`);
}
const $ = (id) => `document.querySelector('[data-testid="${id}"]')`;
const typeIn = (id, value) =>
  run((id, value, done) => {
    const el = document.querySelector(`[data-testid="${id}"]`);
    el.value = value;
    el.dispatchEvent(new Event('input', { bubbles: true }));
    done();
  }, id, value);
const click = (id) => run((id, done) => (document.querySelector(`[data-testid="${id}"]`).click(), done()), id);
const invoke = (cmd, args) => run((cmd, args, done) => window.webkit.messageHandlers.quorvelle.postMessage({ cmd, args }).then((ok) => done({ ok }), (e) => done({ err: String(e) })), cmd, args);

// The account of page_list.mjs: 10,000 messages with encrypted headers made by the app.
await waitFor($('signin-username'));
const key = (await invoke('crypto_generate_key', { userId: 'Alice <alice@quorvelle.com>', passphrase: PASS })).ok;
const blobs = await run((key, n, done) => {
  const names = ['Maya Lindqvist', 'Tomás Ferreira', 'Priya Natarajan', 'Jonas Weber', 'Lena Okafor', 'Ravi Menon'];
  const jobs = [];
  for (let i = 0; i < n; i++) {
    const name = names[i % names.length];
    const headers = { from: [{ name, email: `${name.split(' ')[0].toLowerCase()}@example.org` }], to: [{ email: 'alice@quorvelle.com' }], subject: `Weekly report ${i + 1}: numbers, notes and next steps` };
    jobs.push(window.webkit.messageHandlers.quorvelle.postMessage({ cmd: 'crypto_encrypt', args: { plaintext: JSON.stringify(headers), isBinary: false, recipients: [key], sign: false, wildcard: false } }));
  }
  Promise.all(jobs).then(done, (e) => done({ err: String(e) }));
}, key.publicKeyArmored, 120);
const now = Date.now();
const feed = Array.from({ length: COUNT }, (_, i) => ({ id: `b${i}`, folder: 'inbox', mailboxId: MAILBOX, parentId: null, isRead: i % 7 !== 0, hasAttachments: i % 11 === 0, receivedAt: new Date(now - i * 600_000).toISOString(), headersBlob: blobs[i % blobs.length] }));
await admin('PUT', '/__fake/accounts', { accounts: [{ username: 'alice', publicKeyArmored: key.publicKeyArmored, encryptedPrivateKeyArmored: key.privateKeyArmored, feed }] });
await typeIn('signin-username', 'alice');
await click('signin-continue');
await waitFor($('signin-code'));
let code;
for (let i = 0; i < 50 && !code; i++) (code = (await admin('GET', '/__fake/codes')).alice) || (await sleep(200));
await typeIn('signin-code', code);
await click('signin-verify');
await waitFor($('signin-passphrase'));
await typeIn('signin-passphrase', PASS);
await click('signin-unlock');
await waitFor($('main-layout'));
await waitFor(`document.querySelector('[data-testid="folder"][data-folder="${MAILBOX}:inbox"] .count')?.textContent === '${Math.ceil(COUNT / 7)}'`, 120000);
await waitFor(`!${$('sync-running')}`, 60000);

// As page_list.mjs: the folders of `via` one after another, then the inbox, until its whole list is in.
const showFolder = (via, to, count, done) => {
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  const title = () => document.querySelector('[data-testid="list-title"]')?.textContent;
  const rows = () => document.querySelectorAll('[data-testid="message-row"]').length;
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
    while (listed() < count) await frame();
    done({ firstRows });
  })().catch((e) => done({ err: String(e) }));
};
const show = (via) => run(showFolder, via.map((f) => `${MAILBOX}:${f}`), `${MAILBOX}:inbox`, COUNT);
const scrollThrough = (done) => {
  const el = document.querySelector('[data-testid="message-list"]');
  el.scrollTop = 0;
  const step = () => {
    if (el.scrollTop + el.clientHeight >= el.scrollHeight - 1) return done();
    el.scrollTop += el.clientHeight;
    requestAnimationFrame(step);
  };
  requestAnimationFrame(step);
};

// The web process's anonymous and private pages, in MiB.
function webMemory() {
  const out = { anon: 0, private: 0 };
  for (const e of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(e)) continue;
    try {
      if (!fs.readFileSync(`/proc/${e}/stat`, 'utf8').includes('(WebKitWebProces')) continue;
      if (!fs.readFileSync(`/proc/${e}/environ`, 'utf8').includes(`DISPLAY=${DISPLAY}\0`)) continue;
      const t = fs.readFileSync(`/proc/${e}/smaps_rollup`, 'utf8');
      const kib = (f) => Number(new RegExp(`^${f}:\\s+(\\d+) kB`, 'm').exec(t)?.[1] ?? 0);
      out.anon += kib('Anonymous') / 1024;
      out.private += (kib('Private_Clean') + kib('Private_Dirty')) / 1024;
    } catch {
      // not ours, or gone
    }
  }
  return { anon: Math.round(out.anon), private: Math.round(out.private) };
}
await call('Heap.enable');
const stages = [];
async function stage(name) {
  const before = webMemory();
  const { snapshotData } = await call('Heap.snapshot');
  fs.writeFileSync(path.join(dir, `${name}.heapsnapshot`), snapshotData);
  // nodes: id, size, class name, flags
  const s = JSON.parse(snapshotData);
  const kinds = new Map();
  let live = 0;
  let biggest = 0;
  for (let i = 0; i < s.nodes.length; i += 4) {
    biggest = Math.max(biggest, s.nodes[i + 1]);
    const k = s.nodeClassNames[s.nodes[i + 2]];
    const e = kinds.get(k) ?? { count: 0, bytes: 0 };
    e.count++;
    e.bytes += s.nodes[i + 1];
    kinds.set(k, e);
    live += s.nodes[i + 1];
  }
  await sleep(2000);
  const r = { stage: name, before, liveHeapMiB: +(live / 2 ** 20).toFixed(1), largestCellMiB: +(biggest / 2 ** 20).toFixed(2), afterCollection: webMemory(), kinds: [...kinds].sort((a, c) => c[1].bytes - a[1].bytes).slice(0, 8).map(([k, e]) => `${k} ${e.count} ${(e.bytes / 2 ** 20).toFixed(2)} MiB`) };
  stages.push(r);
  console.error(JSON.stringify(r));
}
await sleep(3000);
await stage('signed-in');
const shows = [await show(['sent'])];
await sleep(4000);
await stage('shown-once');
for (let i = 1; i < 5; i++) shows.push(await show(['sent']));
for (let i = 1; i < 5; i++) shows.push(await show(['unread', 'flagged', 'sent', 'drafts']));
await run(scrollThrough);
await sleep(4000);
await stage('after-shows-and-scroll');
console.log(JSON.stringify({ stages, firstRowsMs: shows.map((s) => Math.round(s.firstRows)), dir }));
process.exit(0);
