// The rig of one WebDriver run: a private X server, the fake service, WebKitWebDriver and
// a session on the test build of the app, which the driver starts with the embedded page.
// Everything lives in one output directory; it is removed after a clean run and kept
// (with screenshots, the driver's and the app's logs) when a step failed.
//
// Environment (set by CTest): QV_E2E_APP (the quorvelle-e2e program), QV_FAKE_SERVICE
// (fake_service.py), QV_E2E_OUT (where run directories go).
import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import logger from '@wdio/logger';
import { remote } from 'webdriverio';

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (run the suite through CTest)`);
  return v;
};

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Children run in their own process groups so that a whole tree (xvfb, the driver and the
// app it started) goes at once; a harness that dies still takes them along.
const groups = new Set();
// The run directories of the rigs still open: the drive of an app that was killed stays
// mounted (its FUSE session gone) until someone unmounts it.
const openRigDirs = new Set();
process.on('exit', () => {
  for (const pid of groups) {
    try {
      process.kill(-pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
  for (const dir of openRigDirs) unmountUnder(dir);
});

/// The FUSE mounts at or under `dir`, deepest first (from /proc/self/mountinfo).
export function fuseMountsUnder(dir) {
  let text;
  try {
    text = fs.readFileSync('/proc/self/mountinfo', 'utf8');
  } catch {
    return [];
  }
  const unescape = (s) => s.replace(/\\([0-7]{3})/g, (_, o) => String.fromCharCode(parseInt(o, 8)));
  const found = [];
  for (const line of text.split('\n')) {
    const [left, right] = line.split(' - ');
    if (!right) continue;
    const point = unescape(left.split(' ')[4] ?? '');
    const type = right.split(' ')[0];
    if (/^fuse(\.|blk$|$)/.test(type) && (point === dir || point.startsWith(`${dir}/`))) found.push(point);
  }
  return found.sort((a, b) => b.length - a.length);
}

/// Lazily unmounts every FUSE mount at or under `dir`; answers those that stay mounted.
export function unmountUnder(dir) {
  for (const point of fuseMountsUnder(dir)) {
    for (const [cmd, args] of [['fusermount3', ['-u', '-q', '-z', '--', point]], ['fusermount', ['-u', '-q', '-z', '--', point]], ['umount', ['-l', '--', point]]]) {
      if (spawnSync(cmd, args, { stdio: 'ignore' }).status === 0) break;
    }
  }
  return fuseMountsUnder(dir);
}

// Ends the run (and with it every child) before CTest's own limit would kill the harness
// alone and leave its children behind. Walks run by hand outside CTest (bench/) may set
// their own limit with QV_HARNESS_LIMIT_MS.
const HARNESS_LIMIT_MS = Number(process.env.QV_HARNESS_LIMIT_MS) || 200_000;
setTimeout(() => {
  console.error(`harness: still running after ${HARNESS_LIMIT_MS} ms, stopping`);
  process.exit(1);
}, HARNESS_LIMIT_MS).unref();
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => process.exit(1));

export function startChild(cmd, args, opts = {}) {
  const child = spawn(cmd, args, { detached: true, ...opts });
  groups.add(child.pid);
  child.on('exit', () => groups.delete(child.pid));
  return child;
}

export async function stopChild(child, ms = 5000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((r) => child.once('exit', r));
  try {
    process.kill(-child.pid, 'SIGTERM');
  } catch {
    return;
  }
  const timer = sleep(ms).then(() => 'late');
  if ((await Promise.race([gone, timer])) === 'late') {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      // already gone
    }
    await gone;
  }
}

// Resolves with the first line of `stream` that `match` accepts.
function lineOf(stream, match, what, ms) {
  return new Promise((resolve, reject) => {
    let buf = '';
    const timer = setTimeout(() => reject(new Error(`${what}: no answer in ${ms} ms`)), ms);
    stream.on('data', (d) => {
      buf += d.toString();
      let nl;
      while ((nl = buf.indexOf('\n')) >= 0) {
        const line = buf.slice(0, nl);
        buf = buf.slice(nl + 1);
        const m = match(line);
        if (m !== undefined) {
          clearTimeout(timer);
          resolve(m);
        }
      }
    });
    stream.on('end', () => reject(new Error(`${what} ended before it was ready`)));
  });
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function waitForDriver(port, child, ms) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver exited with ${child.exitCode}`);
    try {
      const r = await fetch(`http://127.0.0.1:${port}/status`);
      if (r.ok) return;
    } catch {
      // not listening yet
    }
    await sleep(50);
  }
  throw new Error(`WebKitWebDriver did not listen on ${port} in ${ms} ms`);
}

