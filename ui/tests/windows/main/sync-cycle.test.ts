// One sync run over the fake bridge and the fake service: the order of its steps, which
// failures end it and which it swallows, the mail structure (with the stand-in when the
// overview is refused), and the sync-done report of the main window's wrapper around it.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { resetCryptoProvider } from '../../../src/lib/crypto/provider';
import type { SyncDone } from '../../../src/lib/native/events';
import { setCsrfTokens } from '../../../src/lib/service/csrf';
import { setIdentity } from '../../../src/lib/service/identity';
import { describeError } from '../../../src/lib/errors/describe';
import { SyncEngine, type SyncHooks } from '../../../src/windows/main/syncCycle';
import { SyncRunner } from '../../../src/windows/main/syncing';
import { FakeAddressBook, FakeContactsService, sealed, signInAs } from '../../support/fake-address-book';
import { FakeBridge, NATIVE } from '../../support/fake-bridge';
import { FakeClock } from '../../support/fake-clock';
import { setClock } from '../../../src/lib/clock';
import { FakeService } from '../../support/fake-service';

let bridge: FakeBridge;
let svc: FakeService;
let book: FakeAddressBook;
let contacts: FakeContactsService;

const PUSH = { pushed: 1, dropped: 0, failed: 0, lastError: null };
const PULL = { changes: 3, tombstones: 1 };

afterEach(() => setClock(null));

beforeEach(() => {
  bridge = new FakeBridge().install();
  svc = new FakeService(bridge);
  book = new FakeAddressBook(bridge);
  contacts = new FakeContactsService(svc);
  resetCryptoProvider();
  setCsrfTokens({ contactsMutate: 'CT' });
  signInAs();
  bridge.answer('sync_push', PUSH).answer('sync_pull', PULL).answer('store_replace_structure', null);
  svc.on('GET /api/mailboxes/overview', { body: { mailboxes: [{ id: 'mbx-alice', email: 'alice@quorvelle.com', isPrimary: true }] } });
  svc.on('GET /api/mailbox/folders?mailbox=mbx-alice', { body: { rows: [] } });
});

/// Every step as it happened: native commands, service requests and hooks, in one line.
function trail(): string[] {
  return bridge.calls
    .filter((c) => !c.cmd.startsWith('crypto_') && c.cmd !== 'store_list_contacts')
    .map((c) => {
      if (c.cmd !== 'http_request') return c.cmd;
      const req = c.args.req as { method: string; url: string };
      return `${req.method} ${req.url.replace(/^https:\/\/[^/]+/, '')}`;
    });
}

/// Hooks that note themselves in the trail (and throw when asked to).
function hooks(failing: Array<keyof SyncHooks> = [], seen: { contacts?: unknown } = {}): Partial<SyncHooks> {
  const note = (name: keyof SyncHooks) => {
    bridge.calls.push({ cmd: `hook:${name}`, args: {} });
    if (failing.includes(name)) throw new Error(`${name} broke`);
  };
  return {
    flushCompose: async () => note('flushCompose'),
    flushBoards: async () => note('flushBoards'),
    filesStep: async () => (note('filesStep'), { waitingForSpace: 2 }),
    pullBoards: async (_, list) => {
      seen.contacts = list;
      note('pullBoards');
    },
  };
}

