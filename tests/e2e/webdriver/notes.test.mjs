// The Notes screen in the real app against the fake service: a Markdown note written and
// saved makes the notes folder and reaches the service (its blob decrypts with gpg to the
// text), and its picture on a loopback listener is never fetched, in the read view or the
// preview; a newer version from another device arriving while the note has unsaved edits
// shows the stale bar, and keeping a copy leaves both versions on the service; a save whose
// answer is lost goes again and counts once, without a conflict copy of itself; a document
// note exports to DOCX (unzip -t passes) and prints to PDF through the print view
// (pdftotext finds its text); the compose hand-off stored through the bridge opens the
// main window's composer with the file and the prefill, and "Send in chat" opens the chat
// window's dialog with the note; a rich-text note with bold, italic, underline and
// strike-through and a list keeps the four when opened again, and LibreOffice reads its RTF
// with the bold and italic and the list's items on lines of their own. Screenshots go
// under the build tree.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Rig, $t, shown } from './harness.mjs';
import { STYLED_WORDS, bridge, missingStyles, printToPdf, typeStyledWords } from './steps.mjs';

let rig;
let privateKey;
let pub;
let hits = 0;
let listener;
let port;
const PASS = 'correct horse battery staple';

before(async () => {
  listener = http.createServer((req, res) => {
    hits += 1;
    res.end('no');
  });
  await new Promise((r) => listener.listen(0, '127.0.0.1', r));
  port = listener.address().port;
  rig = await Rig.start('notes');
});
after(async () => {
  await rig?.close();
  listener?.close();
});

