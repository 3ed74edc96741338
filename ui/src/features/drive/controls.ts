// The main window's drive: the last status read, the toolbar button's click, attaching
// (with the warning before the first attach), detaching (with the open-files dialog that
// detaches by itself once the files are closed), the notices the drive raises, and the
// question asked when the user quits or signs out while the drive may hold unsent files.
import { writable, type Readable } from 'svelte/store';
import { clearRepeating, setRepeating, type TimerId } from '../../lib/clock';
import type { DriveNotice, DriveStatus, OpenFile, Unsent } from '../../lib/native/drive';
import { allSent, driveNotRemovedText, type DriveDialogMode } from './texts';

export const OPEN_FILES_POLL_MS = 1000;
export const UNSENT_POLL_MS = 2000;

export interface DriveDeps {
  status(): Promise<DriveStatus>;
  setWarned(): Promise<unknown>;
  attach(label: string): Promise<unknown>;
  detach(): Promise<unknown>;
  openFiles(): Promise<OpenFile[]>;
  takeNotice(): Promise<DriveNotice>;
  resume(): Promise<unknown>;
  remove(): Promise<unknown>;
  quit(removeDrive: boolean): Promise<unknown>;
  unsent(): Promise<Unsent>;
  log(line: string): void;
  username(): string;
  /// Signs out without asking again (after the sign-out question), with what the answer
  /// could not do as the sign-in screen's error.
  signOut(error?: string): Promise<unknown>;
}

export interface DriveState {
  status: DriveStatus | null;
  /// The attach dialog: null when closed; `error` set in its error state.
  attachDialog: { error: string | null } | null;
  attaching: boolean;
  /// The open-files dialog's files; null when it is closed.
  openFiles: OpenFile[] | null;
  topLevel: string | null;
  viewOnly: { name: string; copy?: string | null } | null;
  /// Files open when the drive detached (dismissable).
  detachedOpen: OpenFile[];
  /// The quit or sign-out question.
  dialog: DriveDialogMode | null;
  /// The unsent report: "reading", a report, or null when it could not be read.
  unsent: Unsent | 'reading' | null;
  waiting: boolean;
}

const initial = (): DriveState => ({
  status: null,
  attachDialog: null,
  attaching: false,
  openFiles: null,
  topLevel: null,
  viewOnly: null,
  detachedOpen: [],
  dialog: null,
  unsent: 'reading',
  waiting: false,
});

const message = (e: unknown): string => (e instanceof Error ? e.message : typeof e === 'string' ? e : String(e));

export class DriveControls {
  private s: DriveState = initial();
  private readonly store = writable<DriveState>(this.s);
  readonly state: Readable<DriveState> = { subscribe: this.store.subscribe };
  private openPoll: TimerId | null = null;
  private unsentPoll: TimerId | null = null;

  constructor(private readonly d: DriveDeps) {}

  get current(): DriveState {
    return this.s;
  }

  private set(p: Partial<DriveState>): void {
    this.s = { ...this.s, ...p };
    this.store.set(this.s);
  }

  /// Reads the status again; a failure keeps the last one.
  async refresh(): Promise<DriveStatus | null> {
    try {
      const status = await this.d.status();
      this.set({ status });
    } catch {
      // the last status stays
    }
    return this.s.status;
  }

  /// The toolbar button.
  async click(): Promise<void> {
    const st = this.s.status;
    if (st?.attached) {
      // without the list of open files the drive detaches at once
      const open = await this.d.openFiles().catch(() => [] as OpenFile[]);
      if (open.length > 0) this.showOpenFiles(open);
      else await this.detach();
    } else if (st?.warned) {
      await this.attach();
    } else {
      this.set({ attachDialog: { error: null } });
    }
  }

  closeAttachDialog(): void {
    this.set({ attachDialog: null });
  }

  async attach(): Promise<void> {
    if (this.s.attaching) return;
    this.set({ attaching: true });
    try {
      await this.d.setWarned();
      await this.d.attach(this.d.username() || '');
      this.set({ attachDialog: null });
    } catch (e) {
      this.set({ attachDialog: { error: message(e) } });
    } finally {
      this.set({ attaching: false });
      await this.refresh();
    }
  }

  // Detaching with files open.

  showOpenFiles(files: OpenFile[]): void {
    this.set({ openFiles: files });
    if (this.openPoll === null) this.openPoll = setRepeating(() => void this.pollOpenFiles(), OPEN_FILES_POLL_MS);
  }

  closeOpenFiles(): void {
    clearRepeating(this.openPoll);
    this.openPoll = null;
    this.set({ openFiles: null });
  }

