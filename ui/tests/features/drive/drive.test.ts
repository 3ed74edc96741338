// @vitest-environment happy-dom
// The drive's Settings sections and the main window's controls over the fake bridge: the
// folder list and its warnings, a selection sent in display order, values that did not
// load, the activity log, the upload notices, attaching and detaching, and the quit
// question.
import { flushSync } from 'svelte';
import { readable, writable } from 'svelte/store';
import { afterEach, describe, expect, it, vi } from 'vitest';
import DriveActivityList from '../../../src/features/drive/DriveActivityList.svelte';
import DriveNotices from '../../../src/features/drive/DriveNotices.svelte';
import DriveQuitDialog from '../../../src/features/drive/DriveQuitDialog.svelte';
import DriveSettings from '../../../src/features/drive/DriveSettings.svelte';
import { DriveControls, type DriveDeps } from '../../../src/features/drive/controls';
import { driveNotRemovedText, folderChoices, uploadText } from '../../../src/features/drive/texts';
import { NativeError } from '../../../src/lib/errors/native';
import { problemTexts } from '../../../src/features/drive/window';
import { setClock } from '../../../src/lib/clock';
import { emptySharesMap } from '../../../src/lib/files/keys';
import type { ListedFolder } from '../../../src/lib/files/local';
import { noUploadNotices, withBytes, withProgress, withQueued } from '../../../src/lib/files/notices';
import type { DriveStatus } from '../../../src/lib/native/drive';
import { FakeClock } from '../../support/fake-clock';
import { ScreenKit } from '../settings/screen-kit';

let kit: ScreenKit | undefined;
afterEach(() => {
  kit?.close();
  kit = undefined;
  setClock(null);
});

const folder = (id: string, name: string, parentId: string | null = null, kind?: string): ListedFolder => ({ id, name, parentId, ...(kind ? { kind } : {}) });
const STATUS: DriveStatus = { supported: true, attached: false, mountpoint: null, warned: false, copiesOnDisk: false, leftOnDisk: false };

describe('the folder choice list', () => {
  const folders = [
    folder('b', 'beta'),
    folder('v', 'Vault'),
    folder('n', 'Notes', null, 'notesRoot'),
    folder('n1', 'Diary', 'n'),
    folder('a', 'Alpha'),
    folder('a2', 'zeta', 'a'),
    folder('a1', 'Émile', 'a'),
    folder('o', 'Orphan', 'gone'),
    folder('vv', 'Vault', 'b'),
    folder('d', 'Desktop drive'),
  ];
  it('top level by name (case and accents aside), depth first; Vault at the top and the Notes subtree left out; orphans on top', () => {
    expect(folderChoices(folders, emptySharesMap()).map((r) => `${r.depth}:${r.name}`)).toEqual([
      '0:Alpha',
      '1:Émile',
      '1:zeta',
      '0:beta',
      '1:Vault',
      '0:Desktop drive',
      '0:Orphan',
    ]);
  });
  it.each([
    [{}, false],
    [{ f1: { shareId: 's', sharedWithMe: false, owner: 'alice', writable: true } }, false],
    [{ f1: { shareId: 's', sharedWithMe: true, owner: 'bob', writable: false } }, true],
  ])('the shared-files entry only with a file shared with the user (%o)', (files, shown) => {
    const rows = folderChoices([folder('d', 'Desktop drive')], { ...emptySharesMap(), files });
    expect(rows.at(-1)?.id === 'shared-files').toBe(shown);
  });
});

