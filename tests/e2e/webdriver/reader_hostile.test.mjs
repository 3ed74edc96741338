// Hostile mail in the real app against the fake service and a plain HTTP listener that
// stands in for the senders' servers: addresses written the ways the URL parser forgives
// (controls and blanks inside and before the scheme, upper case, entities, CSS escapes,
// srcset, poster, background) reach no server while images are blocked, not even from the
// main window, and each loads after "Show images" (@import never does). Messages built to
// drown the sanitiser (nested elements, attributes, one enormous word) show within a
// moment while the window keeps answering its IPC round trips.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Rig, $t, inFrame, shown } from './harness.mjs';

const PASS = 'correct horse battery staple';
const PIXEL_PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==',
  'base64',
);

let rig;
let listener;
// Every request and every connection the stand-in for remote hosts saw.
const heard = { paths: [], connections: 0 };

before(async () => {
  listener = http.createServer((req, res) => {
    heard.paths.push(req.url);
    res.writeHead(200, { 'Content-Type': req.url.endsWith('.css') ? 'text/css' : 'image/png', 'Cache-Control': 'no-store' });
    res.end(req.url.endsWith('.css') ? 'p{color:red}' : PIXEL_PNG);
  });
  listener.on('connection', () => heard.connections++);
  await new Promise((r) => listener.listen(0, '127.0.0.1', r));
  rig = await Rig.start('reader-hostile');
});
after(async () => {
  await rig?.close();
  listener?.close();
});

/// Armoured OpenPGP messages to `publicKey`, made by GnuPG in a throwaway home.
function gpgEncryptor(publicKey) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-gpg-'));
  const base = ['--homedir', home, '--batch', '--quiet', '--trust-model', 'always'];
  const run = (args, input) => {
    const r = spawnSync('gpg', [...base, ...args], { input, maxBuffer: 1 << 28 });
    if (r.status !== 0) throw new Error(`gpg ${args.join(' ')} failed: ${r.stderr}`);
    return r.stdout;
  };
  run(['--import'], publicKey);
  const fpr = /^fpr:+([0-9A-F]+):/m.exec(run(['--with-colons', '--list-keys']).toString())[1];
  return {
    encrypt: (text) => run(['--armor', '--encrypt', '-r', fpr], Buffer.from(text, 'utf8')).toString('utf8'),
    close: () => {
      spawnSync('gpgconf', ['--homedir', home, '--kill', 'gpg-agent']);
      fs.rmSync(home, { recursive: true, force: true, maxRetries: 5 });
    },
  };
}

function raw(subject, text, html) {
  return [
    'From: "Hostile Sender" <sender@hostile.example>',
    'To: alice@quorvelle.com',
    `Subject: ${subject}`,
    'Date: Tue, 15 Dec 2026 09:30:00 +0000',
    'MIME-Version: 1.0',
    'Content-Type: multipart/alternative; boundary="b1"',
    '',
    '--b1',
    'Content-Type: text/plain; charset=utf-8',
    '',
    text,
    '--b1',
    'Content-Type: text/html; charset=utf-8',
    'Content-Transfer-Encoding: 8bit',
    '',
    html,
    '--b1--',
    '',
  ].join('\r\n');
}

// Each variant asks for its own path, so the listener tells which ones were fetched.
function variantsHtml(L, fake) {
  const host = L.replace(/^http:/, '');
  return `<html><head><style>@import url(${L}/v/import.css); .styled{background:url("\\68 ttp:${host}/v/style-element");height:12px}</style></head><body>
<p id="hello">Tracking pixels, written as the URL parser forgives them.</p>
<img id="tab" width="8" height="8" src="ht\ttp:${host}/v/tab-in-scheme">
<img width="8" height="8" src="ht&#13;tp:${host}/v/cr-in-scheme">
<img width="8" height="8" src="htt
p:${host}/v/lf-in-scheme">
<img width="8" height="8" src="http\t:${host}/v/tab-before-colon">
<img width="8" height="8" src="\u0001${L}/v/leading-u0001">
<img width="8" height="8" src="&#31;${L}/v/leading-u001f">
<img width="8" height="8" src="${L.toUpperCase()}/v/upper-case">
<img width="8" height="8" src="//127.0.0.1:${fake}/v/scheme-relative">
<img width="8" height="8" src="&#104;&#x74;tp&colon;${host}/v/entity-encoded">
<img width="8" height="8" srcset="${L}/v/srcset 1x">
<video width="16" height="9" poster="${L}/v/poster"></video>
<table width="40" height="12" background="h&#x09;ttp:${host}/v/background"><tr><td>t</td></tr></table>
<div style="width:40px;height:12px;background-image:\\75 rl(\\68 ttp:${host}/v/css-escape)"></div>
<div class="styled"></div>
</body></html>`;
}
const VARIANTS = [
  'tab-in-scheme',
  'cr-in-scheme',
  'lf-in-scheme',
  'tab-before-colon',
  'leading-u0001',
  'leading-u001f',
  'upper-case',
  'entity-encoded',
  'srcset',
  'poster',
  'background',
  'css-escape',
];
// A style element of the message stays inert in the frame (the page's policy admits only
// the app's own sheets), so its address is never fetched, shown images or not.

