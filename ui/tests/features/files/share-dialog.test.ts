// @vitest-environment happy-dom
// The share dialog over the fake file store with sharing and a key session that records
// the keys of every message: the order of the share and stop flows, member drafts, the
// refusals and their words, the needs-finish check, the stop on opening, and a failure
// after the share was made leading to "Finish re-encrypting".
import { afterEach, describe, expect, it } from 'vitest';
import ShareDialog from '../../../src/features/files/ShareDialog.svelte';
import { addDraftMember, needsFinish, onlyOwnersLeft, shareFailureText, TEXTS, type DraftMember } from '../../../src/features/files/share';
import { certificateKeyIds, messageRecipientKeyIds } from '../../../src/features/files/keyIds';
import { online } from '../../../src/lib/service/connectivity';
import { ServiceError } from '../../../src/lib/service/error';
import type { ShareDoc } from '../../../src/lib/service/shares';
import { clearPublicKeyCache } from '../../../src/lib/service/mailbox';
import { ScreenKit } from '../settings/screen-kit';
import { keysOf, OWN, sealedBytes, sealedText, ShareStore } from './share-store';

let kit: ScreenKit;
let store: ShareStore;
let changed = 0;
let closed = 0;
afterEach(() => {
  kit?.close();
  online.set(true);
});

/// Settles until the dialog is no longer busy (its Close button enabled again).
async function idle() {
  for (let i = 0; i < 100; i++) {
    await kit.settle();
    if (kit.$<HTMLButtonElement>('share-close')?.disabled === false) return;
  }
  throw new Error('the dialog stayed busy');
}

const readers = { keyIdsOf: async (k: string) => [k], recipientsOf: (m: string) => keysOf(m) };

function open(props: Record<string, unknown> = {}) {
  kit?.close();
  kit = new ScreenKit({ tokens: { filesMutate: 'FT', sharesMutate: 'SH' } });
  clearPublicKeyCache();
  store = new ShareStore(kit.bridge, kit.svc).seedTree();
  changed = 0;
  closed = 0;
  kit.show(ShareDialog, {
    folderId: 'team',
    folderName: 'Team',
    share: null,
    onClose: () => closed++,
    onChanged: () => changed++,
    keyIdReaders: readers,
    ...props,
  });
}

async function addMembers(...names: string[]) {
  for (const n of names) {
    kit.type('share-member-input', n);
    await kit.click('share-member-add');
  }
}

const SHARE_KEY = /^SHAREKEY \S+ v1$/;