describe('Settings › Drive', () => {
  function open(o: { selected?: string[] | null; setFolders?: (ids: string[]) => unknown; auto?: unknown; status?: Partial<DriveStatus> } = {}) {
    kit = new ScreenKit();
    const rows = [folder('d', 'Desktop drive'), folder('w', 'Work'), folder('w1', 'Plans', 'w'), folder('v', 'Vault')];
    kit.bridge.answer('drive_status', { ...STATUS, ...o.status });
    kit.bridge.answer('store_list_file_folders', rows.map((r) => ({ ...r, headersBlob: '', createdAt: '', kind: r.kind ?? null, keep: false })));
    kit.bridge.answer('store_kv_get', JSON.stringify({ folders: { w: { shareId: 's', sharedWithMe: true, sharedRoot: true, owner: 'bob', writable: false } }, keys: {}, files: {} }));
    if (o.selected === null) kit.bridge.fail('drive_get_folders', 'store not open');
    else kit.bridge.answer('drive_get_folders', o.selected ?? ['d']);
    if (o.auto === null) kit.bridge.fail('drive_get_auto', 'store not open');
    else kit.bridge.answer('drive_get_auto', o.auto ?? { sleep: false, idleHours: 0 });
    kit.bridge.answer('drive_get_quit', 'ask');
    kit.bridge.on('drive_set_folders', ({ ids }) => (o.setFolders ? o.setFolders(ids as string[]) : null));
    kit.bridge.answer('drive_set_auto', null);
    kit.show(DriveSettings);
  }
  const box = (id: string) => kit!.$<HTMLInputElement>('drive-folder')!.closest('ul')!.querySelector<HTMLInputElement>(`[data-folder="${id}"]`)!;

  it('only Desktop drive: the plain hint; another folder: the warning style and, with two, the top-level rule', async () => {
    const sent: string[][] = [];
    open({ setFolders: (ids) => (sent.push(ids), null) });
    await kit!.settle();
    expect(kit!.all('drive-folder').map((e) => e.dataset.folder)).toEqual(['d', 'w', 'w1']);
    expect(kit!.text('drive-folders')).toContain('Work · shared by bob · view only Plans');
    expect(kit!.$('drive-best-practice')!.dataset.risky).toBe('false');
    expect(kit!.$('drive-top-level-rule')).toBeNull();
    await kit!.click(box('w1'));
    expect(sent).toEqual([['d', 'w1']]);
    expect(kit!.$('drive-best-practice')!.dataset.risky).toBe('true');
    expect(kit!.text('drive-top-level-rule')).toBe('With several folders, the drive’s top level only holds those folders. Put files inside one of them.');
    await kit!.click(box('w'));
    expect(sent.at(-1)).toEqual(['d', 'w', 'w1']);
  });

  it('a refused selection keeps the old one and shows the native text; selected ids no longer shown are dropped', async () => {
    open({ selected: ['gone', 'd'], setFolders: () => { throw 'Choose folders you can open.'; } });
    await kit!.settle();
    await kit!.click(box('w'));
    expect(kit!.text('drive-error')).toBe('Choose folders you can open.');
    expect(box('w').checked).toBe(false);
    expect(kit!.bridge.callsOf('drive_set_folders')).toEqual([{ ids: ['d', 'w'] }]);
  });

  it('a second folder clicked while the first is being stored adds to it: the store and the boxes end on both', async () => {
    let stored: string[] = ['d'];
    open({ setFolders: (ids) => ((stored = ids), null) });
    await kit!.settle();
    const first = kit!.bridge.hold('drive_set_folders');
    box('w').click();
    await first.reached;
    box('w1').click();
    await kit!.settle();
    first.release();
    await kit!.settle();
    expect(kit!.bridge.callsOf('drive_set_folders')).toEqual([{ ids: ['d', 'w'] }, { ids: ['d', 'w', 'w1'] }]);
    expect(stored).toEqual(['d', 'w', 'w1']);
    expect(kit!.all('drive-folder').filter((b) => (b as HTMLInputElement).checked).map((b) => b.dataset.folder)).toEqual(stored);
  });

  it('an idle choice made while the sleep box is being stored keeps the sleep box as clicked', async () => {
    open({ auto: { sleep: false, idleHours: 0 } });
    await kit!.settle();
    const first = kit!.bridge.hold('drive_set_auto');
    kit!.$<HTMLInputElement>('drive-auto-sleep')!.click();
    await first.reached;
    kit!.select('drive-auto-idle', '4');
    await kit!.settle();
    first.release();
    await kit!.settle();
    expect(kit!.bridge.callsOf('drive_set_auto')).toEqual([
      { auto: { sleep: true, idleHours: 0 } },
      { auto: { sleep: true, idleHours: 4 } },
    ]);
    expect(kit!.$<HTMLInputElement>('drive-auto-sleep')!.checked).toBe(true);
  });

  it('values that did not load keep their controls disabled; idle 0 reads "Never"', async () => {
    open({ selected: null, auto: null });
    await kit!.settle();
    expect(kit!.text('drive-error')).toBe('store not open');
    expect(box('d').disabled).toBe(true);
    expect(kit!.$<HTMLInputElement>('drive-auto-sleep')!.disabled).toBe(true);
    expect(kit!.$<HTMLSelectElement>('drive-auto-idle')!.disabled).toBe(true);
    expect(kit!.$<HTMLButtonElement>('drive-attach')!.disabled).toBe(false);
    kit!.close();
    open({ auto: { sleep: true, idleHours: 0 } });
    await kit!.settle();
    const idle = kit!.$<HTMLSelectElement>('drive-auto-idle')!;
    expect(idle.selectedOptions[0]!.textContent).toBe('Never');
    expect([...idle.options].map((x) => x.textContent)).toEqual(['Never', '1 hour', '2 hours', '4 hours', '8 hours']);
    kit!.select('drive-auto-idle', '4');
    await kit!.settle();
    expect(kit!.bridge.callsOf('drive_set_auto')).toEqual([{ auto: { sleep: true, idleHours: 4 } }]);
  });

  it('a refused quit choice goes back to the stored one and says why; a taken one stays', async () => {
    open({ status: { copiesOnDisk: true } });
    let refuse = true;
    kit!.bridge.on('drive_set_quit', () => {
      if (refuse) throw 'store not open';
      return null;
    });
    await kit!.settle();
    const quit = kit!.$<HTMLSelectElement>('drive-quit-choice')!;
    expect(quit.value).toBe('ask');
    kit!.select('drive-quit-choice', 'remove');
    await kit!.settle();
    expect(kit!.text('drive-error')).toBe('store not open');
    expect(quit.value).toBe('ask');
    refuse = false;
    kit!.select('drive-quit-choice', 'keep');
    await kit!.settle();
    expect(kit!.bridge.callsOf('drive_set_quit')).toEqual([{ choice: 'remove' }, { choice: 'keep' }]);
    expect(quit.value).toBe('keep');
  });

  it('attaching warns first in its own block, sets warned, attaches with the user name and shows the mount point', async () => {
    open();
    let attached = false;
    kit!.bridge.on('drive_set_warned', () => null).on('drive_attach', () => ((attached = true), '/root/Quorvelle'));
    kit!.bridge.on('drive_status', () => ({ ...STATUS, warned: attached, attached, mountpoint: attached ? '/root/Quorvelle' : null }));
    await kit!.settle();
    expect(kit!.text('drive-settings')).toContain('Before you attach');
    await kit!.click('drive-attach');
    expect(kit!.bridge.calls.map((c) => c.cmd).filter((c) => c === 'drive_set_warned' || c === 'drive_attach')).toEqual(['drive_set_warned', 'drive_attach']);
    expect(kit!.bridge.callsOf('drive_attach')).toEqual([{ label: 'alice' }]);
    expect(kit!.text('drive-state')).toBe('Attached at /root/Quorvelle');
  });
});

