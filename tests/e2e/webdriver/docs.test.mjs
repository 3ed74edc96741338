// The documents window in the real app against the fake service: opened from the apps
// menu, a new document with an image is saved (the file the service receives decrypts with
// gpg to a qvdoc text xmllint accepts); after a restart its tab comes back; a newer version
// on the service reloads the clean tab, and marks it stale once it has edits; a Markdown
// file is imported from disk and the document, with words underlined and struck through
// by the editor's buttons, exported as DOCX and EPUB through the save dialog (unzip -t
// checks both, pandoc reads both styles from the DOCX) and as PDF through the print dialog
// (pdftotext reads it; a Hebrew paragraph and an Arabic item read right to left in the editor,
// in LibreOffice's reading of the DOCX and on paper); a folder made from the top bar takes a document moved into it; five
// documents saved new with the service stopped go up once each when it is back, and each
// saved again updates its own file; "Send in chat" opens the chat window's dialog; a lock
// keeps an unsaved edit, and closing the window with it asks first; "Send in mail" opens the
// main window's composer with the document as Word.
// Screenshots are kept under the build tree (webdriver-runs/screenshots).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Rig, $t, shown } from './harness.mjs';
import { missingStyles, printToPdf, selectWord } from './steps.mjs';

let rig;
let publicKey;
let privateKey;
const PASS = 'correct horse battery staple';
// A 160 by 100 PNG: three blue bars.
const PICTURE =
  'iVBORw0KGgoAAAANSUhEUgAAAKAAAABkCAIAAACO1KzYAAABC0lEQVR42u3dMQ2AMBCG0RphxE5NgARc1GA9MLB1BRWXtMdLPgX/S2698oxXiSsmACzAAizAAizAAgxYgOdpqz0owIABAwYMGDBgwIABAwYMGDBgwIABAwYMGDBgwIABAwYMGDBgwIABAwYMGDBgwIABAwa8NvB+3EEBBgwYMGDAgAEDBgwYMGDAgAEDBgwYMGDAgAEDBgwYMGDAgAEDBgwYMOB/A0+yBmDAgAEDBgwYMGDAgAEDBgwYMGDAgAEDBgwYMGDAgAEDBgwYMGDAgAEDBgwYMGDAgAEDBgwYMGDAgAEDBgwYMGDAgAEDBgwYMGDAgAEDBgwYcBLg82pKXIbvo4o60QIswIrsAxX/pAENNxGRAAAAAElFTkSuQmCC';

before(async () => {
  rig = await Rig.start('docs');
});
after(async () => {
  await rig?.close();
});

const run = (cmd, args, input) => {
  const r = spawnSync(cmd, args, { input, encoding: 'utf8' });
  assert.equal(r.status, 0, `${cmd} ${args.join(' ')}: ${r.stderr}${r.stdout}`);
  return r.stdout;
};
const textOf = (b, id) => b.execute((id) => document.querySelector(`[data-testid="${id}"]`)?.textContent?.trim() ?? '', id);
/// The shown pane of the active tab (hidden panes stay mounted).
const visible = (b, id) => b.$(`[data-testid="docs-pane"]:not([style*="display: none"]) [data-testid="${id}"]`);
const filesState = () => rig.fake.admin('POST', '/__fake/files', { username: 'alice', op: 'get' });

/// A file as the service holds it, decrypted with gpg with the account's key.
function gpgDecrypt(ciphertextB64) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-gpg-'));
  const base = ['--homedir', home, '--batch', '--quiet', '--pinentry-mode', 'loopback', '--passphrase', PASS];
  try {
    fs.writeFileSync(path.join(home, 'key.asc'), privateKey);
    run('gpg', [...base, '--import', path.join(home, 'key.asc')]);
    fs.writeFileSync(path.join(home, 'in.gpg'), Buffer.from(ciphertextB64, 'base64'));
    const out = path.join(rig.dir, `received-${Date.now()}.qvdoc`);
    run('gpg', [...base, '--output', out, '--decrypt', path.join(home, 'in.gpg')]);
    return out;
  } finally {
    spawnSync('gpgconf', ['--homedir', home, '--kill', 'gpg-agent']);
    fs.rmSync(home, { recursive: true, force: true, maxRetries: 5 });
  }
}

async function openDocsWindow(b) {
  await b.switchToWindow(rig.mainHandle);
  await $t(b, 'apps-trigger').click();
  await shown(b, 'apps-menu');
  await b.$('[role="menuitem"][data-app="documents"]').click();
  await rig.switchToRoute('#docwindow');
  await b.$('[data-testid="root-docs"][data-state="ready"]').waitForExist({ timeout: 20000 });
}

/// Waits for the library's status line to read `text`.
const statusIs = (b, text, timeout = 30000) =>
  b.waitUntil(async () => (await textOf(b, 'docs-status')) === text, {
    timeout,
    timeoutMsg: `status never read ${JSON.stringify(text)}`,
  }).catch(async (e) => {
    throw new Error(`${e.message}; it reads ${JSON.stringify(await textOf(b, 'docs-status'))}`);
  });

