// The files window in the real app against the fake service: opened from the apps menu,
// files uploaded by the picker while the service refuses them (the queue popover, then
// "Retry now" once it takes them), a folder dropped by another program (a real drag through
// the X server, qv-drag-source; the overlay's screenshot is fed with test_emit), a PDF previewed and saved, a
// file renamed, moved, trashed, restored and deleted forever, both trashes emptied, and the
// app locked from the main window, once with the note editor open (kept, with its text;
// closing the window then asks about the unsaved note) and once with the preview (closed). After each change the fake's store and the local store
// agree. A new file still waiting to go up when another device trashes its folder (or the
// folder it lies in) goes to the top of Files instead; one in a folder trashed here goes to
// the trash with it, even when a walk runs before the service's answer to its trash comes; a
// file of a folder trashed elsewhere is in the trash as the service's own, and restoring it
// brings the folder back without a second upload; a sharer's name shows without a direction override. Screenshots: list and icon views, queue popover, drop overlay, rejected files,
// preview, editor, unsaved-note question, trash, locked.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { after, before, test } from 'node:test';
import { Rig, $t, shown } from './harness.mjs';
import { bridge } from './steps.mjs';

let rig;
let pub;
const PASS = 'correct horse battery staple';
/// A one-page PDF with a heading.
function onePagePdf() {
  let out = '%PDF-1.4\n';
  const offsets = [];
  const add = (n, body) => {
    offsets[n] = Buffer.byteLength(out, 'latin1');
    out += `${n} 0 obj\n${body}\nendobj\n`;
  };
  const text = 'BT /F1 28 Tf 56 700 Td (Quarterly report) Tj ET BT /F1 14 Tf 56 660 Td (Kept encrypted in Files.) Tj ET';
  add(1, '<< /Type /Catalog /Pages 2 0 R >>');
  add(2, '<< /Type /Pages /Kids [4 0 R] /Count 1 >>');
  add(3, '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>');
  add(4, '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents 5 0 R >>');
  add(5, `<< /Length ${text.length} >>\nstream\n${text}\nendstream`);
  const xref = Buffer.byteLength(out, 'latin1');
  out += 'xref\n0 6\n0000000000 65535 f \n';
  for (let n = 1; n < 6; n++) out += `${String(offsets[n]).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return out;
}
const PDF = onePagePdf();
const AUTOSTART = '/home/user/.config/autostart/x.desktop';
before(async () => {
  rig = await Rig.start('files_window');
});
after(async () => {
  await rig?.close();
});

const { call, seal, sealBytes: sealContent } = bridge(() => rig, () => pub);
const nameOf = async (headersBlob) => {
  const doc = JSON.parse(await call('crypto_decrypt_text', { armored: headersBlob }));
  return doc.filename ?? doc.name;
};
const service = () => rig.fake.admin('POST', '/__fake/files', { username: 'alice', op: 'get' });

/// Waits until nothing is queued and the local rows (id, parent, manifest) are the
/// service's; a sync request now and then brings the walk.
async function level(b, what) {
  let last;
  await b.waitUntil(
    async () => {
      const svc = await service();
      const row = (f) => `${f.id} ${f.parentId ?? '-'} ${f.headersBlob.slice(-32)}`;
      const local = {
        live: (await call('store_list_files', { trashed: false })).map(row).sort(),
        trashed: (await call('store_list_files', { trashed: true })).map(row).sort(),
        folders: (await call('store_list_file_folders')).map(row).sort(),
      };
      const remote = {
        live: svc.files.filter((f) => !f.trashed).map(row).sort(),
        trashed: svc.files.filter((f) => f.trashed).map(row).sort(),
        folders: svc.folders.filter((d) => !d.trashed).map(row).sort(),
      };
      last = { local, remote };
      if ((await call('store_list_outbox')).length === 0 && JSON.stringify(local) === JSON.stringify(remote)) return true;
      await call('plugin:event|emit', { event: 'quorvelle://sync-request', payload: null });
      return false;
    },
    { timeout: 30000, interval: 600, timeoutMsg: `not level after ${what}` },
  ).catch((e) => {
    throw new Error(`${e.message}: ${JSON.stringify(last)}`);
  });
  return service();
}

/// The id of the listed file or folder row with that name.
const rowId = (b, kind, name) =>
  b.execute(
    (kind, name) => [...document.querySelectorAll(`[data-testid="files-${kind}-row"]`)].find((r) => r.querySelector('.name')?.textContent === name)?.dataset.id ?? null,
    kind,
    name,
  );
const row = (b, kind, id) => b.$(`[data-testid="files-${kind}-row"][data-id="${id}"]`);
async function answerDialog(b) {
  await b.waitUntil(async () => (await call('test_answer_dialog', { ok: true })) === true, { timeout: 10000, timeoutMsg: 'no confirm dialog' });
}
/// Answers the chooser that is up (or comes up) with `paths` (null cancels it); answers what
/// it showed once ready: its action, folder and proposed name.
async function answerChooser(b, paths) {
  let asked;
  await b.waitUntil(
    async () => {
      const r = await call('test_answer_file_dialog', { paths });
      if (r?.ready && !asked) asked = r;
      return r?.answered === true;
    },
    { timeout: 15000, timeoutMsg: 'no file chooser' },
  );
  return asked;
}

test('the files window uploads, queues, previews and changes files as the service sees them', () =>
  rig.step('files-window', async (b) => {
    await b.switchToWindow(rig.mainHandle);
    const key = await call('crypto_generate_key', { userId: 'Alice <alice@quorvelle.com>', passphrase: PASS });
    pub = key.publicKeyArmored;
    await rig.fake.admin('PUT', '/__fake/accounts', {
      accounts: [{ username: 'alice', publicKeyArmored: pub, encryptedPrivateKeyArmored: key.privateKeyArmored, feed: [], quota: { usedBytes: 0, limitBytes: 1 << 30, maxFileBytes: 4096, isReadOnly: false } }],
    });
    const manifest = async (filename, contentType, size) => seal({ filename, contentType, sizeBytes: size, uploadedAt: '2026-12-16T09:00:00.000Z' });
    await rig.fake.admin('POST', '/__fake/files', {
      username: 'alice',
      op: 'seed',
      folders: [{ id: 'folder-1', parentId: null, headersBlob: await seal({ name: 'Projects', createdAt: '2026-12-01T00:00:00Z' }), createdAt: '2026-12-01T00:00:00Z' }],
      files: [
        { id: 'file-1', parentId: 'folder-1', headersBlob: await manifest('notes.txt', 'text/plain', 5), sizeBytes: 5, createdAt: '2026-12-01T00:00:00Z', ciphertextB64: await sealContent('notes') },
        { id: 'file-2', parentId: null, headersBlob: await manifest('plan.txt', 'text/plain', 4), sizeBytes: 4, createdAt: '2026-12-02T00:00:00Z', ciphertextB64: await sealContent('plan') },
        { id: 'file-3', parentId: null, headersBlob: await manifest('report.pdf', 'application/pdf', PDF.length), sizeBytes: PDF.length, createdAt: '2026-12-03T00:00:00Z', ciphertextB64: await sealContent(PDF) },
        // A name a share member chose: a path into the autostart folder.
        { id: 'file-4', parentId: 'folder-1', headersBlob: await manifest(AUTOSTART, 'text/plain', 7), sizeBytes: 7, createdAt: '2026-12-04T00:00:00Z', ciphertextB64: await sealContent('desktop') },
        // A name that reads "invoiceexe.pdf" where its direction override is kept.
        { id: 'file-5', parentId: 'folder-1', headersBlob: await manifest('invoice\u202Efdp.exe', 'text/plain', 5), sizeBytes: 5, createdAt: '2026-12-05T00:00:00Z', ciphertextB64: await sealContent('MZ...') },
      ],
    });
    await rig.signIn('alice', PASS);

    await $t(b, 'apps-trigger').click();
    await b.$('[role="menuitem"][data-app="files"]').click();
    await rig.switchToRoute('#fileswindow');
    await shown(b, 'files-screen');
    await row(b, 'file', 'file-3').waitForDisplayed({ timeout: 20000 });
    await level(b, 'the first walk');
    await b.waitUntil(async () => (await $t(b, 'files-quota').getText()) === '0 B of 1.00 GB used', { timeout: 10000 });
    await rig.settledShot('files-window-list');
    await $t(b, 'files-icon-view').click();
    await rig.settledShot('files-window-icons');
    await $t(b, 'files-list-view').click();

    // The picker, while the service refuses uploads: the queue holds them until Retry now.
    const up = path.join(rig.home, 'up');
    fs.mkdirSync(up, { recursive: true });
    fs.writeFileSync(path.join(up, 'alpha.txt'), 'alpha');
    fs.writeFileSync(path.join(up, 'beta.txt'), 'beta!');
    rig.fake.setRoutes([{ method: 'POST', path: '/api/files', status: 500, body: 'busy' }]);
    await $t(b, 'files-upload').click();
    await answerChooser(b, [path.join(up, 'alpha.txt'), path.join(up, 'beta.txt')]);
    await shown(b, 'files-queue');
    await b.waitUntil(async () => (await $t(b, 'files-upload').getText()) === 'Upload', { timeout: 20000 });
    await $t(b, 'files-queue').click();
    await shown(b, 'files-queue-popover');
    await b.waitUntil(async () => (await b.$$('[data-testid="files-queue-row"]').map((r) => r.getAttribute('data-state'))).every((s) => s === 'retrying' || s === 'stuck'), { timeout: 10000 });
    const text = (id) => b.execute((id) => document.querySelector(`[data-testid="${id}"]`)?.textContent.replace(/\s+/g, ' ').trim(), id);
    assert.match(await text('files-queue-popover'), /2 uploads waiting to reach the server[\s\S]*alpha\.txt[\s\S]*failed, (will retry|needs Retry now)/);
    await rig.settledShot('files-window-queue');
    assert.ok(rig.fake.requests().some((r) => r.method === 'POST' && r.path === '/api/files'));
    rig.fake.setRoutes([]);
    await $t(b, 'files-queue-retry').click();
    await $t(b, 'files-queue').waitForExist({ reverse: true, timeout: 20000 });
    let svc = await level(b, 'the retried uploads');
    const names = await Promise.all(svc.files.filter((f) => f.parentId === null).map((f) => nameOf(f.headersBlob)));
    assert.deepEqual(names.sort(), ['alpha.txt', 'beta.txt', 'plan.txt', 'report.pdf']);

    // A dropped folder: its file over the per-file limit is reported, the others go.
    const trip = path.join(rig.home, 'drop', 'Trip');
    fs.mkdirSync(path.join(trip, 'day1'), { recursive: true });
    fs.writeFileSync(path.join(trip, 'day1', 'x.txt'), 'x marks');
    fs.writeFileSync(path.join(trip, 'big.bin'), Buffer.alloc(5000, 7));
    await call('test_emit', { event: 'shell://drag-drop', payload: { type: 'enter', position: { x: 400, y: 300 } } });
    await shown(b, 'files-drop-overlay');
    assert.equal(await text('files-drop-overlay'), 'Drop to upload into Home');
    await rig.settledShot('files-window-drop');
    await call('test_emit', { event: 'shell://drag-drop', payload: { type: 'leave' } });
    await $t(b, 'files-drop-overlay').waitForExist({ reverse: true, timeout: 5000 });
    // The drop itself is a real one: another program drags the folder onto the window.
    const at = await b.execute(() => ({ x: window.screenX + 500, y: window.screenY + 400 }));
    const source = spawnSync(process.env.QV_DRAG_SOURCE, [String(at.x), String(at.y), trip], { env: { ...process.env, DISPLAY: rig.display }, encoding: 'utf8', timeout: 30000 });
    assert.equal(source.status, 0, `the drag source: ${source.stderr}`);
    await shown(b, 'files-rejected');
    assert.match(await text('files-rejected'), /1 file was not uploaded:\s*Trip\/big\.bin: over the 4 KB per-file limit/);
    await $t(b, 'files-drop-overlay').waitForExist({ reverse: true, timeout: 5000 });
    await rig.settledShot('files-window-rejected');
    svc = await level(b, 'the drop');
    const tripRow = svc.folders.find((f) => f.parentId === null && f.id !== 'folder-1');
    assert.equal(await nameOf(tripRow.headersBlob), 'Trip');
    const day1 = svc.folders.find((f) => f.parentId === tripRow.id);
    assert.equal(await nameOf(day1.headersBlob), 'day1');
    assert.deepEqual(await Promise.all(svc.files.filter((f) => f.parentId === day1.id).map((f) => nameOf(f.headersBlob))), ['x.txt']);
    await $t(b, 'files-rejected-dismiss').click();

    // Preview the PDF and save a copy from it: the file on disk is the plaintext.
    await row(b, 'file', 'file-3').doubleClick();
    await shown(b, 'files-preview');
    await b.waitUntil(() => b.execute(() => document.querySelector('[data-testid="pdf-page"]')?.getAttribute('data-drawn') === 'true'), {
      timeout: 15000,
      timeoutMsg: 'the PDF page was not drawn',
    });
    await rig.settledShot('files-window-preview');
    // The page follows the window down to its smallest: the pane's width less 24 px.
    const pageWidth = () =>
      b.execute(() => {
        const pane = document.querySelector('[data-testid="pdf-viewer"]');
        const canvas = document.querySelector('[data-testid="pdf-page"][data-drawn="true"] canvas');
        return { pane: pane.clientWidth, page: canvas ? canvas.getBoundingClientRect().width : 0 };
      });
    const wide = await pageWidth();
    assert.equal(wide.page, wide.pane - 24);
    const size = await b.getWindowSize();
    await b.setWindowSize(800, 600);
    let last;
    await b.waitUntil(async () => (last = await pageWidth()).pane < wide.pane && last.page === last.pane - 24, {
      timeout: 10000,
      timeoutMsg: 'the page did not follow the resize',
    }).catch((e) => {
      throw new Error(`${e.message}: ${JSON.stringify(last)}`);
    });
    await rig.settledShot('files-window-preview-800x600');
    await b.setWindowSize(size.width, size.height);
    const copy = path.join(rig.home, 'report-copy.pdf');
    await $t(b, 'files-preview-save').click();
    const pdfAsked = await answerChooser(b, [copy]);
    assert.deepEqual([pdfAsked.action, pdfAsked.name], ['save', 'report.pdf']);
    await b.waitUntil(() => fs.existsSync(copy) && fs.readFileSync(copy, 'utf8') === PDF, { timeout: 10000, timeoutMsg: 'copy not written' });
    await $t(b, 'files-preview-close').click();

    // Rename, then move into the subfolder.
    await row(b, 'file', 'file-2').click();
    await $t(b, 'files-rename').click();
    await shown(b, 'files-name-field');
    await $t(b, 'files-name-field').setValue('plan-v2.txt');
    await $t(b, 'files-name-save').click();
    svc = await level(b, 'the rename');
    assert.equal(await nameOf(svc.files.find((f) => f.id === 'file-2').headersBlob), 'plan-v2.txt');

    // Edit the note; the app's lock keeps the editor, hidden, with its unsaved text.
    await row(b, 'file', 'file-2').click();
    await $t(b, 'files-edit').click();
    await shown(b, 'note-text');
    await b.execute((text) => {
      const el = document.querySelector('[data-testid="note-text"]');
      el.focus();
      el.value = text;
      el.dispatchEvent(new Event('input', { bubbles: true }));
    }, 'plan, edited');
    const filesHandle = await b.getWindowHandle();
    await b.switchToWindow(rig.mainHandle);
    await $t(b, 'lock-now').click();
    await shown(b, 'lock-screen');
    await b.switchToWindow(filesHandle);
    await shown(b, 'window-locked');
    assert.equal(await $t(b, 'note-text').isDisplayed(), false);
    await b.switchToWindow(rig.mainHandle);
    await $t(b, 'lock-passphrase').setValue(PASS);
    await $t(b, 'lock-unlock').click();
    await b.waitUntil(async () => !(await $t(b, 'lock-screen').isExisting()), { timeout: 30000 });
    await b.switchToWindow(filesHandle);
    await shown(b, 'note-text');
    assert.equal(await $t(b, 'note-text').getValue(), 'plan, edited');
    await rig.settledShot('files-window-editor');
    // Closing the window with the unsaved note asks first; "Keep editing" keeps both.
    await rig.invoke('plugin:window|close');
    await shown(b, 'confirm-dialog', 10000);
    assert.match(await $t(b, 'confirm-dialog').getText(), /“plan-v2\.txt” has unsaved changes\./);
    await rig.settledShot('files-window-unsaved-note');
    await $t(b, 'confirm-cancel').click();
    assert.equal(await $t(b, 'note-text').getValue(), 'plan, edited');
    await $t(b, 'note-save').click();
    await $t(b, 'files-editor').waitForExist({ reverse: true, timeout: 15000 });
    svc = await level(b, 'the edit');
    const edited = svc.files.find((f) => f.id === 'file-2');
    assert.equal(Buffer.from(await call('crypto_decrypt_binary_b64', { ciphertextB64: edited.ciphertextB64 }), 'base64').toString('utf8'), 'plan, edited');

    await row(b, 'file', 'file-2').click();
    await $t(b, 'files-move').click();
    await b.$('[data-testid="files-move-target"][data-id="folder-1"]').click();
    svc = await level(b, 'the move');
    assert.equal(svc.files.find((f) => f.id === 'file-2').parentId, 'folder-1');

    // Trash, restore, trash again and delete forever.
    await row(b, 'folder', 'folder-1').doubleClick();

    // A file named with an absolute path is saved under its last segment alone, from the
    // chooser's default folder, never from the folder it names (a chooser asked to start in a
    // folder is ready only once it shows it).
    await row(b, 'file', 'file-4').click();
    assert.equal(await b.execute(() => document.querySelector('[data-testid="files-file-row"][data-id="file-5"] .name')?.textContent), 'invoicefdp.exe');
    await rig.settledShot('files-window-member-names');
    await $t(b, 'files-save-copy').click();
    const asked = await answerChooser(b, null);
    assert.deepEqual([asked.action, asked.name], ['save', 'x.desktop']);
    assert.notEqual(asked.folder, path.dirname(AUTOSTART));
    await $t(b, 'files-save-copy').waitForEnabled({ timeout: 10000 });
    await row(b, 'file', 'file-2').click();
    await $t(b, 'files-trash').click();
    svc = await level(b, 'the trash');
    assert.ok(svc.files.find((f) => f.id === 'file-2').trashed);
    await $t(b, 'files-trash-view').click();
    await row(b, 'file', 'file-2').waitForDisplayed({ timeout: 10000 });
    await rig.settledShot('files-window-trash');
    await row(b, 'file', 'file-2').click();
    await $t(b, 'files-restore').click();
    svc = await level(b, 'the restore');
    assert.equal(svc.files.find((f) => f.id === 'file-2').trashed, false);
    await $t(b, 'files-back').click();
    await row(b, 'file', 'file-2').click();
    await $t(b, 'files-trash').click();
    await $t(b, 'files-trash-view').click();
    await row(b, 'file', 'file-2').waitForDisplayed({ timeout: 10000 });
    await row(b, 'file', 'file-2').click();
    await $t(b, 'files-delete-forever').click();
    await answerDialog(b);
    svc = await level(b, 'the delete');
    assert.ok(!svc.files.some((f) => f.id === 'file-2'));

    // Both trashes: the server's first (this device keeps its copy), then the local one.
    await $t(b, 'files-back').click();
    await row(b, 'file', 'file-1').click();
    await $t(b, 'files-trash').click();
    await level(b, 'trashing notes.txt');
    await $t(b, 'files-trash-view').click();
    await $t(b, 'files-empty-trash').click();
    await answerDialog(b);
    await b.waitUntil(async () => !(await service()).files.some((f) => f.trashed), { timeout: 15000, timeoutMsg: 'server trash not emptied' });
    await b.waitUntil(async () => (await call('store_list_files', { trashed: true })).some((f) => f.id === 'file-1' && f.serverPurgedAt), {
      timeout: 15000,
      timeoutMsg: 'the local copy was not kept',
    });
    // The store is done before the screen: the busy dialog goes once the listing is read again.
    await $t(b, 'files-empty-local').waitForClickable({ timeout: 15000 });
    await $t(b, 'files-empty-local').click();
    await answerDialog(b);
    await b.waitUntil(async () => (await call('store_list_files', { trashed: true })).length === 0, { timeout: 10000, timeoutMsg: 'local trash not emptied' });
    // The local emptying's busy dialog, too, goes once the listing is read again.
    await $t(b, 'files-busy').waitForExist({ reverse: true, timeout: 15000 });
    await level(b, 'both empties');
    await $t(b, 'files-back').click();

    // Lock from the main window with the preview open: the lock panel, no preview.
    await b.$('.crumb').click();
    await row(b, 'file', 'file-3').doubleClick();
    await shown(b, 'files-preview');
    await b.switchToWindow(rig.mainHandle);
    await $t(b, 'lock-now').click();
    await b.switchToWindow(filesHandle);
    await shown(b, 'window-locked');
    assert.equal(await $t(b, 'files-preview').isExisting(), false);
    await rig.settledShot('files-window-locked');
    assert.equal(await rowId(b, 'file', 'report.pdf'), 'file-3');
  }));

test('at 800×600 a long folder scrolls under the toolbar; a failed open far down shows its error in view; the preview hides the list', () =>
  rig.step('files-window-small', async (b) => {
    // The first test left the app locked with this window open.
    const filesHandle = await b.getWindowHandle();
    await b.switchToWindow(rig.mainHandle);
    await $t(b, 'lock-passphrase').setValue(PASS);
    await $t(b, 'lock-unlock').click();
    await b.waitUntil(async () => !(await $t(b, 'lock-screen').isExisting()), { timeout: 30000 });
    await b.switchToWindow(filesHandle);
    await shown(b, 'files-screen');

    // A folder of forty small notes and, last by name, a file far too large to preview.
    const notes = Array.from({ length: 40 }, (_, i) => `note-${String(i + 1).padStart(2, '0')}.txt`);
    const files = [];
    for (const [i, name] of notes.entries()) {
      files.push({
        id: `long-${i}`,
        parentId: 'folder-long',
        headersBlob: await seal({ filename: name, contentType: 'text/plain', sizeBytes: 4, uploadedAt: '2026-12-16T09:00:00.000Z' }),
        sizeBytes: 4,
        createdAt: '2026-12-10T00:00:00Z',
        ciphertextB64: await sealContent(`n${i}`),
      });
    }
    const huge = 101 * 1024 * 1024;
    files.push({
      id: 'long-huge',
      parentId: 'folder-long',
      headersBlob: await seal({ filename: 'zz-disk-image.iso', contentType: 'application/octet-stream', sizeBytes: huge, uploadedAt: '2026-12-16T09:00:00.000Z' }),
      sizeBytes: huge,
      createdAt: '2026-12-10T00:00:00Z',
      ciphertextB64: await sealContent('x'),
    });
    await rig.fake.admin('POST', '/__fake/files', {
      username: 'alice',
      op: 'seed',
      folders: [{ id: 'folder-long', parentId: null, headersBlob: await seal({ name: 'A folder with a rather long name for a narrow window', createdAt: '2026-12-01T00:00:00Z' }), createdAt: '2026-12-01T00:00:00Z' }],
      files,
    });
    // The seed replaces the service's files; this device keeps its own trashed copies, so
    // only the live rows are waited for.
    await b.waitUntil(
      async () => {
        if ((await call('store_list_files', { trashed: false })).filter((f) => f.parentId === 'folder-long').length === files.length) return true;
        await call('plugin:event|emit', { event: 'quorvelle://sync-request', payload: null });
        return false;
      },
      { timeout: 30000, interval: 600, timeoutMsg: 'the long folder did not arrive' },
    );
    await b.setWindowSize(800, 600);
    await row(b, 'folder', 'folder-long').waitForDisplayed({ timeout: 20000 });
    await row(b, 'folder', 'folder-long').doubleClick();
    await row(b, 'file', 'long-0').waitForDisplayed({ timeout: 20000 });
    await row(b, 'file', 'long-3').click();
    // The toolbar keeps each of its groups whole: the list and icon switches share a row.
    const rect = (id) => b.execute((id) => JSON.parse(JSON.stringify(document.querySelector(`[data-testid="${id}"]`).getBoundingClientRect())), id);
    const [list, icons] = [await rect('files-list-view'), await rect('files-icon-view')];
    assert.equal(list.top, icons.top, 'the view switches are on one row');
    await rig.settledShot('files-window-800x600-selection');

    // Far down the listing, the too-large file: its error shows above the listing, in view.
    await row(b, 'file', 'long-huge').scrollIntoView();
    assert.ok((await b.execute(() => document.querySelector('[data-testid="files-scroll"]').scrollTop)) > 0, 'the listing scrolled');
    await row(b, 'file', 'long-huge').doubleClick();
    await shown(b, 'files-error');
    assert.equal(await $t(b, 'files-error').getText(), '“zz-disk-image.iso” is 101.0 MB — too large to show here. Save a copy, or open it from the drive.');
    const seen = await b.execute(() => {
      const r = document.querySelector('[data-testid="files-error"]').getBoundingClientRect();
      const pane = document.querySelector('[data-testid="files-screen"] .main').getBoundingClientRect();
      return { r: JSON.parse(JSON.stringify(r)), pane: JSON.parse(JSON.stringify(pane)), h: window.innerHeight };
    });
    assert.ok(seen.r.height > 0 && seen.r.top >= seen.pane.top && seen.r.bottom <= Math.min(seen.pane.bottom, seen.h), `the error line is out of view: ${JSON.stringify(seen)}`);
    await rig.settledShot('files-window-800x600-error-after-scroll');

    // A preview over the scrolled list: nothing of the list (its scroll bar included) shows.
    await row(b, 'file', 'long-39').doubleClick();
    await shown(b, 'files-preview');
    await b.waitUntil(async () => /n39/.test(await $t(b, 'files-preview').getText()), { timeout: 15000, timeoutMsg: 'the note was not shown' });
    assert.equal(await b.execute(() => getComputedStyle(document.querySelector('[data-testid="files-screen"] .body')).visibility), 'hidden');
    await rig.settledShot('files-window-800x600-preview');
    await $t(b, 'files-preview-close').click();
    await $t(b, 'files-preview').waitForExist({ reverse: true, timeout: 5000 });
    await row(b, 'file', 'long-39').waitForDisplayed({ timeout: 5000 });
  }));

test('a new file waiting to go up into a folder another device trashed goes to the top of Files', () =>
  rig.step('files-window-trashed-target', async (b) => {
    // The second test left the long folder open at 800×600.
    await b.setWindowSize(1280, 800);
    const up = path.join(rig.home, 'up');
    fs.writeFileSync(path.join(up, 'late.txt'), 'late');
    // The service is full for now (nothing is counted against the upload), so it waits.
    rig.fake.setRoutes([{ method: 'POST', path: '/api/files', status: 507, body: '{"error":"storage_full"}' }]);
    await $t(b, 'files-upload').click();
    await answerChooser(b, [path.join(up, 'late.txt')]);
    await shown(b, 'files-queue');
    const waiting = (await call('store_list_files', { trashed: false })).find((f) => f.id.startsWith('local:') && f.parentId === 'folder-long');
    assert.ok(waiting, 'the new file is in the long folder');
    // Another device trashes the folder; a sync brings that here while the upload waits.
    assert.deepEqual(await rig.fake.admin('POST', '/__fake/files', { username: 'alice', op: 'trash_folder', id: 'folder-long' }), { ok: true });
    await b.waitUntil(
      async () => {
        if (!(await call('store_list_file_folders')).some((f) => f.id === 'folder-long')) return true;
        await call('plugin:event|emit', { event: 'quorvelle://sync-request', payload: null });
        return false;
      },
      { timeout: 30000, interval: 600, timeoutMsg: 'the trashed folder never reached this device' },
    );
    // (The files of the trashed folder stay in it on the service: no full level here.)
    const before = new Set((await service()).files.map((f) => f.id));
    rig.fake.setRoutes([]);
    let late = null;
    await b.waitUntil(
      async () => {
        await call('plugin:event|emit', { event: 'quorvelle://sync-request', payload: null });
        if ((await call('store_list_outbox')).length > 0) return false;
        late = (await service()).files.find((f) => !before.has(f.id)) ?? null;
        return late !== null;
      },
      { timeout: 30000, interval: 600, timeoutMsg: 'late.txt never reached the service' },
    );
    assert.equal(await nameOf(late.headersBlob), 'late.txt');
    assert.deepEqual([late.parentId, late.trashed], [null, false]);
    assert.equal(Buffer.from(await call('crypto_decrypt_binary_b64', { ciphertextB64: late.ciphertextB64 }), 'base64').toString('utf8'), 'late');
    await b.$('.crumb').click();
    await row(b, 'file', late.id).waitForDisplayed({ timeout: 15000 });
    await rig.settledShot('files-window-trashed-target');
  }));

test('a file of a folder another device trashed is in the trash as the service’s own; restored, it brings the folder back and is there once', () =>
  rig.step('files-window-restore-trashed', async (b) => {
    // The long folder went to the trash on another device in the step before; the service
    // keeps its files in it as they were.
    const count = (await service()).files.length;
    await $t(b, 'files-trash-view').click();
    await row(b, 'file', 'long-39').waitForDisplayed({ timeout: 15000 });
    assert.equal(await row(b, 'file', 'long-39').$('.badge-local').isExisting(), false, 'long-39 shows as only on this device');
    // Names cut short in the trash show whole on hover, the service's files without content here too.
    const names = await b.execute(() =>
      [...document.querySelectorAll('[data-testid="files-trashed-folder"] .name, [data-testid="files-file-row"] .name')].map((n) => [n.textContent, n.getAttribute('title')]),
    );
    assert.ok(names.length >= 2, JSON.stringify(names));
    for (const [name, title] of names) assert.equal(title, name, `${name} has no tooltip in the trash`);
    await row(b, 'file', 'long-39').click();
    await $t(b, 'files-restore').click();
    let svc;
    await b.waitUntil(
      async () => {
        await call('plugin:event|emit', { event: 'quorvelle://sync-request', payload: null });
        if ((await call('store_list_outbox')).length > 0) return false;
        svc = await service();
        return svc.folders.find((d) => d.id === 'folder-long')?.trashed === false && (await call('store_list_file_folders')).some((d) => d.id === 'folder-long');
      },
      { timeout: 30000, interval: 600, timeoutMsg: 'the restore never brought the folder back' },
    );
    assert.equal(svc.files.length, count, 'the restore made a file on the service');
    assert.equal(svc.files.find((f) => f.id === 'long-39')?.trashed, false);
    const live = await call('store_list_files', { trashed: false });
    assert.deepEqual([live.filter((f) => f.id === 'long-39').length, live.filter((f) => f.id.startsWith('local:')).length], [1, 0]);
    await $t(b, 'files-back').click();
    await row(b, 'folder', 'folder-long').waitForDisplayed({ timeout: 15000 });
  }));

test('a new file waiting in a folder trashed here stays in the trash with it; one in a subfolder of a folder trashed elsewhere goes to the top', () =>
  rig.step('files-window-trashed-subtree', async (b) => {
    const folder = async (id, parentId, name) => ({ id, parentId, headersBlob: await seal({ name, createdAt: '2026-12-01T00:00:00Z' }), createdAt: '2026-12-01T00:00:00Z' });
    const start = await service();
    await rig.fake.admin('POST', '/__fake/files', {
      username: 'alice',
      op: 'seed',
      folders: [...start.folders, await folder('folder-here', null, 'Here'), await folder('folder-away', null, 'Away'), await folder('folder-away-in', 'folder-away', 'Away inside')],
      files: start.files,
    });
    await b.waitUntil(
      async () => {
        if ((await call('store_list_file_folders')).some((f) => f.id === 'folder-away-in')) return true;
        await call('plugin:event|emit', { event: 'quorvelle://sync-request', payload: null });
        return false;
      },
      { timeout: 30000, interval: 600, timeoutMsg: 'the new folders never reached this device' },
    );
    const up = path.join(rig.home, 'up');
    fs.writeFileSync(path.join(up, 'here.txt'), 'here');
    fs.writeFileSync(path.join(up, 'away.txt'), 'away');
    // The service is full for now, so both uploads wait.
    rig.fake.setRoutes([{ method: 'POST', path: '/api/files', status: 507, body: '{"error":"storage_full"}' }]);
    const uploadInto = async (chain, file) => {
      await b.$('.crumb').click();
      for (const [id, name] of chain) {
        // (a double click that lands while the listing is redrawn only selects: again then)
        await b.waitUntil(
          async () => {
            const at = await b.execute(() => document.querySelector('[data-testid="files-crumbs"] .crumb.active')?.textContent);
            if (at === name) return true;
            if (await row(b, 'folder', id).isDisplayed()) await row(b, 'folder', id).doubleClick();
            return false;
          },
          { timeout: 15000, interval: 500, timeoutMsg: `never got into ${name}` },
        );
      }
      await $t(b, 'files-upload').click();
      await answerChooser(b, [path.join(up, file)]);
      await shown(b, 'files-queue');
    };
    await uploadInto([['folder-here', 'Here']], 'here.txt');
    await uploadInto([['folder-away', 'Away'], ['folder-away-in', 'Away inside']], 'away.txt');
    const waiting = async () => (await call('store_list_files', { trashed: false })).filter((f) => f.id.startsWith('local:') && ['folder-here', 'folder-away-in'].includes(f.parentId));
    await b.waitUntil(async () => (await waiting()).length === 2, { timeout: 15000, timeoutMsg: 'both new files wait in their folders' });
    // The user trashes "Here" with its new file: the service takes it at once but answers
    // late, and a walk runs in between. Another device trashes "Away".
    rig.fake.setRoutes([
      { method: 'POST', path: '/api/files', status: 507, body: '{"error":"storage_full"}' },
      { method: 'DELETE', path: '/api/folders/folder-here', times: 1, passThrough: true, delayAnswer: 6 },
    ]);
    await b.$('.crumb').click();
    await row(b, 'folder', 'folder-here').click();
    await $t(b, 'files-trash').click();
    await answerDialog(b);
    assert.deepEqual(await rig.fake.admin('POST', '/__fake/files', { username: 'alice', op: 'trash_folder', id: 'folder-away' }), { ok: true });
    await b.waitUntil(
      async () => {
        const ids = (await call('store_list_file_folders')).map((f) => f.id);
        if (!ids.includes('folder-here') && !ids.includes('folder-away')) return true;
        await call('plugin:event|emit', { event: 'quorvelle://sync-request', payload: null });
        return false;
      },
      { timeout: 30000, interval: 600, timeoutMsg: 'the trashed folders never left the live tree' },
    );
    const before = new Set((await service()).files.map((f) => f.id));
    rig.fake.setRoutes([]);
    let sent = [];
    await b.waitUntil(
      async () => {
        await call('plugin:event|emit', { event: 'quorvelle://sync-request', payload: null });
        if ((await call('store_list_outbox')).length > 0) return false;
        sent = (await service()).files.filter((f) => !before.has(f.id));
        return sent.length === 2;
      },
      { timeout: 30000, interval: 600, timeoutMsg: 'the two new files never reached the service' },
    );
    const byName = Object.fromEntries(await Promise.all(sent.map(async (f) => [await nameOf(f.headersBlob), f])));
    assert.deepEqual([byName['here.txt']?.parentId, byName['here.txt']?.trashed], ['folder-here', true], 'the file trashed with its folder is in the trash there');
    assert.deepEqual([byName['away.txt']?.parentId, byName['away.txt']?.trashed], [null, false], 'the file of the subfolder is at the top');
    const trashedHere = (await call('store_list_files', { trashed: true })).find((f) => f.id === byName['here.txt'].id);
    assert.equal(trashedHere?.parentId, 'folder-here', 'this device keeps it in its trash too');
    await b.$('.crumb').click();
    await row(b, 'file', byName['away.txt'].id).waitForDisplayed({ timeout: 15000 });
    assert.equal(await row(b, 'file', byName['here.txt'].id).isExisting(), false);
    await rig.settledShot('files-window-trashed-subtree');
  }));

test('a folder shared with the user shows its sharer’s name without the characters that turn text around', () =>
  rig.step('files-window-shared-owner', async (b) => {
    // The service lists a folder another user shares, view only, under a name that would
    // read the words after it backwards.
    const shared = {
      id: 'folder-shared',
      parentId: null,
      headersBlob: await seal({ name: 'Holiday plans', createdAt: '2026-12-01T00:00:00Z' }),
      createdAt: '2026-12-01T00:00:00Z',
      shareId: 'share-m',
      sharedWithMe: true,
      sharedRoot: true,
      owner: 'mallory\u202Eylno weiv',
      writable: false,
    };
    rig.fake.setRoutes([{ method: 'GET', path: '/api/folders', status: 200, headers: [['Content-Type', 'application/json']], body: JSON.stringify({ rows: [shared], shares: {}, sharedFiles: [] }) }]);
    // (A change on the service moves its revision, so that the next sync walks.)
    await rig.fake.admin('POST', '/__fake/files', { username: 'alice', op: 'trash_folder', id: 'folder-long' });
    try {
      await b.waitUntil(
        async () => {
          if (await $t(b, 'files-shared-with-me').isExisting()) return true;
          await call('plugin:event|emit', { event: 'quorvelle://sync-request', payload: null });
          return false;
        },
        { timeout: 30000, interval: 600, timeoutMsg: 'the shared folder never showed' },
      );
      await $t(b, 'files-shared-with-me').click();
      await row(b, 'folder', 'folder-shared').waitForDisplayed({ timeout: 10000 });
      const owner = await b.execute(() => document.querySelector('[data-testid="files-folder-row"][data-id="folder-shared"] .muted')?.textContent);
      assert.equal(owner, 'malloryylno weiv · view only');
      await rig.settledShot('files-window-shared-owner');
    } finally {
      rig.fake.setRoutes([]);
    }
  }));