describe('one run', () => {
  it('runs its steps in order and answers the push, the pull and the space wait', async () => {
    const seen: { contacts?: unknown } = {};
    contacts.seed('srv-1', { name: 'Ada' });
    const r = await new SyncEngine(hooks([], seen)).runSyncCycle();
    expect(r).toEqual({ push: PUSH, pull: PULL, waitingForSpace: 2 });
    expect(trail()).toEqual([
      'sync_push',
      'hook:flushCompose',
      'hook:flushBoards',
      'GET /api/mailboxes/overview',
      'GET /api/mailbox/folders?mailbox=mbx-alice',
      'store_replace_structure',
      'sync_pull',
      'hook:filesStep',
      'store_list_outbox',
      'GET /api/contacts',
      'store_reconcile_contacts',
      'hook:pullBoards',
    ]);
    expect(seen.contacts).toEqual([contacts.contacts.get('srv-1')]);
  });

  it('without hooks the compose, boards and files steps do nothing', async () => {
    expect(await new SyncEngine().runSyncCycle()).toEqual({ push: PUSH, pull: PULL, waitingForSpace: 0 });
  });

  it.each<[string, () => void, Array<keyof SyncHooks>, string, string]>([
    ['the native replay', () => bridge.fail('sync_push', NATIVE.locked), [], 'locked', 'sync_push'],
    ['the compose flush', () => {}, ['flushCompose'], 'flushCompose broke', 'hook:flushCompose'],
    [
      'the overview (other than 403)',
      () => svc.on('GET /api/mailboxes/overview', { status: 500 }),
      [],
      'Mailbox API error (500)',
      'GET /api/mailboxes/overview',
    ],
    [
      'a folder list',
      () => svc.on('GET /api/mailbox/folders?mailbox=mbx-alice', { status: 502 }),
      [],
      'Mailbox API error (502)',
      'GET /api/mailbox/folders?mailbox=mbx-alice',
    ],
    ['the feed pull', () => bridge.fail('sync_pull', 'sync delta returned 500'), [], 'sync delta returned 500', 'sync_pull'],
  ])('a failing %s ends the run with its error and nothing after it runs', async (_, breakIt, failing, error, lastStep) => {
    breakIt();
    await expect(new SyncEngine(hooks(failing)).runSyncCycle()).rejects.toThrow(error);
    expect(trail().at(-1)).toBe(lastStep);
  });

  it('the boards, files and contacts steps swallow their failures', async () => {
    const seen: { contacts?: unknown } = {};
    contacts.refuse.set('POST /api/contacts', 500);
    book.seed('local:1', { name: 'Ada' }, true);
    book.queue('contact_create', { id: 'local:1', blob: 'x' });
    const r = await new SyncEngine(hooks(['flushBoards', 'filesStep', 'pullBoards'], seen)).runSyncCycle();
    expect(r.waitingForSpace).toBe(0);
    expect(trail()).toContain('hook:pullBoards');
    expect(book.outbox[0]!.attempts).toBe(1);
  });

  it('when the contacts push fails the pull is skipped and the boards pull gets no list', async () => {
    const seen: { contacts?: unknown } = {};
    book.queue('contact_delete', { id: 'srv-1' });
    bridge.fail('outbox_remove', NATIVE.storeNotOpen).fail('outbox_bump', NATIVE.storeNotOpen);
    bridge.fail('store_list_outbox', NATIVE.storeNotOpen);
    await new SyncEngine(hooks([], seen)).runSyncCycle();
    expect(trail()).not.toContain('GET /api/contacts');
    expect(seen.contacts).toBeNull();
  });

  it('a forced run hands force to both boards steps', async () => {
    const forces: boolean[] = [];
    const h = { ...hooks(), flushBoards: async (c: { force: boolean }) => void forces.push(c.force), pullBoards: async (c: { force: boolean }) => void forces.push(c.force) };
    await new SyncEngine(h).runSyncCycle(true);
    await new SyncEngine(h).runSyncCycle();
    expect(forces).toEqual([true, true, false, false]);
  });

  it('sends a missing contacts token as an empty one', async () => {
    setCsrfTokens(null);
    svc.on('GET /api/auth/csrf-token', { status: 503 });
    book.seed('local:1', { name: 'Ada' }, true);
    book.queue('contact_create', { id: 'local:1', blob: 'x' });
    await new SyncEngine().runSyncCycle();
    const post = svc.requests.find((q) => q.method === 'POST' && q.path === '/api/contacts')!;
    expect(svc.header(post, 'X-CSRF-Token')).toBe('');
  });
});

