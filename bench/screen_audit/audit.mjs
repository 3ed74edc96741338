// Walks the real app through every screen a user reaches, on the demo seed with long names,
// a long message and one with many attachments beside it (seed.py), and keeps a screenshot
// of each at 1280×800 and at the window's minimum of 800×600, for a person to look at.
// A screen that can't be reached is reported and skipped; the walk goes on. Screenshots land
// in QV_E2E_OUT/screenshots/audit-<n>-<screen>-<size>.png, a list of them (and of the
// screens that failed) on standard output.
//
// Environment as for the WebDriver suites (QV_E2E_APP, QV_FAKE_SERVICE, QV_E2E_OUT, QV_QV_RUN);
// bench/screen_audit/run sets it. AUDIT_ONLY=word,word takes only the screens whose names
// hold one of the words (sign-in always runs).
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Rig, $t, shown } from '../../tests/e2e/webdriver/harness.mjs';
import { png } from '../../tests/e2e/webdriver/steps.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const ONLY = (process.env.AUDIT_ONLY ?? '').split(',').filter(Boolean);
const SIZES = [
  [1280, 800],
  [800, 600],
];
const INBOX = 'mbx-demo:inbox';
const shots = [];
const failures = [];
let n = 0;
let rig;

const text = (b, id) => b.execute((t) => document.querySelector(`[data-testid="${t}"]`)?.textContent ?? null, id);
const until = (b, what, fn, timeout = 15000) => b.waitUntil(fn, { timeout, timeoutMsg: what });
const syncIdle = (b) => until(b, 'sync still running', async () => !(await $t(b, 'sync-running').isExisting()), 30000);