/// The service gets a newer version of the document, as another device would save it, and
/// a sync is asked for: with "Sync now", or (so that its outcome doesn't take the status
/// line) by the event alone.
async function newerOnService(b, fileId, body, button = true) {
  const xml = fs.readFileSync(gpgDecrypt((await filesState()).files.find((f) => f.id === fileId).ciphertextB64), 'utf8');
  const changed = xml.replace(/<body>[\s\S]*<\/body>/, `<body>${body}</body>`);
  const enc = await rig.invoke('crypto_encrypt_binary_b64', { plaintextB64: Buffer.from(changed).toString('base64'), recipients: [publicKey] });
  assert.ok(enc.ok, JSON.stringify(enc));
  await rig.fake.admin('POST', '/__fake/files', { username: 'alice', op: 'update', change: { id: fileId, ciphertextB64: enc.ok, sizeBytes: changed.length } });
  if (button) await $t(b, 'docs-sync').click();
  else await rig.invoke('plugin:event|emit', { event: 'quorvelle://sync-request' });
}

/// Answers the open or save dialog the page is waiting on.
async function answerDialog(b, p) {
  await b.waitUntil(async () => (await rig.invoke('test_answer_file_dialog', { paths: [p] })).ok?.answered === true, {
    timeout: 10000,
    timeoutMsg: 'no file dialog',
  });
}

let planId;

const RTL_PARAGRAPH = 'שלום עולם, זו פסקה בעברית.';
const RTL_ITEM = 'مرحبا، هذا بند في القائمة';
/// In a printed page, the right-to-left paragraph's first word ends well right of the page's
/// middle, where a left-to-right one's begins at the left margin.
function assertReadsRtl(pdf) {
  const bbox = run('pdftotext', ['-bbox', '-f', '1', '-l', '1', pdf, '-']);
  const width = Number(/<page width="([\d.]+)"/.exec(bbox)?.[1]);
  const word = /<word xMin="[\d.]+" yMin="[\d.]+" xMax="([\d.]+)" yMax="[\d.]+">[.,]?(?:שלום|םולש)[.,]?<\/word>/.exec(bbox);
  assert.ok(word, bbox);
  assert.ok(Number(word[1]) > width * 0.75, `the Hebrew paragraph's first word ends at ${word[1]} of ${width} pt`);
}