describe('Settings › Drive activity', () => {
  it('the 30 newest with their state texts; attention and waiting marked; Clear empties it', async () => {
    kit = new ScreenKit();
    const states = ['queued', 'sent', 'waiting', 'attention', 'attention'] as const;
    let list = Array.from({ length: 35 }, (_, i) => ({ id: `f${i}`, name: `file ${i}.txt`, state: states[i % 5]!, why: i === 3 ? 'Too big for your storage' : '', at: '2026-12-16T08:00:00Z' }));
    kit.bridge.on('drive_activity', () => list).on('drive_activity_clear', () => ((list = []), null));
    kit.show(DriveActivityList);
    await kit.settle();
    const rows = kit.all('drive-activity-row');
    expect(rows).toHaveLength(30);
    expect(rows.slice(0, 5).map((r) => r.querySelector('.state')!.textContent)).toEqual(['Waiting to upload', 'In Quorvelle', 'Waiting for storage', 'Too big for your storage', 'Needs attention']);
    expect(rows.slice(0, 5).map((r) => r.classList.contains('attention'))).toEqual([false, false, true, true, true]);
    expect(rows[29]!.textContent).toContain('file 29.txt');
    await kit.click('drive-activity-clear');
    expect(kit.text('drive-activity-empty')).toMatch(/^Files you save or copy onto the drive are listed here/);
  });
});

