// The real page (embedded assets) in the test build of the app: boot, window routes, and
// what a foreign document gets.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Fake, Rig } from './harness.mjs';

let rig;
before(async () => {
  rig = await Rig.start('page');
});
after(async () => {
  await rig?.close();
});

const APP = 'quorvelle://localhost';

test('the main window loads the embedded page and mounts the main root', () =>
  rig.step('main-root', async (b) => {
    await b.switchToWindow(rig.mainHandle);
    await b.$('#app > [data-testid="root-main"]').waitForExist({ timeout: 20000 });
    assert.equal(await b.getUrl(), `${APP}/index.html`);
    const page = await b.execute(() => ({
      title: document.title,
      lang: document.documentElement.lang,
      label: window.__quorvelleWindowLabel,
      scripts: [...document.querySelectorAll('script[src]')].map((s) => s.src),
      styles: [...document.querySelectorAll('link[rel="stylesheet"]')].map((l) => l.href),
    }));
    assert.equal(page.title, 'Quorvelle');
    assert.equal(page.lang, 'en');
    assert.equal(page.label, 'main');
    // The entry script and the global stylesheet, content-hashed under /assets/.
    assert.ok(page.scripts.length >= 1 && page.styles.length >= 1, JSON.stringify(page));
    for (const src of [...page.scripts, ...page.styles])
      assert.match(src, /^quorvelle:\/\/localhost\/assets\/[\w.-]+-[\w-]{6,}\.(js|css)$/);
    // Booting fetched nothing from the service; only the update check may ask the web host.
    const hosts = rig.fake.requests().map((r) => `${Fake.header(r, 'Host')} ${r.target}`);
    assert.ok(hosts.every((h) => h === 'www.quorvelle.com /desktop-version.json'), JSON.stringify(hosts));
  }));

const ROUTES = [
  { command: 'open_docs_window', fragment: '#docwindow', root: 'docs' },
  { command: 'open_files_window', fragment: '#fileswindow', root: 'files' },
  { command: 'open_chat_window', fragment: '#chatwindow', root: 'chat' },
];

for (const r of ROUTES) {
  test(`${r.command} opens the ${r.root} window on ${r.fragment}`, () =>
    rig.step(`route-${r.root}`, async (b) => {
      await b.switchToWindow(rig.mainHandle);
      assert.deepEqual(await rig.invoke(r.command), { ok: null });
      await rig.switchToRoute(r.fragment);
      assert.equal(await b.getUrl(), `${APP}/index.html${r.fragment}`);
      assert.equal(await b.execute(() => window.__quorvelleWindowLabel), r.root);
      // Nothing is unlocked: the window shows its locked state in place of its content.
      const root = b.$(`#app > [data-testid="root-${r.root}"][data-state="locked"]`);
      await root.waitForExist({ timeout: 20000 });
      assert.match(await root.getText(), /Quorvelle is locked\.\s+Unlock it in the main window\. This window follows\./);
    }));
}

test('a document of a foreign origin inside the page gets no native access', () =>
  rig.step('foreign-frame', async (b) => {
    await b.switchToWindow(rig.mainHandle);
    await b.$('[data-testid="root-main"]').waitForExist({ timeout: 20000 });
    // A sandboxed frame: its document has an opaque origin, not the app's.
    await b.executeAsync((done) => {
      const url = URL.createObjectURL(new Blob(['<!doctype html><p id="foreign">foreign</p>'], { type: 'text/html' }));
      const frame = document.createElement('iframe');
      frame.id = 'e2e-foreign';
      frame.sandbox = 'allow-scripts';
      frame.onload = () => done();
      frame.src = url;
      document.body.appendChild(frame);
    });
    await b.switchFrame(await b.$("#e2e-foreign"));
    const seen = await b.execute(() => {
      const forged = (key) => '__qv>1 ' + JSON.stringify({ cmd: 'handoff_set', args: { key, json: '"x"' } });
      const r = { origin: window.origin, text: document.getElementById('foreign')?.textContent, webkit: typeof window.webkit };
      try {
        parent.webkit.messageHandlers.quorvelle.postMessage({ cmd: 'handoff_set', args: { key: 'direct', json: '"x"' } });
        r.parent = 'reached';
      } catch (e) {
        r.parent = e.name;
      }
      // Posing as the page's own request channel: a window message, or the request event
      // itself on the page's window.
      parent.postMessage(forged('posted'), '*');
      try {
        parent.dispatchEvent(new CustomEvent('__qv>', { detail: forged('evented').slice(5) }));
        r.event = 'dispatched';
      } catch (e) {
        r.event = e.name;
      }
      return r;
    });
    await b.switchFrame(null);
    assert.deepEqual(seen, { origin: 'null', text: 'foreign', webkit: 'undefined', parent: 'SecurityError', event: 'SecurityError' });
    // Anything the frame managed to send is handled before these calls answer.
    assert.deepEqual(await rig.invoke('handoff_take', { key: 'posted' }), { ok: null });
    assert.deepEqual(await rig.invoke('handoff_take', { key: 'evented' }), { ok: null });
    assert.deepEqual(await rig.invoke('handoff_take', { key: 'direct' }), { ok: null });
  }));

