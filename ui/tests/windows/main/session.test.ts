// The main window's session: entering online and offline, the 401 overlay and re-entry,
// the auto-lock, the focus re-sync, single-flight cycles and the sync requests.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SetAsideError } from '../../../src/features/auth/signin';
import type { MailMessage } from '../../../src/features/mail/store';
import type { AccountRow } from '../../../src/lib/native/store';
import type { Identity } from '../../../src/lib/service/identity';
import {
  DEVICE_REMOVED_KEPT_NOTICE,
  DEVICE_REMOVED_NOTICE,
  LEAVE_SAVE_MS,
  MainSession,
  OFFLINE_WITHOUT_CACHE,
  REAUTH_TEXTS,
  type SessionDeps,
  wipeFailedText,
} from '../../../src/windows/main/session';
import { NativeError } from '../../../src/lib/errors/native';
import type { CycleResult } from '../../../src/windows/main/syncing';
import type { ListMemo } from '../../../src/lib/native/bridge';
import { setClock } from '../../../src/lib/clock';
import { cachedCsrfTokens, setCsrfTokens } from '../../../src/lib/service/csrf';
import { autoLock, readingLayout, resetPreferences } from '../../../src/lib/preferences';
import { FakeClock } from '../../support/fake-clock';
import { clearSenderKeyCache } from '../../../src/lib/mail/delivered';
import { forgetProxyToken } from '../../../src/lib/html/proxy';

vi.mock('../../../src/lib/html/proxy', async (original) => {
  const real = await original<typeof import('../../../src/lib/html/proxy')>();
  return { ...real, forgetProxyToken: vi.fn(real.forgetProxyToken) };
});
vi.mock('../../../src/lib/mail/delivered', async (original) => {
  const real = await original<typeof import('../../../src/lib/mail/delivered')>();
  return { ...real, clearSenderKeyCache: vi.fn(real.clearSenderKeyCache) };
});

const ID: Identity = {
  username: 'alice',
  primaryEmail: 'alice@quorvelle.com',
  primaryMailboxId: 'mbx-1',
  publicKeyArmored: 'PUB',
  displayName: 'Alice',
  accountType: 'personal',
  permissions: {},
  settings: { allowImagesInMail: false, composeRichDefault: false, mailViewHtml: false, autoSaveContacts: true, proxyRemoteImages: true },
};

const ACCOUNT: AccountRow = {
  id: 'mbx-1',
  label: 'Alice',
  address: 'alice@quorvelle.com',
  kind: 'quorvelle',
  locked: false,
  lockedUnread: 0,
  sharedWith: [],
  grantedBy: null,
  suspended: false,
  share: null,
  listed: true,
  holder: null,
  folders: [
    { id: 'mbx-1:inbox', name: 'Inbox', glyph: 'inbox', kind: 'system', parentId: null, unread: 2 },
    { id: 'mbx-1:sent', name: 'Sent', glyph: 'sent', kind: 'system', parentId: null, unread: 0 },
  ],
};

function rig(over: Partial<SessionDeps> = {}) {
  let identity: Identity | null = null;
  const kv = new Map<string, string>();
  const done: unknown[] = [];
  const base = {
    log: vi.fn(),
    reloadIdentity: vi.fn(async () => {
      identity = { ...ID };
      return 200;
    }),
    currentIdentity: () => identity,
    setIdentity: (i: Identity | null) => {
      identity = i;
    },
    loadIdentityCache: vi.fn(async () => ({ ...ID }) as Identity | null),
    saveIdentityCache: vi.fn(async () => null),
    matchesAccount: vi.fn(async () => true),
    setAside: vi.fn(async () => null),
    cachedKeyPresent: vi.fn(async () => true),
    lockKey: vi.fn(async () => null),
    isUnlocked: vi.fn(async () => false),
    unlockCached: vi.fn(async () => {}),
    signOutNative: vi.fn(async () => null),
    wipeAccount: vi.fn(async () => null),
    kvGet: vi.fn(async (k: string) => kv.get(k) ?? null),
    checkIntegrity: vi.fn(async () => ({ ok: true })),
    listAccounts: vi.fn(async () => [ACCOUNT]),
    listFolder: vi.fn(async () => []),
    outboxCount: vi.fn(async () => 0),
    requestCode: vi.fn(async () => {}),
    verifyCode: vi.fn(async () => ({})),
    persistSession: vi.fn(async () => null),
    installHandlers: vi.fn(),
    loadCsrfTokens: vi.fn(async () => null),
    cycle: vi.fn(async (): Promise<CycleResult> => ({ push: { pushed: 0, dropped: 0, failed: 0, lastError: null } })),
    filesCycle: vi.fn(async () => ({})),
    lockedDrain: vi.fn(async () => null),
    deviceCheck: vi.fn(async () => 'ok' as const),
    describe: (e: unknown) => (e instanceof Error ? e.message : String(e)),
    emitDone: (p: unknown) => done.push(p),
    loadContacts: vi.fn(async () => null),
    driveAfterEntry: vi.fn(async () => null),
    driveAfterUnlock: vi.fn(async () => null),
    applyFontScale: vi.fn(),
    hidden: vi.fn(() => false),
    signedOut: vi.fn(),
    listExternalAccounts: vi.fn(async () => [] as Array<{ id: string; protocol: string }>),
    imapFetch: vi.fn(async () => 0),
    imapFetchFolder: vi.fn(async () => 0),
    hasPermission: vi.fn((_: string) => true),
    driveStatus: vi.fn(async () => ({
      supported: true,
      attached: false,
      mountpoint: null,
      warned: false,
      copiesOnDisk: false,
      leftOnDisk: false,
    })),
    driveUnsent: vi.fn(async () => ({ files: [] as string[], pending: 0 })),
    confirmNative: vi.fn(async () => true),
    unregisterDevice: vi.fn(async () => null),
  };
  const d = { ...base, ...over } as typeof base;
  const session = new MainSession(d);
  return {
    d,
    session,
    kv,
    done,
    advance: (ms: number) => fake.advanceAsync(ms),
    setClock: (ms: number) => {
      fake.time = ms;
    },
  };
}

