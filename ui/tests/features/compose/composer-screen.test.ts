// @vitest-environment jsdom
// The composer as a mounted screen over the fake bridge and service: the signature of a
// fresh message, the Encrypt toggle, an external From, closing a changed draft, and what a
// draft save under way must not undo.
import { flushSync, mount, tick } from 'svelte';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import Composer from '../../../src/features/compose/Composer.svelte';
import type { ComposerContact, ComposerDeps } from '../../../src/features/compose/composer';
import { ComposeQueue } from '../../../src/features/compose/queue';
import { setClock } from '../../../src/lib/clock';
import { cryptoProvider, resetCryptoProvider } from '../../../src/lib/crypto/provider';
import { setCsrfTokens } from '../../../src/lib/service/csrf';
import { currentIdentity, setIdentity } from '../../../src/lib/service/identity';
import { signInAs } from '../../support/fake-address-book';
import { FakeBridge } from '../../support/fake-bridge';
import { FakeClock } from '../../support/fake-clock';
import { FakeService } from '../../support/fake-service';
import { mounted, target, unmountNow, useMountTarget } from '../../support/mount-target';

let bridge: FakeBridge;
let svc: FakeService;
let closed: number;
const contacts: ComposerContact[] = [
  { id: 'c1', name: 'Ann', emails: ['ann@x.example'], publicKeyArmored: 'KEY-ann' },
  { id: 'c2', name: 'Bo', emails: ['bo@x.example'], publicKeyArmored: '' },
];

beforeEach(() => {
  bridge = new FakeBridge().install();
  svc = new FakeService(bridge);
  resetCryptoProvider();
  signInAs();
  setCsrfTokens({ mailboxMutate: 'MT' });
  closed = 0;
  bridge
    .answer('store_list_accounts', [])
    .answer('store_list_external_accounts', [{ id: 'acct-1', label: 'Home', email: 'me@home.example', protocol: 'imap' }])
    .on('crypto_decrypt_text', ({ armored }) => `Signature of ${armored}`);
  svc.on('GET /api/mailboxes/overview', { body: { mailboxes: [{ id: 'mbx-alice', email: 'alice@quorvelle.com', isPrimary: true, signatureBlob: 'SIG-A' }] } });
  svc.on('POST /api/keys/lookup', { body: { internal: [], external: [] } });
});
afterEach(() => {
  setClock(null);
});
useMountTarget();

const settle = async () => {
  for (let i = 0; i < 12; i++) {
    await tick();
    await new Promise((r) => setTimeout(r, 0));
  }
  flushSync();
};
const $ = <T extends HTMLElement = HTMLElement>(id: string) => target.querySelector(`[data-testid="${id}"]`) as T | null;
function type(id: string, value: string) {
  const el = $<HTMLInputElement>(id)!;
  el.value = value;
  el.dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
}

function pick(name: string) {
  const input = $<HTMLInputElement>('attachment-input')!;
  const bytes = new TextEncoder().encode(name);
  const file = { name, type: 'text/plain', arrayBuffer: async () => bytes.buffer };
  Object.defineProperty(input, 'files', { configurable: true, value: [file] });
  input.dispatchEvent(new Event('change', { bubbles: true }));
}
const listed = () => [...target.querySelectorAll('[data-testid="attachment-list"] .att-name')].map((e) => e.textContent);

// Calls that `match` picks wait, while held, until they are released.
function gate(match: (cmd: string, args: Record<string, unknown>) => boolean) {
  let held = false;
  let open = Promise.resolve();
  let release = () => {};
  const invoke = bridge.invoke.bind(bridge);
  bridge.invoke = async (cmd, args) => {
    if (held && match(cmd, args)) await open;
    return invoke(cmd, args);
  };
  return {
    hold() {
      held = true;
      open = new Promise<void>((r) => (release = r));
    },
    release() {
      held = false;
      release();
    },
  };
}
const isDraftPost = (cmd: string, args: Record<string, unknown>) =>
  cmd.startsWith('http_request') && JSON.stringify(args).includes('/api/mailbox/draft');