// The messages built to drown the sanitiser.
const BIG = {
  nested: () => '<div>'.repeat(470_000) + 'deep' + '</div>'.repeat(470_000),
  attributes: () => `<div ${Array.from({ length: 20_000 }, (_, i) => `data-a${i}="v"`).join(' ')}>many attributes</div>`,
  word: () => `<p id="word">${'A'.repeat(1_000_000)}</p>`,
};

async function signIn(b) {
  await b.switchToWindow(rig.mainHandle);
  const key = await rig.invoke('crypto_generate_key', { userId: 'Alice <alice@quorvelle.com>', passphrase: PASS });
  assert.ok(key.ok, JSON.stringify(key));
  const gpg = gpgEncryptor(key.ok.publicKeyArmored);
  const L = `http://127.0.0.1:${listener.address().port}`;
  const messages = [
    { id: 'v0', subject: 'Tracking variants', text: 'Tracking pixels.', html: variantsHtml(L, rig.fake.port) },
    { id: 'big-nested', subject: 'Nested elements', text: 'The text version of the nested message.', html: BIG.nested() },
    { id: 'big-attrs', subject: 'Many attributes', text: 'The text version of the attribute message.', html: BIG.attributes() },
    { id: 'big-word', subject: 'One long word', text: 'The text version of the long word.', html: BIG.word() },
  ];
  const routes = [];
  const feed = [];
  try {
    messages.forEach((m, i) => {
      const headersBlob = gpg.encrypt(
        JSON.stringify({ from: [{ name: 'Hostile Sender', email: 'sender@hostile.example' }], to: [{ name: null, email: 'alice@quorvelle.com' }], cc: [], subject: m.subject }),
      );
      const json = (body) => ({ status: 200, headers: [['Content-Type', 'application/json']], body: JSON.stringify(body) });
      routes.push({ method: 'GET', path: `/api/mailbox/messages/${m.id}/raw`, ...json({ rawBlob: gpg.encrypt(raw(m.subject, m.text, m.html)) }) });
      routes.push({ method: 'GET', path: `/api/mailbox/messages/${m.id}`, ...json({ headersBlob, bodyBlob: gpg.encrypt(m.text), attachments: [], mailbox: null }) });
      feed.push({
        id: m.id,
        folder: 'inbox',
        mailboxId: 'mbx-alice',
        parentId: null,
        isRead: true,
        hasAttachments: false,
        receivedAt: new Date(Date.now() - (i + 1) * 600_000).toISOString(),
        headersBlob,
      });
    });
  } finally {
    gpg.close();
  }
  routes.push({ method: 'GET', pathPrefix: '/v/', status: 200, headers: [['Content-Type', 'image/png']], bodyB64: PIXEL_PNG.toString('base64') });
  routes.push({ method: 'POST', pathPrefix: '/api/mailbox/messages/', status: 200, body: '{}' });
  rig.fake.setRoutes(routes);
  await rig.fake.admin('PUT', '/__fake/accounts', {
    accounts: [
      {
        username: 'alice',
        publicKeyArmored: key.ok.publicKeyArmored,
        encryptedPrivateKeyArmored: key.ok.privateKeyArmored,
        settings: { mailViewHtml: true, proxyRemoteImages: false, allowImagesInMail: false },
        feed,
      },
    ],
  });
  await rig.signIn('alice', PASS);
  await b.$('[data-testid="folder"][data-folder="mbx-alice:inbox"]').click();
  await b.waitUntil(async () => (await b.$$('[data-testid="message-row"]')).length === messages.length, { timeout: 20000 });
}

const fakeAsked = () => rig.fake.requests().filter((r) => r.path.startsWith('/v/')).map((r) => r.path);

// The window's answers: a native round trip is started every 100 ms. Each one's round
// trip runs from its start to its answer; a window that is busy cannot even start one, so
// the gap between one answer and the next tells how long the window was held.
const startPings = (b) =>
  b.execute(() => {
    const w = window;
    w.__pings = [];
    w.__pingTimer = setInterval(() => {
      const fired = performance.now();
      w.webkit.messageHandlers.quorvelle
        .postMessage({ cmd: 'crypto_is_unlocked', args: {} })
        .then(() => w.__pings.push([fired, performance.now()]));
    }, 100);
  });