describe('sharing a folder', () => {
  it('runs newShare, POST share, the key refresh, the folder manifests, then the files with progress', async () => {
    open();
    await kit.settle();
    expect(kit.text('share-dialog')).toContain('Share “Team”');
    expect(kit.text('share-dialog')).toContain(TEXTS.explainFolder);
    await addMembers('bob');
    kit.select('share-member-role', 'reader');
    await addMembers('cy');
    const seen: string[] = [];
    const watch = new MutationObserver(() => {
      const t = kit.text('share-progress');
      if (t && seen.at(-1) !== t) seen.push(t);
    });
    watch.observe(kit.target, { subtree: true, childList: true, characterData: true });
    await kit.click('share-go');
    await idle();
    watch.disconnect();

    expect(store.log).toEqual([
      'newShare',
      'POST share id,publicKey,wraps,members',
      'refreshShareKeys',
      'folder team',
      'folder sub',
      'file a',
      'file b',
      'file c',
    ]);
    const post = kit.svc.requests.find((r) => r.method === 'POST' && r.path === '/api/files/folders/team/share')!;
    const body = JSON.parse(post.body!);
    expect(body.members).toEqual([
      { username: 'bob', role: 'editor' },
      { username: 'cy', role: 'reader' },
    ]);
    expect(body.wraps.map((w: { member: string }) => w.member)).toEqual(['alice', 'bob', 'cy']);
    expect(kit.svc.header(post, 'X-CSRF-Token')).toBe('FT');
    // Everything of the tree is on the share key alone; the folder beside it is not.
    const keys = store.keysOfItems(['team', 'sub', 'a', 'b', 'c', 'other', 'elsewhere']);
    for (const [id, k] of Object.entries(keys)) {
      if (id === 'other' || id.startsWith('elsewhere')) expect(k, id).toEqual([OWN]);
      else expect(k.length === 1 && SHARE_KEY.test(k[0]!), `${id}: ${k.join(',')}`).toBe(true);
    }
    expect(seen).toEqual(['Re-encrypting 0 of 3 files…', 'Re-encrypting 1 of 3 files…', 'Re-encrypting 2 of 3 files…', 'Re-encrypting 3 of 3 files…']);
    expect(kit.text('share-notice')).toBe('Shared. Everything in the folder is now encrypted to its key.');
    expect(kit.$<HTMLButtonElement>('share-go')!.disabled).toBe(true);
    expect(changed).toBe(1);
  });

  it('shares a single file: POST /api/files/{id}/share, then that file alone', async () => {
    open({ folderId: '', fileId: 'solo', fileParentId: null, folderName: 'solo.txt' });
    await kit.settle();
    expect(kit.text('share-dialog')).toContain(TEXTS.explainFile);
    await addMembers('bob');
    await kit.click('share-go');
    await idle();
    expect(store.log).toEqual(['newShare', 'POST share id,publicKey,wraps,members', 'refreshShareKeys', 'file solo']);
    expect(kit.svc.requests.some((r) => r.path === '/api/files/solo/share')).toBe(true);
    expect(SHARE_KEY.test(store.keysOfItems(['solo'])['solo.content']![0]!)).toBe(true);
    expect(kit.text('share-notice')).toBe('Shared. The file is now encrypted to its key.');
  });

  it('keeps one member per name, ignores blanks, adds on Enter; with nobody it asks and calls nothing', async () => {
    const cases: Array<[string[], DraftMember[]]> = [
      [[' Alice ', 'alice'], [{ username: 'alice', role: 'editor' }]],
      [['   ', ''], []],
      [['Bob', ' BOB', 'cy'], [{ username: 'bob', role: 'editor' }, { username: 'cy', role: 'editor' }]],
    ];
    for (const [typed, want] of cases) expect(typed.reduce<DraftMember[]>((l, t) => addDraftMember(l, t, 'editor'), [])).toEqual(want);

    open();
    await kit.settle();
    kit.type('share-member-input', ' Dee ');
    kit.$('share-member-input')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    await kit.settle();
    expect(kit.text('share-draft')).toContain('dee');
    await kit.click(kit.button(kit.$('share-draft'), 'Remove'));
    const before = kit.svc.requests.length;
    await kit.click('share-go');
    expect(kit.text('share-error')).toBe('Add at least one person.');
    expect([kit.svc.requests.length, store.log]).toEqual([before, []]);
    // Adding someone answers it.
    kit.type('share-member-input', 'eve');
    kit.$('share-member-input')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    await kit.settle();
    expect([kit.$('share-error'), kit.text('share-draft')]).toEqual([null, expect.stringContaining('eve')]);
  });

  it('retries one version conflict; two in a row fail with the generic text', async () => {
    open();
    await kit.settle();
    store.conflicts.set('b', 1);
    await addMembers('bob');
    await kit.click('share-go');
    await idle();
    expect(store.log.filter((l) => l.endsWith(' b'))).toEqual(['conflict b', 'file b']);
    expect(kit.text('share-notice')).toContain('Shared.');

    open();
    await kit.settle();
    store.conflicts.set('b', 2);
    await addMembers('bob');
    await kit.click('share-go');
    await idle();
    expect(store.log.filter((l) => l.endsWith(' b'))).toEqual(['conflict b', 'conflict b']);
    expect(store.log).not.toContain('file c');
    expect(kit.text('share-error')).toBe('That could not be shared. Please try again.');
  });

  it('words each refusal by its code', () => {
    const err = (status: number, code: string) => new ServiceError(status, code, '', 'x');
    const table: Array<[unknown, boolean, string]> = [
      [err(409, 'already_shared'), true, 'This folder is inside a shared folder already.'],
      [err(409, 'already_shared'), false, 'This file is inside a shared folder already.'],
      [err(409, 'holds_shared_file'), true, 'This folder holds a file that’s shared on its own. Stop sharing that file (remove its members), or move it out, first.'],
      [err(409, 'holds_shared_folder'), true, 'This folder holds shared folders. Stop sharing those first (remove their members), or move them out.'],
      [err(403, 'not_allowed'), true, 'Sharing needs a verified account. Verify yours first.'],
      [err(400, 'member_unavailable'), true, 'One of these people can’t join: the account may not exist or may not allow it.'],
      [err(400, 'wraps_incomplete'), true, 'One of these people can’t join: the account may not exist or may not allow it.'],
      [err(409, 'fingerprint_mismatch'), true, 'A key for this share didn’t match the one on the server. Sign out and back in, then try again.'],
      [err(409, 'key_incompatible'), true, 'A key for this share didn’t match the one on the server. Sign out and back in, then try again.'],
      [err(0, 'network_error'), true, 'Sharing needs a connection.'],
      [err(500, 'internal'), true, 'That could not be shared. Please try again.'],
      [new Error('boom'), true, 'That could not be shared. Please try again.'],
    ];
    expect(table.map(([e, folder]) => shareFailureText(e, folder))).toEqual(table.map((t) => t[2]));
  });

  it('offline, sharing says it needs a connection', async () => {
    open();
    await kit.settle();
    await addMembers('bob');
    kit.svc.down = 'Could not reach Quorvelle. Check your connection and try again.';
    await kit.click('share-go');
    await idle();
    expect(kit.text('share-error')).toBe('Sharing needs a connection.');
    expect(store.log.filter((l) => l.startsWith('POST'))).toEqual([]);
  });

  it('refuses while an upload inside the folder is still queued after the drain', async () => {
    let drains = 0;
    open({ drain: async () => drains++ });
    await kit.settle();
    kit.bridge.on('store_list_file_folders', () => [{ id: 'team', parentId: null }, { id: 'sub', parentId: 'team' }]);
    kit.bridge.on('store_list_outbox', () => [{ id: 1, kind: 'file_upload', payloadJson: JSON.stringify({ id: 'local:1', parentId: 'sub' }), attempts: 0 }]);
    await addMembers('bob');
    await kit.click('share-go');
    expect([drains, kit.text('share-error'), store.log]).toEqual([1, 'Some files here haven’t reached the server yet. Try again once they are uploaded.', []]);
  });

  it('a failure after the share was made leaves "Finish re-encrypting", which completes it', async () => {
    open();
    await kit.settle();
    store.broken.add('b');
    await addMembers('bob');
    await kit.click('share-go');
    await idle();
    expect(kit.text('share-error')).toBe('That could not be shared. Please try again.');
    expect(kit.$('share-go')).toBeNull();
    expect(kit.$('share-panel')).not.toBeNull();
    expect(kit.text('share-needs-finish')).toBe('If sharing was interrupted, some files are still readable only by you. “Finish re-encrypting” completes it.');
    expect(changed).toBe(1);
    expect(keysOf(store.files.find((f) => f.id === 'c')!.headersBlob)).toEqual([OWN]);

    store.broken.clear();
    store.log = [];
    await kit.click('share-finish');
    await idle();
    expect(store.log).toEqual(['folder team', 'folder sub', 'file a', 'file b', 'file c']);
    expect(kit.text('share-notice')).toBe('Shared. Everything in the folder is now encrypted to its key.');
    expect(kit.$('share-finish')).toBeNull();
    const share = Object.keys(store.shares)[0]!;
    expect(Object.values(store.keysOfItems(['team', 'sub', 'a', 'b', 'c'])).every((k) => k.join() === `SHAREKEY ${share} v1`)).toBe(true);
  });
});

