// The typed wrappers send the documented names and camelCase argument keys.
import { beforeEach, describe, expect, it } from 'vitest';
import * as native from '../../../src/lib/native';
import { FakeBridge, NATIVE } from '../../support/fake-bridge';
import { NativeError } from '../../../src/lib/native/bridge';

let fake: FakeBridge;
beforeEach(() => {
  fake = new FakeBridge().install();
});

describe('native command wrappers', () => {
  it.each([
    ['nativeConfirm with the default kind', () => native.nativeConfirm('T', 'M'), 'native_confirm', { title: 'T', message: 'M', kind: 'info' }],
    ['nativeConfirm warning', () => native.nativeConfirm('T', 'M', 'warning'), 'native_confirm', { title: 'T', message: 'M', kind: 'warning' }],
    ['wipeAccount', () => native.wipeAccount('ada'), 'wipe_account', { username: 'ada' }],
    ['wipeAccount revoked', () => native.wipeAccount('ada', true), 'wipe_account', { username: 'ada', revoked: true }],
    ['cryptoLock', () => native.cryptoLock(), 'crypto_lock', {}],
    ['cryptoLock auto', () => native.cryptoLock(true), 'crypto_lock', { auto: true }],
    ['cryptoEncrypt defaults', () => native.cryptoEncrypt('hi', ['K']), 'crypto_encrypt', { plaintext: 'hi', isBinary: false, recipients: ['K'], sign: false, wildcard: false }],
    ['writeFile', () => native.writeFile('/p', 'AA=='), 'write_file', { path: '/p', contentsB64: 'AA==' }],
    ['storeSearchMessages', () => native.storeSearchMessages('q'), 'store_search_messages', { query: 'q' }],
    ['storeSearchMessages limit', () => native.storeSearchMessages('q', 5), 'store_search_messages', { query: 'q', limit: 5 }],
    ['storeRecentDeletions', () => native.storeRecentDeletions(), 'store_recent_deletions', {}],
    ['storeMarkTrashedServerPurged all', () => native.storeMarkTrashedServerPurged(null), 'store_mark_trashed_server_purged', { accountId: null }],
    ['storeSetFolder to the inbox', () => native.storeSetFolder('m1', null), 'store_set_folder', { id: 'm1', parentId: null }],
    ['outboxEnqueue', () => native.outboxEnqueue('flag', '{}'), 'outbox_enqueue', { kind: 'flag', payloadJson: '{}' }],
    ['netSetBase', () => native.netSetBase('https://api.quorvelle.com'), 'net_set_base', { base: 'https://api.quorvelle.com' }],
    ['httpUploadFileFromStore', () => native.httpUploadFileFromStore({ url: 'u', csrf: 'c', headersBlob: 'h', sizeBytes: 1 }, 'f1'), 'http_upload_file_from_store', { req: { url: 'u', csrf: 'c', headersBlob: 'h', sizeBytes: 1 }, fileId: 'f1' }],
    ['driveSetAuto', () => native.driveSetAuto({ sleep: true, idleHours: 4 }), 'drive_set_auto', { auto: { sleep: true, idleHours: 4 } }],
    ['driveQuit', () => native.driveQuit(false), 'drive_quit', { removeDrive: false }],
    ['openUrl', () => native.shell.openUrl('https://quorvelle.com/'), 'plugin:opener|open_url', { url: 'https://quorvelle.com/' }],
    ['appVersion', () => native.shell.appVersion(), 'plugin:app|version', {}],
    ['emitTo', () => native.emitTo('main', 'quorvelle://compose-with'), 'plugin:event|emit_to', { target: 'main', event: 'quorvelle://compose-with', payload: null }],
  ])('%s', async (_, call, cmd, args) => {
    fake.answer(cmd, null);
    await call();
    expect(fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args)).toEqual([args]);
  });

  it('passes the native error text through unchanged', async () => {
    fake.fail('store_list_accounts', NATIVE.storeNotOpen).fail('crypto_decrypt_text', NATIVE.locked);
    await expect(native.storeListAccounts()).rejects.toEqual(new NativeError('store not open'));
    await expect(native.cryptoDecryptText('x')).rejects.toEqual(new NativeError('locked'));
    await expect(native.invoke('Store_open')).rejects.toEqual(new NativeError('Command Store_open not found'));
  });
});
