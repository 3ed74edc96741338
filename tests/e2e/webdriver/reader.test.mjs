// The message reader in the real app against the fake service: a message whose raw form
// holds hostile HTML opens formatted in a frame with an empty sandbox; its remote images
// stay blocked (no request reaches their server) until "Show images", and then load from
// the fake service through the page's and the frame's policies; none of its scripts ever
// runs. Screenshots are kept under the build tree (webdriver-runs/screenshots).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Rig, $t, inFrame, shown } from './harness.mjs';
import { png } from './steps.mjs';

let rig;
const PASS = 'correct horse battery staple';
before(async () => {
  rig = await Rig.start('reader');
});
after(async () => {
  await rig?.close();
});

function hostileRaw(origin) {
  const html = `<html><head><style>.card{border:1px solid #dde;border-radius:8px;padding:12px 16px;font-family:sans-serif}</style></head><body>
<div class="card"><h2 style="margin:0 0 8px;color:#2f6f5b">Launch day</h2>
<p id="hello">Hi Alice, here is the banner for Thursday. Tell me what you think!</p>
<img id="remote" src="${origin}/img/launch.png" width="320" height="120" alt="Launch banner">
<p>Details on <a id="site" href="https://northwind.example/launch">the launch page</a>.</p>
<p>Maya</p></div>
<script>window.parent.pwned = 1; fetch('${origin}/pwned/script');</script>
<img src="nothing.png" onerror="fetch('${origin}/pwned/onerror')">
<a href="javascript:fetch('${origin}/pwned/link')" id="jslink">open</a>
<form action="${origin}/pwned/form" method="post"><input name="password"><button>Sign in</button></form>
<iframe src="${origin}/pwned/iframe"></iframe>
<link rel="stylesheet" href="${origin}/pwned/css">
<svg><script>fetch('${origin}/pwned/svg')</script></svg>
</body></html>`;
  return [
    'From: "Maya Lindqvist" <maya@northwind.example>',
    'To: alice@quorvelle.com',
    'Subject: Launch photos',
    'Date: Tue, 15 Dec 2026 09:30:00 +0000',
    'MIME-Version: 1.0',
    'Content-Type: multipart/alternative; boundary="b1"',
    '',
    '--b1',
    'Content-Type: text/plain; charset=utf-8',
    '',
    'Hi Alice, here is the banner for Thursday.',
    '--b1',
    'Content-Type: text/html; charset=utf-8',
    '',
    html,
    '--b1--',
    '',
  ].join('\r\n');
}

async function encryptTo(publicKey, text) {
  const r = await rig.invoke('crypto_encrypt', { plaintext: text, isBinary: false, recipients: [publicKey], sign: false, wildcard: false });
  assert.ok(r.ok, JSON.stringify(r));
  return r.ok;
}

