// Attachments in the message reader's preview layer, in the real app against the fake
// service: each kind opens in its viewer (text, Markdown, image, SVG, archive, saved
// message, PDF, spreadsheet, DOCX, EPUB), the markup ones in frames with an empty sandbox;
// hostile content runs nothing and loads nothing (no request reaches the fake's /pwned
// addresses). Workbooks and the document are made by LibreOffice, a book by pandoc; a type
// without a viewer is saved instead. Last, the codec probe page measures the web view and
// its JSON is kept. Screenshots are kept under the build tree.
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';
import { Rig, $t, shown } from './harness.mjs';
import { zipFiles } from './steps.mjs';

let rig;
let made;
const PASS = 'correct horse battery staple';
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-viewers-'));

const FODS = `<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.spreadsheet"><office:body><office:spreadsheet>
<table:table table:name="Budget">${[['Item', 'Cost'], ['Tents', 120], ['Rope', 8], ['Lanterns', 45]]
  .map((r) => `<table:table-row>${r.map((c) => (typeof c === 'number' ? `<table:table-cell office:value-type="float" office:value="${c}"><text:p>${c}</text:p></table:table-cell>` : `<table:table-cell office:value-type="string"><text:p>${c}</text:p></table:table-cell>`)).join('')}</table:table-row>`)
  .join('')}</table:table>
<table:table table:name="Team"><table:table-row><table:table-cell office:value-type="string"><text:p>Maya Lindqvist</text:p></table:table-cell><table:table-cell office:value-type="string"><text:p>Design</text:p></table:table-cell></table:table-row></table:table>
</office:spreadsheet></office:body></office:document>`;
const FODT = `<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.text"><office:body><office:text>
<text:h text:outline-level="1">Launch plan</text:h><text:p>The banner goes live on Friday at nine.</text:p>
<table:table table:name="Owners"><table:table-column table:number-columns-repeated="2"/><table:table-row><table:table-cell><text:p>Slides</text:p></table:table-cell><table:table-cell><text:p>Maya</text:p></table:table-cell></table:table-row><table:table-row><table:table-cell><text:p>Demo</text:p></table:table-cell><table:table-cell><text:p>Jonas</text:p></table:table-cell></table:table-row></table:table>
<text:p>Questions go to the launch channel.</text:p>
</office:text></office:body></office:document>`;
// 1 × 1 PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');

/// The workbooks and the document by LibreOffice (each conversion with its own profile, so
/// they run side by side), the book by pandoc.
async function makeDocuments() {
  const run = promisify(execFile);
  fs.writeFileSync(path.join(work, 'book.fods'), FODS);
  fs.writeFileSync(path.join(work, 'plan.fodt'), FODT);
  fs.writeFileSync(path.join(work, 'map.png'), PNG);
  fs.writeFileSync(
    path.join(work, 'book.md'),
    `---\ntitle: Two Rivers\n---\n\n# Source\n\n${'Spring water runs clear over the stones of the upper valley. '.repeat(40)}\n\n![The map](map.png){width=240}\n\n# Delta\n\n${'Salt marsh and reeds spread towards the sea. '.repeat(60)}\n\n# Harbour\n\nBoats.\n`,
  );
  const lo = (to, file, n) =>
    run('soffice', [`-env:UserInstallation=file://${work}/lo-${n}`, '--headless', '--convert-to', to, '--outdir', work, path.join(work, file)]);
  await Promise.all([
    lo('xlsx', 'book.fods', 1),
    lo('ods', 'book.fods', 2),
    lo('docx', 'plan.fodt', 3),
    run('pandoc', ['book.md', '-o', 'book.epub', '--resource-path', work], { cwd: work }),
  ]);
  const read = (name) => fs.readFileSync(path.join(work, name));
  return { xlsx: read('book.xlsx'), ods: read('book.ods'), docx: read('plan.docx'), epub: read('book.epub') };
}

/// Half a second of a 440 Hz tone as 16-bit mono WAV.
function toneWav() {
  const rate = 8000;
  const samples = rate / 2;
  const out = Buffer.alloc(44 + samples * 2);
  out.write('RIFF', 0);
  out.writeUInt32LE(36 + samples * 2, 4);
  out.write('WAVEfmt ', 8);
  out.writeUInt32LE(16, 16);
  out.writeUInt16LE(1, 20);
  out.writeUInt16LE(1, 22);
  out.writeUInt32LE(rate, 24);
  out.writeUInt32LE(rate * 2, 28);
  out.writeUInt16LE(2, 32);
  out.writeUInt16LE(16, 34);
  out.write('data', 36);
  out.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i++) out.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + i * 2);
  return out;
}