let fake: FakeClock;
const settle = () => fake.advanceAsync(0);

beforeEach(() => {
  fake = new FakeClock().install();
  resetPreferences();
});
afterEach(() => {
  setClock(null);
});

describe('entering the application', () => {
  it('online: checks the key, saves the identity, selects the first folder, shows All Inboxes and syncs', async () => {
    const r = rig();
    r.kv.set('font_scale', 'large');
    r.kv.set('reading_layout', 'bottom');
    await r.session.enter('alice');
    await settle();
    expect(r.d.matchesAccount).toHaveBeenCalledWith('PUB');
    expect(r.d.saveIdentityCache).toHaveBeenCalled();
    expect(r.d.applyFontScale).toHaveBeenCalledWith(16);
    expect(r.session.current).toMatchObject({
      ready: true,
      offlineStart: false,
      allInboxes: true,
      selectedAccountId: 'mbx-1',
      selectedFolderId: 'mbx-1:inbox',
      readingLayout: 'bottom',
      canLock: true,
    });
    expect(r.d.installHandlers).toHaveBeenCalledWith(expect.any(Function), expect.any(Function));
    expect(r.d.cycle).toHaveBeenCalledTimes(1);
    expect(r.done).toEqual([{ ok: true, error: '', at: expect.any(String) }]);
  });

  it('offline: the identity cache stands in and the key check is skipped', async () => {
    const r = rig({ reloadIdentity: vi.fn(async () => Promise.reject('Could not reach Quorvelle.')) });
    await r.session.enter('alice');
    expect(r.session.current).toMatchObject({ ready: true, offlineStart: true, username: 'alice' });
    expect(r.d.matchesAccount).not.toHaveBeenCalled();
    expect(r.d.saveIdentityCache).not.toHaveBeenCalled();
  });

  it('offline without a usable cache fails with the offline text', async () => {
    const r = rig({ reloadIdentity: vi.fn(async () => 503), loadIdentityCache: vi.fn(async () => null) });
    await expect(r.session.enter('alice')).rejects.toThrow(OFFLINE_WITHOUT_CACHE);
    expect(r.session.current.ready).toBe(false);
  });

  it.each([
    { what: 'a key of another account', pub: 'PUB', matches: async () => false },
    { what: 'an empty key', pub: '', matches: async () => true },
    { what: 'a failing check', pub: 'PUB', matches: async () => Promise.reject('locked') },
  ])('the account-key check fails closed: $what sets the local copy aside', async ({ pub, matches }) => {
    const r = rig({ matchesAccount: vi.fn(matches) });
    r.d.reloadIdentity.mockImplementation(async () => {
      r.d.setIdentity({ ...ID, publicKeyArmored: pub });
      return 200;
    });
    await expect(r.session.enter('alice')).rejects.toBeInstanceOf(SetAsideError);
    expect(r.d.setAside).toHaveBeenCalledWith('alice');
    expect(r.d.currentIdentity()).toBeNull();
    expect(r.session.current.ready).toBe(false);
  });

  it('a 401 at entry shows the main window under the overlay; after the code the whole entry runs again', async () => {
    const r = rig();
    r.d.reloadIdentity.mockResolvedValueOnce(401);
    await r.session.enter('alice');
    await settle();
    expect(r.session.current).toMatchObject({ ready: true, sessionExpired: true, reauthStatus: REAUTH_TEXTS.requested });
    expect(r.d.requestCode).toHaveBeenCalledWith('alice');
    expect(r.d.cycle).not.toHaveBeenCalled();

    r.d.verifyCode.mockRejectedValueOnce(new Error(''));
    expect(await r.session.reauthContinue(' 1 ')).toBe(false);
    expect(r.session.current.reauthError).toBe(REAUTH_TEXTS.wrongCode);

    expect(await r.session.reauthContinue(' 123456 ')).toBe(true);
    await settle();
    expect(r.d.verifyCode).toHaveBeenLastCalledWith('alice', '123456');
    expect(r.d.persistSession).toHaveBeenCalled();
    expect(r.d.reloadIdentity).toHaveBeenCalledTimes(2);
    expect(r.session.current).toMatchObject({ sessionExpired: false, ready: true, allInboxes: true });
    expect(r.d.cycle).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['a 401 while signed in', false],
    ['a 401 at entry', true],
  ])('after %s the sync that follows the code runs with the new session\'s CSRF tokens', async (_n, atEntry) => {
    // The tokens belong to the session: the service refuses the old ones ("csrf_failed"),
    // and the compose queue would take that for a refusal of the queued messages.
    let cached = 'old-session';
    let served = 'old-session';
    const seen: string[] = [];
    const r = rig({
      loadCsrfTokens: vi.fn(async () => {
        const answer = served;
        await fake.advanceAsync(50);
        cached = answer;
        return null;
      }),
      cycle: vi.fn(async (): Promise<CycleResult> => {
        seen.push(cached);
        return {};
      }),
    });
    if (atEntry) r.d.reloadIdentity.mockResolvedValueOnce(401);
    await r.session.enter('alice');
    await fake.advanceAsync(100);
    if (!atEntry) {
      const expired = r.d.installHandlers.mock.calls[0]![0] as () => void;
      expired();
      await settle();
    }
    seen.length = 0;
    served = 'new-session';
    expect(await r.session.reauthContinue('123456')).toBe(true);
    await fake.advanceAsync(100);
    expect(seen).toEqual(['new-session']);
  });

  it('a device-removed trigger wipes once, signs out and leaves the notice', async () => {
    let release!: () => void;
    const r = rig({ wipeAccount: vi.fn(() => new Promise<null>((res) => (release = () => res(null)))) });
    await r.session.enter('alice');
    const first = r.session.deviceRemoved();
    await r.session.deviceRemoved();
    release();
    await first;
    expect(r.d.wipeAccount).toHaveBeenCalledTimes(1);
    expect(r.d.wipeAccount).toHaveBeenCalledWith('alice', true);
    expect(r.d.signedOut).toHaveBeenCalledWith(DEVICE_REMOVED_NOTICE);
    expect(r.session.current.ready).toBe(false);
  });
});