/// The fake service's record and route table, through its files.
/// An element of the page by its test id, and the wait until it is displayed.
export const $t = (b, id) => b.$(`[data-testid="${id}"]`);
export const shown = (b, id, timeout = 20000) => $t(b, id).waitForDisplayed({ timeout });

/// Runs `fn` inside the reader's frame and comes back to the page.
export async function inFrame(b, fn) {
  await b.switchToFrame(await $t(b, 'reader-frame'));
  try {
    return await b.execute(fn);
  } finally {
    await b.switchToParentFrame();
  }
}

export class Fake {
  constructor(dir, port, ca) {
    this.dir = dir;
    this.port = port;
    this.ca = ca;
  }
  setRoutes(routes) {
    const tmp = path.join(this.dir, 'routes.json.tmp');
    fs.writeFileSync(tmp, JSON.stringify({ routes }));
    fs.renameSync(tmp, path.join(this.dir, 'routes.json'));
  }
  requests() {
    const file = path.join(this.dir, 'requests.jsonl');
    if (!fs.existsSync(file)) return [];
    return fs
      .readFileSync(file, 'utf8')
      .split('\n')
      .filter((l) => l)
      .map((l) => JSON.parse(l));
  }
  /// An admin call of the fake (accounts, codes, clock): the answer's JSON, or null.
  admin(method, path, body) {
    const data = body === undefined ? undefined : JSON.stringify(body);
    return new Promise((resolve, reject) => {
      const req = https.request(
        { host: '127.0.0.1', port: this.port, path, method, ca: fs.readFileSync(this.ca), headers: data ? { 'Content-Length': Buffer.byteLength(data) } : {} },
        (res) => {
          let text = '';
          res.on('data', (d) => (text += d));
          res.on('end', () => (res.statusCode >= 300 ? reject(new Error(`${method} ${path}: ${res.statusCode}`)) : resolve(text ? JSON.parse(text) : null)));
        },
      );
      req.on('error', reject);
      req.end(data);
    });
  }
  static header(request, name) {
    const h = request.headers.filter(([n]) => n.toLowerCase() === name.toLowerCase()).map(([, v]) => v);
    return h.length ? h.join(', ') : undefined;
  }
}