const run = (cmd, args, input) => {
  const r = spawnSync(cmd, args, { input, encoding: 'utf8' });
  assert.equal(r.status, 0, `${cmd} ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
};
const { call } = bridge(() => rig);
const fakeFiles = () => rig.fake.admin('POST', '/__fake/files', { username: 'alice', op: 'get' });
const header = async (blob) => JSON.parse(await call('crypto_decrypt_text', { armored: blob }));
const textOf = (b, id) => b.execute((id) => document.querySelector(`[data-testid="${id}"]`)?.textContent ?? '', id);

/// The service's ciphertext (base64, or an armoured text) decrypted with gpg and the
/// account's key.
function gpgDecrypt(ciphertextB64, armored = false) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-gpg-'));
  const base = ['--homedir', home, '--batch', '--quiet', '--pinentry-mode', 'loopback', '--passphrase', PASS];
  try {
    fs.writeFileSync(path.join(home, 'key.asc'), privateKey);
    run('gpg', [...base, '--import', path.join(home, 'key.asc')]);
    fs.writeFileSync(path.join(home, 'in.gpg'), armored ? ciphertextB64 : Buffer.from(ciphertextB64, 'base64'));
    return run('gpg', [...base, '--decrypt', path.join(home, 'in.gpg')]);
  } finally {
    spawnSync('gpgconf', ['--homedir', home, '--kill', 'gpg-agent']);
    fs.rmSync(home, { recursive: true, force: true, maxRetries: 5 });
  }
}

/// A field's value as typing would leave it (the text may hold line breaks).
async function setValue(b, id, text) {
  await b.execute(
    (id, text) => {
      const el = document.querySelector(`[data-testid="${id}"]`);
      el.focus();
      el.value = text;
      el.dispatchEvent(new Event('input', { bubbles: true }));
    },
    id,
    text,
  );
}

async function noteRow(b, filename, timeout = 30000) {
  await b.waitUntil(async () => (await b.$$(`[data-testid="notes-note-row"][data-name="${filename}"]`)).length === 1, {
    timeout,
    timeoutMsg: `no row ${filename}`,
  });
  return b.$(`[data-testid="notes-note-row"][data-name="${filename}"]`);
}

/// Opens the read view of a note; a note just saved is read once its content has come
/// back from the service (the walk fetches it in the background).
async function readNote(b, filename, frame = 'notes-read-frame') {
  await b.waitUntil(
    async () => {
      await (await noteRow(b, filename)).$('.main').click();
      await new Promise((r) => setTimeout(r, 300));
      if (await $t(b, frame).isExisting()) return true;
      await call('plugin:event|emit', { event: 'quorvelle://sync-request', payload: null });
      await new Promise((r) => setTimeout(r, 700));
      return false;
    },
    { timeout: 40000, interval: 100, timeoutMsg: `${filename} never opened` },
  );
  await shown(b, frame);
}

async function saveNew(b, name, typeValue, fill) {
  await $t(b, 'notes-new').click();
  await shown(b, 'note-name');
  if (typeValue) await $t(b, 'note-type').selectByAttribute('value', typeValue);
  await setValue(b, 'note-name', name);
  await fill();
  await rig.settledShot(`notes-editor-${typeValue || 'md'}`);
  await $t(b, 'note-save').click();
  await shown(b, 'notes-rows', 60000);
}

test('a Markdown note reaches the service; its remote picture is never fetched', () =>
  rig.step('markdown', async (b) => {
    await b.switchToWindow(rig.mainHandle);
    const key = await rig.invoke('crypto_generate_key', { userId: 'Alice <alice@quorvelle.com>', passphrase: PASS });
    assert.ok(key.ok, JSON.stringify(key));
    privateKey = key.ok.privateKeyArmored;
    pub = key.ok.publicKeyArmored;
    await rig.fake.admin('PUT', '/__fake/accounts', {
      accounts: [{ username: 'alice', publicKeyArmored: pub, encryptedPrivateKeyArmored: privateKey, feed: [], contacts: [] }],
    });
    await rig.signIn('alice', PASS);

    await $t(b, 'apps-trigger').click();
    await shown(b, 'apps-menu');
    await b.$('[role="menuitem"][data-app="notes"]').click();
    await shown(b, 'notes-empty', 30000);

    const text =
      `# Plan\n\nFirst **steps** here.\n\n- [x] Book the room\n- [ ] Write the outline\n\n![pixel](http://127.0.0.1:${port}/pixel.png)\n\n` +
      `<script>parent.document.title = 'ran'</script>\n\n<img src="http://127.0.0.1:${port}/e.png" onerror="parent.document.title = 'ran'">\n`;
    await saveNew(b, 'Plan', null, async () => {
      await setValue(b, 'note-text', text);
      await $t(b, 'md-preview').click();
      await shown(b, 'note-preview');
      // The task items show their boxes, ticked as the text has them.
      const boxes = await b.execute(() => {
        const d = new DOMParser().parseFromString(document.querySelector('[data-testid="note-preview"]').getAttribute('srcdoc'), 'text/html');
        return Array.from(d.querySelectorAll('ul li'), (li) => li.textContent.trim());
      });
      assert.deepEqual(boxes, ['\u2611Book the room', '\u2610Write the outline']);
      await rig.settledShot('notes-editor-md-preview');
      await $t(b, 'md-write').click();
    });
    await noteRow(b, 'Plan.md');
    const svc = await fakeFiles();
    assert.equal(svc.folders.length, 1, 'one notes folder');
    assert.equal(rig.fake.requests().filter((r) => r.method === 'POST' && r.path === '/api/folders').length, 1);
    const root = JSON.parse(gpgDecrypt(svc.folders[0].headersBlob, true));
    assert.deepEqual([root.name, root.kind], ['Notes', 'notesRoot']);
    assert.match(root.createdAt, /^\d{4}-\d\d-\d\dT/);
    assert.equal(svc.files.length, 1);
    assert.equal(svc.files[0].parentId, svc.folders[0].id);
    assert.equal(gpgDecrypt(svc.files[0].ciphertextB64), text);
    await rig.settledShot('notes-list');

    await readNote(b, 'Plan.md');
    assert.equal(await $t(b, 'notes-read-frame').getAttribute('sandbox'), '');
    await b.switchToFrame(await $t(b, 'notes-read-frame'));
    await b.waitUntil(async () => (await b.execute(() => document.querySelector('h1')?.textContent)) === 'Plan', { timeout: 10000 });
    await b.switchToParentFrame();
    await rig.settledShot('notes-read-md');
    await new Promise((r) => setTimeout(r, 1000));
    assert.equal(hits, 0, 'the listener was never asked');
    assert.notEqual(await b.getTitle(), 'ran', 'nothing in the note ran');
    await $t(b, 'notes-back').click();
  }));