describe('the upload notices', () => {
  const MiB = 1024 * 1024;
  it.each([
    [{ done: 1, total: 3, doneBytes: MiB - 4096, totalBytes: 4 * MiB, current: { id: 'x', name: 'a.pdf', sentBytes: 4096, totalBytes: MiB } }, 'Uploading a.pdf (2 of 3): 1.0 MB of 4.0 MB…'],
    [{ done: 0, total: 1, doneBytes: 0, totalBytes: 0, current: { id: 'x', name: 'b.txt', sentBytes: 0, totalBytes: 0 } }, 'Uploading b.txt…'],
    [{ done: 1, total: 4, doneBytes: 2048, totalBytes: 10240 }, 'Uploading 2 of 4 files (2 KB of 10 KB)…'],
    [{ done: 0, total: 1, doneBytes: 0, totalBytes: 500 }, 'Uploading 1 file (0 B of 500 B)…'],
    [{ done: 3, total: 3, doneBytes: 9, totalBytes: 9 }, null],
    [{ done: 1, total: 3, doneBytes: 0, totalBytes: 0, problems: [] }, null],
  ])('%o reads %s', (p, want) => {
    expect(uploadText(p)).toBe(want);
  });

  it('an empty problems list clears the problem notice; problems are named from the stored files', async () => {
    let n = withProgress(noUploadNotices(), { done: 1, total: 2, doneBytes: 0, totalBytes: 0, problems: [{ id: 'f1', reason: 'too large' }, { id: 'f9', reason: 'refused' }] });
    const names = vi.fn(async (trashed: boolean) => (trashed ? [{ id: 'f1', filename: 'trashed.txt' }] : [{ id: 'f1', filename: 'report.pdf' }]));
    expect(await problemTexts(n.problems, names)).toEqual(['report.pdf: too large', 'A file: refused']);
    n = withProgress(n, { done: 2, total: 2, doneBytes: 0, totalBytes: 0, problems: [] });
    expect(n.problems).toEqual([]);
    expect(uploadText(n.progress)).toBeNull();
  });
});

