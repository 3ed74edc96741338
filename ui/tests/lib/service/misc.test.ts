import { beforeEach, describe, expect, it } from 'vitest';
import { SYNC_DONE, SYNC_REQUEST } from '../../../src/lib/native/events';
import { argon2, installVaultKdf, vaultKdf } from '../../../src/lib/kdf';
import { appLog, onSyncDone, requestSync, syncStatusText } from '../../../src/lib/service/misc';
import { FakeBridge } from '../../support/fake-bridge';

const flush = () => new Promise((r) => setTimeout(r, 0));
let fake: FakeBridge;
beforeEach(() => {
  fake = new FakeBridge().install();
});

describe('sync helpers', () => {
  it('formats the sync status', () => {
    const at = new Date(2026, 10, 10, 9, 5).toISOString();
    expect(syncStatusText({ ok: true, error: '', at })).toBe('Synced 09:05');
    expect(syncStatusText({ ok: true, error: '2 changes waiting', at })).toBe('Synced 09:05 (2 changes waiting)');
    expect(syncStatusText({ ok: false, error: '', at })).toBe('Sync failed, will retry.');
    expect(syncStatusText({ ok: false, error: 'Could not reach Quorvelle.', at })).toBe('Could not reach Quorvelle.');
  });

  it('requests a sync without payload and hears sync-done until stopped', async () => {
    const got: unknown[] = [];
    const stop = onSyncDone((p) => got.push(p));
    await flush();
    requestSync();
    await flush();
    expect(fake.callsOf('plugin:event|emit')).toEqual([{ event: SYNC_REQUEST, payload: null }]);
    fake.deliver(SYNC_DONE, { ok: true, error: '', at: 'x' });
    stop();
    fake.deliver(SYNC_DONE, { ok: false, error: '', at: 'y' });
    expect(got).toEqual([{ ok: true, error: '', at: 'x' }]);
  });

  it('stopping before the listener is in place still stops it', async () => {
    const got: unknown[] = [];
    onSyncDone((p) => got.push(p))();
    await flush();
    fake.deliver(SYNC_DONE, { ok: true, error: '', at: 'x' });
    expect(got).toEqual([]);
  });

  it('sends log lines without waiting and ignores failures', async () => {
    fake.fail('app_log', 'log not open');
    appLog('hello');
    await flush();
    expect(fake.callsOf('app_log')).toEqual([{ line: 'hello' }]);
  });
});

describe('vault key derivation', () => {
  const pw = new TextEncoder().encode('password');
  const salt = new TextEncoder().encode('somesalt');

  it('is installed once', () => {
    installVaultKdf();
    const first = vaultKdf();
    installVaultKdf();
    expect(first).toBe(argon2);
    expect(vaultKdf()).toBe(first);
  });

  it('derives bytes of the asked length, different per type', async () => {
    const outs = await Promise.all([0, 1, 2].map((t) => argon2(pw, salt, 64, 2, 32, 1, t)));
    for (const o of outs) {
      expect(o).toBeInstanceOf(Uint8Array);
      expect(o.length).toBe(32);
    }
    expect(new Set(outs.map((o) => o.join(','))).size).toBe(3);
    expect(await argon2(pw, salt, 64, 2, 32, 1, 2)).toEqual(outs[2]);
  });

  it('refuses an unknown type', async () => {
    await expect(argon2(pw, salt, 64, 2, 32, 1, 3)).rejects.toThrow('argon2: unsupported type 3');
  });
});