describe('this computer\'s preferences', () => {
  it.each([
    ['font_scale', 'huge', { px: 14 }],
    ['font_scale', 'larger', { px: 18 }],
    ['auto_lock_minutes', '30', { autoLockMinutes: 60 }],
    ['auto_lock_minutes', 'abc', { autoLockMinutes: 60 }],
    ['auto_lock_minutes', '', { autoLockMinutes: 60 }],
    ['auto_lock_minutes', '0', { autoLockMinutes: 0 }],
    ['auto_lock_minutes', '1440', { autoLockMinutes: 1440 }],
    ['reading_layout', 'top', { readingLayout: 'side' }],
    ['reading_layout', 'bottom', { readingLayout: 'bottom' }],
  ] as const)('a stored %s of "%s" gives %o', async (key, value, want) => {
    const r = rig();
    r.kv.set(key, value);
    await r.session.enter('alice');
    await settle();
    if ('px' in want) expect(r.d.applyFontScale).toHaveBeenLastCalledWith(want.px);
    else expect(r.session.current).toMatchObject(want);
  });

  it('a change in Settings reaches the window: the layout at once, the new delay restarts the auto-lock', async () => {
    const r = rig();
    await r.session.enter('alice');
    await settle();
    readingLayout.set('bottom', async () => null);
    expect(r.session.current.readingLayout).toBe('bottom');
    autoLock.set(5, async () => null);
    expect(r.session.current.autoLockMinutes).toBe(5);
    await r.advance(5 * 60_000);
    expect(r.session.current.locked).toBe(true);
  });

  it('the settings\' key change asks again whether the app can lock', async () => {
    const present = vi.fn(async () => true);
    const r = rig({ cachedKeyPresent: present });
    await r.session.enter('alice');
    await settle();
    present.mockResolvedValue(false);
    r.session.deviceKeyChanged();
    await settle();
    expect(r.session.current.canLock).toBe(false);
  });
});