describe('the main window\'s drive', () => {
  function controls(over: Partial<DriveDeps> = {}) {
    const d: DriveDeps = {
      status: vi.fn(async () => STATUS),
      setWarned: vi.fn(async () => null),
      attach: vi.fn(async () => '/root/Quorvelle'),
      detach: vi.fn(async () => null),
      openFiles: vi.fn(async () => []),
      takeNotice: vi.fn(async () => ({ files: [] })),
      resume: vi.fn(async () => null),
      remove: vi.fn(async () => null),
      quit: vi.fn(async () => null),
      unsent: vi.fn(async () => ({ files: [], pending: 0 })),
      log: vi.fn(),
      username: () => 'alice',
      signOut: vi.fn(async () => null),
      ...over,
    };
    return { d, c: new DriveControls(d) };
  }

  it('a first attach shows the warning; once warned the button attaches at once; a failure keeps the dialog in its error state', async () => {
    const { d, c } = controls();
    await c.refresh();
    await c.click();
    expect(c.current.attachDialog).toEqual({ error: null });
    expect(d.attach).not.toHaveBeenCalled();
    await c.attach();
    expect(d.attach).toHaveBeenCalledWith('alice');
    expect(c.current.attachDialog).toBeNull();
    vi.mocked(d.status).mockResolvedValue({ ...STATUS, warned: true });
    vi.mocked(d.attach).mockRejectedValue('Unlock Quorvelle first.');
    await c.refresh();
    await c.click();
    expect(c.current.attachDialog).toEqual({ error: 'Unlock Quorvelle first.' });
  });

  it('detaching with two files open lists them and detaches by itself within a second of their closing', async () => {
    const clock = new FakeClock().install();
    let open = [{ path: '/root/Quorvelle/Desktop drive/a.odt', program: 'soffice' }, { path: '/root/Quorvelle/Desktop drive/b.txt', program: '' }];
    const { d, c } = controls({ status: vi.fn(async () => ({ ...STATUS, attached: true, warned: true, mountpoint: '/root/Quorvelle' })), openFiles: vi.fn(async () => open) });
    await c.refresh();
    await c.click();
    expect(c.current.openFiles).toHaveLength(2);
    await clock.advanceAsync(3000);
    expect(d.detach).not.toHaveBeenCalled();
    open = [];
    await clock.advanceAsync(1000);
    expect(d.log).toHaveBeenCalledWith('drive detach (user)');
    expect(d.detach).toHaveBeenCalledTimes(1);
    expect(c.current.openFiles).toBeNull();
  });

  it('the quit question: everything sent offers both buttons at once; an unreadable report only the keep button', async () => {
    kit = new ScreenKit();
    const { d, c } = controls();
    await c.open('quit');
    const show = () => kit!.show(DriveQuitDialog, { mode: c.current.dialog!, unsent: c.current.unsent, waiting: c.current.waiting, onKeep: () => void c.answer(false), onRemove: () => void c.answer(true), onWait: () => c.wait(), onClose: () => c.closeDialog() });
    show();
    flushSync();
    expect(kit.$('drive-quit-dialog')!.textContent).toContain('Remove the drive from this computer?');
    expect(kit.text('drive-quit-keep')).toBe('Quit, keep the drive');
    expect(kit.text('drive-quit-remove')).toBe('Quit and remove the drive');
    await kit.click('drive-quit-remove');
    expect(d.log).toHaveBeenCalledWith('drive quit removeDrive=true');
    expect(d.quit).toHaveBeenCalledWith(true);
    kit.close();

    kit = new ScreenKit();
    vi.mocked(d.unsent).mockRejectedValue('store not open');
    await c.open('signout');
    show();
    flushSync();
    expect(kit.text('drive-quit-body')).toBe('Quorvelle couldn’t tell whether everything on the drive has been sent, so the drive stays on this computer.');
    expect(kit.$('drive-quit-remove')).toBeNull();
    expect(kit.$('drive-quit-wait')).toBeNull();
    await kit.click('drive-quit-keep');
    expect(d.remove).not.toHaveBeenCalled();
    expect(d.signOut).toHaveBeenCalledTimes(1);
  });

  // The sign-out goes on whatever the removal says, but a drive that stayed is told, in the
  // command's own words, on the screen the user lands on.
  it.each([
    ['a refusal', '1 file is not in Quorvelle yet, so the drive stays on this computer.', 'The drive was not removed from this computer: 1 file is not in Quorvelle yet, so the drive stays on this computer. Its files stay here until you remove it in Settings › Drive after signing in again.'],
    ['a failure', 'Device or resource busy (os error 16)', 'The drive was not removed from this computer: Device or resource busy (os error 16). Its files stay here until you remove it in Settings › Drive after signing in again.'],
  ])('signing out and removing the drive with %s signs out and says the drive stayed', async (_n, native, shown) => {
    const { d, c } = controls({ remove: vi.fn(async () => Promise.reject(new NativeError(native))) });
    await c.open('signout');
    await c.answer(true);
    expect(d.remove).toHaveBeenCalledTimes(1);
    expect(d.signOut).toHaveBeenCalledWith(shown);
    expect(driveNotRemovedText(new NativeError(native))).toBe(shown);
    vi.mocked(d.signOut).mockClear();
    vi.mocked(d.remove).mockResolvedValue(null);
    await c.open('signout');
    await c.answer(true);
    expect(d.signOut).toHaveBeenCalledWith();
  });

  it('waiting reads the report every 2 s until all is sent, then offers removal', async () => {
    const clock = new FakeClock().install();
    let report = { files: ['Desktop drive/a.txt'], pending: 2 };
    const { c } = controls({ unsent: vi.fn(async () => report) });
    await c.open('quit');
    c.wait();
    expect(c.current.waiting).toBe(true);
    report = { files: [], pending: 0 };
    await clock.advanceAsync(2000);
    expect(c.current.unsent).toEqual(report);
    expect(c.current.waiting).toBe(false);
  });

  it('the notices: a top-level and a view-only refusal, the files open at detach; Dismiss clears them', async () => {
    const { c } = controls({ takeNotice: vi.fn(async () => ({ files: [{ path: '/d/a.txt', program: 'vim' }] })) });
    c.topLevelRefused('loose.txt');
    c.viewOnlyRefused({ name: 'plan.odt', copy: 'plan (copy).odt' });
    await c.stateChanged(false, true);
    expect(c.current).toMatchObject({ topLevel: 'loose.txt', viewOnly: { name: 'plan.odt', copy: 'plan (copy).odt' }, detachedOpen: [{ path: '/d/a.txt', program: 'vim' }] });
    c.dismiss();
    expect(c.current).toMatchObject({ topLevel: null, viewOnly: null, detachedOpen: [] });
  });
});