/// A PDF of `count` letter pages, each with a coloured band and its number.
function longPdf(count) {
  let out = '%PDF-1.4\n';
  const offsets = [];
  const add = (n, body) => {
    offsets[n] = Buffer.byteLength(out, 'latin1');
    out += `${n} 0 obj\n${body}\nendobj\n`;
  };
  add(1, '<< /Type /Catalog /Pages 2 0 R >>');
  add(2, `<< /Type /Pages /Kids [${Array.from({ length: count }, (_, i) => `${4 + 2 * i} 0 R`).join(' ')}] /Count ${count} >>`);
  add(3, '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>');
  for (let i = 0; i < count; i++) {
    const text = `0.18 0.44 0.36 rg 56 680 500 80 re f BT /F1 36 Tf 1 1 1 rg 76 706 Td (Page ${i + 1}) Tj ET BT /F1 14 Tf 0 0 0 rg 56 640 Td (Quarterly report, section ${i + 1} of ${count}) Tj ET`;
    add(4 + 2 * i, `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents ${5 + 2 * i} 0 R >>`);
    add(5 + 2 * i, `<< /Length ${text.length} >>\nstream\n${text}\nendstream`);
  }
  const size = 4 + 2 * count;
  const xref = Buffer.byteLength(out, 'latin1');
  out += `xref\n0 ${size}\n0000000000 65535 f \n`;
  for (let n = 1; n < size; n++) out += `${String(offsets[n]).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${size} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

/// A Word document of 80,000 paragraphs: some 240,000 nodes, far more than the viewer's
/// pages may hold, and seconds of work for the renderer, which meets the bound well inside
/// its time limit even on a loaded machine (200,000 took more than that limit there).
function hugeDocx() {
  const w = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main';
  return zipFiles([
    [
      '[Content_Types].xml',
      '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/>' +
        '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>',
    ],
    ['_rels/.rels', '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>'],
    ['word/document.xml', `<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="${w}"><w:body>${'<w:p><w:r><w:t>The same line again.</w:t></w:r></w:p>'.repeat(80_000)}</w:body></w:document>`],
  ]);
}

/// A book whose one chapter carries a script, a form and a picture from elsewhere.
function hostileEpub(origin) {
  return zipFiles([
    ['mimetype', 'application/epub+zip'],
    ['META-INF/container.xml', '<?xml version="1.0"?><container xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles><rootfile full-path="OPS/book.opf"/></rootfiles></container>'],
    [
      'OPS/book.opf',
      '<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0"><metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>Night Train</dc:title></metadata>' +
        '<manifest><item id="c1" href="one.xhtml" media-type="application/xhtml+xml"/></manifest><spine><itemref idref="c1"/></spine></package>',
    ],
    [
      'OPS/one.xhtml',
      `<html xmlns="http://www.w3.org/1999/xhtml"><head><link rel="stylesheet" href="${origin}/pwned/epub-sheet"/></head><body><h1>Night Train</h1><p>The train left at midnight.</p>` +
        `<script>fetch('${origin}/pwned/epub-script')</script><img src="${origin}/pwned/epub-image" alt="remote"/><form action="${origin}/pwned/epub-form"><input name="p"/></form></body></html>`,
    ],
  ]);
}

before(async () => {
  // The documents are made while the app starts.
  const documents = makeDocuments();
  documents.catch(() => {});
  rig = await Rig.start('viewers');
  made = await documents;
});
after(async () => {
  await rig?.close();
  fs.rmSync(work, { recursive: true, force: true });
});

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
    { id: 'a-zip', filename: 'bundle.zip', contentType: 'application/zip', data: zipFiles([['docs/', ''], ['docs/readme.txt', 'read me '.repeat(300)], ['photo.txt', 'x'.repeat(3000)]]) },
    { id: 'a-eml', filename: 'forwarded.eml', contentType: 'message/rfc822', data: Buffer.from(eml) },
    { id: 'a-bad-pdf', filename: 'contract.pdf', contentType: 'application/pdf', data: Buffer.from('%PDF-1.4\n%%EOF\n') },
    { id: 'a-pdf', filename: 'report.pdf', contentType: 'application/pdf', data: longPdf(300) },
    { id: 'a-xlsx', filename: 'budget.xlsx', contentType: 'application/octet-stream', data: made.xlsx },
    { id: 'a-ods', filename: 'budget.ods', contentType: 'application/octet-stream', data: made.ods },
    { id: 'a-docx', filename: 'plan.docx', contentType: 'application/octet-stream', data: made.docx },
    { id: 'a-docx-huge', filename: 'endless.docx', contentType: 'application/octet-stream', data: hugeDocx() },
    { id: 'a-epub', filename: 'two-rivers.epub', contentType: 'application/epub+zip', data: made.epub },
    { id: 'a-epub-copy', filename: 'copy of the book.epub', contentType: 'application/epub+zip', data: made.epub },
    { id: 'a-epub-hostile', filename: 'night-train.epub', contentType: 'application/epub+zip', data: hostileEpub(origin) },
    { id: 'a-wav', filename: 'voice note.wav', contentType: 'application/octet-stream', data: toneWav() },
    { id: 'a-odt', filename: 'minutes.odt', contentType: 'application/vnd.oasis.opendocument.text', data: Buffer.from('PK') },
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
    let chips = 0;
    await b.waitUntil(async () => (chips = (await b.$$('[data-testid="reader-attachment"]')).length) === 16, {
      timeout: 20000,
    }).catch(async () => assert.fail(`${chips} attachments shown: ${await b.execute(() => [...document.querySelectorAll('[data-testid="reader-attachment"]')].map((c) => c.textContent).join('|'))}`));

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

    // Played from the bytes as the extension's media type, its length read from them.
    await openAttachment(b, 'voice note.wav');
    await b.waitUntil(
      () => b.execute(() => {
        const a = document.querySelector('[data-testid="media-viewer"] audio');
        return a !== null && a.readyState >= 1 && Math.abs(a.duration - 0.5) < 0.05;
      }),
      { timeout: 10000, timeoutMsg: 'the sound did not load' },
    );
    await rig.settledShot('viewer-audio');
    await closePreview(b);

    // A type without a viewer: the click saves it.
    await openAttachment(b, 'minutes.odt', false);
    await b.waitUntil(async () => (await rig.invoke('test_answer_file_dialog', { paths: null })).ok?.answered === true, {
      timeout: 10000,
      timeoutMsg: 'no save dialog',
    });

    assert.deepEqual(pwned(), [], JSON.stringify(pwned()));
  }));

const drawnPages = (b) => b.execute(() => document.querySelectorAll('[data-testid="pdf-viewer"] canvas').length);

test('a PDF draws its first page first and holds few canvases while scrolling to its end', () =>
  rig.step('pdf', async (b) => {
    await openAttachment(b, 'contract.pdf');
    await b.waitUntil(async () => (await $t(b, 'viewer-error').isExisting()), { timeout: 15000, timeoutMsg: 'no error for a broken PDF' });
    await closePreview(b);

    await openAttachment(b, 'report.pdf');
    await b.waitUntil(() => b.execute(() => document.querySelector('[data-testid="pdf-page"][data-page="0"]')?.getAttribute('data-drawn') === 'true'), {
      timeout: 20000,
      timeoutMsg: 'the first page was not drawn',
    });
    const first = await b.execute(() => {
      const pages = [...document.querySelectorAll('[data-testid="pdf-page"]')];
      const c = pages[0].querySelector('canvas');
      return { pages: pages.length, last: pages[299].getAttribute('data-drawn'), width: c.width, cssWidth: c.getBoundingClientRect().width };
    });
    assert.equal(first.pages, 300);
    assert.equal(first.last, 'false');
    assert.ok(first.width >= first.cssWidth - 1, JSON.stringify(first));
    await rig.settledShot('viewer-pdf-first');
    // Down to the end in screen-sized steps: never more than a few canvases at once.
    let most = 0;
    for (let step = 0; ; step++) {
      const atEnd = await b.execute(() => {
        const pane = document.querySelector('[data-testid="pdf-viewer"]');
        pane.scrollTop += pane.clientHeight * 20;
        return pane.scrollTop + pane.clientHeight >= pane.scrollHeight - 2;
      });
      await b.pause(50);
      most = Math.max(most, await drawnPages(b));
      if (atEnd || step > 400) break;
    }
    await b.waitUntil(() => b.execute(() => document.querySelector('[data-testid="pdf-page"][data-page="299"]')?.getAttribute('data-drawn') === 'true'), {
      timeout: 15000,
      timeoutMsg: 'the last page was not drawn',
    });
    most = Math.max(most, await drawnPages(b));
    assert.ok(most <= 8, `${most} canvases at once`);
    assert.equal(await b.execute(() => document.querySelector('[data-testid="pdf-page"][data-page="0"]').getAttribute('data-drawn')), 'false');
    await b.execute(() => document.querySelector('[data-testid="pdf-page"][data-page="299"]').scrollIntoView());
    await rig.settledShot('viewer-pdf-end');
    await closePreview(b);
  }));

test('workbooks and a document made by LibreOffice render in their frames', () =>
  rig.step('office', async (b) => {
    await openAttachment(b, 'budget.xlsx');
    await b.waitUntil(async () => (await b.$$('[data-testid="sheet-tab"]')).length === 2, { timeout: 20000, timeoutMsg: 'no sheet tabs' });
    const tabs = await b.execute(() => [...document.querySelectorAll('[data-testid="sheet-tab"]')].map((t) => [t.textContent, t.getAttribute('aria-selected')]));
    assert.deepEqual(tabs, [
      ['Budget', 'true'],
      ['Team', 'false'],
    ]);
    const cells = () => inFrame(b, '[data-testid="sheet-frame"]', () => [...document.querySelectorAll('td')].map((c) => c.textContent));
    assert.deepEqual(await cells(), ['Item', 'Cost', 'Tents', '120', 'Rope', '8', 'Lanterns', '45']);
    await rig.settledShot('viewer-xlsx');
    await (await b.$$('[data-testid="sheet-tab"]'))[1].click();
    await b.waitUntil(async () => (await cells().catch(() => []))[0] === 'Maya Lindqvist', { timeout: 10000, timeoutMsg: 'the second sheet did not show' });
    await closePreview(b);

    await openAttachment(b, 'budget.ods');
    await b.waitUntil(async () => (await b.$$('[data-testid="sheet-frame"]')).length === 1, { timeout: 20000 });
    assert.equal((await cells())[2], 'Tents');
    await rig.settledShot('viewer-ods');
    await closePreview(b);

    await openAttachment(b, 'plan.docx');
    const docx = await inFrame(b, '[data-testid="docx-frame"]', () => ({
      heading: getComputedStyle([...document.querySelectorAll('p')].find((p) => p.textContent === 'Launch plan')).fontWeight,
      text: document.body.textContent.includes('The banner goes live on Friday at nine.'),
      cells: [...document.querySelectorAll('td')].map((c) => c.textContent.trim()),
      pages: document.querySelectorAll('.docx-wrapper > section.docx').length,
      pageBackground: getComputedStyle(document.querySelector('section.docx')).backgroundColor,
      policy: document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.getAttribute('content'),
    }));
    assert.deepEqual(docx, {
      heading: '700',
      text: true,
      cells: ['Slides', 'Maya', 'Demo', 'Jonas'],
      pages: 1,
      // The viewer's own sheet for the pages applies under the page's policy.
      pageBackground: 'rgb(255, 255, 255)',
      policy: "default-src 'none'; script-src 'none'; style-src 'unsafe-inline'; img-src data: blob:; font-src data:; media-src data: blob:",
    });
    await rig.settledShot('viewer-docx');
    await closePreview(b);

    // A document far past what the pages may hold is worked on off the window's thread: the
    // window keeps answering its timer meanwhile, and the viewer ends in its error.
    await b.execute(() => {
      window.qvBeats = [performance.now()];
      window.qvBeat = setInterval(() => window.qvBeats.push(performance.now()), 50);
    });
    await openAttachment(b, 'endless.docx');
    await b.$('[data-testid="docx-viewer"]').waitForExist({ timeout: 10000 });
    assert.equal(await $t(b, 'docx-viewer').getText(), 'Rendering document…');
    await b.waitUntil(async () => (await $t(b, 'viewer-error').isExisting()), { timeout: 30000, timeoutMsg: 'no error for the huge document' });
    assert.equal(await $t(b, 'viewer-error').getText(), 'This document is too large to preview.');
    const gap = await b.execute(() => {
      clearInterval(window.qvBeat);
      const t = [...window.qvBeats, performance.now()];
      return Math.max(...t.slice(1).map((x, i) => x - t[i]));
    });
    assert.ok(gap < 1500, `the window stood still for ${Math.round(gap)} ms`);
    await rig.settledShot('viewer-docx-too-large');
    await closePreview(b);
    assert.deepEqual(pwned(), [], JSON.stringify(pwned()));
  }));

const epubState = (b) =>
  b.execute(() => ({
    title: document.querySelector('[data-testid="epub-title"]')?.textContent,
    chapter: document.querySelector('[data-testid="epub-chapter"]')?.selectedOptions[0]?.textContent,
    theme: document.querySelector('[data-testid="epub-theme"]')?.textContent,
    mode: document.querySelector('[data-testid="epub-mode"]')?.textContent,
  }));
const chapterFrame = (b) =>
  inFrame(b, '[data-testid="epub-frame"]', () => ({
    heading: document.querySelector('h1')?.textContent ?? null,
    background: getComputedStyle(document.body).backgroundColor,
    columns: getComputedStyle(document.body).columnWidth,
    images: [...document.images].map((i) => (i.getAttribute('src') ?? '').slice(0, 15)),
    wide: document.documentElement.scrollWidth > document.documentElement.clientWidth,
  }));

test('the EPUB reader pages and scrolls a book in three themes and resumes its chapter', () =>
  rig.step('epub', async (b) => {
    await openAttachment(b, 'two-rivers.epub');
    await b.waitUntil(async () => (await b.$$('[data-testid="epub-frame"]')).length === 1, { timeout: 20000, timeoutMsg: 'no chapter' });
    const labels = await b.execute(() => [...document.querySelectorAll('[data-testid="epub-chapter"] option')].map((o) => o.textContent));
    assert.ok(['Source', 'Delta', 'Harbour'].every((l) => labels.includes(l)), JSON.stringify(labels));
    // Pandoc's first spine item is its title page; the next one is the first chapter.
    while ((await epubState(b)).chapter !== 'Source') {
      await $t(b, 'epub-next').click();
      await b.waitUntil(async () => (await $t(b, 'epub-next').isEnabled()), { timeout: 5000 });
    }
    const light = await chapterFrame(b);
    // The pages add up to whole frame widths, the last one turns fully into view with its
    // text inside the gutters, and no scrollbar lies over the text.
    const pages = await inFrame(b, '[data-testid="epub-frame"]', () => {
      const h = document.documentElement;
      h.scrollLeft = 1e9;
      const r = document.createRange();
      r.selectNodeContents(document.body);
      const seen = [...r.getClientRects()].filter((x) => x.width > 0 && x.right > 0 && x.left < h.clientWidth);
      return {
        whole: h.scrollWidth % h.clientWidth === 0 && h.scrollWidth > h.clientWidth,
        last: h.scrollLeft === h.scrollWidth - h.clientWidth && h.scrollLeft % h.clientWidth === 0,
        inside: Math.min(...seen.map((x) => x.left)) >= 28 && Math.max(...seen.map((x) => x.right)) <= h.clientWidth - 28,
        scrollbar: getComputedStyle(h).scrollbarWidth,
      };
    });
    assert.deepEqual(pages, { whole: true, last: true, inside: true, scrollbar: 'none' });
    await rig.settledShot('viewer-epub-paged-last');
    await inFrame(b, '[data-testid="epub-frame"]', () => {
      document.documentElement.scrollLeft = 0;
    });
    assert.equal(light.heading, 'Source');
    assert.equal(light.background, 'rgb(255, 255, 255)');
    assert.notEqual(light.columns, 'auto');
    assert.equal(light.wide, true, 'paged mode lays the chapter out in columns side by side');
    assert.deepEqual(light.images, ['data:image/png;']);
    await rig.settledShot('viewer-epub-paged-light');
    // The frame has the keyboard: an arrow key turns the page.
    assert.equal(await b.execute(() => document.activeElement?.getAttribute('data-testid')), 'epub-frame');
    await b.switchToFrame(await b.$('[data-testid="epub-frame"]'));
    try {
      await b.keys('ArrowRight');
      await b.waitUntil(() => b.execute(() => document.documentElement.scrollLeft > 0), { timeout: 5000, timeoutMsg: 'the arrow key did not turn the page' });
    } finally {
      await b.switchToParentFrame();
    }
    for (const [theme, background] of [
      ['Sepia', 'rgb(244, 236, 216)'],
      ['Dark', 'rgb(18, 18, 18)'],
    ]) {
      await $t(b, 'epub-theme').click();
      await b.waitUntil(async () => (await epubState(b)).theme === theme, { timeout: 5000 });
      await b.waitUntil(async () => (await chapterFrame(b)).background === background, { timeout: 5000, timeoutMsg: `no ${theme} page` });
      await rig.settledShot(`viewer-epub-paged-${theme.toLowerCase()}`);
    }
    await $t(b, 'epub-mode').click();
    await b.waitUntil(async () => (await epubState(b)).mode === 'Scroll', { timeout: 5000 });
    await b.waitUntil(async () => (await chapterFrame(b)).wide === false, { timeout: 5000, timeoutMsg: 'scroll mode still in columns' });
    await rig.settledShot('viewer-epub-scroll-dark');
    await $t(b, 'epub-theme').click();
    await b.waitUntil(async () => (await epubState(b)).theme === 'Light', { timeout: 5000 });
    await $t(b, 'epub-next').click();
    await b.waitUntil(async () => (await epubState(b)).chapter === 'Delta', { timeout: 5000 });
    await rig.settledShot('viewer-epub-scroll-light');
    await closePreview(b);

    // The same book again, and under another name: the settings and the chapter come back.
    for (const name of ['two-rivers.epub', 'copy of the book.epub']) {
      await openAttachment(b, name);
      await b.waitUntil(async () => (await epubState(b)).chapter === 'Delta', { timeout: 10000, timeoutMsg: `${name} did not resume` });
      assert.deepEqual(await epubState(b), { title: 'Two Rivers', chapter: 'Delta', theme: 'Light', mode: 'Scroll' });
      await closePreview(b);
    }
    // The position is kept under a keyed digest, never the book's name or plain digest.
    const keys = await b.execute(() => Object.keys(localStorage).filter((k) => k.startsWith('quorvelle.reader.pos.')));
    assert.equal(keys.length, 1);
    const plain = (await import('node:crypto')).createHash('sha256').update(made.epub).digest('hex');
    assert.match(keys[0], /^quorvelle\.reader\.pos\.[0-9a-f]{64}$/);
    assert.notEqual(keys[0], `quorvelle.reader.pos.${plain}`);

    await openAttachment(b, 'night-train.epub');
    const hostile = await inFrame(b, '[data-testid="epub-frame"]', () => ({
      heading: document.querySelector('h1')?.textContent,
      active: document.querySelectorAll('script, form, input, link, iframe').length,
      sources: [...document.images].map((i) => i.getAttribute('src')),
    }));
    assert.deepEqual(hostile, { heading: 'Night Train', active: 0, sources: [null] });
    await closePreview(b);
    assert.deepEqual(pwned(), [], JSON.stringify(pwned()));
  }));

test('the codec probe measures the web view', () =>
  rig.step('codecprobe', async (b) => {
    // The route is read when the page loads.
    const here = await b.getUrl();
    await b.url(`${here.split('#')[0]}#codecprobe`);
    await b.refresh();
    await b.waitUntil(async () => (await $t(b, 'probe-json').isExisting()), { timeout: 20000, timeoutMsg: 'the probe did not finish' });
    const json = await $t(b, 'probe-json').getText();
    const report = JSON.parse(json);
    fs.mkdirSync(process.env.QV_E2E_OUT, { recursive: true });
    fs.writeFileSync(path.join(process.env.QV_E2E_OUT, 'codecprobe.json'), `${json}\n`);
    assert.equal(Object.keys(report.results).length, 14);
    assert.match(report.results['H.264 mp4 (baseline sanity)'], /^(probably|maybe|no)( \| mc:.*)?$/);
    assert.equal((await b.$$('[data-testid="probe-row"]')).length, 14);
    await rig.settledShot('codecprobe');
    // Whatever the web view says of them, the embedded samples are valid images.
    const samples = fs.readFileSync(new URL('../../../ui/src/windows/codecprobe/samples.ts', import.meta.url), 'utf8');
    const heic = Buffer.from(/image\/heic;base64,([^']+)/.exec(samples)[1], 'base64');
    const tiff = Buffer.from(/image\/tiff;base64,([^']+)/.exec(samples)[1], 'base64');
    fs.writeFileSync(path.join(work, 's.heic'), heic);
    fs.writeFileSync(path.join(work, 's.tif'), tiff);
    assert.match(execFileSync('heif-info', [path.join(work, 's.heic')], { encoding: 'utf8' }), /image: 16x16/);
    const pil = execFileSync('/usr/bin/python3', ['-c', 'import sys; from PIL import Image; im = Image.open(sys.argv[1]); im.load(); print(im.format, im.size)', path.join(work, 's.tif')], { encoding: 'utf8' });
    assert.equal(pil.trim(), 'TIFF (16, 16)');
  }));