describe('auto-lock', () => {
  async function entered(minutes: string, canLock: boolean) {
    const r = rig({ cachedKeyPresent: vi.fn(async () => canLock) });
    r.kv.set('auto_lock_minutes', minutes);
    await r.session.enter('alice');
    await settle();
    return r;
  }

  it('five idle minutes lock when the key is cached; the check runs every 15 s', async () => {
    const r = await entered('5', true);
    await r.advance(4 * 60_000 + 45_000);
    expect(r.session.current.locked).toBe(false);
    await r.advance(15_000);
    expect(r.d.lockKey).toHaveBeenCalledTimes(1);
    expect(r.session.current.locked).toBe(true);
  });

  it('without a cached key five idle minutes sign out instead', async () => {
    const r = await entered('5', false);
    await r.advance(5 * 60_000);
    expect(r.d.lockKey).not.toHaveBeenCalled();
    expect(r.d.signOutNative).toHaveBeenCalled();
    expect(r.session.current.ready).toBe(false);
  });

  it('the first input after six idle minutes locks at once instead of extending the time', async () => {
    const r = await entered('5', true);
    r.setClock(fake.now() + 6 * 60_000);
    r.session.activity();
    await settle();
    expect(r.session.current.locked).toBe(true);
  });

  it('activity (own input or other windows) keeps the window unlocked; 0 means never', async () => {
    const r = await entered('5', true);
    for (let i = 0; i < 10; i++) {
      await r.advance(60_000);
      r.session.activity();
    }
    expect(r.session.current.locked).toBe(false);
    const never = await entered('0', true);
    await never.advance(3 * 3_600_000);
    expect(never.session.current.locked).toBe(false);
  });
});

describe('sync triggers', () => {
  it('focus 20 s after a cycle started starts nothing; 31 s after starts one', async () => {
    const r = rig();
    await r.session.enter('alice');
    await settle();
    expect(r.d.cycle).toHaveBeenCalledTimes(1);
    r.setClock(fake.now() + 20_000);
    r.session.focused();
    await settle();
    expect(r.d.cycle).toHaveBeenCalledTimes(1);
    r.setClock(fake.now() + 11_000);
    r.session.focused();
    await settle();
    expect(r.d.cycle).toHaveBeenCalledTimes(2);
  });

  it('the 60-second timer skips the cycle while the window is hidden but still checks the device when due', async () => {
    const r = rig();
    await r.session.enter('alice');
    await settle();
    r.d.hidden.mockReturnValue(true);
    await r.advance(3_600_000);
    expect(r.d.cycle).toHaveBeenCalledTimes(1);
    expect(r.d.deviceCheck).toHaveBeenCalledTimes(2);
  });

  it('single flight: a trigger while a cycle runs is dropped and gets no sync-done of its own', async () => {
    let release!: () => void;
    const r = rig();
    r.d.cycle.mockImplementation(() => new Promise((res) => (release = () => res({ push: null }))));
    await r.session.enter('alice');
    await settle();
    await r.session.syncRequested(null);
    await r.session.syncRequested('files');
    expect(r.d.cycle).toHaveBeenCalledTimes(1);
    expect(r.d.filesCycle).not.toHaveBeenCalled();
    expect(r.done).toEqual([]);
    release();
    await settle();
    expect(r.done).toHaveLength(1);
  });

  it('a sync request while signed out or locked answers "Unlock the app first."', async () => {
    const r = rig();
    await r.session.syncRequested(null);
    expect(r.done).toEqual([{ ok: false, error: 'Unlock the app first.', at: expect.any(String) }]);
    await r.session.enter('alice');
    await settle();
    await r.session.lockNow();
    await r.session.syncRequested('files');
    expect(r.done.at(-1)).toMatchObject({ ok: false, error: 'Unlock the app first.' });
  });

  it('two changes that could not be pushed: ok true with the retry warning', async () => {
    const r = rig();
    r.d.cycle.mockResolvedValue({ push: { pushed: 1, dropped: 0, failed: 2, lastError: null } });
    await r.session.enter('alice');
    await settle();
    expect(r.done).toEqual([
      { ok: true, error: "2 change(s) couldn't reach the server yet and will be retried.", at: expect.any(String) },
    ]);
    expect(r.session.current.pushWarning).toBe("2 change(s) couldn't reach the server yet and will be retried.");
  });

  it('a failed cycle reports its mapped error and the next trigger tries again', async () => {
    const r = rig();
    r.d.cycle.mockRejectedValueOnce(new Error('sync delta returned 500'));
    await r.session.enter('alice');
    await settle();
    expect(r.session.current.syncError).toBe('sync delta returned 500');
    expect(r.done.at(-1)).toMatchObject({ ok: false, error: 'sync delta returned 500' });
    expect(r.d.log).toHaveBeenCalledWith('sync error: sync delta returned 500');
    await r.advance(60_000);
    expect(r.session.current.syncError).toBe('');
  });
});

