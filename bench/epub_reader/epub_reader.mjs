// Books whose one chapter is 1, 4 and 31 MiB of markup, each opened in the real app from a
// mail attachment and from the files window: the longest gap between two ticks of a 50 ms
// timer on the window's thread while the chapter opens and lays out, and the growth of the
// window's web process (peak PSS while opening, over the PSS just before). Each book is a
// few dozen kilobytes on the wire. Prints one JSON line per opening and a summary line, and
// fails when a gap passes 1 s, when the growth passes the stated multiple of the chapter,
// or when a chapter past the reader's bounds doesn't say so. Screenshots of each opened
// book are kept under the run directory.
//
// Environment as for the WebDriver suites (QV_E2E_APP, QV_FAKE_SERVICE, QV_E2E_OUT);
// bench/epub_reader/run sets it. EPUB_SIZES changes the chapter sizes (MiB, comma-separated);
// EPUB_DEEP=0 leaves out the book nested deep.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { Rig, $t, shown } from '../../tests/e2e/webdriver/harness.mjs';
import { bridge, zipFiles } from '../../tests/e2e/webdriver/steps.mjs';

const SIZES = (process.env.EPUB_SIZES ?? '1,4,31').split(',').map(Number);
const PASS = 'correct horse battery staple';
const MIB = 1024 * 1024;
/// What the window may grow by while a chapter opens, in times the chapter's markup: a
/// chapter shown formatted is held as two documents (the cleaning's and the frame's) with
/// the frame's layout and what the cleaning leaves to the collector, and the reader's bounds
/// keep it to 2 MiB; one past the bounds is held as its text and its unpacked bytes only.
const FORMATTED_MULTIPLE = 256;
const BOUND_MULTIPLE = 8;
/// What showing the plain text itself may take, however small the chapter.
const BOUND_FLOOR_MIB = 32;
const MAX_GAP_MS = 1000;
/// The chapter bound's texts (components/viewers/epub.ts).
const BOUND_NOTE = /^This chapter is too large (or too complex to show formatted, so (its|the start of its) plain text is shown instead|to show)\.$/;

const SENTENCES = [
  'The ferry left the harbour a little after six, when the light over the water was still grey and the gulls had not yet begun their quarrel over the nets.',
  'Anna counted the crates twice, wrote the number on the back of her hand, and then, because the wind had taken the first figure, counted them a third time.',
  'Nobody on the quay remembered the last winter the channel had frozen, though everyone had a story about it that they had heard from somebody older.',
  'By noon the fog had lifted enough to show the lighthouse, white and narrow, standing on its rock like a pencil somebody had left on a table.',
];

/// XHTML of about `bytes` bytes: paragraphs of prose with the odd emphasis and link.
function chapter(bytes) {
  const head = '<?xml version="1.0" encoding="utf-8"?><html xmlns="http://www.w3.org/1999/xhtml"><head><title>One</title></head><body><h1>One</h1>\n';
  const tail = '</body></html>\n';
  const parts = [head];
  let size = head.length + tail.length;
  for (let i = 0; size < bytes; i++) {
    const a = SENTENCES[i % 4];
    const b = SENTENCES[(i + 1) % 4];
    const p = `<p>${a} <em>${i}</em> ${b} ${i % 9 === 0 ? `<a href="#p${i}">Note ${i}</a>` : ''}</p>\n`;
    parts.push(p);
    size += p.length;
  }
  parts.push(tail);
  return parts.join('');
}

/// XHTML of about `bytes` bytes of blocks nested 400 deep, each holding a letter: what the
/// paged layout, which cuts every nested box into every column it crosses, took minutes over.
function deepChapter(bytes) {
  const block = '<div>a'.repeat(400) + '</div>'.repeat(400);
  return `<html xmlns="http://www.w3.org/1999/xhtml"><body>${block.repeat(Math.ceil(bytes / block.length))}</body></html>`;
}

