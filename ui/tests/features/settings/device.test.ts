// @vitest-environment happy-dom
// The Security page's "This device" block over the fake bridge's store commands.
import { afterEach, expect, it } from 'vitest';
import DeviceBlocks from '../../../src/features/settings/DeviceBlocks.svelte';
import { ScreenKit } from './screen-kit';

let kit: ScreenKit;
afterEach(() => kit?.close());

const USAGE = { totalBytes: 1536, fileBytes: 1024, attachmentBytes: 0, messageBodyBytes: 512, boardBytes: 0, retainedBytes: 0, retainedMessages: 0, retainedFiles: 0 };

it('shows a refused re-sync under its button; the store check and its repair', async () => {
  kit = new ScreenKit();
  kit.bridge.answer('store_usage', USAGE).answer('store_recent_deletions', [{ at: '', what: 'message', rows: 2, reason: 'server_purged', detail: 'Trash emptied' }]);
  kit.bridge.fail('store_resync_account', 'store not open');
  let repaired = false;
  kit.bridge.on('store_check_integrity', () => (repaired ? { ok: true, orphanRows: 0, searchIndexOk: true, detail: '' } : { ok: false, orphanRows: 3, searchIndexOk: false, detail: '' }));
  kit.bridge.on('store_repair', () => ((repaired = true), 3));
  kit.show(DeviceBlocks, { onRemoveAccount: () => {} });
  await kit.settle();
  expect(kit.text('store-usage')).toBe('This device holds 1.5 KB (1.0 KB files, 0 B attachments, 512 B messages).');
  expect(kit.text('recent-deletions')).toContain('Recent local deletions (1)');
  expect(kit.text('recent-deletions')).toContain('server purged');

  await kit.click('resync-account');
  expect(kit.text('resync-error')).toBe('store not open');
  expect(kit.text('resync-account')).toBe('Re-sync this account');

  await kit.click('check-store');
  expect(kit.text('store-check-result')).toMatch(/^3 message\(s\) are filed under a folder that no longer exists/);
  await kit.click('repair-store');
  expect(kit.text('store-check-result')).toBe('No problems found.');

  kit.bridge.answer('store_resync_account', null);
  await kit.click('resync-account');
  expect(kit.$('resync-error')).toBeNull();
});