  private async pollOpenFiles(): Promise<void> {
    if (this.s.openFiles === null) return;
    let open: OpenFile[];
    try {
      open = await this.d.openFiles();
    } catch {
      // the dialog stays; the next poll asks again
      return;
    }
    if (this.s.openFiles === null) return;
    if (open.length === 0) await this.detach();
    else this.set({ openFiles: open });
  }

  async detach(): Promise<void> {
    this.closeOpenFiles();
    this.d.log('drive detach (user)');
    // a failed detach leaves the drive attached, as the refresh shows; app.log has the failure
    await this.d.detach().catch(() => {});
    await this.refresh();
  }

  // Notices.

  topLevelRefused(name: unknown): void {
    if (typeof name === 'string' && name) this.set({ topLevel: name });
  }

  viewOnlyRefused(p: unknown): void {
    const o = p as { name?: unknown; copy?: unknown } | null;
    if (o && typeof o.name === 'string') this.set({ viewOnly: { name: o.name, copy: typeof o.copy === 'string' && o.copy ? o.copy : null } });
  }

  /// The files that were open when the drive detached, taken once from the native side.
  async takeNotice(): Promise<void> {
    try {
      const n = await this.d.takeNotice();
      if (n && Array.isArray(n.files) && n.files.length > 0) this.set({ detachedOpen: n.files });
    } catch {
      // nothing to show
    }
  }

  dismiss(): void {
    this.set({ topLevel: null, viewOnly: null, detachedOpen: [] });
  }

  /// The drive-state event: the status again, and when it detached while the user is in,
  /// the files that were open.
  async stateChanged(attached: unknown, signedIn: boolean): Promise<void> {
    await this.refresh();
    if (attached === false && signedIn) await this.takeNotice();
  }

  /// At entry: the status and the notice left from before.
  async entered(): Promise<void> {
    await this.refresh();
    await this.takeNotice();
  }

  /// After the lock screen: the notice, the drive back, or its failure in the attach dialog.
  async unlocked(): Promise<void> {
    await this.takeNotice();
    try {
      await this.d.resume();
    } catch (e) {
      this.set({ attachDialog: { error: message(e) } });
    }
    await this.refresh();
  }

  // The quit and sign-out question.

  /// Before an asking sign-out: true when the question opened (the sign-out waits for it).
  async asksAtSignOut(): Promise<boolean> {
    const st = await this.refresh();
    if (!st || !st.copiesOnDisk || !(st.attached || st.leftOnDisk)) return false;
    void this.open('signout');
    return true;
  }

  async open(mode: DriveDialogMode): Promise<void> {
    this.stopWaiting();
    this.set({ dialog: mode, unsent: 'reading', waiting: false });
    await this.readUnsent();
  }

  private async readUnsent(): Promise<void> {
    let u: Unsent | null;
    try {
      u = await this.d.unsent();
    } catch {
      // null: the dialog says it couldn't tell what isn't sent yet
      u = null;
    }
    if (this.s.dialog === null) return;
    this.set({ unsent: u });
    if (u !== null && allSent(u)) this.stopWaiting();
  }

  wait(): void {
    if (this.s.waiting || this.s.unsent === 'reading') return;
    this.set({ waiting: true });
    this.unsentPoll = setRepeating(() => void this.readUnsent(), UNSENT_POLL_MS);
  }

  private stopWaiting(): void {
    clearRepeating(this.unsentPoll);
    this.unsentPoll = null;
    if (this.s.waiting) this.set({ waiting: false });
  }

  /// Closing the question cancels quitting or signing out.
  closeDialog(): void {
    this.stopWaiting();
    this.set({ dialog: null });
  }

  async answer(removeDrive: boolean): Promise<void> {
    const mode = this.s.dialog;
    this.closeDialog();
    if (mode === 'quit') {
      this.d.log(`drive quit removeDrive=${removeDrive}`);
      // a quit that fails leaves the window open to try again; app.log has the failure
      await this.d.quit(removeDrive).catch(() => {});
    } else if (mode === 'signout') {
      // the sign-out goes on as asked; a removal that failed or refused is shown after it
      let failed: string | null = null;
      if (removeDrive) {
        try {
          await this.d.remove();
        } catch (e) {
          failed = driveNotRemovedText(e);
        }
      }
      await (failed === null ? this.d.signOut() : this.d.signOut(failed));
    }
  }

  /// The window goes (tests, or a page that leaves).
  dispose(): void {
    this.closeOpenFiles();
    this.stopWaiting();
  }
}