test('a version from another device while editing: the stale bar, and the copy keeps both', () =>
  rig.step('stale', async (b) => {
    await (await noteRow(b, 'Plan.md')).$('[data-testid="notes-row-edit"]').click();
    await shown(b, 'note-text');
    await $t(b, 'note-text').addValue('My unsaved line.\n');
    const svc = await fakeFiles();
    const theirs = '# Plan\n\nEdited on the phone.\n';
    const ciphertextB64 = await call('crypto_encrypt_binary_b64', { plaintextB64: Buffer.from(theirs).toString('base64'), recipients: [pub] });
    const upd = await rig.fake.admin('POST', '/__fake/files', { username: 'alice', op: 'update', change: { id: svc.files[0].id, ciphertextB64, sizeBytes: theirs.length } });
    assert.ok(upd.ok);
    await b.waitUntil(
      async () => {
        await call('plugin:event|emit', { event: 'quorvelle://sync-request', payload: null });
        await new Promise((r) => setTimeout(r, 800));
        return $t(b, 'note-stale').isExisting();
      },
      { timeout: 45000, interval: 200, timeoutMsg: 'no stale bar' },
    );
    assert.match(await textOf(b, 'note-stale'), /This note was changed on another device after you opened it\./);
    await rig.settledShot('notes-stale');
    await $t(b, 'note-keep-copy').click();
    await b.waitUntil(async () => (await textOf(b, 'note-notice')).startsWith('Your version is kept as'), { timeout: 60000, timeoutMsg: 'no copy notice' });
    assert.equal(await textOf(b, 'note-notice'), 'Your version is kept as “Plan (copy from this Linux PC).md”; this is now the server version.');
    assert.equal(await $t(b, 'note-text').getValue(), theirs);
    const after = await fakeFiles();
    const byName = {};
    for (const f of after.files) byName[(await header(f.headersBlob)).filename] = gpgDecrypt(f.ciphertextB64);
    assert.deepEqual(Object.keys(byName).sort(), ['Plan (copy from this Linux PC).md', 'Plan.md']);
    assert.equal(byName['Plan.md'], theirs);
    assert.ok(byName['Plan (copy from this Linux PC).md'].includes('My unsaved line.'));
    await $t(b, 'note-cancel').click();
    await shown(b, 'notes-rows');
  }));

test('a save whose answer is lost is sent again and counts once: no conflict copy of its own first try', () =>
  rig.step('lost-answer', async (b) => {
    const nameOf = async (f) => (await header(f.headersBlob)).filename;
    const before = await fakeFiles();
    let plan;
    for (const f of before.files) if ((await nameOf(f)) === 'Plan.md') plan = f;
    await (await noteRow(b, 'Plan.md')).$('[data-testid="notes-row-edit"]').click();
    await shown(b, 'note-text');
    await $t(b, 'note-text').addValue('A line whose answer is lost.\n');
    // The service takes the new content, and the connection closes before its answer.
    rig.fake.setRoutes([{ method: 'PATCH', path: `/api/files/${plan.id}/blob`, passThrough: true, dropConnection: true, times: 1 }]);
    await $t(b, 'note-save').click();
    await b.waitUntil(async () => (await fakeFiles()).files.find((f) => f.id === plan.id).version === plan.version + 1, { timeout: 20000 });
    rig.fake.setRoutes([]);
    const blobSends = () => rig.fake.requests().filter((r) => r.method === 'PATCH' && r.path === `/api/files/${plan.id}/blob`).length;
    await b.waitUntil(
      async () => {
        await call('plugin:event|emit', { event: 'quorvelle://sync-request', payload: null });
        await new Promise((r) => setTimeout(r, 800));
        return blobSends() >= 2 && !(await call('store_list_outbox')).some((e) => e.kind === 'file_blob_replace');
      },
      { timeout: 45000, interval: 200, timeoutMsg: 'the save was not sent again' },
    );
    const after = await fakeFiles();
    const names = [];
    for (const f of after.files) names.push(await nameOf(f));
    assert.deepEqual(names.sort(), ['Plan (copy from this Linux PC).md', 'Plan.md'], 'no conflict copy');
    const mine = after.files.find((f) => f.id === plan.id);
    assert.equal(mine.version, plan.version + 1);
    assert.ok(gpgDecrypt(mine.ciphertextB64).includes('A line whose answer is lost.'));
    assert.doesNotMatch(await b.execute(() => document.body.innerText), /changed somewhere else/);
    await $t(b, 'note-cancel').click().catch(() => {});
    await shown(b, 'notes-rows');
  }));