test("every file of the page comes with the page's own policy plus frame-ancestors 'none'", () =>
  rig.step('policy-header', async (b) => {
    await b.switchToWindow(rig.mainHandle);
    const seen = await b.executeAsync((done) => {
      const meta = document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.content;
      const files = ['/index.html', document.querySelector('script[src]').src];
      Promise.all(files.map((f) => fetch(f).then((r) => r.headers.get('content-security-policy')))).then(
        (headers) => done({ meta, headers }),
        (e) => done({ error: String(e) }),
      );
    });
    assert.ok(seen.meta, JSON.stringify(seen));
    assert.deepEqual(seen.headers, [`${seen.meta}; frame-ancestors 'none'`, `${seen.meta}; frame-ancestors 'none'`]);
  }));

test('several large answers made on the task pool reach the page together, text and bytes', () =>
  rig.step('large-answers', async (b) => {
    await b.switchToWindow(rig.mainHandle);
    for (const binary of [false, true]) {
      const seen = await b.executeAsync(async (n, binary, done) => {
        try {
          const h = window.webkit.messageHandlers.quorvelle;
          const calls = Array.from({ length: 6 }, (_, id) =>
            h.postMessage({ id, cmd: 'test_large_answer', args: { bytes: n, binary } }));
          done((await Promise.all(calls)).map((v) => v.length));
        } catch (e) {
          done(String(e));
        }
      }, 12 << 20, binary);
      assert.deepEqual(seen, Array(6).fill(12 << 20), `binary ${binary}`);
    }
  }));

test('answers and failures reach the page as the commands gave them, texts outside ASCII too', () =>
  rig.step('answer-texts', async (b) => {
    await b.switchToWindow(rig.mainHandle);
    // A text with quotes, a backslash, characters outside ASCII (one beyond U+FFFF) and a
    // text that looks like an answer's own envelope.
    const texts = ['{"name":"Tomás ✓ 😀","q":"\\"quoted\\" \\\\ end"}', '{"err":"not a failure"}', '{"ok":1}'];
    for (const [i, json] of texts.entries()) {
      assert.deepEqual(await rig.invoke('handoff_set', { key: `t${i}`, json }), { ok: null });
      assert.deepEqual(await rig.invoke('handoff_take', { key: `t${i}` }), { ok: json });
    }
    assert.deepEqual(await rig.invoke('handoff_take', { key: 'none' }), { ok: null });
    assert.deepEqual(await rig.invoke('no_such_cömmand ✓'), { err: 'Command no_such_cömmand ✓ not found' });
    const n = 4 << 20;
    const big = await b.executeAsync(
      (n, done) =>
        window.webkit.messageHandlers.quorvelle.postMessage({ id: 0, cmd: 'test_large_answer', args: { bytes: n } }).then(
          (t) => done({ length: t.length, q: /^q*$/.test(t) }),
          (e) => done({ err: String(e) }),
        ),
      n,
    );
    assert.deepEqual(big, { length: n, q: true });
  }));

test('what a long answer leaves behind is collected once the page has been quiet a moment', () =>
  rig.step('collected-after-long-answer', async (b) => {
    await b.switchToWindow(rig.mainHandle);
    const seen = await b.executeAsync(async (done) => {
      try {
        const later = (ms) => new Promise((r) => setTimeout(r, ms));
        // A list the page held long enough to be old (it outlived the young collections of
        // some 60 MB of short-lived rows, and whatever collection those started), then
        // dropped: only a full collection takes it, which the engine starts by itself only
        // much later. The list is only ever held through `kept` (never in this function's
        // own frame, which outlives the awaits).
        const kept = {};
        (() => {
          kept.list = Array.from({ length: 20000 }, (_, i) => ({ id: `m${i}`, subject: `Weekly report ${i}` }));
          for (let k = 0; k < 30; k++) JSON.parse(JSON.stringify(kept.list.slice(0, 10000)));
        })();
        await later(3000);
        const ref = (() => {
          const r = new WeakRef(kept.list);
          kept.list = null;
          return r;
        })();
        await later(0);
        await window.webkit.messageHandlers.quorvelle.postMessage({ cmd: 'test_large_answer', args: { bytes: 2 << 20 } });
        const t0 = performance.now();
        while (ref.deref() && performance.now() - t0 < 8000) await later(200);
        done({ collected: ref.deref() === undefined, ms: Math.round(performance.now() - t0) });
      } catch (e) {
        done({ err: String(e) });
      }
    });
    assert.equal(seen.collected, true, JSON.stringify(seen));
  }));