describe('lock and unlock', () => {
  it('locks through the native side, empties the list, and unlocking syncs again', async () => {
    const r = rig();
    await r.session.enter('alice');
    await settle();
    await r.session.lockNow();
    expect(r.d.log).toHaveBeenCalledWith('lock (main window)');
    expect(r.session.current).toMatchObject({ locked: true, messages: [] });
    r.d.unlockCached.mockRejectedValueOnce('wrong passphrase');
    expect(await r.session.unlockFromLock('bad')).toBe(false);
    expect(r.session.current.lockError).toBe('That passphrase is incorrect.');
    expect(r.d.lockKey).toHaveBeenCalledTimes(1);
    // A store that fails after the key unlocked locks it again.
    r.d.unlockCached.mockRejectedValueOnce('open db file');
    r.d.isUnlocked.mockResolvedValueOnce(true);
    expect(await r.session.unlockFromLock('good')).toBe(false);
    expect(r.d.lockKey).toHaveBeenCalledTimes(2);
    expect(await r.session.unlockFromLock('good')).toBe(true);
    await settle();
    expect(r.d.unlockCached).toHaveBeenLastCalledWith('alice', 'good');
    expect(r.d.driveAfterUnlock).toHaveBeenCalled();
    expect(r.session.current.locked).toBe(false);
    expect(r.d.cycle).toHaveBeenCalledTimes(2);
  });

  it('a folder shown before shows its list at once while the store is asked again; never after a lock', async () => {
    const lists: Record<string, string[]> = { 'mbx-1:inbox': ['a', 'b'], 'mbx-1:sent': ['s'] };
    const r = rig({ listFolder: async (_a, f) => (lists[f] ?? []).map((id) => ({ id }) as MailMessage) });
    await r.session.enter('alice');
    await settle();
    r.session.chooseFolder('mbx-1', 'mbx-1:inbox');
    await settle();
    r.session.chooseFolder('mbx-1', 'mbx-1:sent');
    expect(r.session.current).toMatchObject({ messages: [], listLoading: true });
    await settle();
    expect(r.session.current.listLoading).toBe(false);
    lists['mbx-1:inbox'] = ['c', 'a', 'b'];
    r.session.chooseFolder('mbx-1', 'mbx-1:inbox');
    expect(r.session.current.messages.map((m) => m.id)).toEqual(['a', 'b']);
    expect(r.session.current.listLoading).toBe(false);
    await settle();
    expect(r.session.current.messages.map((m) => m.id)).toEqual(['c', 'a', 'b']);
    r.session.set({ canLock: true });
    await r.session.lockNow();
    r.session.set({ locked: false });
    r.session.chooseFolder('mbx-1', 'mbx-1:sent');
    r.session.chooseFolder('mbx-1', 'mbx-1:inbox');
    expect(r.session.current.messages).toEqual([]);
  });

  it('an external account\'s folder is fetched from its server when chosen, then read again while still chosen', async () => {
    const EXT: AccountRow = { ...ACCOUNT, id: 'ext1', kind: 'external', folders: [] };
    const stored: Record<string, string[]> = { 'ext1:Archive': [] };
    let finish: (n: number) => void = () => {};
    const r = rig({
      listAccounts: vi.fn(async () => [ACCOUNT, EXT]),
      listFolder: async (_a, f) => (stored[f] ?? []).map((id) => ({ id }) as MailMessage),
      imapFetchFolder: vi.fn(() => new Promise<number>((done) => (finish = done))),
    });
    await r.session.enter('alice');
    await settle();
    r.session.chooseFolder('mbx-1', 'mbx-1:inbox');
    await settle();
    expect(r.d.imapFetchFolder).not.toHaveBeenCalled();
    r.session.chooseFolder('ext1', 'ext1:Archive');
    await settle();
    expect(r.d.imapFetchFolder.mock.calls).toEqual([['ext1', 'ext1:Archive']]);
    expect(r.session.current.messages).toEqual([]);
    // The server's headers land in the store; the folder shown reads them.
    stored['ext1:Archive'] = ['m1', 'm2'];
    const accountsRead = r.d.listAccounts.mock.calls.length;
    finish(2);
    await settle();
    expect(r.session.current.messages.map((m) => m.id)).toEqual(['m1', 'm2']);
    expect(r.d.listAccounts.mock.calls.length).toBe(accountsRead + 1);
    // Chosen away before the fetch ends: nothing is read again; a failure is quiet.
    r.session.chooseFolder('ext1', 'ext1:Archive');
    r.session.chooseFolder('mbx-1', 'mbx-1:inbox');
    await settle();
    const reads = r.d.listAccounts.mock.calls.length;
    finish(0);
    await settle();
    expect(r.d.listAccounts.mock.calls.length).toBe(reads);
    r.d.imapFetchFolder.mockRejectedValueOnce('connect imap.example:993');
    r.session.chooseFolder('ext1', 'ext1:Archive');
    await settle();
    expect(r.session.current.selectedFolderId).toBe('ext1:Archive');
  });

  it('an answer the same as the open list\'s last one shows nothing anew; the memo goes with a lock', async () => {
    let inbox = ['a', 'b'];
    const memos: Array<ListMemo | undefined> = [];
    // As the bridge: an answer with the tag the memo keeps gives back the rows it keeps.
    const listFolder = async (_a: string, _f: string, _head?: unknown, memo?: ListMemo) => {
      memos.push(memo && { ...memo });
      const tag = inbox.join();
      if (memo?.rows && memo.tag === tag) return memo.rows as MailMessage[];
      const rows = inbox.map((id) => ({ id }) as MailMessage);
      if (memo) Object.assign(memo, { tag, rows });
      return rows;
    };
    const r = rig({ listFolder });
    await r.session.enter('alice');
    await settle();
    r.session.chooseFolder('mbx-1', 'mbx-1:inbox');
    await settle();
    const shown = r.session.current;
    await r.session.reloadList();
    expect(r.session.current).toBe(shown);
    inbox = ['c', 'a', 'b'];
    await r.session.reloadList();
    expect(r.session.current.messages.map((m) => m.id)).toEqual(['c', 'a', 'b']);
    r.session.set({ canLock: true });
    await r.session.lockNow();
    r.session.set({ locked: false });
    memos.length = 0;
    await r.session.reloadList();
    expect(memos).toEqual([{ tag: null, rows: null }]);
  });

  it('a list kept in memory is painted before the store is asked again; a folder left meanwhile is not asked', async () => {
    const painted: Array<() => void> = [];
    const asked: string[] = [];
    const r = rig({
      listFolder: async (_a, f) => (asked.push(f), [{ id: f } as MailMessage]),
      afterPaint: (fn) => painted.push(fn),
    });
    await r.session.enter('alice');
    await settle();
    r.session.chooseFolder('mbx-1', 'mbx-1:sent');
    await settle();
    asked.length = 0;
    // Inbox is kept: shown at once, asked for only once the frame is painted.
    r.session.chooseFolder('mbx-1', 'mbx-1:inbox');
    expect(r.session.current.messages.map((m) => m.id)).toEqual(['mbx-1:inbox']);
    await settle();
    expect(asked).toEqual([]);
    painted.shift()!();
    await settle();
    expect(asked).toEqual(['mbx-1:inbox']);
    // Sent is kept too, but the user is back in Inbox before the paint: only Inbox is asked.
    r.session.chooseFolder('mbx-1', 'mbx-1:sent');
    r.session.chooseFolder('mbx-1', 'mbx-1:inbox');
    for (const fn of painted.splice(0)) fn();
    await settle();
    expect(asked).toEqual(['mbx-1:inbox', 'mbx-1:inbox']);
    // A folder not kept is asked at once.
    r.session.chooseFolder('mbx-1', 'mbx-1:drafts');
    await settle();
    expect(asked.at(-1)).toBe('mbx-1:drafts');
    expect(painted).toEqual([]);
  });

  it("a folder's first rows are shown and painted before the rest of its list is read, only on its first show", async () => {
    const painted: Array<() => void> = [];
    const order: string[] = [];
    const r = rig({
      listFolder: async (_a, f, head) => {
        if (head) {
          order.push(`head ${f}`);
          await head([{ id: `${f} first` } as MailMessage]);
        }
        order.push(`whole ${f}`);
        return [{ id: `${f} first` }, { id: `${f} second` }] as MailMessage[];
      },
      afterPaint: (fn) => painted.push(fn),
    });
    await r.session.enter('alice');
    await settle();
    order.length = 0;
    r.session.chooseFolder('mbx-1', 'mbx-1:sent');
    await settle();
    // On screen while still loading; the rest waits for the frame.
    expect(r.session.current).toMatchObject({ listLoading: true });
    expect(r.session.current.messages.map((m) => m.id)).toEqual(['mbx-1:sent first']);
    expect(order).toEqual(['head mbx-1:sent']);
    painted.shift()!();
    await settle();
    expect(r.session.current.listLoading).toBe(false);
    expect(r.session.current.messages.map((m) => m.id)).toEqual(['mbx-1:sent first', 'mbx-1:sent second']);
    // Left before its first rows came: they are not shown in the folder chosen since.
    r.session.chooseFolder('mbx-1', 'mbx-1:drafts');
    r.session.chooseFolder('mbx-1', 'mbx-1:sent');
    await settle();
    expect(r.session.current.messages.map((m) => m.id)).toEqual(['mbx-1:sent first', 'mbx-1:sent second']);
    // A list on screen is not cut back to its first rows when the store is asked again.
    for (const fn of painted.splice(0)) fn();
    await settle();
    expect(r.session.current.messages.map((m) => m.id)).toEqual(['mbx-1:sent first', 'mbx-1:sent second']);
  });

  it('a failing lock leaves the window unlocked; without a cached key there is no lock', async () => {
    const r = rig({ lockKey: vi.fn(async () => Promise.reject('no')) });
    await r.session.enter('alice');
    await settle();
    await r.session.lockNow();
    expect(r.session.current.locked).toBe(false);
    const n = rig({ cachedKeyPresent: vi.fn(async () => false) });
    await n.session.enter('alice');
    await settle();
    await n.session.lockNow();
    expect(n.d.lockKey).not.toHaveBeenCalled();
  });
});