function book(mib, deep = false) {
  return zipFiles([
    ['mimetype', 'application/epub+zip'],
    ['META-INF/container.xml', '<?xml version="1.0"?><container xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles><rootfile full-path="OPS/book.opf"/></rootfiles></container>'],
    [
      'OPS/book.opf',
      `<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0"><metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>The Harbour, ${mib} MiB</dc:title></metadata>` +
        '<manifest><item id="c1" href="one.xhtml" media-type="application/xhtml+xml"/></manifest><spine><itemref idref="c1"/></spine></package>',
    ],
    ['OPS/one.xhtml', deep ? deepChapter(mib * MIB) : chapter(mib * MIB)],
  ], 9);
}

// ---- The window's web process ----

function children() {
  const kids = new Map();
  for (const p of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(p)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${p}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!kids.has(ppid)) kids.set(ppid, []);
      kids.get(ppid).push(Number(p));
    } catch {
      // Gone meanwhile.
    }
  }
  return kids;
}
/// The web processes under the driver (the app it started and their helpers).
function webProcesses(root) {
  const kids = children();
  const out = [];
  const stack = [root];
  while (stack.length) {
    for (const k of kids.get(stack.pop()) ?? []) {
      stack.push(k);
      try {
        if (fs.readFileSync(`/proc/${k}/cmdline`, 'utf8').includes('WebKitWebProcess')) out.push(k);
      } catch {
        // Gone meanwhile.
      }
    }
  }
  return out;
}
function pssKiB(pid) {
  try {
    const m = /^Pss:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}
/// Samples every web process's PSS until stopped; answers each one's start and peak.
function sampler(root) {
  const pids = webProcesses(root);
  const start = new Map(pids.map((p) => [p, pssKiB(p)]));
  const peak = new Map(start);
  const timer = setInterval(() => {
    for (const p of pids) peak.set(p, Math.max(peak.get(p), pssKiB(p)));
  }, 100);
  return () => {
    clearInterval(timer);
    for (const p of pids) peak.set(p, Math.max(peak.get(p), pssKiB(p)));
    // The window's process is the one that grew most.
    let best = { pid: 0, startKiB: 0, peakKiB: 0 };
    for (const p of pids) if (peak.get(p) - start.get(p) >= best.peakKiB - best.startKiB) best = { pid: p, startKiB: start.get(p), peakKiB: peak.get(p) };
    return best;
  };
}

// ---- In the window ----

/// Starts the 50 ms timer and the watch for the chapter: done once the reader's frame has
/// loaded (or the reader shows an error) and 1.5 s have passed since without the timer
/// falling behind, so the layout after the load is inside the figure.
const watch = (b) =>
  b.execute(() => {
    const w = { last: performance.now(), worst: 0, loadedAt: null, openedAt: performance.now(), done: false };
    window.__epubWatch = w;
    // A frame's load doesn't bubble, but the document sees it on its way down.
    const loaded = (e) => {
      if (e.target instanceof HTMLIFrameElement && e.target.dataset.testid === 'epub-frame') w.loadedAt = performance.now();
    };
    document.addEventListener('load', loaded, true);
    w.timer = setInterval(() => {
      const now = performance.now();
      w.worst = Math.max(w.worst, now - w.last);
      w.last = now;
      if (w.loadedAt === null && document.querySelector('[data-testid="epub-viewer"] [data-testid="viewer-error"]')) w.loadedAt = now;
      if (w.loadedAt !== null && now - w.loadedAt > 1500) {
        w.done = true;
        clearInterval(w.timer);
        document.removeEventListener('load', loaded, true);
      }
    }, 50);
  });
const watched = (b) =>
  b.execute(() => {
    const w = window.__epubWatch;
    return {
      done: w.done,
      worstGapMs: Math.round(w.worst),
      loadMs: w.loadedAt === null ? null : Math.round(w.loadedAt - w.openedAt),
      note: document.querySelector('[data-testid="epub-chapter-note"]')?.textContent ?? null,
      error: document.querySelector('[data-testid="epub-viewer"] [data-testid="viewer-error"]')?.textContent ?? null,
      title: document.querySelector('[data-testid="epub-title"]')?.textContent ?? null,
    };
  });

async function measure(rig, b, label, mib, open) {
  await b.execute(() => window.gc?.());
  const stop = sampler(rig.driver.pid);
  await watch(b);
  await open();
  let r;
  await b.waitUntil(async () => (r = await watched(b)).done, { timeout: 180000, interval: 250, timeoutMsg: `${label}: the chapter never opened` });
  const mem = stop();
  await rig.settledShot(`epub-${label}-${mib}mib`);
  const growthMiB = (mem.peakKiB - mem.startKiB) / 1024;
  const line = {
    from: label,
    chapterMiB: mib,
    worstGapMs: r.worstGapMs,
    loadMs: r.loadMs,
    startPssMiB: Math.round(mem.startKiB / 1024),
    peakPssMiB: Math.round(mem.peakKiB / 1024),
    growthMiB: Math.round(growthMiB),
    growthPerChapterMiB: Number((growthMiB / mib).toFixed(1)),
    note: r.note,
    error: r.error,
  };
  console.log(JSON.stringify(line));
  return line;
}

const rig = await Rig.start('epub-reader');
const results = [];
try {
  const b = rig.browser;
  let pub;
  const { call, seal, sealBytes } = bridge(() => rig, () => pub);
  const key = await call('crypto_generate_key', { userId: 'Alice <alice@quorvelle.com>', passphrase: PASS });
  pub = key.publicKeyArmored;
  // A small book first in each window: the reader's chunk, the frame's fonts and first
  // document are then not counted against the first large chapter.
  // Last, a book of 1 MiB nested deep.
  const books = [0.05, ...SIZES].map((mib) => ({ mib, filename: `harbour-${mib}mib.epub`, data: book(mib) }));
  if (process.env.EPUB_DEEP !== '0') books.push({ mib: 1, deep: true, filename: 'deep-1mib.epub', data: book(1, true) });
  const routes = [{ method: 'POST', pathPrefix: '/api/mailbox/messages/', status: 200, body: '{}' }];
  for (const [i, bk] of books.entries()) {
    const blob = await seal({ filename: bk.filename, contentType: 'application/epub+zip', contentBase64: bk.data.toString('base64') });
    routes.push({ method: 'GET', path: `/api/mailbox/attachments/a${i}`, status: 200, headers: [['Content-Type', 'application/json']], body: JSON.stringify({ format: 'inline', ciphertextBlob: blob }) });
  }
  rig.fake.setRoutes(routes);
  await rig.fake.admin('PUT', '/__fake/accounts', {
    accounts: [
      {
        username: 'alice',
        publicKeyArmored: pub,
        encryptedPrivateKeyArmored: key.privateKeyArmored,
        quota: { usedBytes: 0, limitBytes: 1 << 30, maxFileBytes: 1 << 28, isReadOnly: false },
        feed: [
          {
            id: 'm1',
            folder: 'inbox',
            mailboxId: 'mbx-alice',
            parentId: null,
            isRead: true,
            hasAttachments: true,
            receivedAt: new Date(Date.now() - 3_600_000).toISOString(),
            headersBlob: await seal({
              from: [{ name: 'Maya Lindqvist', email: 'maya@northwind.example' }],
              to: [{ name: null, email: 'alice@quorvelle.com' }],
              cc: [],
              subject: 'Books for the trip',
              attachments: books.map((bk, i) => ({ id: `a${i}`, filename: bk.filename, contentType: 'application/epub+zip', sizeBytes: bk.data.length })),
            }),
          },
        ],
      },
    ],
  });
  const files = [];
  for (const [i, bk] of books.entries())
    files.push({
      id: `f${i}`,
      parentId: null,
      headersBlob: await seal({ filename: bk.filename, contentType: 'application/epub+zip', sizeBytes: bk.data.length, uploadedAt: '2026-12-16T09:00:00.000Z' }),
      sizeBytes: bk.data.length,
      createdAt: '2026-12-16T09:00:00Z',
      ciphertextB64: await sealBytes(bk.data),
    });
  await rig.fake.admin('POST', '/__fake/files', { username: 'alice', op: 'seed', folders: [], files });
  await rig.signIn('alice', PASS);

  // From the attachment of a message.
  await b.$('[data-testid="folder"][data-folder="mbx-alice:inbox"]').click();
  await b.$('[data-testid="message-row"][data-id="m1"]').waitForDisplayed({ timeout: 20000 });
  await b.$('[data-testid="message-row"][data-id="m1"]').click();
  await b.waitUntil(async () => (await b.$$('[data-testid="reader-attachment"]')).length === books.length, { timeout: 20000 });
  for (const bk of books) {
    results.push(
      await measure(rig, b, bk.deep ? 'attachment-deep' : 'attachment', bk.mib, async () => {
        const names = await b.execute(() => [...document.querySelectorAll('[data-testid="reader-attachment"]')].map((c) => c.textContent ?? ''));
        await (await b.$$('[data-testid="reader-attachment"]'))[names.findIndex((n) => n.includes(bk.filename))].click();
      }),
    );
    await $t(b, 'preview-close').click();
    await b.waitUntil(async () => !(await $t(b, 'attachment-preview').isExisting()), { timeout: 10000 });
  }

  // From the files window.
  await $t(b, 'apps-trigger').click();
  await b.$('[role="menuitem"][data-app="files"]').click();
  await rig.switchToRoute('#fileswindow');
  await shown(b, 'files-screen');
  for (const [i, bk] of books.entries()) {
    const row = b.$(`[data-testid="files-file-row"][data-id="f${i}"]`);
    await row.waitForDisplayed({ timeout: 30000 });
    const r = await measure(rig, b, bk.deep ? 'files-deep' : 'files', bk.mib, () => row.doubleClick());
    results.push(r);
    if (r.note && !bk.deep) {
      // The bound's text at the window's smallest size, then back.
      const was = await b.getWindowSize();
      await b.setWindowSize(800, 600);
      await b.waitUntil(async () => (await b.execute(() => window.innerWidth)) <= 800, { timeout: 5000 });
      await rig.settledShot(`epub-files-${bk.mib}mib-800x600`);
      await b.setWindowSize(was.width, was.height);
    }
    await $t(b, 'files-preview-close').click();
    await $t(b, 'files-preview').waitForExist({ reverse: true, timeout: 10000 });
  }

  const measured = results.filter((r) => SIZES.includes(r.chapterMiB) || r.from.endsWith('-deep'));
  const worst = (k) => Math.max(...measured.map((r) => r[k]));
  console.log(
    JSON.stringify({
      summary: true,
      worstGapMs: worst('worstGapMs'),
      deepGapMs: Math.max(...results.filter((r) => r.from.endsWith('-deep')).map((r) => r.worstGapMs)),
      worstGrowthMiB: worst('growthMiB'),
      allowedGrowth: `${FORMATTED_MULTIPLE} × the chapter shown formatted, ${BOUND_MULTIPLE} × the chapter (at least ${BOUND_FLOOR_MIB} MiB) past the bounds`,
      worstGrowthPerChapterMiB: worst('growthPerChapterMiB'),
      runDir: rig.dir,
    }),
  );
  for (const r of measured) {
    assert.equal(r.error, null, `${r.from} ${r.chapterMiB} MiB: ${r.error}`);
    assert.ok(r.worstGapMs <= MAX_GAP_MS, `${r.from} ${r.chapterMiB} MiB: the window's timer fell ${r.worstGapMs} ms behind`);
    const allowed = r.note === null ? FORMATTED_MULTIPLE * r.chapterMiB : Math.max(BOUND_MULTIPLE * r.chapterMiB, BOUND_FLOOR_MIB);
    assert.ok(r.growthMiB <= allowed, `${r.from} ${r.chapterMiB} MiB: the web process grew by ${r.growthMiB} MiB, over ${allowed} MiB`);
    if (r.chapterMiB > 2 || r.from.endsWith('-deep')) assert.match(r.note ?? '', BOUND_NOTE, `${r.from} ${r.chapterMiB} MiB: no bound text`);
  }
  await rig.close(true);
} catch (e) {
  console.error(`${e.stack ?? e} (run directory kept: ${rig.dir})`);
  await rig.close(false);
  process.exitCode = 1;
}