async function signIn(b, settings = { mailViewHtml: true, proxyRemoteImages: false, allowImagesInMail: false }) {
  await b.switchToWindow(rig.mainHandle);
  const key = await rig.invoke('crypto_generate_key', { userId: 'Alice <alice@quorvelle.com>', passphrase: PASS });
  assert.ok(key.ok, JSON.stringify(key));
  const pub = key.ok.publicKeyArmored;
  const headers = {
    from: [{ name: 'Maya Lindqvist', email: 'maya@northwind.example' }],
    to: [{ name: null, email: 'alice@quorvelle.com' }],
    cc: [],
    subject: 'Launch photos',
  };
  const origin = `https://127.0.0.1:${rig.fake.port}`;
  // The sender of the second message sends his public key as an attachment.
  const jonas = await rig.invoke('crypto_generate_key', { userId: 'Jonas Weber <jonas@weber.example>', passphrase: 'jonas pass' });
  assert.ok(jonas.ok, JSON.stringify(jonas));
  const keyAttachment = await encryptTo(
    pub,
    JSON.stringify({ filename: 'jonas.asc', contentType: 'application/pgp-keys', contentBase64: Buffer.from(jonas.ok.publicKeyArmored).toString('base64') }),
  );
  rig.fake.setRoutes([
    { method: 'GET', path: '/api/mailbox/messages/m0/raw', status: 200, headers: [['Content-Type', 'application/json']], body: JSON.stringify({ rawBlob: await encryptTo(pub, hostileRaw(origin)) }) },
    // Never kept by the web view: a later direct load of it always reaches the service.
    { method: 'GET', path: '/img/launch.png', status: 200, headers: [['Content-Type', 'image/png'], ['Cache-Control', 'no-store']], bodyB64: png(320, 120).toString('base64') },
    { method: 'POST', pathPrefix: '/api/mailbox/messages/', status: 200, body: '{}' },
    { method: 'GET', path: '/api/mailbox/attachments/att-2', status: 200, headers: [['Content-Type', 'application/json']], body: JSON.stringify({ format: 'inline', ciphertextBlob: keyAttachment }) },
    { method: 'GET', path: '/api/image-proxy/token', status: 200, headers: [['Content-Type', 'application/json']], body: JSON.stringify({ token: 'tok/1', expiresAt: Math.floor(Date.now() / 1000) + 3600 }) },
    { method: 'GET', path: '/api/blocklist', status: 200, headers: [['Content-Type', 'application/json']], body: '{}' },
    { method: 'PUT', path: '/api/blocklist', status: 200, headers: [['Content-Type', 'application/json']], body: '{}' },
  ]);
  await rig.fake.admin('PUT', '/__fake/accounts', {
    accounts: [
      {
        username: 'alice',
        publicKeyArmored: pub,
        encryptedPrivateKeyArmored: key.ok.privateKeyArmored,
        settings,
        feed: [
          {
            id: 'm0',
            folder: 'inbox',
            mailboxId: 'mbx-alice',
            parentId: null,
            isRead: false,
            hasAttachments: false,
            receivedAt: new Date(Date.now() - 600_000).toISOString(),
            headersBlob: await encryptTo(pub, JSON.stringify(headers)),
          },
          {
            id: 'm1',
            folder: 'inbox',
            mailboxId: 'mbx-alice',
            parentId: null,
            isRead: true,
            hasAttachments: true,
            receivedAt: new Date(Date.now() - 3_600_000).toISOString(),
            headersBlob: await encryptTo(
              pub,
              JSON.stringify({
                from: [{ name: 'Jonas Weber', email: 'jonas@weber.example' }],
                to: [{ name: null, email: 'alice@quorvelle.com' }],
                cc: [],
                subject: 'Signed contract',
                attachments: [
                  { id: 'att-1', filename: '../../.config/autostart/contract.odt', contentType: 'application/vnd.oasis.opendocument.text', sizeBytes: 48_213 },
                  { id: 'att-2', filename: 'jonas.asc', contentType: 'application/pgp-keys', sizeBytes: 3_100 },
                ],
              }),
            ),
          },
        ],
      },
    ],
  });
  await rig.signIn('alice', PASS);
}

const requested = (prefix) => rig.fake.requests().filter((r) => r.path.startsWith(prefix));

