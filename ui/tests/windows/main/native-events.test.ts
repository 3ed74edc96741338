// @vitest-environment happy-dom
// The drive's events reach the main window's drive controls: attach and detach (with the
// notice of files open at the detach), the refusals, and the quit question.
import { writable } from 'svelte/store';
import { afterEach, expect, it, vi } from 'vitest';
import { DriveControls, type DriveDeps } from '../../../src/features/drive/controls';
import { noUploadNotices } from '../../../src/lib/files/notices';
import type { MainSession } from '../../../src/windows/main/session';
import { hearMainEvents } from '../../../src/windows/main/nativeEvents';
import { FakeBridge } from '../../support/fake-bridge';
import { settled } from '../../support/fake-clock';

const stops: Array<() => void> = [];
afterEach(() => {
  for (const s of stops.splice(0)) s();
});

it('drive-state refreshes the shown status and takes the notice on detach; the refusals and quit open their notices', async () => {
  const bridge = new FakeBridge().install();
  let attached = true;
  const status = vi.fn(async () => ({ supported: true, attached, mountpoint: '/m', warned: true, copiesOnDisk: false, leftOnDisk: false }));
  const takeNotice = vi.fn(async () => ({ files: [{ path: '/m/a.txt', program: 'vim' }] }));
  const drive = new DriveControls({ status, takeNotice, unsent: vi.fn(async () => ({ files: [], pending: 0 })) } as unknown as DriveDeps);
  const session = { signedIn: true, syncRequested: vi.fn(), activity: vi.fn(), recountBoards: vi.fn() } as unknown as MainSession;
  hearMainEvents(session, writable(noUploadNotices()), (u) => stops.push(u), drive);
  await settled();

  bridge.deliver('quorvelle://drive-state', true);
  await settled();
  expect(drive.current.status?.attached).toBe(true);
  expect(takeNotice).not.toHaveBeenCalled();
  attached = false;
  bridge.deliver('quorvelle://drive-state', false);
  await settled();
  expect(drive.current.status?.attached).toBe(false);
  expect(drive.current.detachedOpen).toEqual([{ path: '/m/a.txt', program: 'vim' }]);

  bridge.deliver('quorvelle://drive-top-level', 'loose.txt');
  bridge.deliver('quorvelle://drive-view-only', { name: 'plan.odt' });
  bridge.deliver('quorvelle://drive-quit');
  await settled();
  expect(drive.current).toMatchObject({ topLevel: 'loose.txt', viewOnly: { name: 'plan.odt', copy: null }, dialog: 'quit', unsent: { files: [], pending: 0 } });
});