describe('leaving this computer', () => {
  it('with external accounts the typed dialog names their protocols; confirming wipes and signs out', async () => {
    const r = rig();
    await r.session.enter('alice');
    r.d.listExternalAccounts.mockResolvedValue([
      { id: 'a', protocol: 'imap' },
      { id: 'b', protocol: 'pop3' },
      { id: 'c', protocol: 'imap' },
    ]);
    await r.session.removeFromDevice();
    expect(r.session.current.removalDialog).toEqual({ protocols: ['IMAP', 'POP'] });
    expect(r.d.confirmNative).not.toHaveBeenCalled();
    await r.session.confirmRemoval();
    expect(r.d.unregisterDevice).toHaveBeenCalled();
    expect(r.d.wipeAccount).toHaveBeenCalledWith('alice', false);
    expect(r.session.current).toMatchObject({ ready: false, removalDialog: null });
  });

  it('without them a native warning asks; cancelling keeps everything', async () => {
    const r = rig({ confirmNative: vi.fn(async () => false) });
    await r.session.enter('alice');
    await r.session.removeFromDevice();
    expect(r.d.confirmNative).toHaveBeenCalledWith('Remove account from this device', expect.stringMatching(/^Remove alice from this device\?\n\n/));
    expect(r.d.wipeAccount).not.toHaveBeenCalled();
    expect(r.session.current.ready).toBe(true);
  });

  it.each([
    [true, true, false],
    [true, false, true],
    [false, true, true],
  ])('sign-out asking %s with the drive question opening %s signs out at once: %s', async (ask, opens, out) => {
    const asks = vi.fn(async () => opens);
    const r = rig({ driveAsksAtSignOut: asks } as Partial<SessionDeps>);
    await r.session.enter('alice');
    await r.session.signOut(ask);
    expect(asks).toHaveBeenCalledTimes(ask ? 1 : 0);
    expect(r.d.signOutNative).toHaveBeenCalledTimes(out ? 1 : 0);
    expect(r.session.current.ready).toBe(!out);
  });

  it.each([
    ['a lock', (s: MainSession) => s.lockNow(), 'lockKey'],
    ['a sign-out', (s: MainSession) => s.signOut(false), 'signOutNative'],
  ] as const)('%s waits for the composer\'s draft to save first, and for one that hangs only so long', async (_n, leave, step) => {
    const r = rig();
    await r.session.enter('alice');
    let saved!: () => void;
    r.session.beforeLeave = () => new Promise<void>((resolve) => (saved = resolve));
    const left = leave(r.session);
    await settle();
    expect(r.d[step]).not.toHaveBeenCalled();
    saved();
    await left;
    expect(r.d[step]).toHaveBeenCalledTimes(1);
    // A save that never answers holds it LEAVE_SAVE_MS.
    await r.session.enter('alice');
    r.session.beforeLeave = () => new Promise(() => {});
    const again = leave(r.session);
    fake.advance(LEAVE_SAVE_MS - 1);
    await settle();
    expect(r.d[step]).toHaveBeenCalledTimes(1);
    fake.advance(1);
    await again;
    expect(r.d[step]).toHaveBeenCalledTimes(2);
  });

  it('a quit waits for the composer\'s draft to save, once for two requests, and for one that hangs only so long', async () => {
    const r = rig();
    await r.session.enter('alice');
    let saved!: () => void;
    const save = vi.fn(() => new Promise<void>((resolve) => (saved = resolve)));
    r.session.beforeLeave = save;
    const go = vi.fn(async () => {});
    const first = r.session.quit(go);
    const second = r.session.quit(go);
    await settle();
    expect(go).not.toHaveBeenCalled();
    saved();
    await Promise.all([first, second]);
    expect(save).toHaveBeenCalledTimes(1);
    expect(go).toHaveBeenCalledTimes(1);
    r.session.beforeLeave = () => new Promise(() => {});
    const again = r.session.quit(go);
    fake.advance(LEAVE_SAVE_MS - 1);
    await settle();
    expect(go).toHaveBeenCalledTimes(1);
    fake.advance(1);
    await again;
    expect(go).toHaveBeenCalledTimes(2);
  });

  it('a sign-out after the drive question shows what the question could not do', async () => {
    const r = rig();
    await r.session.enter('alice');
    await r.session.signOut(false, 'The drive was not removed from this computer.');
    expect(r.d.signOutNative).toHaveBeenCalledTimes(1);
    expect(r.d.signedOut).toHaveBeenCalledWith('', 'The drive was not removed from this computer.');
    expect(r.session.current.ready).toBe(false);
  });

  it.each([
    ['a sign-out', (s: MainSession) => s.signOut(false)],
    ['a removed device', (s: MainSession) => s.deviceRemoved()],
    ['a deleted service account', (s: MainSession) => s.accountDeleted()],
  ])('%s drops the CSRF tokens, the senders\' keys and the image proxy token of the session that ended', async (_n, leave) => {
    const r = rig({ loadCsrfTokens: vi.fn(async () => setCsrfTokens({ mailboxMutate: 'ALICE' })) });
    await r.session.enter('alice');
    expect(cachedCsrfTokens()).toEqual({ mailboxMutate: 'ALICE' });
    vi.mocked(clearSenderKeyCache).mockClear();
    vi.mocked(forgetProxyToken).mockClear();
    await leave(r.session);
    expect(cachedCsrfTokens()).toBeNull();
    expect(clearSenderKeyCache).toHaveBeenCalled();
    expect(forgetProxyToken).toHaveBeenCalled();
  });

  it('a deleted service account wipes this copy and signs out', async () => {
    const r = rig();
    await r.session.enter('alice');
    await r.session.accountDeleted();
    expect(r.d.wipeAccount).toHaveBeenCalledWith('alice');
    expect(r.d.signedOut).toHaveBeenCalledWith('');
  });

  // A failed wipe leaves the account's files here: the window still leaves (the key and the
  // store are closed by then) but says so, and no notice claims the copy was deleted.
  it.each([
    ['the removal', (s: MainSession) => s.confirmRemoval(), ''],
    ['a deleted service account', (s: MainSession) => s.accountDeleted(), ''],
    ['a removed device', (s: MainSession) => s.deviceRemoved(), DEVICE_REMOVED_KEPT_NOTICE],
  ])('%s with a wipe that fails signs out and shows the failure', async (_n, leave, notice) => {
    const failure = new NativeError('Permission denied (os error 13)');
    const r = rig({ wipeAccount: vi.fn(async () => Promise.reject(failure)) });
    await r.session.enter('alice');
    await leave(r.session);
    expect(r.d.signedOut).toHaveBeenCalledWith(notice, wipeFailedText(failure));
    expect(wipeFailedText(failure)).toBe(
      'This computer’s copy of the account could not be deleted: Permission denied (os error 13). Some of its mail, files or stored key may still be on this computer.',
    );
    expect(r.session.current.ready).toBe(false);
  });

  it('after a cycle each external account is fetched, one failure does not stop the others', async () => {
    const r = rig();
    r.d.listExternalAccounts.mockResolvedValue([{ id: 'x', protocol: 'imap' }, { id: 'y', protocol: 'pop3' }]);
    r.d.imapFetch.mockRejectedValueOnce('connect imap.example:993');
    await r.session.enter('alice');
    await settle();
    expect(r.d.imapFetch.mock.calls).toEqual([['x'], ['y']]);
    const without = rig({ hasPermission: vi.fn(() => false) });
    await without.session.enter('alice');
    await settle();
    expect(without.d.imapFetch).not.toHaveBeenCalled();
  });
});