describe('the notices row', () => {
  it('shows the progress with its file, then the problems; an empty problems list clears them; Dismiss keeps what it may not clear', async () => {
    kit = new ScreenKit();
    const c = new DriveControls({ status: vi.fn(async () => STATUS) } as unknown as DriveDeps);
    const uploads = writable(noUploadNotices());
    const problems = writable<string[]>([]);
    kit.show(DriveNotices, { drive: { controls: c, uploads, problems, dismissProblems: () => problems.set([]), shown: readable(true) }, waitingForSpace: 2 });
    uploads.update((n) => withQueued(n, 3));
    await kit.settle();
    expect(kit.text('drive-notice-progress')).toBe('Preparing 3 files…');
    uploads.update((n) => withProgress(n, { done: 1, total: 3, doneBytes: 0, totalBytes: 4 * 1024 * 1024 }));
    uploads.update((n) => withBytes(n, { id: 'f', name: 'a.pdf', sentBytes: 1024 * 1024, totalBytes: 1024 * 1024 }));
    uploads.update((n) => withQueued(n, 5));
    await kit.settle();
    expect(kit.text('drive-notice-progress')).toBe('Uploading a.pdf (2 of 3): 1.0 MB of 4.0 MB…');
    expect(kit.text('drive-notice-storage-full')).toBe('Quorvelle storage is full: 2 files not uploaded. They go by themselves once you free space or add storage.');
    problems.set(['a.pdf: too large']);
    c.topLevelRefused('loose.txt');
    await kit.settle();
    expect(kit.all('drive-notices')[0]!.querySelectorAll('p').length).toBe(4);
    expect(kit.text('drive-notice-problems')).toBe('A file needs your attention: a.pdf: too large.');
    expect(kit.text('drive-notice-top-level')).toBe('“loose.txt” can’t be stored at the top of the drive. With several folders, the drive’s top level only holds those folders. Put files inside one of them.');
    await kit.click('drive-notices-dismiss');
    expect(kit.$('drive-notice-problems')).toBeNull();
    expect(kit.$('drive-notice-top-level')).toBeNull();
    expect(kit.$('drive-notice-storage-full')).not.toBeNull();
    expect(kit.$('drive-notices-dismiss')).toBeNull();
  });
});