// An unlocked key, for the drafts' encryption.
async function unlocked() {
  bridge.answer('crypto_unlock', 'FP').on('crypto_encrypt', ({ plaintext }) => `SEALED:${plaintext}`);
  await cryptoProvider().unlockSession('KEY', 'pass');
}

function show(props: Record<string, unknown> = {}, queue: ComposerDeps['queue'] = new ComposeQueue({ keyForEmail: () => null })) {
  const deps: ComposerDeps = {
    queue,
    contacts: () => contacts,
    keyForEmail: (e) => contacts.find((c) => c.emails.includes(e.trim().toLowerCase()) && c.publicKeyArmored)?.publicKeyArmored ?? null,
    loadContacts: async () => {},
    addContact: async () => {},
    addEmailToContact: async () => {},
  };
  return mounted(mount(Composer, { target, props: { deps, onClose: () => closed++, ...props } })) as unknown as { saveNow(): Promise<void> };
}

describe('composer screen', () => {
  it('starts a fresh message with the mailbox signature', async () => {
    show();
    await settle();
    expect($<HTMLTextAreaElement>('compose-body')!.value).toBe('\n\n-- \nSignature of SIG-A');
  });

  it('after a send offers to save new recipients, never the user\'s own address', async () => {
    setIdentity({ ...currentIdentity()!, permissions: { contacts: true } });
    const queued: unknown[] = [];
    const deps: ComposerDeps = {
      queue: { queueCompose: async (...a: unknown[]) => void queued.push(a) } as never,
      contacts: () => contacts,
      keyForEmail: () => null,
      loadContacts: async () => {},
      addContact: async () => {},
      addEmailToContact: async () => {},
    };
    mounted(mount(Composer, {
      target,
      props: { deps, onClose: () => closed++, prefill: { to: 'Alice@Quorvelle.com, ann@x.example, new@y.example', cc: '', bcc: '', subject: 's', body: 'b' } },
    }));
    await settle();
    $('send-button')!.click();
    await settle();
    expect(queued).toHaveLength(1);
    expect([...target.querySelectorAll('[data-testid="save-recipient-row"]')].map((r) => r.textContent)).toEqual([
      expect.stringContaining('new@y.example'),
    ]);
  });

  it('keeps what was written in plain text when rich text is switched on again', async () => {
    const queued: unknown[][] = [];
    const deps: ComposerDeps = {
      queue: { queueCompose: async (...a: unknown[]) => void queued.push(a) } as never,
      contacts: () => contacts,
      keyForEmail: () => null,
      loadContacts: async () => {},
      addContact: async () => {},
      addEmailToContact: async () => {},
    };
    const prefill = { to: 'ann@x.example', cc: '', bcc: '', subject: 's', body: 'Original', bodyHtml: '<p>Original <b>bold</b></p>' };
    mounted(mount(Composer, { target, props: { deps, onClose: () => closed++, prefill } }));
    await settle();
    const toggle = () => {
      $<HTMLInputElement>('rich-toggle')!.click();
      flushSync();
    };
    // Off and on again unchanged: the formatting stays.
    toggle();
    expect($<HTMLTextAreaElement>('compose-body')!.value).toBe('Original bold');
    toggle();
    expect($('rich-editor-region')!.innerHTML).toBe('<p dir="auto">Original <b>bold</b></p>');
    // Off, an answer written in the plain text, on again: the editor shows the answer.
    toggle();
    type('compose-body', 'My answer.\n\nOriginal bold');
    toggle();
    await settle();
    expect($('rich-editor-region')!.textContent).toContain('My answer.');
    $('send-button')!.click();
    await settle();
    const m = queued[0]![0] as { body: string; bodyHtml?: string };
    expect(m.body).toBe('My answer.\n\nOriginal bold');
    expect(m.bodyHtml).toContain('My answer.');
  });

  it('enables Encrypt only while every address has a key, and switches it off otherwise', async () => {
    show({ prefill: { to: 'ann@x.example', cc: '', bcc: '', subject: 's', body: 'b' } });
    await settle();
    const toggle = () => $<HTMLInputElement>('encrypt-toggle')!;
    expect(toggle().disabled).toBe(false);
    toggle().click();
    flushSync();
    expect(toggle().checked).toBe(true);
    $('show-bcc')!.click();
    flushSync();
    type('compose-bcc', 'bo@x.example');
    await settle();
    expect(toggle().disabled).toBe(true);
    expect(toggle().checked).toBe(false);
    expect(toggle().closest('label')!.title).toBe('Encrypt: available when every recipient is a keyed contact');
  });

  it('keeps a draft\'s Encrypt choice when the contacts load after it opened, and sends it encrypted', async () => {
    // The address book is empty until its load answers, which comes after the draft opened.
    let book: ComposerContact[] = [];
    let loaded!: () => void;
    const sent: unknown[][] = [];
    const deps: ComposerDeps = {
      queue: { queueCompose: async (...a: unknown[]) => void sent.push(a) } as never,
      contacts: () => book,
      keyForEmail: (e) => book.find((c) => c.emails.includes(e.trim().toLowerCase()) && c.publicKeyArmored)?.publicKeyArmored ?? null,
      loadContacts: () => new Promise<void>((r) => (loaded = () => ((book = contacts), r()))),
      addContact: async () => {},
      addEmailToContact: async () => {},
    };
    mounted(mount(Composer, {
      target,
      props: { deps, onClose: () => closed++, draftId: 'd-1', prefill: { to: 'ann@x.example', cc: '', bcc: '', subject: 's', body: 'b', encrypt: true, sign: true } },
    }));
    await settle();
    loaded();
    await settle();
    const toggle = $<HTMLInputElement>('encrypt-toggle')!;
    expect([toggle.disabled, toggle.checked]).toEqual([false, true]);
    expect($<HTMLInputElement>('sign-toggle')!.checked).toBe(true);
    $('send-button')!.click();
    await settle();
    // (message, encrypt, fromId, sign, ...)
    expect(sent.map((a) => [a[1], a[3]])).toEqual([[true, true]]);
  });

  it('sends a message that was to go encrypted plain only when the user chooses it, and not for a recipient on the service', async () => {
    const clock = new FakeClock().install();
    svc.on('POST /api/keys/lookup', { body: { internal: [{ username: 'bob', email: 'bob@quorvelle.com', publicKeyArmored: 'K' }], external: ['bo@x.example'] } });
    const sent: unknown[][] = [];
    const queue = { queueCompose: async (...a: unknown[]) => void sent.push(a) } as never;
    // (to, whether Send waits for a choice): Bo's contact has no key; Bob is a service user.
    for (const [to, waits] of [
      ['bo@x.example', true],
      ['bob@quorvelle.com', false],
    ] as const) {
      show({ draftId: 'd-1', prefill: { to, cc: '', bcc: '', subject: 's', body: 'b', encrypt: true } }, queue);
      await settle();
      clock.advance(400);
      await settle();
      expect([$('compose-encrypt-lost') !== null, $<HTMLButtonElement>('send-button')!.disabled]).toEqual([waits, waits]);
      if (waits) {
        expect($('compose-encrypt-lost')!.textContent).toContain('bo@x.example has no encryption key now');
        $('compose-send-plain')!.click();
        flushSync();
      }
      $('send-button')!.click();
      await settle();
      unmountNow();
    }
    // (message, encrypt, ...): both went with Encrypt off, the first after the user chose so.
    expect(sent.map((a) => a[1])).toEqual([false, false]);
    // The key added in Contacts while the composer was folded away: Encrypt is back on.
    show({ draftId: 'd-2', prefill: { to: 'cy@x.example', cc: '', bcc: '', subject: 's', body: 'b', encrypt: true } }, queue);
    await settle();
    clock.advance(400);
    await settle();
    expect($('compose-encrypt-lost')).not.toBeNull();
    $('compose-minimize')!.click();
    flushSync();
    contacts.push({ id: 'c3', name: 'Cy', emails: ['cy@x.example'], publicKeyArmored: 'KEY-cy' });
    try {
      $('compose-minibar-restore')!.click();
      await settle();
      expect([$('compose-encrypt-lost'), $<HTMLInputElement>('encrypt-toggle')!.checked]).toEqual([null, true]);
    } finally {
      contacts.pop();
    }
  });

  it('takes a held message out of the outbox once it is sent or saved as a draft, and leaves it there when closed', async () => {
    await unlocked();
    svc.on('POST /api/mailbox/draft', { body: { id: 'd-1' } });
    bridge.answer('outbox_remove', null);
    const sent: unknown[] = [];
    const queue = { queueCompose: async (...a: unknown[]) => void sent.push(a) } as never;
    const held = { to: 'x@y.example', cc: '', bcc: '', subject: 'Held', body: 'b', outboxEntryId: 5 };
    const removed = () => bridge.callsOf('outbox_remove').map((a) => a.id);
    for (const [act, after] of [
      ['compose-cancel', []],
      ['send-button', [5]],
      ['save-draft-button', [5, 5]],
    ] as const) {
      show({ prefill: held }, queue);
      await settle();
      $(act)!.click();
      await settle();
      expect(removed()).toEqual(after);
      unmountNow();
    }
    expect(closed).toBe(3);
    expect(sent).toHaveLength(1);
  });

  it('leaving with a held message open keeps its edits once: in a draft, else in the held entry', async () => {
    await unlocked();
    setIdentity({ ...currentIdentity()!, permissions: { external_accounts: true } });
    let outbox: Array<{ id: number; opId: string; kind: string; payloadJson: string; attempts: number; lastAttemptAt: null }> = [];
    let next = 6;
    bridge
      .on('store_list_outbox', () => outbox)
      .on('outbox_enqueue', ({ kind, payloadJson }) => {
        outbox.push({ id: next, opId: `op${next++}`, kind: kind as string, payloadJson: payloadJson as string, attempts: 0, lastAttemptAt: null });
        return outbox.at(-1)!.opId;
      })
      .on('outbox_bump', ({ id }) => {
        for (const e of outbox) if (e.id === id) e.attempts += 1;
        return null;
      })
      .on('outbox_remove', ({ id }) => ((outbox = outbox.filter((e) => e.id !== id)), null));
    const payload = { fromId: '', to: ['x@y.example'], cc: [], bcc: [], subject: 'Held', body: 'b', bodyHtml: '', attachments: [], encrypt: false, sign: false, fromMailboxId: null };
    const drafts = () => svc.requests.filter((r) => r.path === '/api/mailbox/draft');
    const kept = () => outbox.map((e) => [JSON.parse(e.payloadJson).body, e.attempts, JSON.parse(e.payloadJson).fromEmail ?? '']);
    for (const [name, fromId, draftStatus, edited, keeps, draftsMade] of [
      ['saved as a draft', '', 200, true, [], 1],
      ['no draft while offline', '', 503, true, [['b, edited', 3, 'alice@quorvelle.com']], 1],
      ['an external sender has no drafts', 'acct-1', 200, true, [['b, edited', 3, 'me@home.example']], 0],
      ['left unchanged', '', 200, false, [['b', 3, '']], 0],
    ] as const) {
      outbox = [{ id: 5, opId: 'op5', kind: 'compose', payloadJson: JSON.stringify({ ...payload, fromId }), attempts: 3, lastAttemptAt: null }];
      svc.requests.length = 0;
      svc.on('POST /api/mailbox/draft', draftStatus === 200 ? { body: { id: 'd-1' } } : { status: draftStatus, body: { error: 'unavailable' } });
      const held = { to: 'x@y.example', cc: '', bcc: '', subject: 'Held', body: 'b', outboxEntryId: 5, ...(fromId ? { fromAccountId: fromId } : {}) };
      const c = show({ prefill: held });
      await settle();
      if (edited) type('compose-body', 'b, edited');
      await c.saveNow();
      await settle();
      expect(kept(), name).toEqual(keeps);
      expect(drafts().length, name).toBe(draftsMade);
      unmountNow();
      await settle();
      expect(kept(), `${name}, then gone`).toEqual(keeps);
    }
  });

  it('offers no Sign and no draft from an external account', async () => {
    setIdentity({ ...currentIdentity()!, permissions: { external_accounts: true } });
    show({ prefill: { to: 'x@y.example', cc: '', bcc: '', subject: 's', body: 'b' } });
    await settle();
    expect($('sign-toggle')).not.toBeNull();
    expect($('save-draft-button')).not.toBeNull();
    const from = $<HTMLSelectElement>('compose-from')!;
    from.value = 'acct:acct-1';
    from.dispatchEvent(new Event('change', { bubbles: true }));
    await settle();
    expect($('sign-toggle')).toBeNull();
    expect($('save-draft-button')).toBeNull();
    expect($('encryption-verdict')!.textContent).toContain('Standard email.');
    expect(target.textContent).toContain("Sent via this account's SMTP server.");
  });

  it('asks before closing a changed draft; Discard deletes it on the service', async () => {
    svc.on('DELETE /api/mailbox/draft/d-1', { status: 204 });
    show({ prefill: { to: 'x@y.example', cc: '', bcc: '', subject: 'old', body: 'b' }, draftId: 'd-1' });
    await settle();
    expect(target.querySelector('.title')!.textContent).toBe('Edit draft');
    type('compose-subject', 'new');
    $('compose-cancel')!.click();
    flushSync();
    expect($('confirm-dialog')!.textContent).toContain('It hasn’t been sent. Save it as a draft, or discard it?');
    $('confirm-ok')!.click();
    await settle();
    expect(closed).toBe(1);
    expect(svc.requests.filter((r) => r.method === 'DELETE').map((r) => [r.path, svc.header(r, 'X-CSRF-Token')])).toEqual([['/api/mailbox/draft/d-1', 'MT']]);
  });

  it('keeps an attachment added while an autosave is encrypting the others', async () => {
    const clock = new FakeClock().install();
    await unlocked();
    const enc = gate((cmd) => cmd === 'crypto_encrypt');
    svc.on('POST /api/mailbox/draft', { body: { id: 'd-1' } });
    show({
      prefill: { to: 'x@y.example', cc: '', bcc: '', subject: 'Fwd: report', body: 'see attached' },
      initialAttachments: [{ filename: 'report.txt', contentType: 'text/plain', bytes: new Uint8Array([1, 2, 3]) }],
    });
    await settle();
    type('compose-subject', 'Fwd: the report');
    await settle();
    enc.hold();
    clock.advance(60_000);
    await settle();
    pick('notes.txt');
    await settle();
    enc.release();
    await settle();
    expect(svc.requests.filter((r) => r.path === '/api/mailbox/draft')).toHaveLength(1);
    expect(listed()).toEqual(['report.txt', 'notes.txt']);
  });

  it.each([
    {
      action: 'Send',
      act: () => $('send-button')!.click(),
      // the queue deletes it once the message has gone
      after: { handed: ['d-1'], drafts: ['POST /api/mailbox/draft'] },
    },
    {
      action: 'Discard',
      act: () => {
        $('compose-cancel')!.click();
        flushSync();
        $('confirm-ok')!.click();
      },
      after: { handed: [], drafts: ['POST /api/mailbox/draft', 'DELETE /api/mailbox/draft/d-1'] },
    },
  ])('deletes the draft that a save under way at $action makes', async ({ act, after }) => {
    const clock = new FakeClock().install();
    await unlocked();
    svc.on('POST /api/mailbox/draft', { body: { id: 'd-1' } });
    svc.on('DELETE /api/mailbox/draft/d-1', { status: 204 });
    const saves = gate(isDraftPost);
    const handed: unknown[] = [];
    show({ prefill: { to: 'x@y.example', cc: '', bcc: '', subject: 's', body: 'b' } }, {
      queueCompose: async (...a: unknown[]) => void handed.push(a[6]),
    } as never);
    await settle();
    type('compose-subject', 'gone while saving');
    await settle();
    saves.hold();
    clock.advance(60_000);
    await settle();
    act();
    await settle();
    saves.release();
    await settle();
    expect(closed).toBe(1);
    expect(handed).toEqual(after.handed);
    expect(svc.requests.map((r) => `${r.method} ${r.path}`).filter((r) => r.includes('/draft'))).toEqual(after.drafts);
  });

  it('cannot be closed while its message is being sent, and shows a refusal that follows', async () => {
    let refuse!: (e: Error) => void;
    let calls = 0;
    const queue = { queueCompose: () => (calls++, new Promise<void>((_, reject) => (refuse = reject))) };
    show({ prefill: { to: 'x@y.example', cc: '', bcc: '', subject: 's', body: 'typed' } }, queue as never);
    await settle();
    type('compose-body', 'typed and sent');
    // a double click sends once
    $('send-button')!.click();
    $('send-button')!.click();
    await settle();
    expect(calls).toBe(1);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    await settle();
    expect($('confirm-dialog')).toBeNull();
    expect(closed).toBe(0);
    refuse(new Error('x@y.example can’t receive mail right now: their mailbox is full.'));
    await settle();
    expect($('compose-error')!.textContent).toBe('x@y.example can’t receive mail right now: their mailbox is full.');
    expect($<HTMLTextAreaElement>('compose-body')!.value).toBe('typed and sent');
  });

  it('makes a lock or a quit during a send wait for it, and saves a message the send failed as a draft', async () => {
    await unlocked();
    svc.on('POST /api/mailbox/draft', { body: { id: 'd-1' } });
    let refuse!: (e: Error) => void;
    const queue = { queueCompose: () => new Promise<void>((_, reject) => (refuse = reject)) };
    const c = show({ prefill: { to: 'x@y.example', cc: '', bcc: '', subject: 's', body: 'typed' } }, queue as never);
    await settle();
    type('compose-body', 'typed, then sent as the app quit');
    $('send-button')!.click();
    await settle();
    let saved = false;
    void c.saveNow().then(() => (saved = true));
    await settle();
    expect(saved).toBe(false);
    refuse(new Error('Could not reach Quorvelle.'));
    await settle();
    expect(saved).toBe(true);
    const posts = svc.requests.filter((r) => r.path === '/api/mailbox/draft').map((r) => JSON.parse(r.body!));
    expect(posts).toHaveLength(1);
    expect(posts[0].draft.bodyBlob).toContain('typed, then sent as the app quit');
  });

  it('seals a file attached to a service message once, in the background, and the draft reuses it', async () => {
    await unlocked();
    svc.on('POST /api/mailbox/draft', { body: { id: 'd-1' } });
    show({ prefill: { to: 'x@y.example', cc: '', bcc: '', subject: 's', body: 'b' } });
    await settle();
    pick('notes.txt');
    await settle();
    const sealings = () => bridge.callsOf('crypto_encrypt').filter((a) => String(a.plaintext).includes('"contentBase64"'));
    expect(sealings()).toHaveLength(1);
    $('save-draft-button')!.click();
    await settle();
    expect(closed).toBe(1);
    expect(sealings()).toHaveLength(1);
  });

  it('saves what was typed during an autosave once more when it goes away, over the draft that save made', async () => {
    const clock = new FakeClock().install();
    await unlocked();
    let n = 0;
    svc.on('POST /api/mailbox/draft', () => ({ body: { id: `d-${++n}` } }));
    const saves = gate(isDraftPost);
    show({ prefill: { to: 'x@y.example', cc: '', bcc: '', subject: 's', body: 'first' } });
    await settle();
    type('compose-body', 'first words');
    await settle();
    saves.hold();
    clock.advance(60_000);
    await settle();
    type('compose-body', 'first words and the last ones');
    await settle();
    unmountNow();
    saves.release();
    await settle();
    const posts = svc.requests.filter((r) => r.path === '/api/mailbox/draft').map((r) => JSON.parse(r.body!));
    expect(posts.map((p) => p.replaceId)).toEqual([null, 'd-1']);
    expect(posts[1].draft.bodyBlob).toContain('first words and the last ones');
  });
});
