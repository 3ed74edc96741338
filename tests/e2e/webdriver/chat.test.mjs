// The chat window in the real app against the fake service, with two accounts: Ann signs in,
// opens the chat window from the apps menu, starts a chat with her contact Bob and sends a
// message with an attachment, which then opens in the preview layer. The test holds Bob's
// secret key: it opens his wrap of the board's share key with gpg, imports the share key it
// carries, and gpg decrypts the posted headers, body and attachment and checks Ann's
// signatures. A message Bob posts shows after a
// pull; with the service stopped a message is queued and goes out once it is back.
// Screenshots are kept under the build tree (webdriver-runs/screenshots).
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Rig, $t, gnupgSecretKey, shown } from './harness.mjs';
import { GpgHome, pngPixels } from './steps.mjs';

let rig;
let bob;
const PASS = 'correct horse battery staple';
const BOB_PASS = 'bob passphrase';

before(async () => {
  rig = await Rig.start('chat');
  bob = new GpgHome('qv-chat-', BOB_PASS);
});
after(async () => {
  await rig?.close();
  bob?.close();
});

/// gpg in Bob's home.
const gpg = (args, input, opts) => bob.run(args, input, opts);

let annKey;
let bobKey;

async function seedAndSignIn(b) {
  await b.switchToWindow(rig.mainHandle);
  const key = await rig.invoke('crypto_generate_key', { userId: 'Ann <ann@quorvelle.com>', passphrase: PASS });
  assert.ok(key.ok, JSON.stringify(key));
  annKey = key.ok.publicKeyArmored;
  gpg(['--import'], gnupgSecretKey('Bob <bob@quorvelle.com>', BOB_PASS));
  bobKey = gpg(['--armor', '--export', 'bob@quorvelle.com']);
  gpg(['--import'], annKey);
  const record = { name: 'Bob Example', emails: ['bob@quorvelle.com'], phone: '', note: '', category: '', publicKeyArmored: '' };
  const blob = await rig.invoke('crypto_encrypt', { plaintext: JSON.stringify(record), isBinary: false, recipients: [annKey], sign: false, wildcard: false });
  assert.ok(blob.ok, JSON.stringify(blob));
  await rig.fake.admin('PUT', '/__fake/accounts', {
    accounts: [
      { username: 'ann', publicKeyArmored: annKey, encryptedPrivateKeyArmored: key.ok.privateKeyArmored, feed: [],
        contacts: [{ id: 'c-bob', blob: blob.ok, updatedAt: '2026-12-01T09:00:00Z' }] },
      { username: 'bob', publicKeyArmored: bobKey, encryptedPrivateKeyArmored: null, feed: [] },
    ],
  });
  await rig.signIn('ann', PASS);
}

const boardsState = () => rig.fake.admin('POST', '/__fake/boards', { op: 'get' });

/// Attaches a file to the composer the way the file input hands it over.
const attach = (b, name, text) =>
  b.execute(
    (name, text) => {
      const input = document.querySelector('[data-testid="chat-file-input"]');
      Object.defineProperty(input, 'files', { value: [new File([text], name, { type: 'text/plain' })], configurable: true });
      input.dispatchEvent(new Event('change', { bubbles: true }));
    },
    name,
    text,
  );

/// An element's text as the page holds it.
const textOf = (b, id) => b.execute((id) => document.querySelector(`[data-testid="${id}"]`)?.textContent ?? '', id);

const bodies = (b) => b.execute(() => [...document.querySelectorAll('[data-testid="message-body"]')].map((e) => e.textContent));

const requestSync = () => rig.invoke('plugin:event|emit', { event: 'quorvelle://sync-request', payload: null });