async function size(b, w, h) {
  await b.setWindowSize(w, h);
  await until(b, `window not ${w}×${h}`, async () => (await b.execute(() => window.innerWidth)) <= w, 5000).catch(() => {});
  await b.executeAsync((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
}

/// Screenshots of what is shown now, at both sizes (the window is left at the first).
async function both(b, name, { sizes = SIZES, after, atSize } = {}) {
  n++;
  for (const [w, h] of sizes) {
    await size(b, w, h);
    if (atSize) await atSize();
    await b.action('pointer').move({ x: 1, y: 1 }).perform().catch(() => {});
    await new Promise((r) => setTimeout(r, 250));
    const file = `audit-${String(n).padStart(2, '0')}-${name}-${w}x${h}`;
    await rig.settledShot(file);
    // What overflows sideways, what no scroll box holds: the page's own width and the
    // elements wider than the window.
    const over = await b.execute(() => {
      const out = [];
      const vw = window.innerWidth;
      const vh = window.innerHeight;
      if (document.documentElement.scrollWidth > vw + 1) out.push(`page ${document.documentElement.scrollWidth}px wide`);
      if (document.documentElement.scrollHeight > vh + 1) out.push(`page ${document.documentElement.scrollHeight}px high`);
      return out;
    });
    shots.push(`${file}.png${over.length ? `  [${over.join('; ')}]` : ''}`);
  }
  await size(b, ...sizes[0]);
  if (after) await after();
}

async function screen(name, fn) {
  if (ONLY.length && !ONLY.some((w) => name.includes(w))) return;
  try {
    await fn(rig.browser);
  } catch (e) {
    failures.push(`${name}: ${e.message.split('\n')[0]}`);
    await rig.shot(`audit-failed-${name}`).catch(() => {});
    await rig.browser.keys('Escape').catch(() => {});
  }
}

async function openApp(b, app, route) {
  await b.switchToWindow(rig.mainHandle);
  await $t(b, 'apps-trigger').click();
  await shown(b, 'apps-menu');
  await b.$(`[role="menuitem"][data-app="${app}"]`).click();
  if (route) await rig.switchToRoute(route);
}

async function openFolder(b, folder) {
  await b.$(`[data-testid="folder"][data-folder="${folder}"]`).click();
}

async function openMessage(b, id) {
  await b.$(`[data-testid="message-row"][data-id="${id}"]`).waitForDisplayed({ timeout: 20000 });
  await b.$(`[data-testid="message-row"][data-id="${id}"]`).click();
  await b.$(`[data-testid="reader-message"][data-id="${id}"]`).waitForExist({ timeout: 10000 });
  await until(b, `${id} showed no body`, async () => ((await text(b, 'reader-body')) ?? '').trim().length > 0, 20000);
}

async function main() {
  rig = await Rig.start('audit');
  const seedDir = path.join(rig.dir, 'seed');
  fs.mkdirSync(seedDir);
  const made = spawnSync('/usr/bin/python3', [path.join(here, 'seed.py'), '--qv-run', process.env.QV_QV_RUN, '--out', seedDir], { encoding: 'utf8' });
  if (made.status !== 0) throw new Error(`seed: ${made.stderr}`);
  const passphrase = fs.readFileSync(path.join(seedDir, 'passphrase'), 'utf8').trim();
  const vaultPassword = fs.readFileSync(path.join(seedDir, 'vault-password'), 'utf8').trim();
  await rig.fake.admin('PUT', '/__fake/accounts', JSON.parse(fs.readFileSync(path.join(seedDir, 'seed.json'), 'utf8')));
  const b = rig.browser;
  const codeFor = async (user) => {
    let code;
    await until(b, 'no code', async () => (code = (await rig.fake.admin('GET', '/__fake/codes'))[user]) !== undefined, 10000);
    return code;
  };

  // ---- Sign-in, each step and its errors ----
  await shown(b, 'signin-username');
  await both(b, 'signin-username');
  await $t(b, 'signin-username').setValue('demo');
  await b.keys('Tab');
  await both(b, 'signin-focus-continue');
  await $t(b, 'signin-username').clearValue();
  await $t(b, 'signin-username').setValue('no-such-user-' + 'x'.repeat(60));
  await $t(b, 'signin-continue').click();
  // The fake sends a code to any name: the code step, and back.
  await shown(b, 'signin-code');
  await $t(b, 'signin-start-over').click();
  await shown(b, 'signin-username');
  // The paste step: an account whose key the service doesn't keep.
  await screen('signin-paste', async () => {
    await $t(b, 'signin-username').setValue('hello');
    await $t(b, 'signin-continue').click();
    await shown(b, 'signin-code');
    await $t(b, 'signin-code').setValue(await codeFor('hello'));
    await $t(b, 'signin-verify').click();
    await b.$('[data-testid="signin"][data-step="paste"]').waitForExist({ timeout: 15000 });
    await both(b, 'signin-paste');
    await $t(b, 'signin-key').setValue('-----BEGIN PGP PRIVATE KEY BLOCK-----\nnot a key\n-----END PGP PRIVATE KEY BLOCK-----');
    await $t(b, 'signin-passphrase').setValue('wrong').catch(() => {});
    await $t(b, 'signin-unlock').click();
    await shown(b, 'signin-error');
    await both(b, 'signin-paste-error');
    await b.$('//button[normalize-space(.)="Start over"]').click();
    await shown(b, 'signin-username');
  });
  await $t(b, 'signin-username').setValue('demo');
  await $t(b, 'signin-continue').click();
  await shown(b, 'signin-code');
  await both(b, 'signin-code');
  await $t(b, 'signin-code').setValue('000000');
  await $t(b, 'signin-verify').click();
  await shown(b, 'signin-error').catch(() => {});
  await both(b, 'signin-code-error');
  await $t(b, 'signin-code').setValue(await codeFor('demo'));
  await $t(b, 'signin-verify').click();
  await shown(b, 'signin-passphrase');
  await both(b, 'signin-passphrase');
  await $t(b, 'signin-passphrase').setValue('not the passphrase');
  await $t(b, 'signin-unlock').click();
  await shown(b, 'signin-error', 30000).catch(() => {});
  await both(b, 'signin-passphrase-error');
  await $t(b, 'signin-passphrase').setValue(passphrase);
  await $t(b, 'signin-unlock').click();
  await shown(b, 'main-layout', 60000);
  await syncIdle(b);

  // ---- Mail ----
  await screen('mail-inbox', async () => {
    await openFolder(b, INBOX);
    await until(b, 'inbox not listed', async () => (await b.$$('[data-testid="message-row"]')).length >= 7, 20000);
    await openMessage(b, 'demo-msg-1');
    await both(b, 'mail-inbox');
  });
  await screen('mail-long-message', async () => {
    await openMessage(b, 'demo-msg-9');
    await both(b, 'mail-long-message');
    // Every box that scrolls around the body goes to its end.
    const toEnd = () => b.execute(() => {
      for (let e = document.querySelector('[data-testid="reader-body"]'); e; e = e.parentElement) e.scrollTop = e.scrollHeight;
    });
    await both(b, 'mail-long-message-end', { atSize: toEnd });
  });
  await screen('mail-many-attachments', async () => {
    await openMessage(b, 'demo-msg-10');
    await until(b, 'attachments not listed', async () => (await b.$$('[data-testid="reader-attachment"]')).length === 14, 20000);
    await both(b, 'mail-many-attachments');
  });
  await screen('mail-attachment-preview', async () => {
    await openMessage(b, 'demo-msg-2');
    await until(b, 'no attachment', async () => (await b.$$('[data-testid="reader-attachment"]')).length === 1, 20000);
    await $t(b, 'reader-attachment').click();
    await shown(b, 'attachment-preview');
    await both(b, 'mail-attachment-preview');
    await $t(b, 'preview-close').click();
  });
  await screen('mail-more-menu', async () => {
    await openMessage(b, 'demo-msg-3');
    await $t(b, 'reader-more').click();
    await both(b, 'mail-more-menu');
    await b.keys('Escape');
  });
  await screen('mail-empty-folder', async () => {
    const folders = await b.execute(() => [...document.querySelectorAll('[data-testid="folder"]')].map((f) => f.dataset.folder));
    const empty = folders.find((f) => /trash/.test(f)) ?? folders.find((f) => /drafts/.test(f));
    await openFolder(b, empty);
    await shown(b, 'list-empty');
    await both(b, 'mail-empty-folder');
  });
  await screen('mail-search-none', async () => {
    await openFolder(b, INBOX);
    await $t(b, 'mail-search').setValue('zzqqxxnothing');
    await b.keys('Enter');
    await shown(b, 'list-empty');
    await both(b, 'mail-search-none');
    await $t(b, 'mail-search-clear').click().catch(() => {});
  });
  await screen('mail-outbox', async () => {
    await $t(b, 'outbox').click();
    await shown(b, 'outbox-panel');
    await both(b, 'mail-outbox');
    await b.keys('Escape');
    await $t(b, 'outbox-panel').waitForExist({ reverse: true, timeout: 5000 });
    // A held message: encrypted to a recipient without a key, tried three times, with its
    // reason, Edit and Remove.
    const payload = { fromId: 'ext-gone', to: ['gone@outside.example'], cc: [], bcc: [], subject: 'Minutes:' + 'x'.repeat(70), body: 'x',
      bodyHtml: '', attachments: [], encrypt: true, sign: false, fromMailboxId: null };
    await rig.invoke('outbox_enqueue', { kind: 'compose', payloadJson: JSON.stringify(payload) });
    const held = (await rig.invoke('store_list_outbox')).ok.find((e) => e.kind === 'compose');
    for (let i = 0; i < 3; i++) await rig.invoke('outbox_bump', { id: held.id });
    await $t(b, 'outbox').click();
    await shown(b, 'outbox-remove', 10000);
    await both(b, 'mail-outbox-held');
    await rig.invoke('outbox_remove', { id: held.id });
    await b.keys('Escape');
  });
  await screen('mail-secure-message', async () => {
    await $t(b, 'external-message').click();
    await shown(b, 'outside-recipient');
    await both(b, 'mail-secure-message');
    await b.keys('Escape');
  });
  await screen('mail-all-inboxes', async () => {
    await $t(b, 'all-inboxes').click();
    await b.executeAsync((done) => setTimeout(done, 800));
    await both(b, 'mail-all-inboxes');
    await openFolder(b, INBOX);
  });
  await screen('mail-new-folder', async () => {
    await $t(b, 'new-folder').click();
    await shown(b, 'prompt-input');
    await $t(b, 'prompt-input').setValue('F' + 'x'.repeat(70));
    await both(b, 'mail-new-folder');
    await b.keys('Escape');
  });
  await screen('mail-move', async () => {
    await openMessage(b, 'demo-msg-4');
    await $t(b, 'bar-move').click();
    await shown(b, 'move-confirm');
    await both(b, 'mail-move');
    await b.keys('Escape');
  });
  await screen('mail-block', async () => {
    await $t(b, 'reader-block').click();
    await shown(b, 'reader-block-panel');
    await both(b, 'mail-block');
    await b.keys('Escape');
  });
  await screen('mail-print', async () => {
    await $t(b, 'reader-more').click();
    await $t(b, 'reader-print').click();
    await shown(b, 'print-view', 20000);
    await both(b, 'mail-print');
    await $t(b, 'print-close').click();
  });
  await screen('mail-keyboard-focus', async () => {
    await openMessage(b, 'demo-msg-1');
    await $t(b, 'mail-search').click();
    await b.keys(['Tab', 'Tab']);
    await both(b, 'mail-keyboard-focus');
  });

  // ---- Composer ----
  await screen('composer', async () => {
    await $t(b, 'compose').click();
    await shown(b, 'composer');
    await $t(b, 'compose-to').setValue('maximilian.wolfeschlegelsteinhausenbergerdorff@very-long-subdomain.example');
    await b.keys('Enter');
    await $t(b, 'compose-subject').setValue('A subject that runs on and on: ' + 'Longwordwithoutanybreak'.repeat(4));
    await $t(b, 'compose-body').setValue('Hello,\n\nthis is a draft.');
    await both(b, 'composer');
    await $t(b, 'compose-minimize').click();
    await shown(b, 'compose-minibar');
    await both(b, 'composer-folded');
    await $t(b, 'compose-minibar-restore').click();
    await shown(b, 'composer');
    await $t(b, 'compose-cancel').click();
    await shown(b, 'confirm-dialog', 5000).then(() => both(b, 'composer-discard-confirm')).then(() => $t(b, 'confirm-ok').click()).catch(() => {});
    await $t(b, 'composer').waitForExist({ reverse: true, timeout: 10000 }).catch(() => {});
  });

  // A picture in the rich text (it goes as an inline part): one wider than the composer.
  await screen('composer-picture', async () => {
    await $t(b, 'compose').click();
    await shown(b, 'composer');
    await $t(b, 'compose-to').setValue('alice@quorvelle.com');
    await b.keys('Enter');
    await $t(b, 'compose-subject').setValue('The site plan');
    await $t(b, 'rich-toggle').click();
    await shown(b, 'rich-editor-region');
    await b.execute(
      (src) => {
        const el = document.querySelector('[data-testid="composer"] [data-testid="rich-editor-region"]');
        el.innerHTML = `<p>Hello,</p><p>the plan as it stands:</p><p><img src="${src}" alt="Site plan"></p><p>More on Monday.</p>`;
        el.dispatchEvent(new InputEvent('input', { bubbles: true }));
      },
      `data:image/png;base64,${png(1600, 900).toString('base64')}`,
    );
    await both(b, 'composer-picture');
    await $t(b, 'compose-cancel').click();
    await shown(b, 'confirm-dialog', 5000).then(() => $t(b, 'confirm-ok').click()).catch(() => {});
    await $t(b, 'composer').waitForExist({ reverse: true, timeout: 10000 }).catch(() => {});
  });

  // ---- Settings, every section ----
  await screen('settings', async () => {
    await $t(b, 'settings-button').click();
    await shown(b, 'settings-dialog');
    const keys = await b.execute(() => [...document.querySelectorAll('[data-testid^="settings-nav-"]')].map((e) => e.dataset.testid.slice('settings-nav-'.length)));
    for (const key of keys) {
      await screen(`settings-${key}`, async () => {
        await $t(b, `settings-nav-${key}`).click();
        await shown(b, `settings-panel-${key}`);
        await until(b, `${key} stayed loading`, async () => !((await text(b, `settings-panel-${key}`)) ?? '').includes('Loading…')).catch(() => {});
        await both(b, `settings-${key}`);
        if (key === 'mail-accounts') {
          await b.$('//button[normalize-space(.)="Add account"]').click();
          await both(b, 'settings-mail-accounts-add');
        }
      });
    }
    await b.keys('Escape');
    await $t(b, 'settings-dialog').waitForExist({ reverse: true, timeout: 5000 });
  });

  // ---- The largest text size (Settings → Appearance) ----
  await screen('text-larger', async () => {
    const setScale = async (s) => {
      await $t(b, 'settings-button').click();
      await shown(b, 'settings-dialog');
      await $t(b, 'settings-nav-appearance').click();
      await $t(b, `font-${s}`).click();
    };
    await setScale('larger');
    await both(b, 'text-larger-settings');
    await $t(b, 'settings-nav-security').click();
    await both(b, 'text-larger-settings-security');
    await b.keys('Escape');
    await $t(b, 'settings-dialog').waitForExist({ reverse: true, timeout: 5000 });
    await openFolder(b, INBOX);
    await openMessage(b, 'demo-msg-10');
    await both(b, 'text-larger-mail');
    await $t(b, 'compose').click();
    await shown(b, 'composer');
    await both(b, 'text-larger-composer');
    await $t(b, 'compose-cancel').click();
    await $t(b, 'composer').waitForExist({ reverse: true, timeout: 10000 }).catch(() => {});
    await setScale('normal');
    await b.keys('Escape');
  });

  // ---- Contacts ----
  await screen('contacts', async () => {
    await openApp(b, 'contacts');
    await shown(b, 'contacts-screen');
    await until(b, 'contacts not listed', async () => (await b.$$('[data-testid="contact-row"]')).length >= 5, 20000);
    await both(b, 'contacts');
    await $t(b, 'contacts-new').click();
    await shown(b, 'contact-form');
    await both(b, 'contacts-new');
    await $t(b, 'contact-form-name').setValue('Key' + 'x'.repeat(64));
    await $t(b, 'contact-form-email').setValue('key@example.com');
    await $t(b, 'contact-form-key').setValue('-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nnot a key\n-----END PGP PUBLIC KEY BLOCK-----');
    await $t(b, 'contact-save').click().catch(() => {});
    await b.executeAsync((done) => setTimeout(done, 800));
    await both(b, 'contacts-bad-key');
    await $t(b, 'contact-form-cancel').click().catch(() => {});
    await b.keys('Escape');
    await $t(b, 'contacts-screen').waitForExist({ reverse: true, timeout: 5000 }).catch(() => b.keys('Escape'));
  });

  // ---- Drive ----
  await screen('drive', async () => {
    await b.switchToWindow(rig.mainHandle);
    await $t(b, 'drive-button').click();
    await b.executeAsync((done) => setTimeout(done, 500));
    await both(b, 'drive');
    await $t(b, 'drive-attach-confirm').click();
    await until(b, 'the drive did not attach', async () => /attached/i.test((await text(b, 'drive-button')) ?? '') || (await $t(b, 'drive-error').isExisting()), 30000).catch(() => {});
    await b.executeAsync((done) => setTimeout(done, 1000));
    await both(b, 'drive-attached');
    await $t(b, 'settings-button').click();
    await shown(b, 'settings-dialog');
    await $t(b, 'settings-nav-drive').click();
    await shown(b, 'settings-panel-drive');
    await b.executeAsync((done) => setTimeout(done, 1000));
    await both(b, 'drive-settings-attached');
    await b.keys('Escape');
  });

  // ---- Lock screen ----
  await screen('lock', async () => {
    await b.switchToWindow(rig.mainHandle);
    await $t(b, 'lock-now').click();
    await shown(b, 'lock-screen', 20000);
    await both(b, 'lock');
    await $t(b, 'lock-passphrase').setValue('wrong passphrase');
    await $t(b, 'lock-unlock').click();
    await shown(b, 'lock-error', 30000);
    await both(b, 'lock-error');
    await $t(b, 'lock-passphrase').setValue(passphrase);
    await $t(b, 'lock-unlock').click();
    await shown(b, 'main-layout', 60000);
  });

  // ---- Notes (in the main window) ----
  await screen('notes', async () => {
    await openApp(b, 'notes');
    const row = (name) => b.$(`[data-testid="notes-note-row"][data-name="${name}"]`);
    await row('Welcome.md').waitForDisplayed({ timeout: 30000 });
    await both(b, 'notes');
    await row('Welcome.md').$('.main').click();
    await shown(b, 'notes-read-frame', 30000);
    await both(b, 'notes-read');
    await $t(b, 'notes-read-edit').click();
    await shown(b, 'note-editor', 20000);
    await both(b, 'notes-edit');
    await $t(b, 'note-close').click().catch(() => $t(b, 'note-cancel').click());
    await shown(b, 'notes-close', 10000).catch(() => {});
    await $t(b, 'notes-back').click().catch(() => {});
    await $t(b, 'notes-close').click().catch(() => {});
  });

  // ---- Chat window ----
  await screen('chat', async () => {
    await openApp(b, 'chat', '#chatwindow');
    await $t(b, 'chat-row').waitForDisplayed({ timeout: 30000 });
    await both(b, 'chat-list');
    await $t(b, 'chat-row').click();
    await shown(b, 'conversation');
    await until(b, 'no messages', async () => (await b.$$('[data-testid="message-body"]')).length >= 4, 30000);
    await $t(b, 'chat-draft').setValue('Look: ' + 'https://files.example/' + 'segment'.repeat(14));
    await $t(b, 'chat-send').click();
    await until(b, 'not sent', async () => (await b.$$('[data-testid="message-body"]')).length >= 5, 20000);
    await both(b, 'chat-conversation');
    // One word wider than any window, and letters under piles of combining marks.
    const piled = (letter, from, to, k) => letter + Array.from({ length: k }, (_, i) => String.fromCodePoint(from + (i % (to - from + 1)))).join('');
    const hostile = ['Unbreakable'.repeat(40), `${piled('Z', 0x300, 0x36f, 200)} ${piled('\u05d0', 0x591, 0x5af, 120)} ${piled('G', 0x20d0, 0x20dc, 120)}`].join('\n');
    await b.execute((t) => {
      const area = document.querySelector('[data-testid="chat-draft"]');
      area.value = t;
      area.dispatchEvent(new Event('input', { bubbles: true }));
    }, hostile);
    await $t(b, 'chat-send').click();
    await until(b, 'not sent', async () => (await b.$$('[data-testid="message-body"]')).length >= 6, 20000);
    await both(b, 'chat-conversation-hostile');
    await $t(b, 'new-chat').click();
    await shown(b, 'contact-choices', 30000);
    await both(b, 'chat-new');
    await b.keys('Escape');
  });

  // ---- Documents window ----
  await screen('documents', async () => {
    await openApp(b, 'documents', '#docwindow');
    await b.$('[data-testid="root-docs"][data-state="ready"]').waitForExist({ timeout: 30000 }).catch(() => {});
    await b.$('[data-testid="docs-doc-row"][data-doc-name="Harbour trip plan"]').waitForDisplayed({ timeout: 30000 });
    await both(b, 'documents-library');
    await b.$('[data-testid="docs-doc-row"][data-doc-name="Harbour trip plan"]').click();
    await until(b, 'the document did not open', async () => /ferry leaves/.test(await b.execute(() => document.querySelector('[data-testid="qvdoc-area"]')?.textContent ?? '')), 30000);
    await both(b, 'documents-open');
  });

  // ---- Files window ----
  await screen('files', async () => {
    await openApp(b, 'files', '#fileswindow');
    await shown(b, 'files-screen');
    await b.$('[data-testid="files-folder-row"][data-id="folder-long"]').waitForDisplayed({ timeout: 30000 });
    await both(b, 'files-list');
    await $t(b, 'files-icon-view').click().catch(() => {});
    await both(b, 'files-icons');
    await $t(b, 'files-list-view').click().catch(() => {});
    await b.$('[data-testid="files-file-row"][data-id="file-long"]').doubleClick();
    await shown(b, 'files-preview');
    await both(b, 'files-preview');
    await $t(b, 'files-preview-close').click();
    // An upload the service refuses waits in the queue.
    const up = path.join(rig.home, 'up');
    fs.mkdirSync(up, { recursive: true });
    const long = path.join(up, `Scan${'x'.repeat(70)}.txt`);
    fs.writeFileSync(long, 'scan');
    rig.fake.setRoutes([{ method: 'POST', path: '/api/files', status: 500, body: 'busy' }]);
    await $t(b, 'files-upload').click();
    await until(b, 'no file chooser', async () => (await rig.invoke('test_answer_file_dialog', { paths: [long] })).ok?.answered === true);
    await shown(b, 'files-queue');
    await $t(b, 'files-queue').click();
    await shown(b, 'files-queue-popover');
    await both(b, 'files-transfers');
    await $t(b, 'files-queue').click();
    await b.$('[data-testid="files-folder-row"][data-id="folder-long"]').click();
    await $t(b, 'files-share').click();
    await shown(b, 'share-member-input', 20000);
    await both(b, 'files-share');
    await b.keys('Escape');
    await $t(b, 'files-queue').click();
    rig.fake.setRoutes([]);
    await $t(b, 'files-queue').click();
    await $t(b, 'files-trash-view').click();
    await shown(b, 'files-empty');
    await both(b, 'files-trash-empty');
    await $t(b, 'files-back').click();
    // Another device trashes a folder: its file is in the trash as the service's own.
    await rig.fake.admin('POST', '/__fake/files', { username: 'demo', op: 'trash_folder', id: 'folder-old' });
    await until(b, 'the trashed folder never came', async () => {
      if (!(await rig.invoke('store_list_file_folders')).ok.some((f) => f.id === 'folder-old')) return true;
      await rig.invoke('plugin:event|emit', { event: 'quorvelle://sync-request', payload: null });
      return false;
    }, 30000);
    await $t(b, 'files-trash-view').click().catch(() => {});
    await b.$('[data-testid="files-file-row"][data-id="file-old"]').waitForDisplayed({ timeout: 15000 });
    await both(b, 'files-trash');
    await b.$('[data-testid="files-file-row"]').waitForExist({ timeout: 1 }).catch(() => {});
    await $t(b, 'files-back').click();
    await $t(b, 'files-shared-with-me').click().catch(() => {});
    await b.executeAsync((done) => setTimeout(done, 500));
    await both(b, 'files-shared');
  });

  // ---- Vault ----
  await screen('vault', async () => {
    await openApp(b, 'vault');
    await shown(b, 'vault-list', 30000);
    await shown(b, 'vault-list-row', 30000);
    await both(b, 'vault-list');
    await $t(b, 'vault-list-new').click();
    await shown(b, 'vault-create-name');
    await $t(b, 'vault-create-password').setValue('short');
    await both(b, 'vault-create');
    await b.keys('Escape');
    await $t(b, 'vault-create-name').waitForExist({ reverse: true, timeout: 5000 }).catch(() => {});
    await $t(b, 'vault-list-row').click();
    await shown(b, 'vault-password', 30000);
    await both(b, 'vault-unlock');
    await $t(b, 'vault-password').setValue('wrong-password');
    await $t(b, 'vault-unlock').click();
    await shown(b, 'vault-error', 60000).catch(() => {});
    await both(b, 'vault-unlock-error');
    await $t(b, 'vault-password').setValue(vaultPassword);
    await $t(b, 'vault-unlock').click();
    await shown(b, 'vault-groups', 60000);
    await until(b, 'entries', async () => (await b.$$('[data-testid="vault-entry-row"]')).length === 3, 20000);
    await both(b, 'vault-entries');
    await b.$$('[data-testid="vault-entry-row"]')[2].click();
    await shown(b, 'vault-entry-view', 10000);
    await both(b, 'vault-entry');
    await $t(b, 'vault-entry-edit').click();
    await shown(b, 'edit-title');
    await $t(b, 'edit-title').setValue('Title' + 'x'.repeat(70));
    await $t(b, 'edit-url').setValue('https://login.example/' + 'path'.repeat(20));
    await both(b, 'vault-edit');
    await $t(b, 'vault-entry-cancel').click();
    await $t(b, 'vault-lock').click().catch(() => {});
    await b.keys('Escape');
  });

  // ---- A session the service ended, at the next start ----
  await screen('session-expired', async () => {
    await rig.restartApp();
    const c = rig.browser;
    await rig.fake.admin('DELETE', '/__fake/sessions');
    await shown(c, 'signin-username', 30000);
    await $t(c, 'signin-username').setValue('demo');
    await $t(c, 'signin-continue').click();
    await c.$('[data-testid="signin"][data-step="returning"]').waitForExist({ timeout: 20000 });
    await both(c, 'signin-returning');
    await $t(c, 'signin-passphrase').setValue(passphrase);
    await $t(c, 'signin-unlock').click();
    await shown(c, 'session-expired', 30000);
    await both(c, 'session-expired');
    await $t(c, 'reauth-code').setValue('000000');
    await $t(c, 'reauth-continue').click();
    await shown(c, 'reauth-error');
    await both(c, 'session-expired-error');
  });

  // ---- Update required (the next start finds a manifest that refuses this version) ----
  await screen('update', async () => {
    rig.fake.setRoutes([{ path: '/desktop-version.json', body: JSON.stringify({ latest: 2999123123, minSupported: 2999123123, url: 'https://www.quorvelle.com/download' }) }]);
    await rig.restartApp();
    await shown(rig.browser, 'update-required', 30000);
    await both(rig.browser, 'update-required');
  });

  await rig.close(true);
}

main()
  .catch(async (e) => {
    failures.push(`walk: ${e.stack ?? e.message}`);
    await rig?.shot('audit-failed-walk').catch(() => {});
    await rig?.close(false).catch(() => {});
  })
  .finally(() => {
    console.log(shots.join('\n'));
    if (failures.length) console.log(`\nNot reached:\n${failures.join('\n')}`);
    process.exit(failures.length ? 1 : 0);
  });