/// A throwaway GnuPG home that makes one passphrase-protected account key.
export function gnupgSecretKey(uid, passphrase) {
  // A short home: the agent's socket path must fit in a socket address.
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-gpg-'));
  const base = ['--homedir', home, '--batch', '--quiet', '--pinentry-mode', 'loopback', '--passphrase', passphrase];
  const run = (args) => {
    const r = spawnSync('gpg', [...base, ...args], { encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`gpg ${args[0]} failed: ${r.stderr}`);
    return r.stdout;
  };
  try {
    run(['--quick-gen-key', uid, 'future-default', 'default', 'never']);
    return run(['--armor', '--export-secret-keys']);
  } finally {
    // The agent removes its socket when it has gone; only then is the home free to delete.
    spawnSync('gpgconf', ['--homedir', home, '--kill', 'gpg-agent']);
    const socket = path.join(home, 'S.gpg-agent');
    for (let i = 0; i < 100 && fs.existsSync(socket); i++) spawnSync('sleep', ['0.05']);
    fs.rmSync(home, { recursive: true, force: true, maxRetries: 5 });
  }
}

export class Rig {
  /// Starts everything; `name` names the run directory, `env` adds to the app's environment
  /// (a desktop theme, say).
  static async start(name, { env: extraEnv = {} } = {}) {
    const rig = new Rig();
    rig.extraEnv = extraEnv;
    rig.dir = path.join(env('QV_E2E_OUT'), `${name}-${randomBytes(4).toString('hex')}`);
    fs.mkdirSync(rig.dir, { recursive: true });
    // Mount points are listed by their real path.
    rig.dir = fs.realpathSync(rig.dir);
    openRigDirs.add(rig.dir);
    try {
      await rig.#startAll();
    } catch (e) {
      await rig.close(false);
      throw new Error(`${e.message} (run directory kept: ${rig.dir})`);
    }
    return rig;
  }

  async #startAll() {
    const logs = (name) => fs.openSync(path.join(this.dir, name), 'a');

    // The X server picks a free display and says which on fd 3. Without -noreset it resets
    // when its last client goes (the app between two sessions) and refuses connections
    // meanwhile: an app restarted then, on a busy machine, finds no display.
    this.xvfb = startChild('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1200x24', '-nolisten', 'tcp', '-noreset'], {
      stdio: ['ignore', 'ignore', logs('xvfb.log'), 'pipe'],
    });
    const display = await lineOf(this.xvfb.stdio[3], (l) => (/^\d+$/.test(l.trim()) ? l.trim() : undefined), 'Xvfb', 15000);
    this.display = `:${display}`;

    const fakeDir = path.join(this.dir, 'fake');
    fs.mkdirSync(fakeDir);
    const ready = await this.#spawnFake(fakeDir, []);
    this.fake = new Fake(fakeDir, ready.port, ready.ca);
    this.fake.setRoutes([]);

    // The driver starts the app with its own environment: a private home and display.
    const home = path.join(this.dir, 'home');
    const driverEnv = {
      PATH: process.env.PATH,
      LANG: 'C.UTF-8',
      DISPLAY: `:${display}`,
      HOME: home,
      XDG_DATA_HOME: path.join(home, 'data'),
      XDG_CACHE_HOME: path.join(home, 'cache'),
      XDG_CONFIG_HOME: path.join(home, 'config'),
      GDK_BACKEND: 'x11',
      LIBGL_ALWAYS_SOFTWARE: '1',
      NO_AT_BRIDGE: '1',
      // Printing goes to GTK's file printer only: no print server is asked.
      GTK_PRINT_BACKENDS: 'file',
      ...this.extraEnv,
    };
    for (const d of ['data', 'cache', 'config']) fs.mkdirSync(path.join(home, d), { recursive: true });
    this.home = home;

    let lastError;
    for (let attempt = 0; attempt < 3 && !this.driver; attempt++) {
      const port = await freePort();
      const driver = startChild('WebKitWebDriver', [`--port=${port}`, '--host=local'], {
        env: driverEnv,
        stdio: ['ignore', logs('driver.log'), logs('driver.log')],
      });
      try {
        await waitForDriver(port, driver, 10000);
        this.driver = driver;
        this.driverPort = port;
      } catch (e) {
        lastError = e;
        await stopChild(driver);
      }
    }
    if (!this.driver) throw lastError;

    this.session = {
      hostname: '127.0.0.1',
      port: this.driverPort,
      logLevel: 'error',
      connectionRetryCount: 0,
      connectionRetryTimeout: 60000,
      capabilities: {
        'wdio:enforceWebDriverClassic': true,
        'webkitgtk:browserOptions': {
          binary: env('QV_E2E_APP'),
          args: ['--service-port', String(this.fake.port), '--service-ca', this.fake.ca, '--web-cert', path.join(path.dirname(this.fake.ca), 'server.pem')],
        },
      },
    };
    this.browser = await remote(this.session);
    this.mainHandle = await this.browser.getWindowHandle();
  }

  async #spawnFake(dir, extra) {
    this.fakeProc = startChild('/usr/bin/python3', [env('QV_FAKE_SERVICE'), '--dir', dir, ...extra], {
      stdio: ['ignore', 'pipe', fs.openSync(path.join(this.dir, 'fake.log'), 'a')],
    });
    return lineOf(
      this.fakeProc.stdout,
      (l) => (l.startsWith('READY ') ? JSON.parse(l.slice(6)) : undefined),
      'fake service',
      20000,
    );
  }

  /// The service goes away: its port refuses connections until `startFake`.
  async stopFake() {
    await stopChild(this.fakeProc);
  }

  /// The service comes back on the same port with the same certificates, accounts and
  /// sessions (kept in its state directory); `extra` are more options of the fake.
  async startFake(extra = []) {
    const ready = await this.#spawnFake(this.fake.dir, ['--port', String(this.fake.port), ...extra]);
    if (ready.port !== this.fake.port) throw new Error(`fake service came back on ${ready.port}, not ${this.fake.port}`);
  }

  /// Quits the app and starts it again on the same home; with `stopFake` the service is
  /// gone first, so the new run finds no service at the same address.
  async restartApp({ stopFake = false } = {}) {
    logger.setLevel('webdriver', 'silent');
    await Promise.race([this.browser.deleteSession().catch(() => {}), sleep(10000)]);
    logger.setLevel('webdriver', 'error');
    if (stopFake) await stopChild(this.fakeProc);
    this.browser = await remote(this.session);
    this.mainHandle = await this.browser.getWindowHandle();
  }

  /// Stops the fake service; the app keeps running and finds no service any more.
  async stopFake() {
    await stopChild(this.fakeProc);
  }

  /// Keeps a screenshot of the current window under the build tree, whatever the outcome.
  async shot(name) {
    const dir = path.join(env('QV_E2E_OUT'), 'screenshots');
    fs.mkdirSync(dir, { recursive: true });
    await this.#screenshot(path.join(dir, `${name}.png`));
  }

  /// Painting without compositing (no GPU), WebKit takes a screenshot at the window's next
  /// painted update, which a page showing no change never makes: while it is taken, one
  /// corner pixel changes every frame by less than a colour step.
  async #screenshot(file) {
    const b = this.browser;
    await b
      .execute(() => {
        const dot = document.createElement('div');
        dot.dataset.qvShotPaint = '';
        Object.assign(dot.style, { position: 'fixed', right: '0', bottom: '0', width: '1px', height: '1px', pointerEvents: 'none', zIndex: '2147483647' });
        let odd = false;
        const flip = () => {
          if (!dot.isConnected) return;
          odd = !odd;
          dot.style.background = odd ? 'rgb(128 128 128 / 0.4%)' : 'rgb(129 129 129 / 0.4%)';
          requestAnimationFrame(flip);
        };
        document.documentElement.append(dot);
        flip();
      })
      .catch(() => {});
    try {
      await b.saveScreenshot(file);
    } finally {
      await b.execute(() => document.querySelectorAll('[data-qv-shot-paint]').forEach((d) => d.remove())).catch(() => {});
    }
  }

  /// The same once the page has drawn two more frames, so what was just changed is on it.
  async settledShot(name) {
    await this.browser.executeAsync((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
    await this.shot(name);
  }

  /// Signs `username`, whose account the fake already holds, in through the sign-in screen
  /// with the code the fake sent and `passphrase`, and waits for the first sync to end
  /// (unless `waitForSync` is false: the main window is there, the sync may still run).
  async signIn(username, passphrase, { waitForSync = true } = {}) {
    const b = this.browser;
    await shown(b, 'signin-username');
    await $t(b, 'signin-username').setValue(username);
    await $t(b, 'signin-continue').click();
    await shown(b, 'signin-code');
    let code;
    await b.waitUntil(async () => (code = (await this.fake.admin('GET', '/__fake/codes'))[username]) !== undefined, {
      timeout: 10000,
    });
    await $t(b, 'signin-code').setValue(code);
    await $t(b, 'signin-verify').click();
    await shown(b, 'signin-passphrase');
    await $t(b, 'signin-passphrase').setValue(passphrase);
    await $t(b, 'signin-unlock').click();
    await shown(b, 'main-layout');
    if (waitForSync) await b.waitUntil(async () => !(await $t(b, 'sync-running').isExisting()), { timeout: 20000 });
  }

  /// Runs one step; a failure saves a screenshot of the current window and names it.
  async step(name, fn) {
    try {
      return await fn(this.browser);
    } catch (e) {
      this.failed = true;
      const shot = path.join(this.dir, `${name.replace(/[^A-Za-z0-9_-]+/g, '_')}.png`);
      let saved = '';
      try {
        await this.#screenshot(shot);
        saved = `screenshot: ${shot}`;
      } catch (err) {
        saved = `no screenshot (${err.message}); run directory: ${this.dir}`;
      }
      e.message = `${name}: ${e.message}\n${saved}`;
      throw e;
    }
  }

  /// Calls a native command through the page's own bridge, in the current window.
  invoke(cmd, args = {}) {
    return this.browser.executeAsync(
      (cmd, args, done) => {
        window.webkit.messageHandlers.quorvelle
          .postMessage({ cmd, args })
          .then((ok) => done({ ok }), (err) => done({ err: String(err) }));
      },
      cmd,
      args,
    );
  }

  /// Change-feed entries of messages for alice, their headers encrypted to `publicKey` by the
  /// app itself: `mail` holds [folder, isRead, name, email, subject] rows, the newest first
  /// and an hour apart; `place(i, folder)` gives an entry's id and folder fields.
  async encryptedFeed(publicKey, mail, place = (i, folder) => ({ id: `m${i}`, folder, mailboxId: 'mbx-alice', parentId: null })) {
    const me = { name: 'Alice', email: 'alice@quorvelle.com' };
    const feed = [];
    for (const [i, [folder, isRead, name, email, subject]] of mail.entries()) {
      const other = { name, email };
      const headers = folder === 'sent' ? { from: [me], to: [other], subject } : { from: [other], to: [me], subject };
      const r = await this.invoke('crypto_encrypt', {
        plaintext: JSON.stringify(headers),
        isBinary: false,
        recipients: [publicKey],
        sign: false,
        wildcard: false,
      });
      if (!r.ok) throw new Error(`crypto_encrypt: ${JSON.stringify(r)}`);
      const at = new Date(Date.now() - i * 3_600_000).toISOString();
      feed.push({ isRead, hasAttachments: false, receivedAt: at, headersBlob: r.ok, ...place(i, folder) });
    }
    return feed;
  }

  /// Switches to the window whose address ends with `fragment`, waiting for it to appear.
  async switchToRoute(fragment, ms = 15000) {
    const b = this.browser;
    let seen = [];
    await b.waitUntil(
      async () => {
        seen = [];
        for (const h of await b.getWindowHandles()) {
          await b.switchToWindow(h);
          const url = await b.getUrl();
          seen.push(url);
          if (url.endsWith(fragment)) return true;
        }
        return false;
      },
      { timeout: ms, interval: 100, timeoutMsg: `no window on ${fragment}` },
    ).catch((e) => {
      throw new Error(`${e.message}; windows: ${JSON.stringify(seen)}`);
    });
  }

  appLog() {
    const found = [];
    const walk = (d) => {
      for (const e of fs.readdirSync(d, { withFileTypes: true })) {
        const p = path.join(d, e.name);
        if (e.isDirectory()) walk(p);
        else if (e.name === 'app.log') found.push(fs.readFileSync(p, 'utf8'));
      }
    };
    walk(this.home);
    return found.join('\n');
  }

  /// Ends the session and every process; removes the run directory unless a step failed.
  async close(clean = !this.failed) {
    if (this.browser) {
      // Closing the last window ends the app, so the driver's answer to this may be lost.
      logger.setLevel('webdriver', 'silent');
      await Promise.race([this.browser.deleteSession().catch(() => {}), sleep(10000)]);
      this.browser = undefined;
    }
    await stopChild(this.driver);
    await stopChild(this.fakeProc);
    await stopChild(this.xvfb);
    // An app that ended without detaching its drive leaves the mount behind: it goes with
    // the rig, whatever the outcome, and the directory is removed only once nothing is
    // mounted in it.
    const left = unmountUnder(this.dir);
    openRigDirs.delete(this.dir);
    if (left.length) throw new Error(`still mounted after the run: ${left.join(', ')}`);
    if (clean) fs.rmSync(this.dir, { recursive: true, force: true });
  }
}