/// A message from Bob for the board's share key (version 1), as his client posts it.
function bobSays(shareKey) {
  const recipient = gpg(['--with-colons', '--import-options', 'show-only', '--import'], shareKey)
    .split('\n')
    .find((l) => l.startsWith('fpr:'))
    .split(':')[9];
  const seal = (plain) => gpg(['--armor', '--encrypt', '--sign', '-u', 'bob@quorvelle.com', '-r', recipient], plain);
  return (text) => ({ keyVersion: 1, message: { headersBlob: seal(JSON.stringify({ sender: 'bob', date: new Date().toISOString() })), bodyBlob: seal(text), attachments: [] } });
}

/// Bob posts the messages in this order, a millisecond apart.
async function bobPosts(boardId, payloads) {
  const posted = await rig.fake.admin('POST', '/__fake/boards', { op: 'post', username: 'bob', boardId, payloads });
  assert.equal(posted?.messages?.length, payloads.length, JSON.stringify(posted));
}

test('chat with a contact: start, send with an attachment, read what came back, send while offline', async () => {
  const b = rig.browser;
  await rig.step('sign in as Ann', seedAndSignIn);

  await rig.step('open the chat window from the apps menu', async () => {
    await $t(b, 'apps-trigger').click();
    await shown(b, 'apps-menu');
    await b.$('[role="menuitem"][data-app="chat"]').click();
    await rig.switchToRoute('#chatwindow');
    await b.setWindowSize(1000, 720);
    await shown(b, 'no-chats');
  });

  await rig.step('start a chat with Bob', async () => {
    await $t(b, 'new-chat').click();
    await shown(b, 'contact-choices');
    assert.match(await textOf(b, 'contact-choices'), /Bob Example \(bob\)/);
    await b.$('[data-testid="contact-choices"] input[type="checkbox"]').click();
    await shown(b, 'chat-name');
    await rig.settledShot('chat-start');
    await $t(b, 'start-chat-go').click();
    await shown(b, 'conversation');
    const title = () => b.execute(() => document.querySelector('[data-testid="conversation-title"]')?.textContent);
    await b.waitUntil(async () => (await title()) === 'bob', { timeout: 10000, timeoutMsg: 'the new chat is not open' });
  });

  const text = 'Hello Bob <b>not bold</b> & more';
  await rig.step('send a message with an attachment', async () => {
    await $t(b, 'chat-draft').setValue(text);
    await attach(b, 'notes.txt', 'attached notes for Bob');
    await b.waitUntil(async () => (await textOf(b, 'conversation')).includes('notes.txt'), { timeout: 5000 });
    await $t(b, 'chat-send').click();
    await b.waitUntil(async () => Object.values((await boardsState()).boards)[0]?.messages.length === 1, { timeout: 20000, timeoutMsg: 'the message did not reach the service' });
  });

  let board;
  await rig.step('Bob opens his wrap with gpg and reads the posted message', async () => {
    const state = await boardsState();
    [board] = Object.values(state.boards);
    assert.equal(board.messages.length, 1);
    const share = state.shares[board.share];
    const wrap = share.wraps.find((w) => w.member === 'bob');
    assert.ok(wrap, 'a wrap for Bob');
    const opened = gpg(['--decrypt'], wrap.wrapped, { status: true });
    assert.match(opened.status, /GOODSIG/);
    const body = JSON.parse(opened.out);
    assert.equal(body.member, 'bob');
    assert.equal(body.share, board.share);
    gpg(['--import'], body.privateKey);

    const m = board.messages[0];
    const headers = gpg(['--decrypt'], m.headersBlob, { status: true });
    assert.match(headers.status, /GOODSIG/);
    const annFpr = gpg(['--with-colons', '--fingerprint', 'ann@quorvelle.com']).split('\n').find((l) => l.startsWith('fpr:')).split(':')[9];
    assert.match(headers.status, new RegExp(`VALIDSIG [0-9A-F]+ .* ${annFpr}\n`));
    const h = JSON.parse(headers.out);
    assert.equal(h.sender, 'ann');
    assert.deepEqual(h.attachments.map((a) => [a.filename, a.contentType, a.sizeBytes]), [['notes.txt', 'text/plain', 22]]);
    const bodyText = gpg(['--decrypt'], m.bodyBlob, { status: true });
    assert.match(bodyText.status, new RegExp(`VALIDSIG [0-9A-F]+ .* ${annFpr}\n`));
    assert.equal(bodyText.out, text);
    const blob = Buffer.from(state.attachments[m.attachments[0].id].bytesB64, 'base64');
    assert.equal(gpg(['--decrypt'], blob, { binary: true }).toString('utf8'), 'attached notes for Bob');
  });

  await rig.step('the sent message shows in the conversation', async () => {
    await b.waitUntil(async () => (await bodies(b)).includes(text), { timeout: 20000, timeoutMsg: 'the sent message did not show' });
  });

  await rig.step('the attachment opens in the preview layer, and Close leaves it', async () => {
    await $t(b, 'attachment-chip').click();
    await shown(b, 'attachment-preview');
    await b.waitUntil(async () => (await b.execute(() => document.querySelector('[data-testid="attachment-preview"] pre')?.textContent)) === 'attached notes for Bob', {
      timeout: 10000,
      timeoutMsg: 'the attachment did not show in the preview',
    });
    assert.equal(await textOf(b, 'preview-name'), 'notes.txt');
    await rig.settledShot('chat-attachment-preview');
    await $t(b, 'preview-close').click();
    await b.waitUntil(async () => !(await $t(b, 'attachment-preview').isExisting()), { timeout: 5000, timeoutMsg: 'the preview stayed open' });
  });

  await rig.step('a message Bob posts shows after a pull, verified', async () => {
    // The share key by its fingerprint, from the public key the service lists.
    const shareKey = (await boardsState()).shares[board.share].publicKeys['1'];
    const recipient = gpg(['--with-colons', '--import-options', 'show-only', '--import'], shareKey)
      .split('\n')
      .find((l) => l.startsWith('fpr:'))
      .split(':')[9];
    const sealTo = (plain) => gpg(['--armor', '--encrypt', '--sign', '-u', 'bob@quorvelle.com', '-r', recipient], plain);
    const headers = JSON.stringify({ sender: 'bob', date: new Date().toISOString() });
    // A line in English and one in Arabic: each lays out in its own direction.
    const said = 'Hi Ann, got your notes.\n\u0634\u0643\u0631\u0627\u064b \u0639\u0644\u0649 \u0627\u0644\u0645\u0644\u0627\u062d\u0638\u0627\u062a';
    const posted = await rig.fake.admin('POST', '/__fake/boards', {
      op: 'post',
      username: 'bob',
      boardId: board.id,
      payload: { keyVersion: 1, message: { headersBlob: sealTo(headers), bodyBlob: sealTo(said), attachments: [] } },
    });
    assert.ok(posted.id, JSON.stringify(posted));
    await requestSync();
    await b.waitUntil(async () => (await bodies(b)).includes(said), { timeout: 30000, timeoutMsg: 'Bob\'s message did not show' });
    const laidOut = await b.execute(() => {
      const body = [...document.querySelectorAll('[data-testid="message-body"]')].at(-1);
      return { dir: body.getAttribute('dir'), bidi: getComputedStyle(body).unicodeBidi };
    });
    assert.deepEqual(laidOut, { dir: 'auto', bidi: 'plaintext' });
    const verified = await b.execute(() =>
      [...document.querySelectorAll('[data-testid="message"]')].map((m) => !!m.querySelector('[title="Sender verified"]')),
    );
    assert.deepEqual(verified, [true, true]);
    await rig.settledShot('chat-conversation');
    await b.setWindowSize(800, 600);
    await b.waitUntil(() => b.execute(() => window.innerWidth <= 800), { timeout: 5000 });
    await rig.settledShot('chat-conversation-800x600');
    await b.setWindowSize(1000, 720);
  });

  await rig.step('with the service stopped a message is queued, and goes out when it is back', async () => {
    await rig.stopFake();
    await $t(b, 'chat-draft').setValue('sent while offline');
    await $t(b, 'chat-send').click();
    await shown(b, 'conversation-note');
    assert.equal(await textOf(b, 'conversation-note'), 'Message queued. It sends when you’re back online.');
    await rig.settledShot('chat-queued');
    await rig.startFake();
    await requestSync();
    await b.waitUntil(async () => (await boardsState()).boards[board.id].messages.length === 3, { timeout: 30000, timeoutMsg: 'the queued message did not reach the service' });
    await b.waitUntil(async () => (await bodies(b)).includes('sent while offline'), { timeout: 30000 });
    await b.waitUntil(async () => !(await $t(b, 'conversation-note').isExisting()), { timeout: 20000, timeoutMsg: 'the queued note stayed after the message went out' });
    await rig.settledShot('chat-list');
  });

  await rig.step('a message sent after a page of Bob\'s that came while Ann was away leaves none of his out, and all are read', async () => {
    const says = bobSays((await boardsState()).shares[board.share].publicKeys['1']);
    const posts = `/api/boards/${board.id}/messages`;
    // The service can't be reached for posting: Ann's message waits in the outbox.
    rig.fake.setRoutes([{ method: 'POST', path: posts, dropConnection: true }]);
    await $t(b, 'chat-draft').setValue('back again');
    await $t(b, 'chat-send').click();
    await shown(b, 'conversation-note');
    // Meanwhile Bob writes a page's worth; Ann's message goes out after all of it.
    const more = says('and more');
    await bobPosts(board.id, [says('first while you were away'), ...Array(49).fill(more)]);
    rig.fake.setRoutes([]);
    await requestSync();
    await b.waitUntil(async () => (await bodies(b)).includes('back again'), { timeout: 30000, timeoutMsg: 'the queued message did not go out' });
    await b.waitUntil(async () => (await bodies(b)).includes('first while you were away'), { timeout: 30000, timeoutMsg: 'a message Bob wrote while Ann was away never showed' });
    assert.deepEqual((await bodies(b)).slice(-51), ['first while you were away', ...Array(49).fill('and more'), 'back again']);
    // The open chat marks all of them read, on the service too.
    await b.waitUntil(async () => (await boardsState()).boards[board.id].messages.every((m) => m.sender !== 'bob' || m.readBy.includes('ann')), {
      timeout: 20000,
      timeoutMsg: 'Bob\'s messages were not marked read on the service',
    });
    await b.waitUntil(async () => !(await $t(b, 'chat-unread').isExisting()), { timeout: 20000, timeoutMsg: 'the chat row kept an unread count' });
  });

  await rig.step('a pull cut off after its first page of new messages misses none of them at the next one', async () => {
    const says = bobSays((await boardsState()).shares[board.share].publicKeys['1']);
    const posts = `/api/boards/${board.id}/messages`;
    await rig.fake.admin('DELETE', '/__fake/requests');
    rig.fake.setRoutes([{ method: 'GET', path: posts, query: 'page=2', dropConnection: true }]);
    const more = says('still more');
    await bobPosts(board.id, [says('just before the cut'), ...Array(50).fill(more)]);
    await requestSync();
    await b.waitUntil(async () => rig.fake.requests().some((r) => r.path === posts && r.query === 'page=2'), { timeout: 30000, timeoutMsg: 'no pull asked for the second page' });
    // A pull of the other window may be on its first page still: it meets the cut too.
    await new Promise((r) => setTimeout(r, 3000));
    rig.fake.setRoutes([]);
    await requestSync();
    await b.waitUntil(async () => (await bodies(b)).includes('just before the cut'), { timeout: 30000, timeoutMsg: 'the message on the page the cut pull lost never showed' });
    assert.deepEqual((await bodies(b)).slice(-51), ['just before the cut', ...Array(50).fill('still more')]);
  });

  await rig.step('what a hostile peer posts: a turned-around file name, a key that is not Bob\'s, a claimed name', async () => {
    const state = await boardsState();
    const shareKey = state.shares[board.share].publicKeys['1'];
    const recipient = gpg(['--with-colons', '--import-options', 'show-only', '--import'], shareKey)
      .split('\n')
      .find((l) => l.startsWith('fpr:'))
      .split(':')[9];
    // Mallory holds a key of her own that names Bob.
    const mallory = new GpgHome('qv-mallory-', 'mallory passphrase');
    try {
      mallory.run(['--import'], gnupgSecretKey('Bob <bob@quorvelle.com>', 'mallory passphrase'));
      mallory.run(['--import'], shareKey);
      const seal = (home, plain) => home.run(['--armor', '--encrypt', '--sign', '-u', 'bob@quorvelle.com', '-r', recipient], plain);
      const post = (message, blobs = {}) =>
        rig.fake.admin('POST', '/__fake/boards', { op: 'post', username: 'bob', boardId: board.id, payload: { keyVersion: 1, message }, blobs });
      const date = new Date().toISOString();
      // "invoice\u202Efdp.exe" reads "invoiceexe.pdf" wherever the override is kept
      const spoofed = 'invoice\u202Efdp.exe';
      const content = gpg(['--encrypt', '-r', recipient], Buffer.from('MZ not a pdf'), { binary: true });
      const headers = { sender: 'bob', date, forwardedFrom: 'Ca\u202Erol\nx', attachments: [{ id: 'att-spoof', filename: spoofed, contentType: 'text/plain', sizeBytes: 12 }] };
      assert.ok((await post({ headersBlob: seal(bob, JSON.stringify(headers)), bodyBlob: seal(bob, 'the invoice \u202Eattached'), attachments: [{ id: 'att-spoof', sizeBytes: 12, blobKey: 'k1' }] },
        { 'blobs[k1]': content.toString('base64') })).id);
      assert.ok((await post({ headersBlob: seal(mallory, JSON.stringify({ sender: 'bob', date })), bodyBlob: seal(mallory, 'signed by a key that is not Bob\'s'), attachments: [] })).id);
      assert.ok((await post({ headersBlob: seal(bob, JSON.stringify({ sender: 'ann', date })), bodyBlob: seal(bob, 'Bob claiming to be Ann'), attachments: [] })).id);
      // The service names no sender (an account deleted since); the headers claim Ann.
      assert.ok((await rig.fake.admin('POST', '/__fake/boards', { op: 'post', username: null, boardId: board.id,
        payload: { keyVersion: 1, message: { headersBlob: seal(bob, JSON.stringify({ sender: 'ann', date })), bodyBlob: seal(bob, 'no sender named, Ann claimed'), attachments: [] } } })).id);
      // One file listed twice under the same id.
      const twice = { sender: 'bob', date, attachments: [{ id: 'att-twice', filename: 'twice.txt', contentType: 'text/plain', sizeBytes: 12 }] };
      assert.ok((await post({ headersBlob: seal(bob, JSON.stringify(twice)), bodyBlob: seal(bob, 'one file listed twice'),
        attachments: [{ id: 'att-twice', sizeBytes: 12, blobKey: 'k3' }, { id: 'att-twice', sizeBytes: 12, blobKey: 'k3' }] }, { 'blobs[k3]': content.toString('base64') })).id);
      // Letters under piles of combining marks, hundreds on each: Latin, Hebrew and Arabic
      // ones, and marks for symbols that no font here draws (each a box of its own width).
      const piled = (letter, from, to, n) => letter + Array.from({ length: n }, (_, k) => String.fromCodePoint(from + (k % (to - from + 1)))).join('');
      const zalgo = [
        `zalgo Z\u0335${'\u0321\u0322\u031B\u0317\u0318\u0319\u031C\u031D\u031E\u031F\u0320'.repeat(30)}`,
        `${piled('A', 0x300, 0x36f, 300)}${piled('L', 0x300, 0x308, 300)}`,
        piled('\u05d0', 0x591, 0x5af, 200),
        piled('\u0628', 0x64b, 0x652, 200),
        piled('G', 0x20d0, 0x20dc, 200),
      ].join('\n');
      assert.ok((await post({ headersBlob: seal(bob, JSON.stringify({ sender: 'bob', date })), bodyBlob: seal(bob, zalgo), attachments: [] })).id);
      // A date in the headers that is none.
      assert.ok((await post({ headersBlob: seal(bob, JSON.stringify({ sender: 'bob', date: 'not a date' })), bodyBlob: seal(bob, 'a date that is none'), attachments: [] })).id);
      // Without a sender named, a claimed name longer than any window.
      assert.ok((await rig.fake.admin('POST', '/__fake/boards', { op: 'post', username: null, boardId: board.id,
        payload: { keyVersion: 1, message: { headersBlob: seal(bob, JSON.stringify({ sender: `${'s'.repeat(300)}\u202E\nx`, date })), bodyBlob: seal(bob, 'a long claimed name'), attachments: [] } } })).id);
      // One word longer than any window, a name of the longest kind a file system keeps, and
      // a forwarder's name as long.
      const longName = `${'n'.repeat(250)}.txt`;
      const longHeaders = { sender: 'bob', date, forwardedFrom: 'f'.repeat(300), attachments: [{ id: 'att-long', filename: longName, contentType: 'text/plain', sizeBytes: 12 }] };
      assert.ok((await post({ headersBlob: seal(bob, JSON.stringify(longHeaders)), bodyBlob: seal(bob, `long ${'W'.repeat(3000)}`), attachments: [{ id: 'att-long', sizeBytes: 12, blobKey: 'k2' }] },
        { 'blobs[k2]': content.toString('base64') })).id);
    } finally {
      mallory.close();
    }
    await requestSync();
    await b.waitUntil(async () => (await bodies(b)).some((t) => t.startsWith('long W')), { timeout: 30000, timeoutMsg: 'the hostile messages did not show' });
    const seen = await b.execute(() =>
      [...document.querySelectorAll('[data-testid="message"]')].map((m) => ({
        sender: m.querySelector('.sender')?.textContent,
        mine: !!m.closest('.row.mine'),
        body: m.querySelector('[data-testid="message-body"]')?.textContent ?? '',
        verified: !!m.querySelector('[title="Sender verified"]'),
        failed: !!m.querySelector('[data-testid="sig-failed"]'),
        chips: [...m.querySelectorAll('[data-testid="attachment-chip"] .chip-name')].map((c) => c.textContent),
      })),
    );
    const of = (start) => seen.find((m) => m.body.startsWith(start));
    // The chip shows the name the save proposes, with nothing in it that turns text around.
    assert.deepEqual(of('the invoice'), { sender: 'bob', mine: false, body: 'the invoice \u202Eattached', verified: true, failed: false, chips: ['invoicefdp.exe'] });
    assert.deepEqual(of('signed by a key'), { sender: 'bob', mine: false, body: 'signed by a key that is not Bob\'s', verified: false, failed: true, chips: [] });
    assert.deepEqual(of('Bob claiming'), { sender: 'bob', mine: false, body: 'Bob claiming to be Ann', verified: false, failed: true, chips: [] });
    // A claimed name alone never makes a message the user's own.
    assert.deepEqual(of('no sender named'), { sender: 'ann', mine: false, body: 'no sender named, Ann claimed', verified: false, failed: false, chips: [] });
    // A date that is none gives way to the service's: the message has its time, and no day goes without its name.
    const dated = await b.execute(() => ({
      time: [...document.querySelectorAll('[data-testid="message"]')].find((m) => m.textContent.includes('a date that is none')).querySelector('.time').textContent,
      unnamedDays: [...document.querySelectorAll('.day span')].filter((d) => d.textContent === '').length,
    }));
    assert.match(dated.time, /^\d\d:\d\d$/);
    assert.equal(dated.unnamedDays, 0);
    // Names a peer claims (a forwarder, a sender the service doesn't name) show plain too.
    const claimed = await b.execute(() =>
      [...document.querySelectorAll('[data-testid="message"]')].map((m) => [m.querySelector('.sender')?.textContent, m.querySelector('.forwarded')?.textContent]));
    assert.ok(claimed.some(([, f]) => f === 'Forwarded, originally from Carol x'), JSON.stringify(claimed.filter(([, f]) => f)));
    assert.ok(claimed.some(([s]) => s === `${'s'.repeat(300)} x`));
    assert.deepEqual(of('one file listed twice'), { sender: 'bob', mine: false, body: 'one file listed twice', verified: true, failed: false, chips: ['twice.txt'] });
    await rig.settledShot('chat-hostile');
    // Nothing a peer writes widens the conversation past the window, at either size.
    const overflow = () =>
      b.execute(() => {
        const list = document.querySelector('[data-testid="messages"]');
        const right = list.getBoundingClientRect().right;
        return { scroll: list.scrollWidth - list.clientWidth, past: [...list.querySelectorAll('[data-testid="message"]')].some((m) => m.getBoundingClientRect().right > right + 1) };
      });
    assert.deepEqual(await overflow(), { scroll: 0, past: false });
    await b.setWindowSize(800, 600);
    await b.waitUntil(() => b.execute(() => window.innerWidth <= 800), { timeout: 5000 });
    assert.deepEqual(await overflow(), { scroll: 0, past: false });
    await rig.settledShot('chat-hostile-800x600');
    await b.execute(() => [...document.querySelectorAll('[data-testid="message"]')].find((m) => m.textContent.includes('a long claimed name')).scrollIntoView({ block: 'start' }));
    await rig.settledShot('chat-hostile-names-800x600');
    // The piled marks stay within their own bubble: outside it the window looks the same with
    // the message's text shown or hidden.
    const paintedOutside = async () => {
      const box = await b.execute(() => {
        const m = [...document.querySelectorAll('[data-testid="message"]')].find((x) => x.textContent.includes('zalgo'));
        m.scrollIntoView({ block: 'center' });
        document.activeElement?.blur?.();
        const r = m.getBoundingClientRect();
        const l = document.querySelector('[data-testid="messages"]').getBoundingClientRect();
        return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: window.innerWidth, list: { right: l.right, bottom: l.bottom } };
      });
      const frames = () => b.executeAsync((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
      const text = (visibility) =>
        b.execute((v) => {
          const body = [...document.querySelectorAll('[data-testid="message-body"]')].find((x) => x.textContent.startsWith('zalgo'));
          body.style.visibility = v;
        }, visibility);
      await frames();
      const shown = pngPixels(Buffer.from(await b.takeScreenshot(), 'base64'));
      await text('hidden');
      await frames();
      const hidden = pngPixels(Buffer.from(await b.takeScreenshot(), 'base64'));
      await text('');
      const k = shown.width / box.width;
      let outside = 0;
      for (let y = 0; y < shown.height; y++)
        for (let x = 0; x < shown.width; x++) {
          if (x >= box.left * k - 1 && x <= box.right * k + 1 && y >= box.top * k - 1 && y <= box.bottom * k + 1) continue;
          // the list's overlay scroll bars fade in their own time
          if ((x >= (box.list.right - 16) * k && x <= box.list.right * k) || (y >= (box.list.bottom - 16) * k && y <= box.list.bottom * k)) continue;
          const [p, q] = [shown.at(x, y), hidden.at(x, y)];
          if (p.some((v, i) => Math.abs(v - q[i]) > 8)) outside++;
        }
      return outside;
    };
    for (const [w, h] of [[1280, 800], [800, 600]]) {
      await b.setWindowSize(w, h);
      await b.waitUntil(() => b.execute((width) => window.innerWidth <= width, w), { timeout: 5000 });
      assert.equal(await paintedOutside(), 0, `pixels painted outside the bubble of piled marks at ${w}x${h}`);
      await rig.settledShot(`chat-hostile-marks-${w}x${h}`);
    }
    await b.setWindowSize(1000, 720);
    await b.execute(() => [...document.querySelectorAll('[data-testid="attachment-chip"]')].find((c) => c.textContent.includes('invoicefdp.exe')).click());
    await shown(b, 'attachment-preview');
    assert.equal(await textOf(b, 'preview-name'), 'invoicefdp.exe');
    await $t(b, 'preview-close').click();
    await b.waitUntil(async () => !(await $t(b, 'attachment-preview').isExisting()), { timeout: 5000 });
  });

  await rig.step('a chat Bob starts under a long name with an override and a line break fits the list and the forward dialog, shown plain', async () => {
    const label = `${'L'.repeat(300)} gro\u202Epu\nof two`;
    const plain = `${'L'.repeat(300)} gropu of two`;
    const labelBlob = gpg(['--armor', '--trust-model', 'always', '--encrypt', '-r', 'ann@quorvelle.com'], label);
    const made = await rig.fake.admin('POST', '/__fake/boards', { op: 'as', username: 'bob', method: 'POST', path: '/api/boards', body: { members: [{ username: 'ann', labelBlob }] } });
    assert.equal(made.status, 201, JSON.stringify(made));
    await requestSync();
    await b.waitUntil(async () => (await b.$$('[data-testid="chat-row"]')).length === 2, { timeout: 30000, timeoutMsg: 'Bob\'s chat did not show' });
    await b.execute(() => [...document.querySelectorAll('[data-testid="message"] button.link')].at(-1).click());
    await shown(b, 'forward-dialog');
    const names = () =>
      b.execute(() => [...document.querySelectorAll('[data-testid="chat-row"] .name, [data-testid="forward-dialog"] button.target')].map((e) => e.textContent));
    assert.deepEqual((await names()).filter((n) => n.startsWith('LLL')), [plain, plain]);
    const wide = () =>
      b.execute(() => {
        const over = (el) => el.scrollWidth - el.clientWidth;
        const dialog = document.querySelector('[data-testid="forward-dialog"]');
        return { list: over(document.querySelector('[data-testid="chat-list"]')), dialog: [dialog, ...dialog.querySelectorAll('*')].map(over).reduce((a, n) => Math.max(a, n), 0) };
      });
    assert.deepEqual(await wide(), { list: 0, dialog: 0 });
    await rig.settledShot('chat-forward-long-name');
    await b.setWindowSize(800, 600);
    await b.waitUntil(() => b.execute(() => window.innerWidth <= 800), { timeout: 5000 });
    assert.deepEqual(await wide(), { list: 0, dialog: 0 });
    await rig.settledShot('chat-forward-long-name-800x600');
    await b.setWindowSize(1000, 720);
    await b.keys('Escape');
  });
});

test('the "Send in chat" dialog over fixture chats', () =>
  rig.step('send-in-chat', async (b) => {
    await rig.switchToRoute('#chatwindow');
    await b.execute(() => {
      location.hash = '#chatcheck';
      location.reload();
    });
    await shown(b, 'send-in-chat');
    const go = $t(b, 'send-in-chat-go');
    assert.equal(await go.getAttribute('title'), 'Pick a chat.');
    await b.$$('[data-testid="send-in-chat-boards"] input[type="radio"]')[1].click();
    assert.equal(await go.getAttribute('title'), '');
    await rig.settledShot('chat-send-in-chat');
    await b.$$('[role="tab"]')[1].click();
    await shown(b, 'contact-choices');
    assert.equal(await go.getAttribute('title'), 'Pick at least one person.');
    await rig.settledShot('chat-send-in-chat-new');
  }));
