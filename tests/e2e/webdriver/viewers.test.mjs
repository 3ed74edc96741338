// Attachments in the message reader's preview layer, in the real app against the fake
// service: each kind opens in its viewer (text, Markdown, image, SVG, archive, saved
// message), the markup ones in frames with an empty sandbox; hostile content runs nothing
// and loads nothing (no request reaches the fake's /pwned addresses). A PDF, which has no
// viewer here yet, is saved instead. Screenshots are kept under the build tree.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import zlib from 'node:zlib';
import { Rig, $t, shown } from './harness.mjs';

let rig;
const PASS = 'correct horse battery staple';
before(async () => {
  rig = await Rig.start('viewers');
});
after(async () => {
  await rig?.close();
});

/// A ZIP of deflated files (names ending in "/" are directories).
function zip(files) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, text] of files) {
    const n = Buffer.from(name, 'utf8');
    const raw = Buffer.from(text, 'utf8');
    const data = raw.length ? zlib.deflateRawSync(raw) : raw;
    const method = raw.length ? 8 : 0;
    const crc = zlib.crc32(raw) >>> 0;
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0x800, 6);
    local.writeUInt16LE(method, 8);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(raw.length, 22);
    local.writeUInt16LE(n.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x800, 8);
    central.writeUInt16LE(method, 10);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(raw.length, 24);
    central.writeUInt16LE(n.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(local, n, data);
    centrals.push(central, n);
    offset += 30 + n.length + data.length;
  }
  const cd = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(files.length, 8);
  end.writeUInt16LE(files.length, 10);
  end.writeUInt32LE(cd.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, cd, end]);
}

function attachments(origin) {
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="240" height="160" viewBox="0 0 240 160" onload="fetch('${origin}/pwned/svg-onload')">
<script>fetch('${origin}/pwned/svg-script')</script>
<rect width="240" height="160" rx="16" fill="#2f6f5b"/><circle cx="120" cy="80" r="48" fill="#f6c454"/>
<image href="${origin}/pwned/svg-image" width="10" height="10"/></svg>`;
  const md = `# Launch checklist

- [x] Banner approved
- [ ] Press note

| Item | Owner |
|---|---|
| Slides | Maya |
| Demo | Jonas |

<iframe src="${origin}/pwned/md-iframe"></iframe>
<form action="${origin}/pwned/md-form"><input name="password"><button>Sign in</button></form>
<img src="${origin}/pwned/md-image" alt="remote">
<script>fetch('${origin}/pwned/md-script')</script>
`;
  const eml = [
    'From: "Maya Lindqvist" <maya@northwind.example>',
    'To: alice@quorvelle.com',
    'Subject: The banner, forwarded',
    'Date: Tue, 15 Dec 2026 09:30:00 +0000',
    'MIME-Version: 1.0',
    'Content-Type: text/html; charset=utf-8',
    '',
    `<h2>Banner</h2><p>Here it is.</p><img src="${origin}/pwned/eml-image" width="200" height="80"><script>fetch('${origin}/pwned/eml-script')</script>`,
    '',
  ].join('\r\n');
  return [
    { id: 'a-text', filename: 'notes.txt', contentType: 'text/plain', data: Buffer.from('Plain notes\n\nLine two, with a long line that wraps '.repeat(4)) },
    { id: 'a-md', filename: 'checklist.MD', contentType: 'text/plain', data: Buffer.from(md) },
    { id: 'a-svg', filename: 'badge.svg', contentType: 'image/svg+xml', data: Buffer.from(svg) },
    { id: 'a-zip', filename: 'bundle.zip', contentType: 'application/zip', data: zip([['docs/', ''], ['docs/readme.txt', 'read me '.repeat(300)], ['photo.txt', 'x'.repeat(3000)]]) },
    { id: 'a-eml', filename: 'forwarded.eml', contentType: 'message/rfc822', data: Buffer.from(eml) },
    { id: 'a-pdf', filename: 'contract.pdf', contentType: 'application/pdf', data: Buffer.from('%PDF-1.4\n%%EOF\n') },
  ];
}

async function encryptTo(publicKey, text) {
  const r = await rig.invoke('crypto_encrypt', { plaintext: text, isBinary: false, recipients: [publicKey], sign: false, wildcard: false });
  assert.ok(r.ok, JSON.stringify(r));
  return r.ok;
}

async function signIn(b) {
  await b.switchToWindow(rig.mainHandle);
  const key = await rig.invoke('crypto_generate_key', { userId: 'Alice <alice@quorvelle.com>', passphrase: PASS });
  assert.ok(key.ok, JSON.stringify(key));
  const pub = key.ok.publicKeyArmored;
  const origin = `https://127.0.0.1:${rig.fake.port}`;
  const atts = attachments(origin);
  const routes = [{ method: 'POST', pathPrefix: '/api/mailbox/messages/', status: 200, body: '{}' }];
  for (const a of atts) {
    const blob = await encryptTo(pub, JSON.stringify({ filename: a.filename, contentType: a.contentType, contentBase64: a.data.toString('base64') }));
    routes.push({ method: 'GET', path: `/api/mailbox/attachments/${a.id}`, status: 200, headers: [['Content-Type', 'application/json']], body: JSON.stringify({ format: 'inline', ciphertextBlob: blob }) });
  }
  rig.fake.setRoutes(routes);
  await rig.fake.admin('PUT', '/__fake/accounts', {
    accounts: [
      {
        username: 'alice',
        publicKeyArmored: pub,
        encryptedPrivateKeyArmored: key.ok.privateKeyArmored,
        settings: { mailViewHtml: false, proxyRemoteImages: false, allowImagesInMail: false },
        feed: [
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
                from: [{ name: 'Maya Lindqvist', email: 'maya@northwind.example' }],
                to: [{ name: null, email: 'alice@quorvelle.com' }],
                cc: [],
                subject: 'Files for the launch',
                attachments: atts.map((a) => ({ id: a.id, filename: a.filename, contentType: a.contentType, sizeBytes: a.data.length })),
              }),
            ),
          },
        ],
      },
    ],
  });
  await rig.signIn('alice', PASS);
}