describe('the mail structure', () => {
  it('normalises each mailbox; a locked one keeps only its unread count, folder names are decrypted', async () => {
    svc.on('GET /api/mailboxes/overview', {
      body: {
        mailboxes: [
          { id: 'm1', email: 'a@q.com', unread: 4, suspended: true, share: { publicKeyArmored: 'S' }, holder: 'h', listed: false },
          { id: 'm2', email: 'b@q.com', locked: true, unread: 7, suspended: true, share: { publicKeyArmored: 'S' }, holder: 'h', sharedWith: ['bob'], grantedBy: 'bob' },
        ],
      },
    });
    svc.on('GET /api/mailbox/folders?mailbox=m1', {
      body: {
        rows: [
          { id: 'f1', headersBlob: sealed(JSON.stringify({ name: 'Projects' })), parentId: null },
          { id: 'f2', headersBlob: 'not for this key', parentId: 'f1' },
          { id: 'f3', headersBlob: sealed('{"title":1}') },
        ],
      },
    });
    await new SyncEngine().runSyncCycle();
    expect(bridge.callsOf('store_replace_structure')).toEqual([
      {
        authoritative: true,
        accounts: [
          {
            id: 'm1', label: 'a@q.com', address: 'a@q.com', locked: false, lockedUnread: 0, sharedWith: [], grantedBy: null,
            suspended: false, share: { publicKeyArmored: 'S' }, listed: false, holder: 'h',
            folders: [
              { id: 'f1', name: 'Projects', parentId: null },
              { id: 'f2', name: '(folder)', parentId: 'f1' },
              { id: 'f3', name: '(folder)', parentId: null },
            ],
          },
          {
            id: 'm2', label: 'b@q.com', address: 'b@q.com', locked: true, lockedUnread: 7, sharedWith: ['bob'], grantedBy: 'bob',
            suspended: true, share: null, listed: true, holder: null, folders: [],
          },
        ],
      },
    ]);
    expect(svc.requests.some((q) => q.path.includes('mailbox=m2'))).toBe(false);
  });

  it('a refused overview (403) stores the primary mailbox alone, not authoritative, and the run goes on', async () => {
    svc.on('GET /api/mailboxes/overview', { status: 403 });
    await new SyncEngine().runSyncCycle();
    expect(bridge.callsOf('store_replace_structure')).toEqual([
      {
        authoritative: false,
        accounts: [
          {
            id: 'mbx-alice', label: 'alice@quorvelle.com', address: 'alice@quorvelle.com', locked: false, lockedUnread: 0,
            sharedWith: [], grantedBy: null, suspended: false, share: null, listed: true, holder: null, folders: [],
          },
        ],
      },
    ]);
    expect(trail()).toContain('sync_pull');
  });

  it('a 403 without a primary mailbox ends the run', async () => {
    svc.on('GET /api/mailboxes/overview', { status: 403 });
    setIdentity(null);
    await expect(new SyncEngine().runSyncCycle()).rejects.toThrow('Mailbox API error (403)');
    expect(trail()).not.toContain('sync_pull');
  });
});

describe("the main window's wrapper", () => {
  function runner(engine: SyncEngine) {
    const done: SyncDone[] = [];
    new FakeClock(Date.parse('2026-12-15T10:00:00Z')).install();
    const r = new SyncRunner({
      cycle: () => engine.runSyncCycle(),
      filesCycle: () => engine.syncFilesOnly(),
      lockedDrain: () => null,
      afterCycle: async () => {},
      describe: describeError,
      log: () => {},
      emitDone: (p) => done.push(p),
    });
    return { r, done };
  }

  it('changes the native replay could not send become the push warning, and the run is still ok', async () => {
    bridge.answer('sync_push', { pushed: 0, dropped: 0, failed: 2, lastError: null });
    const { r, done } = runner(new SyncEngine());
    await r.runSync();
    expect(done).toEqual([
      { ok: true, error: "2 change(s) couldn't reach the server yet and will be retried.", at: '2026-12-15T10:00:00.000Z' },
    ]);
    bridge.answer('sync_push', { pushed: 0, dropped: 1, failed: 1, lastError: "A queued 'flag' change could not be applied and was discarded." });
    await r.runSync();
    expect(done[1]).toMatchObject({ ok: true, error: "A queued 'flag' change could not be applied and was discarded." });
  });

  it('one run at a time; signed out, a request is answered "Unlock the app first."', async () => {
    const { r, done } = runner(new SyncEngine());
    await Promise.all([r.runSync(), r.runSync(), r.request(undefined, true)]);
    expect(bridge.callsOf('sync_push')).toHaveLength(1);
    expect(done).toHaveLength(1);
    await r.request('files', false);
    expect(done[1]).toEqual({ ok: false, error: 'Unlock the app first.', at: '2026-12-15T10:00:00.000Z' });
    expect(bridge.callsOf('sync_push')).toHaveLength(1);
  });

  it('a failed run reports the step error', async () => {
    bridge.fail('sync_pull', 'sync delta returned 503');
    const { r, done } = runner(new SyncEngine());
    await r.runSync();
    expect(done).toEqual([{ ok: false, error: 'sync delta returned 503', at: '2026-12-15T10:00:00.000Z' }]);
  });
});