test('a document note exports to DOCX and prints to PDF; plain and rich notes read back', () =>
  rig.step('document', async (b) => {
    await saveNew(b, 'Report', 'qvdoc', async () => {
      await shown(b, 'qvdoc-area');
      await $t(b, 'qvdoc-area').click();
      await b.keys('Quarterly figures are in.');
    });
    await readNote(b, 'Report.qvdoc');
    await shown(b, 'notes-export-docx');
    await rig.settledShot('notes-read-qvdoc');

    const docx = path.join(rig.dir, 'Report.docx');
    await $t(b, 'notes-export-docx').click();
    let dialog;
    await b.waitUntil(async () => (dialog = (await rig.invoke('test_answer_file_dialog', { paths: [docx] })).ok)?.answered === true, {
      timeout: 20000,
      interval: 200,
      timeoutMsg: 'no save dialog',
    });
    assert.equal(dialog.name, 'Report.docx');
    await b.waitUntil(() => fs.existsSync(docx) && fs.statSync(docx).size > 0, { timeout: 20000 });
    run('unzip', ['-tq', docx]);
    assert.match(run('unzip', ['-p', docx, 'word/document.xml']), /Quarterly figures are in\./);

    await $t(b, 'notes-export-pdf').click();
    await shown(b, 'print-view');
    await rig.settledShot('notes-print-view');
    const pdf = path.join(rig.dir, 'Report.pdf');
    await printToPdf(rig, b, pdf);
    assert.match(run('pdftotext', [pdf, '-']), /Quarterly figures are in\./);
    await $t(b, 'print-close').click();
    await $t(b, 'notes-back').click();

    await saveNew(b, 'Todo', 'txt', () => setValue(b, 'note-text', 'milk\neggs'));
    await saveNew(b, 'Letter', 'rtf', async () => {
      await $t(b, 'rich-editor-region').click();
      await b.keys('Dear reader');
    });
    await readNote(b, 'Todo.txt', 'notes-read-text');
    assert.equal(await textOf(b, 'notes-read-text'), 'milk\neggs');
    await rig.settledShot('notes-read-txt');
    await $t(b, 'notes-back').click();
    await readNote(b, 'Letter.rtf');
    await rig.settledShot('notes-read-rtf');
    await $t(b, 'notes-back').click();
    await rig.settledShot('notes-list-kinds');
    const size = await b.getWindowSize();
    await b.setWindowSize(800, 600);
    await b.waitUntil(() => b.execute(() => window.innerWidth <= 800), { timeout: 5000 });
    await rig.settledShot('notes-list-800x600');
    await b.setWindowSize(size.width, size.height);
  }));

/// LibreOffice's reading of `file` converted to `to` (each run with a profile of its own).
function libreOffice(file, to, ext) {
  const out = path.join(rig.dir, 'lo-out');
  run('soffice', [`-env:UserInstallation=file://${rig.dir}/lo-profile`, '--headless', '--convert-to', to, '--outdir', out, file]);
  return fs.readFileSync(path.join(out, `${path.basename(file, path.extname(file))}.${ext}`), 'utf8');
}

