import { beforeEach, describe, expect, it } from 'vitest';
import { SYNC_DONE, SYNC_REQUEST } from '../../../src/lib/native/events';
import { onSyncDone, requestSync, syncStatusText } from '../../../src/lib/service/syncRuns';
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
});
