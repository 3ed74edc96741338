// The outbox panel's labels and actions over the fake bridge.
import { beforeEach, describe, expect, it } from 'vitest';
import type { OutboxEntry } from '../../../src/lib/native/offline';
import { OutboxController, outboxState, outboxWhat, isFailing, canRemove, CANCEL_MESSAGE, REMOVE_MESSAGE } from '../../../src/features/mail/outbox';
import { FakeBridge } from '../../support/fake-bridge';

const entry = (o: Partial<OutboxEntry>): OutboxEntry => ({
  id: 1,
  opId: 'op',
  kind: 'flag',
  payloadJson: '{}',
  attempts: 0,
  lastAttemptAt: null,
  ...o,
});

describe('labels', () => {
  it.each([
    ['compose', '{"to":["bo@q.test","cy@q.test"]}', 'Send → bo@q.test, cy@q.test'],
    ['send', '{"to":["bo@q.test"]}', 'Send → bo@q.test'],
    ['compose', '{"subject":"x"}', 'Send'],
    ['compose', '{not json', 'Send'],
    ['compose', '{"to":[]}', 'Send'],
    ['mark_read', '{"to":["x"]}', 'Mark read'],
    ['unread', '{}', 'Mark unread'],
    ['trash', '{}', 'Delete'],
    ['restore', '{}', 'Restore'],
    ['board_send', '{}', 'Chat message'],
    ['board_mark_read', '{}', 'Chat read'],
    ['file_rename', '{}', 'file_rename'],
  ])('%s %s -> %s', (kind, payloadJson, what) => {
    expect(outboxWhat({ kind, payloadJson })).toBe(what);
  });

  it('states and the failing mark follow the attempts', () => {
    expect([0, 1, 4].map((attempts) => [outboxState({ attempts }), isFailing({ attempts })])).toEqual([
      ['Queued', false],
      ['Retrying (attempt 2)', true],
      ['Retrying (attempt 5)', true],
    ]);
    // A message the drains have stopped trying says so, and can be removed.
    expect([2, 3, 5].map((attempts) => [outboxState({ kind: 'compose', attempts }), canRemove({ kind: 'compose', attempts })])).toEqual([
      ['Retrying (attempt 3)', false],
      ['Not sent after 3 attempts', true],
      ['Not sent after 5 attempts', true],
    ]);
    expect(canRemove({ kind: 'trash', attempts: 5 })).toBe(false);
  });
});

describe('actions', () => {
  let fake: FakeBridge;
  let queue: OutboxEntry[];
  let syncs: number;
  let syncFails: boolean;
  let ctl: OutboxController;

  beforeEach(() => {
    fake = new FakeBridge().install();
    queue = [];
    syncs = 0;
    syncFails = false;
    fake.on('store_list_outbox', () => queue);
    fake.on('outbox_remove', ({ id }) => {
      queue = queue.filter((e) => e.id !== id);
      return null;
    });
    fake.answer('store_delete_file', null).answer('native_confirm', true);
    ctl = new OutboxController({
      runSync: async () => {
        syncs++;
        if (syncFails) throw new Error('offline');
        queue = [];
      },
    });
  });

  it('retry runs a sync then lists again; disabled while the list is empty', async () => {
    await ctl.load();
    expect(ctl.canRetry()).toBe(false);
    await ctl.retry();
    expect(syncs).toBe(0);
    queue = [entry({ id: 1, attempts: 2 })];
    await ctl.load();
    expect(ctl.canRetry()).toBe(true);
    const running = ctl.retry();
    expect(ctl.state.retrying).toBe(true);
    expect(ctl.canRetry()).toBe(false);
    await running;
    expect(syncs).toBe(1);
    expect(ctl.state).toMatchObject({ entries: [], retrying: false });
  });

  it('a failing retry keeps the list and enables the button again', async () => {
    queue = [entry({ id: 1 })];
    await ctl.load();
    syncFails = true;
    await ctl.retry();
    expect(ctl.state.entries).toHaveLength(1);
    expect(ctl.canRetry()).toBe(true);
    expect(fake.callsOf('store_list_outbox')).toHaveLength(1);
  });

  it.each([
    ['a file not yet on the service', 'local:1234', [{ id: 'local:1234', reason: 'user_action' }]],
    ['a file that already has a service id', 'f-9', []],
  ])('cancelling the upload of %s', async (_, fileId, deleted) => {
    queue = [entry({ id: 7, kind: 'file_upload', payloadJson: JSON.stringify({ id: fileId }) })];
    await ctl.load();
    await ctl.cancel(ctl.state.entries[0]!);
    expect(fake.callsOf('native_confirm')).toEqual([{ title: 'Cancel upload', message: CANCEL_MESSAGE, kind: 'warning' }]);
    expect(fake.callsOf('outbox_remove')).toEqual([{ id: 7 }]);
    expect(fake.callsOf('store_delete_file')).toEqual(deleted);
    expect(fake.callsOf('plugin:event|emit')).toEqual([{ event: 'quorvelle://files-changed', payload: { source: 'outbox' } }]);
    expect(ctl.state.entries).toEqual([]);
  });

  it('a held message is removed once the user says yes; a declined one stays', async () => {
    queue = [entry({ id: 4, kind: 'compose', attempts: 3, payloadJson: '{"to":["a@x.example"]}' }), entry({ id: 5, kind: 'compose', attempts: 1 })];
    await ctl.load();
    fake.answer('native_confirm', false);
    await ctl.removeHeld(ctl.state.entries[0]!);
    expect(ctl.state.entries).toHaveLength(2);
    fake.answer('native_confirm', true);
    // one the drains still try is not removed under them
    await ctl.removeHeld(ctl.state.entries[1]!);
    await ctl.removeHeld(ctl.state.entries[0]!);
    expect(fake.callsOf('native_confirm')).toEqual([
      { title: 'Remove message', message: REMOVE_MESSAGE, kind: 'warning' },
      { title: 'Remove message', message: REMOVE_MESSAGE, kind: 'warning' },
    ]);
    expect(fake.callsOf('outbox_remove')).toEqual([{ id: 4 }]);
    expect(ctl.state.entries.map((e) => e.id)).toEqual([5]);
  });

  it('a declined or failing cancel removes nothing and lists again', async () => {
    queue = [entry({ id: 7, kind: 'file_upload', payloadJson: '{"id":"local:1"}' })];
    await ctl.load();
    fake.answer('native_confirm', false);
    await ctl.cancel(queue[0]!);
    fake.answer('native_confirm', true).fail('outbox_remove', 'store not open');
    await ctl.cancel(queue[0]!);
    expect(fake.callsOf('store_delete_file')).toEqual([]);
    expect(fake.callsOf('store_list_outbox')).toHaveLength(3);
    expect(ctl.state.entries).toHaveLength(1);
  });
});