test('hostile mail opens formatted; remote images wait for "Show images"; no script runs', () =>
  rig.step('reader', async (b) => {
    await signIn(b);
    await b.$('[data-testid="folder"][data-folder="mbx-alice:inbox"]').click();
    await b.waitUntil(async () => (await b.$$('[data-testid="message-row"]')).length === 2, { timeout: 20000 });
    await b.$('[data-testid="message-row"][data-id="m0"]').click();

    // With the "view HTML" setting the raw form's HTML opens formatted, images blocked.
    await shown(b, 'reader-frame');
    await shown(b, 'reader-images-banner');
    const frame = await $t(b, 'reader-frame');
    assert.equal(await frame.getAttribute('sandbox'), '');
    assert.equal(await frame.getAttribute('title'), 'Formatted message');
    const blocked = await inFrame(b, () => ({
      hello: document.getElementById('hello')?.textContent ?? null,
      remoteSrc: document.getElementById('remote') ? document.getElementById('remote').getAttribute('src') : 'no image',
      policy: document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.getAttribute('content'),
      active: document.querySelectorAll('script, form, input, iframe, link, svg, [onerror]').length,
      jsHref: document.getElementById('jslink')?.getAttribute('href') ?? null,
      html: document.body.innerHTML,
      // The frame's own sheet applies; a sheet the message brings stays inert.
      bodyMargin: getComputedStyle(document.body).marginTop,
      cardBorder: getComputedStyle(document.querySelector('.card')).borderTopWidth,
    }));
    assert.equal(blocked.hello, 'Hi Alice, here is the banner for Thursday. Tell me what you think!');
    assert.equal(blocked.remoteSrc, null, `the remote image has no source while blocked: ${blocked.html}`);
    assert.match(blocked.policy, /img-src data: cid:;/);
    assert.equal(blocked.active, 0);
    assert.equal(blocked.jsHref, null);
    assert.equal(blocked.bodyMargin, '8px');
    assert.equal(blocked.cardBorder, '0px');
    assert.deepEqual(requested('/img/'), [], 'nothing was loaded from the image server');
    await rig.settledShot('reader-images-blocked');

    // Show images: the frame is rebuilt with remote images allowed and the image loads
    // from the fake service.
    await $t(b, 'reader-show-images').click();
    await b.waitUntil(async () => !(await $t(b, 'reader-images-banner').isExisting()), { timeout: 5000 });
    await b.waitUntil(() => requested('/img/launch.png').length > 0, { timeout: 15000, timeoutMsg: 'the image never reached the service' });
    let loaded;
    await b.waitUntil(
      async () => {
        loaded = await inFrame(b, () => {
          const img = document.getElementById('remote');
          return { complete: img?.complete, width: img?.naturalWidth ?? 0, src: img?.getAttribute('src') };
        });
        return loaded.width === 320;
      },
      { timeout: 10000, timeoutMsg: 'the image did not show' },
    ).catch((e) => {
      throw new Error(`${e.message}: ${JSON.stringify(loaded)}`);
    });
    await rig.settledShot('reader-images-shown');

    // A link leaves through the desktop's opener; the frame and the window stay.
    await b.switchToFrame(await $t(b, 'reader-frame'));
    await b.$('#site').click();
    await b.switchToParentFrame();
    await b.waitUntil(async () => ((await rig.invoke('test_opened')).ok ?? []).includes('https://northwind.example/launch'), {
      timeout: 5000,
      timeoutMsg: 'the link never reached the opener',
    });
    assert.match(await b.getUrl(), /^quorvelle:\/\/localhost\//);
    assert.equal(await inFrame(b, () => document.getElementById('hello')?.textContent ?? null), blocked.hello);

    // The plain view from the menu, then back.
    await $t(b, 'reader-more').click();
    await $t(b, 'reader-view-plain').click();
    await shown(b, 'reader-body');
    await $t(b, 'reader-more').click();
    await $t(b, 'reader-view-formatted').click();
    await shown(b, 'reader-frame');

    // Print view: the same sanitised message with its header, in a frame of its own.
    await $t(b, 'reader-more').click();
    await $t(b, 'reader-print').click();
    await shown(b, 'print-view');
    await b.switchToFrame(await b.$('[data-testid="print-view"] iframe'));
    const printed = await b.execute(() => ({
      title: getComputedStyle(document.querySelector('h1')).fontSize,
      from: document.querySelector('.qv-print-header p')?.textContent,
    }));
    await b.switchToParentFrame();
    assert.deepEqual(printed, { title: '19px', from: 'From Maya Lindqvist <maya@northwind.example>' });
    await rig.settledShot('reader-print-view');
    // Printed to PDF: the frame's own document, its header and the shown picture with it.
    const pdf = path.join(rig.dir, 'message.pdf');
    await $t(b, 'print-button').click();
    await b.waitUntil(async () => (await rig.invoke('test_answer_print_dialog', { path: pdf })).ok === true, { timeout: 20000, interval: 200 });
    await b.waitUntil(async () => (await rig.invoke('test_print_outcomes')).ok?.length === 1, { timeout: 30000 });
    assert.deepEqual((await rig.invoke('test_print_outcomes')).ok, ['finished']);
    await b.waitUntil(() => fs.existsSync(pdf) && fs.statSync(pdf).size > 0, { timeout: 10000 });
    const poppler = (cmd, args) => spawnSync(cmd, args, { encoding: 'utf8' }).stdout;
    assert.match(poppler('pdftotext', [pdf, '-']), /^Launch photos\nFrom\s+Maya Lindqvist <maya@northwind\.example>/);
    const pictures = poppler('pdfimages', ['-list', pdf]).split('\n').slice(2).filter((l) => l.trim());
    assert.ok(pictures.some((l) => /\bimage\s+320\s/.test(l)), pictures.join('\n'));
    fs.copyFileSync(pdf, path.join(process.env.QV_E2E_OUT, 'screenshots', 'reader-print-view.pdf'));
    await $t(b, 'print-close').click();
    await b.waitUntil(async () => !(await $t(b, 'print-view').isExisting()), { timeout: 5000 });

    // An attachment's name is only a name: shown, and proposed to the save dialog, as its
    // last part alone (a kind the viewers don't show, so it is saved).
    await b.$('[data-testid="message-row"][data-id="m1"]').click();
    await shown(b, 'reader-attachment');
    const chip = await b.execute(() => document.querySelector('[data-testid="reader-attachment"]')?.textContent ?? '');
    assert.match(chip, /^\s*contract\.odt\s+47 KB/);
    await $t(b, 'reader-block').click();
    await shown(b, 'reader-block-panel');
    await rig.settledShot('reader-attachment-block');
    await $t(b, 'reader-attachment').click();
    let dialog;
    await b.waitUntil(
      async () => {
        const r = (await rig.invoke('test_answer_file_dialog', { paths: null })).ok;
        if (r?.ready && !dialog) dialog = r;
        return r?.answered === true;
      },
      { timeout: 10000, timeoutMsg: 'no save dialog' },
    );
    assert.equal(dialog.action, 'save');
    assert.equal(dialog.name, 'contract.odt');
    assert.notEqual(dialog.folder.endsWith('autostart'), true);

    // Blocking the sender puts the address on the service's blocklist.
    await $t(b, 'reader-block-confirm').click();
    await b.waitUntil(async () => (await $t(b, 'reader-block-status').isExisting()), { timeout: 10000 });
    assert.equal(await $t(b, 'reader-block-status').getText(), 'Blocked. Future mail goes to your Blocked folder.');
    const put = rig.fake.requests().find((r) => r.method === 'PUT' && r.path === '/api/blocklist');
    assert.ok(put, 'no blocklist PUT');
    const sent = JSON.parse(Buffer.from(put.bodyB64, 'base64').toString('utf8'));
    assert.deepEqual(sent.entries, [{ value: 'jonas@weber.example', type: 'address' }]);

    // The key he attached goes to a new contact named after him.
    await $t(b, 'reader-save-key').click();
    await b.waitUntil(async () => (await $t(b, 'reader-key-status').isExisting()), { timeout: 15000 });
    assert.equal(await b.execute(() => document.querySelector('[data-testid="reader-key-status"]').textContent), 'Saved to contacts.');
    await b.waitUntil(() => rig.fake.requests().some((r) => r.method === 'POST' && r.path === '/api/contacts'), {
      timeout: 15000,
      timeoutMsg: 'the new contact never reached the service',
    });
    await rig.settledShot('reader-key-saved');

    // Nothing of the mail's active content ever ran or reached the network.
    assert.deepEqual(requested('/pwned').map((r) => r.path), []);
    assert.equal(await b.execute(() => window.pwned), null);
  }));

/// The address book as the service holds it, decrypted with the signed-in key.
async function serviceBook() {
  const [account] = await rig.fake.admin('GET', '/__fake/accounts');
  const out = {};
  for (const c of account.contacts ?? []) {
    const r = await rig.invoke('crypto_decrypt_text', { armored: c.blob });
    assert.ok(r.ok, JSON.stringify(r));
    out[c.id] = JSON.parse(r.ok);
  }
  return out;
}
/// Jonas's key on the service, its line ends as a text field keeps them (for comparing).
const lines = (key) => key?.replace(/\r\n/g, '\n').trim() ?? null;
const jonasKey = async () => lines(Object.values(await serviceBook()).find((c) => c.emails.includes('jonas@weber.example'))?.publicKeyArmored);
const keyStatus = (b) => b.execute(() => document.querySelector('[data-testid="reader-key-status"]')?.textContent ?? null);
const contactPuts = () => rig.fake.requests().filter((r) => r.method === 'PUT' && r.path.startsWith('/api/contacts/')).length;

// Follows the first test: Jonas is a contact now, holding the key he attached.
test("saving a sender's key over a contact's different key asks first; the same key saves at once", () =>
  rig.step('reader-key-replace', async (b) => {
    const attached = await jonasKey();
    assert.ok(attached, 'the first test saved no key for Jonas');
    // The contact gets another key, as one the user set up with him in person would be.
    const own = await rig.invoke('crypto_generate_key', { userId: 'Jonas Weber <jonas@weber.example>', passphrase: 'other pass' });
    assert.ok(own.ok, JSON.stringify(own));
    const kept = own.ok.publicKeyArmored;
    await $t(b, 'apps-trigger').click();
    await shown(b, 'apps-menu');
    await b.$('[role="menuitem"][data-app="contacts"]').click();
    await shown(b, 'contacts-screen');
    await b.$('//li[@data-testid="contact-row"][contains(., "Jonas Weber")]//button').click();
    await shown(b, 'contact-form');
    await b.execute((t) => {
      const k = document.querySelector('[data-testid="contact-form-key"]');
      k.value = t;
      k.dispatchEvent(new Event('input', { bubbles: true }));
    }, kept);
    await $t(b, 'contact-save').click();
    await shown(b, 'contact-row');
    await b.waitUntil(async () => (await jonasKey()) === lines(kept), { timeout: 20000, timeoutMsg: 'the edited key never reached the service' });
    await b.$('//*[@data-testid="contacts-screen"]//button[normalize-space()="Close"]').click();
    await b.waitUntil(async () => !(await $t(b, 'contacts-screen').isExisting()), { timeout: 5000 });

    // The attached key differs: a confirmation comes up; declined, the contact keeps its key.
    const puts = contactPuts();
    await $t(b, 'reader-save-key').click();
    await b.waitUntil(async () => (await rig.invoke('test_answer_dialog', { ok: false })).ok === true, {
      timeout: 15000,
      timeoutMsg: 'no confirmation before the key was replaced',
    });
    await b.waitUntil(async () => (await keyStatus(b)) === 'Key not saved. The contact keeps its key.', { timeout: 10000 });
    await rig.settledShot('reader-key-kept');
    assert.equal(contactPuts(), puts);
    assert.equal(await jonasKey(), lines(kept));

    // Confirmed, the sender's key replaces it.
    await $t(b, 'reader-save-key').click();
    await b.waitUntil(async () => (await rig.invoke('test_answer_dialog', { ok: true })).ok === true, { timeout: 15000, timeoutMsg: 'no confirmation' });
    await b.waitUntil(async () => (await keyStatus(b)) === 'Saved to contacts.', { timeout: 10000 });
    await b.waitUntil(async () => (await jonasKey()) === attached, { timeout: 20000, timeoutMsg: 'the confirmed key never reached the service' });

    // The same key again saves without asking.
    const again = contactPuts();
    await $t(b, 'reader-save-key').click();
    await b.waitUntil(
      async () => {
        assert.equal((await rig.invoke('test_answer_dialog', { ok: false })).ok, false, 'asked about the same key');
        return contactPuts() > again && (await keyStatus(b)) === 'Saved to contacts.';
      },
      { timeout: 20000, timeoutMsg: 'the same key was not saved again' },
    );
  }));

// In the same session: the user turns the proxy setting on in Settings; the request log
// starts afresh, so nothing the earlier tests loaded counts.
test('with the proxy setting, shown images load only through the image proxy', () =>
  rig.step('reader-proxy', async (b) => {
    await $t(b, 'settings-button').click();
    await shown(b, 'settings-dialog');
    await $t(b, 'settings-nav-mail-behavior').click();
    await shown(b, 'settings-panel-mail-behavior');
    await b.$('//*[@data-testid="behaviour-proxyRemoteImages"]//button[normalize-space()="On"]').click();
    const asked = () => rig.fake.requests().filter((r) => r.path === '/api/auth/me').length;
    const before = asked();
    await $t(b, 'behaviour-save').click();
    await b.waitUntil(async () => (await $t(b, 'behaviour-status').getText()) === 'Saved. Some changes apply after the next sign-in.', { timeout: 10000 });
    await b.keys('Escape');
    await b.waitUntil(async () => !(await $t(b, 'settings-dialog').isExisting()), { timeout: 5000 });
    // The saved setting holds once the page has asked for its identity again.
    await b.waitUntil(() => asked() > before, { timeout: 10000, timeoutMsg: 'the identity was not asked again' });
    await rig.fake.admin('DELETE', '/__fake/requests');

    await b.$('[data-testid="message-row"][data-id="m0"]').click();
    await shown(b, 'reader-images-banner');
    assert.deepEqual(requested('/api/image-proxy'), [], 'no token is fetched before images are wanted');
    await $t(b, 'reader-show-images').click();
    await b.waitUntil(() => requested('/api/image-proxy/token').length === 1, { timeout: 10000, timeoutMsg: 'no token fetch' });
    const image = `https://127.0.0.1:${rig.fake.port}/img/launch.png`;
    const want = `https://api.quorvelle.com/api/image-proxy?u=${encodeURIComponent(image)}&t=${encodeURIComponent('tok/1')}`;
    let src;
    await b.waitUntil(async () => (src = await inFrame(b, () => document.getElementById('remote')?.getAttribute('src') ?? null)) === want, {
      timeout: 10000,
      timeoutMsg: 'the image never pointed at the proxy',
    }).catch((e) => {
      throw new Error(`${e.message}: ${src}`);
    });
    assert.match(await inFrame(b, () => document.querySelector('meta[http-equiv]').getAttribute('content')), /img-src http: https: data: cid:/);
    assert.deepEqual(requested('/img/'), [], 'the sender\'s server is never asked directly');
  }));