async function stopPings(b) {
  const pings = await b.execute(() => {
    clearInterval(window.__pingTimer);
    return window.__pings;
  });
  const trips = pings.map(([f, a]) => a - f).sort((x, y) => x - y);
  const answers = pings.map(([, a]) => a).sort((x, y) => x - y);
  const gaps = answers.slice(1).map((a, i) => a - answers[i]).sort((x, y) => x - y);
  const last = (v) => (v.length ? v[v.length - 1] : 0);
  const mid = (v) => (v.length ? v[v.length >> 1] : 0);
  return {
    count: pings.length,
    worstTrip: last(trips),
    worstGap: last(gaps),
    text: `${pings.length} round trips; round trip worst ${last(trips).toFixed(0)} ms, median ${mid(trips).toFixed(0)} ms; gap between answers worst ${last(gaps).toFixed(0)} ms, median ${mid(gaps).toFixed(0)} ms`,
  };
}

test('tracking variants reach no server while blocked, and every one loads after "Show images"', () =>
  rig.step('variants', async (b) => {
    await signIn(b);
    // For the figures below: the round trips of the idle window on this machine.
    await startPings(b);
    await b.pause(2000);
    console.log(`idle: ${(await stopPings(b)).text}`);
    await b.$('[data-testid="message-row"][data-id="v0"]').click();
    await shown(b, 'reader-frame');
    await shown(b, 'reader-images-banner');
    await b.waitUntil(async () => (await inFrame(b, () => document.getElementById('hello')?.textContent ?? '')) !== '', { timeout: 10000 });
    // Give any stray load from the window or the frame time to arrive.
    await b.pause(1500);
    const blocked = await inFrame(b, () => document.body.innerHTML);
    assert.equal(heard.connections, 0, `the listener was reached while blocked: ${JSON.stringify(heard.paths)}\n${blocked}`);
    assert.deepEqual(fakeAsked(), [], 'the scheme-relative image reached the service while blocked');
    assert.doesNotMatch(blocked, /127\.0\.0\.1/, 'no address is left in the blocked message');
    await rig.settledShot('reader-hostile-variants-blocked');

    await $t(b, 'reader-show-images').click();
    await b.waitUntil(async () => !(await $t(b, 'reader-images-banner').isExisting()), { timeout: 5000 });
    const want = VARIANTS.map((v) => `/v/${v}`);
    await b
      .waitUntil(() => want.every((p) => heard.paths.includes(p)) && fakeAsked().includes('/v/scheme-relative'), { timeout: 15000 })
      .catch(() => {
        throw new Error(`missing: ${JSON.stringify(want.filter((p) => !heard.paths.includes(p)))}; heard ${JSON.stringify(heard.paths)}; fake ${JSON.stringify(fakeAsked())}`);
      });
    assert.ok(!heard.paths.includes('/v/import.css'), '@import is never followed');
    assert.ok(!heard.paths.includes('/v/style-element'), 'the message\'s style sheet stays inert');
    await rig.settledShot('reader-hostile-variants-shown');
  }));

for (const [id, subject, formatted] of [
  ['big-nested', 'Nested elements', false],
  ['big-attrs', 'Many attributes', false],
  ['big-word', 'One long word', true],
]) {
  test(`"${subject}" shows at once and the window keeps answering`, () =>
    rig.step(id, async (b) => {
      await startPings(b);
      const t0 = Date.now();
      await b.$(`[data-testid="message-row"][data-id="${id}"]`).click();
      if (formatted) {
        // The frame's document is ready (the frame itself is looked into below).
        await b.waitUntil(async () => (await b.execute(() => document.querySelector('[data-testid="reader-frame"]')?.getAttribute('srcdoc')?.length ?? 0)) > 1_000_000, {
          timeout: 20000,
          interval: 50,
        });
      } else {
        await shown(b, 'reader-too-complex', 20000);
        await b.waitUntil(async () => (await $t(b, 'reader-body').getText()).startsWith('The text version'), { timeout: 20000, interval: 50 });
      }
      const took = Date.now() - t0;
      // A little more after it shows: the frame's layout comes then.
      await b.pause(1000);
      const pings = await stopPings(b);
      console.log(`${id}: shown after ${took} ms; ${pings.text}`);
      // The targets are 2 s to show and 200 ms per round trip; the bounds here leave room
      // for a machine shared with other builds (the figures above tell the real ones).
      // Before the sanitiser was bounded these messages held the window for 10-40 s.
      assert.ok(took < 10_000, `shown after ${took} ms`);
      assert.ok(pings.count > 0 && pings.worstGap < 5_000, `the window was held for ${pings.worstGap} ms`);
      if (!formatted) {
        assert.equal(await $t(b, 'reader-too-complex').getText(), 'This message is too large or too complex to show formatted, so its plain text is shown instead.');
        await rig.settledShot(`reader-hostile-${id}`);
      } else {
        assert.equal(await inFrame(b, () => document.getElementById('word')?.textContent.length ?? 0), 1_000_000);
        await rig.settledShot('reader-hostile-big-word');
      }
    }));
}
