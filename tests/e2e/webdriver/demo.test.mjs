// The demo's road in the real app, on the demo's own seed (tests/fakes/demo_seed.py, as
// scripts/demo makes it): sign in, open each kind of seeded message (plain, formatted with
// an inline picture, a photo attachment previewed, signed by a service sender), send a
// message to oneself and see it arrive after a sync, then a second run on the same computer
// with the service restarted on its kept state: a returning device, asked for no code.
// Screenshots are kept under the build tree (webdriver-runs/screenshots/demo-*.png).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Rig, $t, shown } from './harness.mjs';

let rig;
let seedDir;
let passphrase;
before(async () => {
  rig = await Rig.start('demo');
  seedDir = path.join(rig.dir, 'demo');
  fs.mkdirSync(seedDir);
  const made = spawnSync('/usr/bin/python3', [process.env.QV_DEMO_SEED, '--qv-run', process.env.QV_QV_RUN, '--out', seedDir], { encoding: 'utf8' });
  assert.equal(made.status, 0, made.stderr);
  passphrase = fs.readFileSync(path.join(seedDir, 'passphrase'), 'utf8').trim();
  await rig.fake.admin('PUT', '/__fake/accounts', JSON.parse(fs.readFileSync(path.join(seedDir, 'seed.json'), 'utf8')));
});
after(async () => {
  await rig?.close();
});

const INBOX = 'mbx-demo:inbox';
const rowIds = (b) => b.execute(() => [...document.querySelectorAll('[data-testid="message-row"]')].map((r) => r.dataset.id));
const syncIdle = (b) => b.waitUntil(async () => !(await $t(b, 'sync-running').isExisting()), { timeout: 20000 });
const text = (b, id) => b.execute((t) => document.querySelector(`[data-testid="${t}"]`)?.textContent ?? null, id);
const asked = (p) => rig.fake.requests().filter((r) => r.path === p).length;

async function shot(b, name) {
  await b.action('pointer').move({ x: 1, y: 1 }).perform();
  await new Promise((r) => setTimeout(r, 300));
  await rig.settledShot(`demo-${name}`);
}

async function openInbox(b, atLeast) {
  await b.$(`[data-testid="folder"][data-folder="${INBOX}"]`).click();
  await b.waitUntil(async () => (await rowIds(b)).length >= atLeast, {
    timeout: 20000,
    timeoutMsg: `the inbox did not list ${atLeast} messages: ${JSON.stringify(await rowIds(b))}`,
  });
}

async function open(b, id, bodyPart) {
  await b.$(`[data-testid="message-row"][data-id="${id}"]`).click();
  await b.$(`[data-testid="reader-message"][data-id="${id}"]`).waitForExist({ timeout: 10000 });
  await b.waitUntil(async () => ((await text(b, 'reader-body')) ?? '').includes(bodyPart), {
    timeout: 20000,
    timeoutMsg: `${id} showed no body with "${bodyPart}": ${await text(b, 'reader-body')}`,
  });
}

test('sign in and read every kind of seeded message', () =>
  rig.step('demo-read', async (b) => {
    await rig.signIn('demo', passphrase);
    await openInbox(b, 5);
    await shot(b, '1-inbox');

    // Plain: the body comes from the service, and the raw form offers no other view.
    await open(b, 'demo-msg-1', 'first cut of the agenda');
    assert.equal(await b.$('[data-testid="reader-message"]').getAttribute('data-view'), 'plain');
    await shot(b, '2-plain');

    // Formatted, with its inline picture drawn from the raw form's related part.
    await open(b, 'demo-msg-2', 'A few pictures from Saturday');
    await $t(b, 'reader-more').click();
    await $t(b, 'reader-view-formatted').click();
    await shown(b, 'reader-frame');
    await b.switchFrame(await $t(b, 'reader-frame'));
    await b.waitUntil(() => b.execute(() => [...document.images].some((i) => i.complete && i.naturalWidth === 240)), {
      timeout: 10000,
      timeoutMsg: 'the inline picture was not drawn',
    });
    await b.switchFrame(null);
    await shot(b, '3-formatted');

    // The attached photo opens in the preview layer as an image of its bytes.
    await b.waitUntil(async () => (await b.$$('[data-testid="reader-attachment"]')).length === 1, { timeout: 10000 });
    assert.match(await text(b, 'reader-attachments'), /harbour-at-dusk\.png/);
    await $t(b, 'reader-attachment').click();
    await shown(b, 'attachment-preview');
    await b.waitUntil(
      () => b.execute(() => {
        const img = document.querySelector('[data-testid="attachment-preview"] img');
        return img !== null && img.complete && img.naturalWidth === 640;
      }),
      { timeout: 10000, timeoutMsg: 'the preview showed no image' },
    );
    await shot(b, '4-attachment-preview');
    await $t(b, 'preview-close').click();

    // Signed by the team's service account: the signature checks out against its key.
    await open(b, 'demo-msg-3', 'Welcome to Quorvelle, Demo User!');
    await shown(b, 'reader-badge-signed');
    await shot(b, '5-signed');

    // A document attachment is listed with its size.
    await open(b, 'demo-msg-5', 'invoice 2026-118');
    assert.match(await text(b, 'reader-attachments'), /invoice-2026-118\.csv/);
  }));