test('a new document with an image is saved as a file the service receives and gpg and xmllint accept', () =>
  rig.step('new document', async (b) => {
    await b.switchToWindow(rig.mainHandle);
    const key = await rig.invoke('crypto_generate_key', { userId: 'Alice <alice@quorvelle.com>', passphrase: PASS });
    assert.ok(key.ok, JSON.stringify(key));
    publicKey = key.ok.publicKeyArmored;
    privateKey = key.ok.privateKeyArmored;
    await rig.fake.admin('PUT', '/__fake/accounts', {
      accounts: [{ username: 'alice', publicKeyArmored: publicKey, encryptedPrivateKeyArmored: privateKey, feed: [], contacts: [] }],
    });
    await rig.signIn('alice', PASS);
    await openDocsWindow(b);
    assert.equal(await textOf(b, 'docs-no-tab'), 'Open a document from the left, or start a new one.');

    await $t(b, 'docs-new').click();
    await b.waitUntil(async () => (await b.execute(() => document.activeElement?.dataset.testid)) === 'docs-name', { timeout: 5000 });
    await b.keys('Plan');
    await visible(b, 'qvdoc-area').click();
    await b.keys('Our plan for the year.');
    await b.execute((data) => {
      const input = document.querySelector('[data-testid="docs-pane"]:not([style*="display: none"]) [data-testid="qvdoc-file-input"]');
      const dt = new DataTransfer();
      dt.items.add(new File([Uint8Array.from(atob(data), (c) => c.charCodeAt(0))], 'Chart.png', { type: 'image/png' }));
      input.files = dt.files;
      input.dispatchEvent(new Event('change', { bubbles: true }));
    }, PICTURE);
    await b.waitUntil(async () => (await b.execute(() => document.querySelectorAll('[data-testid="qvdoc-area"] img').length)) === 1, { timeout: 5000 });
    assert.equal(await textOf(b, 'docs-tab-name'), 'Plan •');
    await visible(b, 'docs-save').click();
    await b.waitUntil(async () => (await visible(b, 'docs-save').getText()) === 'Saved', { timeout: 30000, timeoutMsg: 'never "Saved"' });
    assert.equal(await textOf(b, 'docs-tab-name'), 'Plan');

    const svc = await filesState();
    assert.equal(svc.files.length, 1);
    assert.equal(svc.folders.length, 1, 'the notes folder was made');
    planId = svc.files[0].id;
    const file = gpgDecrypt(svc.files[0].ciphertextB64);
    run('xmllint', ['--noout', file]);
    const xml = fs.readFileSync(file, 'utf8');
    assert.match(xml, /<title>Plan<\/title>/);
    assert.match(xml, /Our plan for the year\./);
    assert.match(xml, /<image data="iVBOR/);
    await b.$('[data-testid="docs-doc-row"][data-doc-name="Plan"]').waitForExist({ timeout: 10000 });
    await rig.settledShot('docs-library-tabs');
  }));

test('after a restart the tab comes back; a newer version on the service reloads it while clean', () =>
  rig.step('restart and newer version', async () => {
    await rig.restartApp();
    const b = rig.browser;
    await shown(b, 'signin-username');
    await $t(b, 'signin-username').setValue('alice');
    await $t(b, 'signin-continue').click();
    await shown(b, 'signin-passphrase');
    await $t(b, 'signin-passphrase').setValue(PASS);
    await $t(b, 'signin-unlock').click();
    await shown(b, 'main-layout');
    await openDocsWindow(b);
    await shown(b, 'docs-tab');
    assert.equal(await textOf(b, 'docs-tab-name'), 'Plan');
    assert.equal(await b.execute(() => document.querySelector('[data-testid="docs-pane"] [data-testid="qvdoc-area"] img') !== null), true);

    await newerOnService(b, planId, '<p>Revised on the laptop.</p>', false);
    await statusIs(b, '“Plan” was updated from another device.');
    assert.match(await visible(b, 'qvdoc-area').getText(), /Revised on the laptop\./);
  }));

test('with edits, a newer version shows the stale bar; loading the server version replaces the edits', () =>
  rig.step('stale', async () => {
    const b = rig.browser;
    await visible(b, 'qvdoc-area').click();
    await b.keys(' My own words.');
    await newerOnService(b, planId, '<p>Revised again elsewhere.</p>');
    await shown(b, 'docs-stale', 30000);
    assert.match(await textOf(b, 'docs-stale'), /^This document was changed on another device after you opened it\./);
    await rig.settledShot('docs-stale-bar');
    // At the window's smallest, with the stale bar, the text still has most of the window.
    const size = await b.getWindowSize();
    await b.setWindowSize(800, 600);
    await b.waitUntil(() => b.execute(() => window.innerWidth <= 800), { timeout: 5000 });
    const room = await b.execute(() => {
      const area = [...document.querySelectorAll('[data-testid="qvdoc-area"]')].find((a) => a.offsetParent !== null);
      const bar = [...document.querySelectorAll('.edit-toolbar')].find((a) => a.offsetParent !== null);
      return { text: area.parentElement.clientHeight, bar: bar.getBoundingClientRect().height };
    });
    assert.ok(room.text >= 260 && room.bar <= 64, `too little room for the text at 800×600: ${JSON.stringify(room)}`);
    await rig.settledShot('docs-stale-bar-800x600');
    await b.setWindowSize(size.width, size.height);
    await visible(b, 'docs-save').click();
    await b.waitUntil(async () => (await textOf(b, 'docs-tab-error')) === 'This document was changed on another device after you opened it. Choose below.', {
      timeout: 10000,
    });
    await $t(b, 'docs-stale-load').click();
    await shown(b, 'confirm-dialog');
    await $t(b, 'confirm-ok').click();
    await statusIs(b, '“Plan” now shows the server version.');
    assert.match(await visible(b, 'qvdoc-area').getText(), /Revised again elsewhere\./);
    assert.equal(await $t(b, 'docs-stale').isExisting(), false);
  }));

test('a Markdown file imported from disk opens in a tab and exports as DOCX, EPUB and PDF', () =>
  rig.step('import and export', async () => {
    const b = rig.browser;
    // One byte over the document cap: the native read refuses it before reading.
    const big = path.join(rig.dir, 'Big.md');
    fs.writeFileSync(big, Buffer.alloc(26_214_401, 0x61));
    await $t(b, 'docs-import').click();
    await $t(b, 'docs-import-disk').click();
    await answerDialog(b, big);
    await statusIs(b, 'This file is larger than a document may be.');
    fs.rmSync(big);

    const md = path.join(rig.dir, 'Meeting notes.md');
    fs.writeFileSync(md, `# Meeting\n\n- first point\n- second *point*\n\n${RTL_PARAGRAPH}\n\n- ${RTL_ITEM}\n- Third point\n\n| Who | Task |\n|---|---|\n| Ann | [plan](https://example.org/plan) |\n\n- [x] booked\n- [ ] paid\n\nThe room: ![a long table by the window](https://example.org/room.png), booked.\n`);
    await $t(b, 'docs-import').click();
    await $t(b, 'docs-import-disk').click();
    await answerDialog(b, md);
    await b.waitUntil(async () => (await b.$$('[data-testid="docs-tab"]')).length === 2, { timeout: 30000, timeoutMsg: 'no second tab' });
    assert.match(await visible(b, 'qvdoc-area').getText(), /second point/);
    // A remote picture comes in as its words, and nothing is fetched.
    assert.match(await visible(b, 'qvdoc-area').getText(), /The room: a long table by the window, booked\./);
    assert.equal(await b.execute(() => document.querySelector('[data-testid="docs-pane"]:not([style*="display: none"]) [data-testid="qvdoc-area"] img')), null);

    // Underline and Strikethrough from the toolbar, on a word each.
    const STYLED = { Underline: 'first', Strikethrough: 'second' };
    for (const [label, word] of Object.entries(STYLED)) {
      const selected = await selectWord(b, '[data-testid="docs-pane"]:not([style*="display: none"]) [data-testid="qvdoc-area"]', word);
      assert.ok(selected, `no ${word}`);
      await b.$(`[data-testid="docs-pane"]:not([style*="display: none"]) [data-testid="qvdoc-editor"] button[aria-label="${label}"]`).click();
    }
    const edited = await b.execute(() => document.querySelector('[data-testid="docs-pane"]:not([style*="display: none"]) [data-testid="qvdoc-area"]').innerHTML);
    assert.deepEqual(await missingStyles(b, edited, STYLED), [], edited);
    // Each paragraph and item reads in the direction of its first letter, from its own side.
    const directions = await b.execute(() =>
      Object.fromEntries(
        [...document.querySelectorAll('[data-testid="docs-pane"]:not([style*="display: none"]) [data-testid="qvdoc-area"] :is(h1, p, li)')].map((el) => {
          const box = el.getBoundingClientRect();
          const range = document.createRange();
          range.selectNodeContents(el);
          const text = range.getBoundingClientRect();
          const side = text.left - box.left < 4 ? 'left' : box.right - text.right < 4 ? 'right' : 'middle';
          return [el.textContent.trim(), `${getComputedStyle(el).direction} ${side}`];
        }),
      ),
    );
    for (const [text, dir] of [['Meeting', 'ltr left'], ['first point', 'ltr left'], [RTL_PARAGRAPH, 'rtl right'], [RTL_ITEM, 'rtl right'], ['Third point', 'ltr left']])
      assert.equal(directions[text], dir, `${text}: ${JSON.stringify(directions)}`);
    await rig.settledShot('docs-rtl-paragraphs');
    const wide = await b.getWindowSize();
    await b.setWindowSize(800, 600);
    await b.waitUntil(() => b.execute(() => window.innerWidth <= 800), { timeout: 5000 });
    await rig.settledShot('docs-rtl-paragraphs-800x600');
    await b.setWindowSize(wide.width, wide.height);

    for (const ext of ['docx', 'epub']) {
      const out = path.join(rig.dir, `export.${ext}`);
      await visible(b, 'docs-export').click();
      await b.$(`[data-testid="docs-pane"]:not([style*="display: none"]) [data-export="${ext}"]`).click();
      await answerDialog(b, out);
      await b.waitUntil(() => fs.existsSync(out) && fs.statSync(out).size > 0, { timeout: 10000, timeoutMsg: `no ${ext} written` });
      run('unzip', ['-t', out]);
    }
    assert.match(run('unzip', ['-p', path.join(rig.dir, 'export.docx'), 'word/document.xml']), /second/);
    // pandoc reads the Word file's underline and strike-through.
    const read = run('pandoc', ['-f', 'docx', '-t', 'html', path.join(rig.dir, 'export.docx')]);
    assert.deepEqual(await missingStyles(b, read, STYLED), [], read);
    // The Markdown table's header and cells, its link and the task list's ticks, as pandoc reads them.
    const plain = run('pandoc', ['-f', 'docx', '-t', 'plain', '--wrap=none', path.join(rig.dir, 'export.docx')]);
    for (const line of ['Who | Task', 'Ann | plan', '☑ booked', '☐ paid']) assert.ok(plain.includes(line), `${line} not in\n${plain}`);
    assert.match(read, /<a href="https:\/\/example\.org\/plan"[^>]*>(?:<u>)?plan(?:<\/u>)?<\/a>/);
    // LibreOffice lays the Hebrew paragraph of the Word file out right to left: its first
    // word ends at the right margin.
    run('soffice', [`-env:UserInstallation=file://${rig.dir}/lo-profile`, '--headless', '--convert-to', 'pdf', '--outdir', path.join(rig.dir, 'lo'), path.join(rig.dir, 'export.docx')]);
    assertReadsRtl(path.join(rig.dir, 'lo', 'export.pdf'));

    // PDF: the print view, printed through the system dialog to a file.
    const pdf = path.join(rig.dir, 'export.pdf');
    await visible(b, 'docs-export').click();
    await b.$('[data-testid="docs-pane"]:not([style*="display: none"]) [data-export="pdf"]').click();
    await shown(b, 'print-view');
    await rig.settledShot('docs-rtl-print-view');
    await printToPdf(rig, b, pdf);
    assert.match(run('pdftotext', [pdf, '-']), /second point/);
    assertReadsRtl(pdf);
    await $t(b, 'print-close').click();
    await $t(b, 'print-view').waitForExist({ reverse: true, timeout: 5000 });

    await $t(b, 'docs-split').click();
    await b.waitUntil(async () => (await b.$$('[data-testid="docs-pane"][data-pane="left"], [data-testid="docs-pane"][data-pane="right"]')).length === 2, { timeout: 5000 });
    await rig.settledShot('docs-split-view');
    await $t(b, 'docs-split').click();
  }));

test('"Send in chat" from a document row opens the chat window’s dialog', () =>
  rig.step('send in chat', async () => {
    const b = rig.browser;
    await b.$('[data-testid="docs-doc-row"][data-doc-name="Plan"] [data-testid="docs-send-chat"]').click();
    await rig.switchToRoute('#chatwindow');
    await shown(b, 'send-in-chat', 20000);
    await b.waitUntil(async () => /Plan\.docx goes out as a message/.test(await textOf(b, 'send-in-chat')), { timeout: 10000, timeoutMsg: 'the dialog never named Plan.docx' });
    await rig.switchToRoute('#docwindow');
  }));

test('a folder made from the top bar takes a document moved into it, on the service too', () =>
  rig.step('folders', async () => {
    const b = rig.browser;
    await $t(b, 'docs-new-folder').click();
    await shown(b, 'docs-folder-dialog');
    await b.waitUntil(async () => (await b.execute(() => document.activeElement?.dataset.testid)) === 'docs-folder-name', { timeout: 5000 });
    await b.keys('Projects');
    await rig.settledShot('docs-new-folder');
    await b.keys('Enter');
    await b.$('[data-testid="docs-folder-row"]').waitForExist({ timeout: 20000 });
    await b.$('[data-testid="docs-doc-row"][data-doc-name="Meeting notes"] [data-testid="docs-doc-move"]').click();
    await shown(b, 'docs-move-dialog');
    await b.$('[data-testid="docs-move-row"][data-folder-name="Projects"]').click();
    await b.$('[data-testid="docs-doc-row"][data-doc-name="Meeting notes"]').waitForExist({ reverse: true, timeout: 10000 });
    await b.$('[data-testid="docs-folder-row"] .row-main').click();
    await b.$('[data-testid="docs-doc-row"][data-doc-name="Meeting notes"]').waitForExist({ timeout: 10000 });
    const folder = (await filesState()).folders.find((f) => f.parentId !== null);
    assert.ok(folder, 'the folder is on the service, under the notes folder');
    await b.waitUntil(async () => (await filesState()).files.filter((f) => f.parentId === folder.id).length === 1, {
      timeout: 20000,
      timeoutMsg: 'the move never reached the service',
    });
    await b.$('[data-testid="docs-crumbs"] .crumb').click();
  }));

/// The tab bar's names, the active one's last.
const activeTabName = (b) => b.execute(() => document.querySelector('.tab.active [data-testid="docs-tab-name"]')?.textContent?.trim() ?? '');

test('five documents saved new while the service is stopped go up once each, and saving each again updates that file', () =>
  rig.step('offline documents', async () => {
    const b = rig.browser;
    // Room in the tab bar for five more.
    while ((await b.$$('[data-testid="docs-tab"]')).length > 3) await b.$('[data-testid="docs-tab-close"]').click();
    const before = (await filesState()).files.length;
    const names = ['Trip 1', 'Trip 2', 'Trip 3', 'Trip 4', 'Trip 5'];
    await rig.stopFake();
    for (const name of names) {
      await $t(b, 'docs-new').click();
      await b.waitUntil(async () => (await b.execute(() => document.activeElement?.dataset.testid)) === 'docs-name', { timeout: 5000 });
      await b.keys(name);
      await visible(b, 'qvdoc-area').click();
      await b.keys(`First draft of ${name}.`);
      await visible(b, 'docs-save').click();
      await b.waitUntil(async () => (await activeTabName(b)) === name, { timeout: 30000, timeoutMsg: `${name} was never saved here` });
    }
    const queued = (await rig.invoke('store_list_outbox')).ok.filter((e) => e.kind === 'file_upload');
    assert.equal(queued.length, 5, 'five uploads wait');

    // Back online: the sync run sends all five in one drain, three at once, to a slow
    // service (each upload answered after a second), so that answers come in together and
    // their promotions are recorded side by side.
    rig.fake.setRoutes([{ method: 'POST', path: '/api/files', passThrough: true, delayHead: 1 }]);
    await rig.startFake();
    await rig.invoke('plugin:event|emit', { event: 'quorvelle://sync-request' });
    await b.waitUntil(async () => (await filesState()).files.length === before + 5 && (await rig.invoke('store_list_outbox')).ok.every((e) => e.kind !== 'file_upload'), {
      timeout: 60000,
      timeoutMsg: 'the five documents never reached the service',
    });
    rig.fake.setRoutes([]);
    const sent = (await filesState()).files.slice(before).map((f) => f.id);

    for (const name of names) {
      await b.$(`//div[@data-testid="docs-tab"][.//*[@data-testid="docs-tab-name" and normalize-space()="${name}"]]//*[@data-testid="docs-tab-name"]`).click();
      await b.waitUntil(async () => (await activeTabName(b)) === name, { timeout: 5000 });
      await visible(b, 'qvdoc-area').click();
      await b.keys(' Second draft.');
      await visible(b, 'docs-save').click();
      await b.waitUntil(async () => (await activeTabName(b)) === name && (await visible(b, 'docs-save').getText()) === 'Saved', {
        timeout: 30000,
        timeoutMsg: `${name} was never saved again`,
      });
    }
    await b.waitUntil(async () => (await rig.invoke('store_list_outbox')).ok.length === 0, { timeout: 60000, timeoutMsg: 'the second saves never left the outbox' });
    const svc = await filesState();
    assert.equal(svc.files.length, before + 5, 'no document went up twice');
    assert.deepEqual(svc.files.slice(before).map((f) => f.id), sent);
    const bodies = svc.files.slice(before).map((f) => fs.readFileSync(gpgDecrypt(f.ciphertextB64), 'utf8'));
    for (const name of names) assert.ok(bodies.some((x) => x.includes(`First draft of ${name}. Second draft.`)), `${name} holds its second save`);
    await rig.settledShot('docs-offline-saved-again');
  }));

test('a new document whose first upload’s answer is lost, saved again before it goes: one document here and on the service', () =>
  rig.step('lost-answer new document', async () => {
    const b = rig.browser;
    const known = new Set((await filesState()).files.map((f) => f.id));
    // The service makes the file of every try (the one file of the upload's key), and the
    // connection closes before each answer.
    rig.fake.setRoutes([{ method: 'POST', path: '/api/files', passThrough: true, dropConnection: true }]);
    const name = 'Lost answer';
    await $t(b, 'docs-new').click();
    await b.waitUntil(async () => (await b.execute(() => document.activeElement?.dataset.testid)) === 'docs-name', { timeout: 5000 });
    await b.keys(name);
    await visible(b, 'qvdoc-area').click();
    await b.keys('First try.');
    await visible(b, 'docs-save').click();
    let made;
    await b.waitUntil(async () => (made = (await filesState()).files.find((f) => !known.has(f.id))) !== undefined && (await activeTabName(b)) === name, {
      timeout: 30000,
      timeoutMsg: 'the first try never reached the service',
    });
    // An hour on (or after any change on the service) the save's walk lists the files in
    // full: the first try's file, under the manifest of then, stays out of the mirror.
    await rig.invoke('store_kv_set', { key: 'files_walk', value: '' });
    const posts = () => rig.fake.requests().filter((r) => r.method === 'POST' && r.path === '/api/files').length;
    const sentBefore = posts();
    await visible(b, 'qvdoc-area').click();
    await b.keys(' Second save.');
    await visible(b, 'docs-save').click();
    await b.waitUntil(async () => posts() > sentBefore && (await rig.invoke('store_kv_get', { key: 'files_walk' })).ok, { timeout: 30000, timeoutMsg: 'the second save never walked' });
    const rows = (await rig.invoke('store_list_files', { trashed: false })).ok;
    assert.ok(!rows.some((f) => f.id === made.id), 'the first try’s file is not a second document');
    rig.fake.setRoutes([]);
    await rig.invoke('plugin:event|emit', { event: 'quorvelle://sync-request' });
    await b.waitUntil(async () => (await rig.invoke('store_list_outbox')).ok.length === 0, { timeout: 60000, timeoutMsg: 'the document never left the outbox' });
    const mine = (await filesState()).files.filter((f) => !known.has(f.id));
    assert.deepEqual(mine.map((f) => f.id), [made.id], 'one file on the service');
    assert.match(fs.readFileSync(gpgDecrypt(mine[0].ciphertextB64), 'utf8'), /First try\. Second save\./);
    const ids = (await rig.invoke('store_list_files', { trashed: false })).ok.map((f) => f.id);
    assert.ok(ids.includes(made.id) && !ids.some((id) => id.startsWith('local:')), JSON.stringify(ids));
  }));

test('Plan open in Notes, then saved offline in the documents window: the save in Notes goes stale, and both texts reach the service', () =>
  rig.step('two windows', async () => {
    const b = rig.browser;
    const docsHandle = await b.getWindowHandle();
    await b.switchToWindow(rig.mainHandle);
    await $t(b, 'apps-trigger').click();
    await shown(b, 'apps-menu');
    await b.$('[role="menuitem"][data-app="notes"]').click();
    const row = b.$('[data-testid="notes-note-row"][data-name="Plan.qvdoc"]');
    await row.waitForExist({ timeout: 30000 });
    await row.$('[data-testid="notes-row-edit"]').click();
    await shown(b, 'qvdoc-area');
    await rig.stopFake();

    await b.switchToWindow(docsHandle);
    await b.$('[data-testid="docs-doc-row"][data-doc-name="Plan"]').click();
    await b.waitUntil(async () => (await activeTabName(b)) === 'Plan', { timeout: 10000, timeoutMsg: 'Plan not active' });
    await visible(b, 'qvdoc-area').click();
    await b.keys(['End']);
    await b.keys(' Edited in Documents.');
    await visible(b, 'docs-save').click();
    await b.waitUntil(async () => (await visible(b, 'docs-save').getText()) === 'Saved', { timeout: 30000, timeoutMsg: 'never "Saved"' });
    assert.ok((await rig.invoke('store_list_outbox')).ok.some((e) => e.kind === 'file_blob_replace'), 'the replace waits');

    await b.switchToWindow(rig.mainHandle);
    await $t(b, 'qvdoc-area').click();
    await b.keys(' Edited in Notes.');
    await $t(b, 'note-save').click();
    await shown(b, 'note-stale');
    assert.equal(await textOf(b, 'note-error'), 'This note was changed on another device after you opened it. Choose above.');
    await rig.settledShot('docs-notes-stale-here');

    await rig.startFake();
    await rig.invoke('plugin:event|emit', { event: 'quorvelle://sync-request' });
    await b.waitUntil(async () => (await rig.invoke('store_list_outbox')).ok.length === 0, { timeout: 60000, timeoutMsg: 'the replace never left the outbox' });
    await $t(b, 'note-keep-copy').click();
    await b.waitUntil(async () => (await textOf(b, 'note-notice')).startsWith('Your version is kept as'), { timeout: 60000, timeoutMsg: 'no copy notice' });
    const bodies = {};
    for (const f of (await filesState()).files) bodies[f.id] = fs.readFileSync(gpgDecrypt(f.ciphertextB64), 'utf8');
    assert.match(bodies[planId] ?? '', /Edited in Documents\./);
    assert.doesNotMatch(bodies[planId] ?? '', /Edited in Notes\./);
    assert.ok(Object.values(bodies).some((x) => /Edited in Notes\./.test(x)), 'the copy keeps the text from Notes');
    await $t(b, 'note-cancel').click();
    await b.switchToWindow(docsHandle);
  }));

test('a save in the documents window still on its way when the main window syncs goes to the service once, with no conflict copy', () =>
  rig.step('two drains', async () => {
    const b = rig.browser;
    const before = (await filesState()).files.length;
    const blob = `/api/files/${encodeURIComponent(planId)}/blob`;
    const patches = () => rig.fake.requests().filter((r) => r.method === 'PATCH' && r.path === blob).length;
    const sentBefore = patches();
    // Each replacement is answered after three seconds: the documents window's drain is still
    // sending it when the main window's sync drains the queue.
    rig.fake.setRoutes([{ method: 'PATCH', path: blob, passThrough: true, delayHead: 3 }]);
    await b.$('[data-testid="docs-doc-row"][data-doc-name="Plan"]').click();
    await b.waitUntil(async () => (await activeTabName(b)) === 'Plan', { timeout: 10000, timeoutMsg: 'Plan not active' });
    await visible(b, 'qvdoc-area').click();
    await b.keys(['End']);
    await b.keys(' Saved once.');
    await visible(b, 'docs-save').click();
    await b.waitUntil(async () => patches() > sentBefore, { timeout: 30000, timeoutMsg: 'the save was never sent' });
    const emitted = rig.fake.requests().length;
    await rig.invoke('plugin:event|emit', { event: 'quorvelle://sync-request' });
    await b.waitUntil(async () => (await visible(b, 'docs-save').getText()) === 'Saved', { timeout: 30000, timeoutMsg: 'never "Saved"' });
    // The main window's sync has had its turn at the queue once it walks (its drains come
    // first), and whatever it kept is sent once the outbox is empty.
    await b.waitUntil(
      async () =>
        rig.fake.requests().slice(emitted).some((r) => r.method === 'GET' && r.path === '/api/files/revision') &&
        (await rig.invoke('store_list_outbox')).ok.length === 0,
      { timeout: 60000, timeoutMsg: 'the sync never walked, or the outbox never emptied' },
    );
    rig.fake.setRoutes([]);
    const svc = await filesState();
    assert.equal(patches() - sentBefore, 1, 'the replacement went once');
    assert.equal(svc.files.length, before, 'no conflict copy');
    const body = fs.readFileSync(gpgDecrypt(svc.files.find((f) => f.id === planId).ciphertextB64), 'utf8');
    assert.match(body, /Saved once\./);
  }));

test('an unsaved edit survives a lock; closing the window with it asks first', () =>
  rig.step('lock and close', async () => {
    const b = rig.browser;
    await visible(b, 'qvdoc-area').click();
    await b.keys(' Kept while locked.');
    await b.switchToWindow(rig.mainHandle);
    await $t(b, 'lock-now').click();
    await shown(b, 'lock-screen');
    await rig.switchToRoute('#docwindow');
    await b.$('[data-testid="root-docs"][data-state="locked"]').waitForExist({ timeout: 10000 });
    await b.switchToWindow(rig.mainHandle);
    await $t(b, 'lock-passphrase').setValue(PASS);
    await $t(b, 'lock-unlock').click();
    await b.waitUntil(async () => !(await $t(b, 'lock-screen').isExisting()), { timeout: 30000 });
    await rig.switchToRoute('#docwindow');
    await b.$('[data-testid="root-docs"][data-state="ready"]').waitForExist({ timeout: 10000 });
    assert.match(await visible(b, 'qvdoc-area').getText(), /Kept while locked\./);
    assert.match(await b.execute(() => document.querySelector('.tab.active [data-testid="docs-tab-name"]')?.textContent ?? ''), / •$/);

    await rig.invoke('plugin:window|close');
    await shown(b, 'confirm-dialog', 10000);
    assert.match(await $t(b, 'confirm-dialog').getText(), /Some open documents have unsaved changes\./);
    await rig.settledShot('docs-unsaved-documents');
    await $t(b, 'confirm-cancel').click();
    assert.equal(await b.$('[data-testid="root-docs"]').isExisting(), true, 'the window stays');

    // Quitting from the main window asks the same question first and quits nothing yet.
    await b.switchToWindow(rig.mainHandle);
    await rig.invoke('plugin:window|close');
    await rig.switchToRoute('#docwindow');
    await shown(b, 'confirm-dialog', 10000);
    assert.match(await $t(b, 'confirm-dialog').getText(), /Some open documents have unsaved changes\./);
    await $t(b, 'confirm-cancel').click();
    assert.ok((await b.getWindowHandles()).includes(rig.mainHandle), 'the main window stays');
    assert.doesNotMatch(rig.appLog(), /quit: detaching the drive/);
  }));

test('"Send in mail" from a document row opens the main window’s composer with the document as Word', () =>
  rig.step('send in mail', async () => {
    const b = rig.browser;
    await b.$('[data-testid="docs-doc-row"][data-doc-name="Plan"] [data-testid="docs-send-mail"]').click();
    await b.switchToWindow(rig.mainHandle);
    await shown(b, 'compose-subject', 20000);
    await b.waitUntil(async () => (await textOf(b, 'attachment-list')).includes('Plan.docx'), { timeout: 20000, timeoutMsg: 'no Plan.docx attached' });
    await rig.settledShot('docs-send-in-mail');
    await $t(b, 'compose-cancel').click();
    await b.waitUntil(async () => !(await $t(b, 'compose-subject').isExisting()), { timeout: 10000 });
  }));

test('"Discard all" lets the held close go: the window is destroyed', () =>
  rig.step('discard all', async () => {
    const b = rig.browser;
    await rig.switchToRoute('#docwindow');
    await rig.invoke('plugin:window|close');
    await shown(b, 'confirm-dialog', 10000);
    // The click lets the window go: on a busy machine it may be gone before the click's
    // answer, which then says so.
    await $t(b, 'confirm-ok').click().catch((e) => {
      if (!/no such window/i.test(e.message)) throw e;
    });
    await b.switchToWindow(rig.mainHandle);
    await b.waitUntil(
      async () => {
        for (const h of await b.getWindowHandles()) {
          await b.switchToWindow(h);
          if ((await b.getUrl()).endsWith('#docwindow')) return false;
        }
        return true;
      },
      { timeout: 10000, timeoutMsg: 'the documents window is still there' },
    );
    await b.switchToWindow(rig.mainHandle);
    assert.match(rig.appLog(), /window destroyed: docs/);
  }));

test('a save whose documents window closes while it is on its way is sent later by the main window, once, with no conflict copy', () =>
  rig.step('window gone mid-send', async () => {
    const b = rig.browser;
    await openDocsWindow(b);
    const before = (await filesState()).files.length;
    const blob = `/api/files/${encodeURIComponent(planId)}/blob`;
    const patches = () => rig.fake.requests().filter((r) => r.method === 'PATCH' && r.path === blob).length;
    const sentBefore = patches();
    rig.fake.setRoutes([{ method: 'PATCH', path: blob, passThrough: true, delayHead: 3 }]);
    await b.$('[data-testid="docs-doc-row"][data-doc-name="Plan"]').click();
    await b.waitUntil(async () => (await activeTabName(b)) === 'Plan', { timeout: 10000, timeoutMsg: 'Plan not active' });
    await visible(b, 'qvdoc-area').click();
    await b.keys(['End']);
    await b.keys(' Sent as the window closed.');
    await visible(b, 'docs-save').click();
    await b.waitUntil(async () => patches() > sentBefore, { timeout: 30000, timeoutMsg: 'the save was never sent' });
    // The window goes before the service answers (asked first, if it still counts the save
    // as unsaved).
    await rig.invoke('plugin:window|close');
    await b.switchToWindow(rig.mainHandle);
    const gone = async () => {
      for (const h of await b.getWindowHandles()) {
        await b.switchToWindow(h);
        if ((await b.getUrl()).endsWith('#docwindow')) {
          if (await $t(b, 'confirm-ok').isExisting()) await $t(b, 'confirm-ok').click().catch(() => {});
          return false;
        }
      }
      return true;
    };
    await b.waitUntil(gone, { timeout: 15000, timeoutMsg: 'the documents window is still there' });
    await b.switchToWindow(rig.mainHandle);
    // The main window's syncs send what is left in the queue. The first send still reaches
    // the service after its window went, so this one is refused as a conflict: with the very
    // content the service took, it is that save, and no copy is kept.
    await b.waitUntil(
      async () => {
        if ((await rig.invoke('store_list_outbox')).ok.length === 0) return true;
        await rig.invoke('plugin:event|emit', { event: 'quorvelle://sync-request' });
        return false;
      },
      { timeout: 60000, interval: 2000, timeoutMsg: 'the save never left the outbox' },
    );
    rig.fake.setRoutes([]);
    const svc = await filesState();
    assert.equal(svc.files.length, before, 'no conflict copy');
    const body = fs.readFileSync(gpgDecrypt(svc.files.find((f) => f.id === planId).ciphertextB64), 'utf8');
    assert.match(body, /Sent as the window closed\./);
  }));