test('a rich-text note keeps bold, italic, underline and strike-through, reopened and in LibreOffice; its list items stay apart', () =>
  rig.step('rich-note', async (b) => {
    await saveNew(b, 'Styled', 'rtf', async () => {
      const typed = await typeStyledWords(b, '[data-testid="note-editor"]');
      assert.deepEqual(await missingStyles(b, typed), [], typed);
      // A list typed on the next lines, then a line after it.
      await b.keys(['End', 'Enter']);
      await b.$('[data-testid="note-editor"] [role="toolbar"] button[aria-label="Bulleted list"]').click();
      // (Each key on its own: the engine acts on one Enter before it takes the next.)
      for (const k of ['first item', 'Enter', 'second item', 'Enter', 'Enter', 'Unicode: é']) await b.keys(k);
    });
    const svc = await fakeFiles();
    let file;
    for (const f of svc.files) if ((await header(f.headersBlob)).filename === 'Styled.rtf') file = f;
    assert.ok(file, 'the note reached the service');
    const rtf = path.join(rig.dir, 'Styled.rtf');
    fs.writeFileSync(rtf, gpgDecrypt(file.ciphertextB64));

    // Opened again here: the editor shows what was typed.
    await readNote(b, 'Styled.rtf');
    await rig.settledShot('notes-read-rich-styles');
    await $t(b, 'notes-read-edit').click();
    await shown(b, 'rich-editor-region');
    const reopened = await b.execute(() => document.querySelector('[data-testid="note-editor"] [data-testid="rich-editor-region"]').innerHTML);
    assert.deepEqual(await missingStyles(b, reopened), [], reopened);
    await rig.settledShot('notes-editor-rich-reopened');
    await $t(b, 'note-cancel').click();
    await shown(b, 'notes-rows', 20000);

    // LibreOffice: the bold and italic words, and each item and the line after the list
    // on a line of its own.
    const html = libreOffice(rtf, 'html', 'html');
    assert.deepEqual(await missingStyles(b, html, { Bold: STYLED_WORDS.Bold, Italic: STYLED_WORDS.Italic }), [], html);
    // (A bullet and a tab may stand before an item.)
    const lines = libreOffice(rtf, 'txt:Text (encoded):UTF8', 'txt')
      .split(/\r?\n/)
      .map((l) => l.replace(/^[\s•\u2022-]+/, '').trim());
    for (const line of ['first item', 'second item', 'Unicode: é']) assert.ok(lines.includes(line), `no line ${JSON.stringify(line)} in ${JSON.stringify(lines)}`);
  }));

test('hand-offs: to the composer through the bridge, and Send in chat', () =>
  rig.step('hand-offs', async (b) => {
    const svc = await fakeFiles();
    let plan;
    for (const f of svc.files) if ((await header(f.headersBlob)).filename === 'Plan.md') plan = f;
    const json = JSON.stringify({ files: [{ id: plan.id, headersBlob: plan.headersBlob }], prefill: { subject: 'The plan', body: 'See attached.' } });
    await call('handoff_set', { key: 'compose-with', json });
    await call('test_emit', { event: 'quorvelle://compose-with', payload: null });
    await shown(b, 'compose-subject', 20000);
    assert.equal(await $t(b, 'compose-subject').getValue(), 'The plan');
    assert.match(await $t(b, 'compose-body').getValue(), /^See attached\./);
    await b.waitUntil(async () => (await textOf(b, 'attachment-list')).includes('Plan.md'), { timeout: 20000, timeoutMsg: 'no attachment' });
    assert.equal(await $t(b, 'notes').isDisplayed(), false, 'the notes step aside for the composer');
    await rig.settledShot('notes-compose-handoff');
    assert.deepEqual(await rig.invoke('handoff_take', { key: 'compose-with' }), { ok: null });
    await $t(b, 'compose-cancel').click();
    await b.waitUntil(async () => !(await $t(b, 'compose-subject').isExisting()), { timeout: 10000 });
    await shown(b, 'notes-rows');

    await (await noteRow(b, 'Plan.md')).$('[data-testid="notes-row-chat"]').click();
    await rig.switchToRoute('#chatwindow');
    await shown(b, 'send-in-chat', 30000);
    assert.match(await textOf(b, 'send-in-chat'), /Plan\.md goes out as a message/);
    await rig.settledShot('notes-send-in-chat');
    await b.switchToWindow(rig.mainHandle);
  }));