test('the avatar opens Settings, and once it closes the arrow keys work again', () =>
  rig.step('demo-avatar-keys', async (b) => {
    const active = () => b.execute(() => document.querySelector('[data-testid="message-row"].active')?.dataset.id ?? null);
    assert.equal(await active(), 'demo-msg-5');
    await $t(b, 'settings-button').click();
    await shown(b, 'settings-dialog');
    await b.keys('Escape');
    await b.waitUntil(async () => !(await $t(b, 'settings-dialog').isExisting()), { timeout: 5000, timeoutMsg: 'Escape left Settings open' });
    await b.keys('ArrowUp');
    await b.waitUntil(async () => (await active()) === 'demo-msg-4', { timeout: 5000, timeoutMsg: 'ArrowUp did nothing after the avatar' });
  }));

test('at its minimum of 800 by 600 the main window reads the message below the list', () =>
  rig.step('demo-small-window', async (b) => {
    const geometry = await rig.invoke('test_geometry', { label: 'main' });
    assert.deepEqual(geometry.ok.slice(2), [800, 600]);
    await b.setWindowSize(800, 600);
    await b.waitUntil(async () => (await b.execute(() => window.innerWidth)) <= 800, { timeout: 5000 });
    const m = await b.execute(() => {
      const box = (id) => document.querySelector(`[data-testid="${id}"]`).getBoundingClientRect();
      return {
        scroll: document.documentElement.scrollWidth - document.documentElement.clientWidth,
        reader: Math.round(box('reader-pane').width),
        below: box('reader-pane').top >= box('list-pane').bottom - 1,
        // One row of actions, and the date on the sender's line.
        oneRowBar: box('reader-bar').height <= 60,
        dateBeside: Math.abs(box('reader-date').top - box('reader-from').top) < 20,
      };
    });
    assert.deepEqual({ ...m, reader: undefined }, { scroll: 0, reader: undefined, below: true, oneRowBar: true, dateBeside: true });
    assert.ok(m.reader >= 540, `reader ${m.reader} px wide`);
    await shot(b, '6-800x600');
    await b.setWindowSize(1100, 720);
  }));

test('a message to oneself arrives in the inbox after a sync', () =>
  rig.step('demo-send-to-self', async (b) => {
    await $t(b, 'compose').click();
    await shown(b, 'composer');
    await $t(b, 'compose-to').setValue('demo@quorvelle.com');
    await $t(b, 'compose-subject').setValue('Note to self');
    await $t(b, 'compose-body').setValue('Remember the harbour photos.');
    await b.waitUntil(async () => ((await text(b, 'encryption-verdict')) ?? '').includes('Encrypted end-to-end.'), { timeout: 10000 });
    await shot(b, '7-compose-to-self');
    await $t(b, 'send-button').click();
    // The own address is not offered for the address book: the composer just closes.
    await b.waitUntil(async () => !(await $t(b, 'composer').isExisting()), { timeout: 20000 });
    await syncIdle(b);
    await $t(b, 'list-pane').$('button[aria-label="Sync with the server"]').click();
    await syncIdle(b);
    await openInbox(b, 6);
    const id = (await rowIds(b)).find((r) => r.startsWith('in-demo-'));
    assert.ok(id, `no delivered message in ${JSON.stringify(await rowIds(b))}`);
    await open(b, id, 'Remember the harbour photos.');
    assert.equal(await text(b, 'reader-subject'), 'Note to self');
    await shot(b, '8-arrived');
  }));

test('a second run is a returning device: no code, the mail of the first run still there', () =>
  rig.step('demo-second-run', async () => {
    const codes = asked('/api/auth/request-code');
    // As scripts/demo does: the service restarts on its kept state, the seed is not taken again.
    await rig.stopFake();
    await rig.startFake(['--seed', path.join(seedDir, 'seed.json'), '--seed-if-new']);
    await rig.restartApp();
    const b = rig.browser;
    await b.$('[data-testid="signin"][data-step="username"]').waitForExist({ timeout: 20000 });
    await $t(b, 'signin-username').setValue('demo');
    await $t(b, 'signin-continue').click();
    await b.$('[data-testid="signin"][data-step="returning"]').waitForExist({ timeout: 20000 });
    await shot(b, '9-welcome-back');
    await $t(b, 'signin-passphrase').setValue(passphrase);
    await $t(b, 'signin-unlock').click();
    await shown(b, 'main-layout');
    await syncIdle(b);
    assert.equal(await $t(b, 'session-expired').isExisting(), false);
    assert.equal(asked('/api/auth/request-code'), codes, 'no code was asked for');
    await openInbox(b, 6);
    assert.ok((await rowIds(b)).some((r) => r.startsWith('in-demo-')));
    await shot(b, '10-second-run');
  }));
