// @vitest-environment happy-dom
// The drive's events reach the main window's drive controls: attach and detach (with the
// notice of files open at the detach), the refusals, and the quit question; the upload
// problems it names go once another window delivered their files.
import { get, writable } from 'svelte/store';
import { afterEach, expect, it, vi } from 'vitest';
import { DriveControls, type DriveDeps } from '../../../src/features/drive/controls';
import { drainUploads, texts } from '../../../src/lib/files/drains';
import { noUploadNotices, withProgress } from '../../../src/lib/files/notices';
import { FILES_CHANGED } from '../../../src/lib/native/events';
import { wireDrive } from '../../../src/windows/main/drive';
import { signInAs } from '../../support/fake-address-book';
import { FakeFiles } from '../../support/fake-files';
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

// The main window's banner names the problems of its last drain. A file whose try failed is
// delivered later by another window's drain ("Retry now" in the files window): its problem
// goes once files change; a refusal whose copy was kept stays.
it('upload problems of files delivered since by another window go; a refusal stays', async () => {
  const bridge = new FakeBridge().install();
  const files = new FakeFiles(bridge);
  signInAs();
  for (const id of ['local:a', 'local:b']) {
    files.addFile({ id, name: `${id.slice(6)}.txt`, sizeBytes: 3 });
    files.queue('file_upload', { id, parentId: null, headersBlob: files.files.get(id)!.headersBlob, sizeBytes: 3 }, { attempts: 1 });
  }
  const uploads = writable(noUploadNotices());
  const drive = wireDrive(uploads, async () => {});
  const failed = 'Upload failed (500)';
  const problems = [
    { id: 'local:a', reason: failed },
    { id: 'local:b', reason: failed },
    { id: 'local:gone', reason: texts.uploadViewOnly('c.txt') },
  ];
  uploads.update((n) => withProgress(n, { done: 0, total: 2, doneBytes: 0, totalBytes: 6, problems }));
  await settled();
  expect(get(drive.problems)).toEqual([`a.txt: ${failed}`, `b.txt: ${failed}`, `A file: ${texts.uploadViewOnly('c.txt')}`]);

  let n = 1;
  bridge.on('http_upload_file_from_store', () => ({ status: 201, headers: [], body: JSON.stringify({ id: `srv-${n++}` }) }));
  const ctx = { filesMutateCsrf: async () => 'FT', getOutbox: async () => files.outbox.map((e) => ({ ...e })), homeFolder: async () => null };
  expect((await drainUploads(ctx, true)).uploaded).toBe(2);
  bridge.deliver(FILES_CHANGED, { source: 'files' });
  await settled();
  expect(get(drive.problems)).toEqual([`A file: ${texts.uploadViewOnly('c.txt')}`]);
});