const pwned = () => rig.fake.requests().filter((r) => r.path.startsWith('/pwned'));

async function openAttachment(b, filename, preview = true) {
  const names = await b.execute(() => [...document.querySelectorAll('[data-testid="reader-attachment"]')].map((c) => c.textContent ?? ''));
  const i = names.findIndex((n) => n.includes(filename));
  assert.ok(i >= 0, `no attachment ${filename} in ${JSON.stringify(names)}`);
  await (await b.$$('[data-testid="reader-attachment"]'))[i].click();
  if (preview) await shown(b, 'attachment-preview');
}
async function closePreview(b) {
  await $t(b, 'preview-close').click();
  await b.waitUntil(async () => !(await $t(b, 'attachment-preview').isExisting()), { timeout: 5000 });
}
/// Runs `fn` inside the frame found by `selector` and comes back to the page.
async function inFrame(b, selector, fn) {
  const frame = await b.$(selector);
  await frame.waitForExist({ timeout: 10000 });
  assert.equal(await frame.getAttribute('sandbox'), '');
  await b.switchToFrame(frame);
  try {
    await b.waitUntil(() => b.execute(() => document.readyState === 'complete' && document.body !== null), { timeout: 10000 });
    return await b.execute(fn);
  } finally {
    await b.switchToParentFrame();
  }
}

test('each kind of attachment opens in its viewer; hostile content runs and loads nothing', () =>
  rig.step('viewers', async (b) => {
    await signIn(b);
    await b.$('[data-testid="folder"][data-folder="mbx-alice:inbox"]').click();
    await b.waitUntil(async () => (await b.$$('[data-testid="message-row"]')).length === 1, { timeout: 20000 });
    await b.$('[data-testid="message-row"][data-id="m1"]').click();
    await b.waitUntil(async () => (await b.$$('[data-testid="reader-attachment"]')).length === 6, { timeout: 10000 });

    await openAttachment(b, 'notes.txt');
    await b.$('[data-testid="text-viewer"]').waitForExist({ timeout: 10000 });
    assert.match(await $t(b, 'text-viewer').getText(), /^Plain notes/);
    await rig.settledShot('viewer-text');
    await closePreview(b);

    // The extension wins over "text/plain": rendered Markdown, without its frame, form,
    // picture from elsewhere or script.
    await openAttachment(b, 'checklist.MD');
    const md = await inFrame(b, '[data-testid="markdown-viewer"]', () => ({
      heading: document.querySelector('h1')?.textContent,
      rows: document.querySelectorAll('tbody tr').length,
      active: document.querySelectorAll('iframe, form, input, button, script').length,
      policy: document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.getAttribute('content'),
      padding: getComputedStyle(document.body).paddingTop,
      cellBorder: getComputedStyle(document.querySelector('td')).borderTopWidth,
    }));
    assert.deepEqual(md, {
      heading: 'Launch checklist',
      rows: 2,
      active: 0,
      policy: "default-src 'none'; script-src 'none'; style-src 'unsafe-inline'; img-src data: blob:; font-src data:; media-src data: blob:",
      // The viewer document's fixed sheet applies under the page's policy.
      padding: '16px',
      cellBorder: '1px',
    });
    await rig.settledShot('viewer-markdown');
    await closePreview(b);

    await openAttachment(b, 'badge.svg');
    await b.waitUntil(
      () => b.execute(() => {
        const img = document.querySelector('[data-testid="image-viewer"] img');
        return img !== null && img.complete && img.naturalWidth === 240;
      }),
      { timeout: 10000, timeoutMsg: 'the SVG was not drawn' },
    );
    await rig.settledShot('viewer-svg');
    await closePreview(b);

    await openAttachment(b, 'bundle.zip');
    await b.waitUntil(async () => (await b.$$('[data-testid="zip-entry"]')).length === 2, { timeout: 10000 });
    const rows = await b.execute(() => [...document.querySelectorAll('[data-testid="zip-entry"]')].map((r) => [...r.cells].map((c) => c.textContent.trim()).join(' ')));
    assert.deepEqual(rows, ['docs/readme.txt 2.3 KB', 'photo.txt 2.9 KB']);
    await rig.settledShot('viewer-zip');
    await closePreview(b);

    await openAttachment(b, 'forwarded.eml');
    const eml = await inFrame(b, '[data-testid="eml-viewer"]', () => ({
      subject: document.querySelector('.qv-print-header h1')?.textContent,
      heading: document.querySelector('h2')?.textContent,
      remote: [...document.images].map((i) => i.getAttribute('src')).filter((s) => s && s.includes('pwned')).length,
      scripts: document.querySelectorAll('script').length,
    }));
    assert.deepEqual(eml, { subject: 'The banner, forwarded', heading: 'Banner', remote: 0, scripts: 0 });
    await rig.settledShot('viewer-eml');
    await closePreview(b);

    // No viewer for a PDF yet: the click saves it.
    await openAttachment(b, 'contract.pdf', false);
    await b.waitUntil(async () => (await rig.invoke('test_answer_file_dialog', { paths: null })).ok?.answered === true, {
      timeout: 10000,
      timeoutMsg: 'no save dialog',
    });

    assert.deepEqual(pwned(), [], JSON.stringify(pwned()));
  }));