describe('an existing share', () => {
  /// The tree already shared as s1, with the files named in `ownLeft` still on the owner's key.
  function shared(ownLeft: string[], members: Array<[string, string]> = [['alice', 'owner'], ['bob', 'editor']]) {
    const key = 'SHAREKEY s1 v1';
    for (const f of store.folders) if (f.id !== 'other') Object.assign(f, { shareId: 's1', headersBlob: sealedText('{}', ownLeft.includes(f.id) ? [OWN] : [key]) });
    for (const f of store.files) {
      if (f.id === 'elsewhere') continue;
      const k = ownLeft.includes(f.id) ? [OWN] : [key];
      Object.assign(f, { headersBlob: sealedText('{}', k), ciphertextBlob: sealedBytes('x', k) });
    }
    store.files.find((f) => f.id === 'solo')!.shareId = 's1';
    store.shares = { s1: { version: 1, publicKeyArmored: key } };
    store.keys.held.add('s1:1');
    store.shareDoc = { id: 's1', version: 1, kind: 'folder', canManage: true, members: members.map(([username, role]) => ({ username, role, publicKeyArmored: `KEY-${username}` })) };
  }

  it('needs finishing while the folder, a subfolder or a file is on the owner\'s key', async () => {
    kit = new ScreenKit({ tokens: { filesMutate: 'FT' } });
    store = new ShareStore(kit.bridge, kit.svc).seedTree();
    const table: Array<[string[], { folderId: string; fileId?: string }, boolean]> = [
      [[], { folderId: 'team' }, false],
      [['team'], { folderId: 'team' }, true],
      [['sub'], { folderId: 'team' }, true],
      [['c'], { folderId: 'team' }, true],
      [['elsewhere'], { folderId: 'team' }, false],
      [['solo'], { folderId: '', fileId: 'solo' }, true],
      [['a'], { folderId: '', fileId: 'solo' }, false],
    ];
    const got = [];
    for (const [left, item] of table) {
      store.seedTree();
      shared(left);
      got.push(await needsFinish(item, OWN, readers));
    }
    expect(got).toEqual(table.map((t) => t[2]));
    kit.svc.down = 'offline';
    expect(await needsFinish({ folderId: 'team' }, OWN, readers)).toBe(false);
  });

  it('shows the panel and the needs-finish line on opening an interrupted share', async () => {
    open({ share: { id: 's1', version: 1, fingerprint: 'sfp-s1-1' } });
    shared(['c']);
    await idle();
    await idle();
    expect(kit.$('share-panel')).not.toBeNull();
    expect(kit.text('share-needs-finish')).toContain('some files are still readable only by you');
    expect(kit.$('share-finish')).not.toBeNull();
    expect(store.log).toEqual([]);
  });

  it('stops on opening when only owners are left: everything back on the own key, then DELETE share', async () => {
    open({ share: { id: 's1', version: 1, fingerprint: 'sfp-s1-1' } });
    shared([], [['alice', 'owner']]);
    await idle();
    await idle();
    expect(store.log).toEqual(['folder team', 'folder sub', 'file a', 'file b', 'file c', 'DELETE share', 'refreshShareKeys']);
    expect(Object.values(store.keysOfItems(['team', 'sub', 'a', 'b', 'c'])).every((k) => k.join() === OWN)).toBe(true);
    expect(kit.text('share-notice')).toBe('Sharing stopped. Everything in the folder is back on your own key.');
    expect(changed).toBe(1);
  });

  it('a shared file: the needs-finish line and its finish, then the stop back on the own key', async () => {
    const solo = { folderId: '', fileId: 'solo', fileParentId: null, folderName: 'solo.txt', share: { id: 's1', version: 1, fingerprint: 'sfp-s1-1' } };
    open(solo);
    shared(['solo']);
    await idle();
    await idle();
    expect(kit.text('share-needs-finish')).toBe('If sharing was interrupted, the file may be still readable only by you. “Finish re-encrypting” completes it.');
    await kit.click('share-finish');
    await idle();
    expect([store.log, kit.text('share-notice')]).toEqual([['file solo'], 'Shared. The file is now encrypted to its key.']);
    expect(store.keysOfItems(['solo'])).toEqual({ solo: ['SHAREKEY s1 v1'], 'solo.content': ['SHAREKEY s1 v1'] });

    open(solo);
    shared([], [['alice', 'owner']]);
    await idle();
    await idle();
    expect(store.log).toEqual(['file solo', 'DELETE share', 'refreshShareKeys']);
    expect(kit.svc.requests.some((r) => r.method === 'DELETE' && r.path === '/api/files/solo/share')).toBe(true);
    expect(store.keysOfItems(['solo'])).toEqual({ solo: [OWN], 'solo.content': [OWN] });
    expect(kit.text('share-notice')).toBe('Sharing stopped. The file is back on your own key.');
  });

  it('removing the last other member in the panel stops the share the same way', async () => {
    open({ share: { id: 's1', version: 1, fingerprint: 'sfp-s1-1' } });
    shared([]);
    kit.svc.on('DELETE /api/shares/s1/members/bob', () => {
      const doc = store.shareDoc as { members: Array<{ username: string }> };
      doc.members = doc.members.filter((m) => m.username !== 'bob');
      store.log.push('DELETE member bob');
      return { status: 200, body: { ok: true } };
    });
    await idle();
    await kit.click(kit.button(kit.$('share-members'), 'Remove'));
    await idle();
    expect(kit.confirms[0]).toContain('Nobody else is left, so sharing stops');
    expect(store.log).toEqual(['DELETE member bob', 'folder team', 'folder sub', 'file a', 'file b', 'file c', 'DELETE share', 'refreshShareKeys']);
    expect(kit.text('share-notice')).toBe('Sharing stopped. Everything in the folder is back on your own key.');
    expect(kit.$('share-panel')).toBeNull();
  });

  it('never stops on an empty or missing member list, nor without the right to manage', () => {
    const doc = (members: Array<[string, string]>, canManage = true): ShareDoc => ({
      id: 's1',
      version: 1,
      kind: 'folder',
      canManage,
      members: members.map(([username, role]) => ({ username, role, publicKeyArmored: '' })),
    });
    const table: Array<[ShareDoc, boolean]> = [
      [doc([['alice', 'owner']]), true],
      [doc([['alice', 'owner'], ['dee', 'owner']]), true],
      [doc([['alice', 'owner'], ['bob', 'reader']]), false],
      [doc([]), false],
      [doc([['alice', 'owner']], false), false],
    ];
    expect(table.map(([d]) => onlyOwnersLeft(d))).toEqual(table.map((t) => t[1]));
  });

  it('opening on an empty member list stops nothing', async () => {
    open({ share: { id: 's1', version: 1, fingerprint: 'sfp-s1-1' } });
    shared([]);
    store.shareDoc = { id: 's1', version: 1, kind: 'folder', canManage: true };
    await idle();
    await idle();
    expect(store.log).toEqual([]);
    expect(kit.$('share-notice')).toBeNull();
  });

  it('a stop waits for uploads queued inside: they are on the share key that goes with it', async () => {
    open({ share: { id: 's1', version: 1, fingerprint: 'sfp-s1-1' } });
    shared([], [['alice', 'owner']]);
    kit.bridge.on('store_list_file_folders', () => [{ id: 'team', parentId: null }, { id: 'sub', parentId: 'team' }]);
    kit.bridge.on('store_list_files', () => [{ id: 'c', parentId: 'sub' }]);
    kit.bridge.on('store_list_outbox', () => [{ id: 1, kind: 'file_blob_replace', payloadJson: JSON.stringify({ id: 'c', sizeBytes: 1 }), attempts: 0 }]);
    await idle();
    await idle();
    expect([kit.text('share-error'), store.log]).toEqual(['Some files here haven’t reached the server yet. Try again once they are uploaded.', []]);
  });

  it('a stop that cannot reach the service says so', async () => {
    open({ share: { id: 's1', version: 1, fingerprint: 'sfp-s1-1' } });
    shared([], [['alice', 'owner']]);
    kit.svc.on('DELETE /api/files/folders/team/share', () => {
      throw 'Could not reach Quorvelle. Check your connection and try again.';
    });
    await idle();
    await idle();
    expect(kit.text('share-error')).toBe('Stopping a share needs a connection.');
  });
});

describe('OpenPGP key ids', () => {
  // A certificate and a message gpg made for it, so the packets are read as gpg writes them.
  it('reads the key ids of a certificate and the recipients of a message', async () => {
    const { CERT, MESSAGE, PRIMARY, SUBKEY } = await import('./keyid-fixture');
    expect(await certificateKeyIds(CERT)).toEqual([PRIMARY, SUBKEY]);
    expect(messageRecipientKeyIds(MESSAGE)).toEqual([SUBKEY]);
  });
});
