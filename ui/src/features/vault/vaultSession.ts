// One open vault file on screen: loading its bytes, unlocking, the lists the columns show,
// every change (marking the vault unsaved), saving as a content replace with the version it
// was based on, the idle lock and disposal. The decrypted vault and the file's plain bytes
// live only here, in the page's memory; nothing of them is logged.
import { writable, type Readable } from 'svelte/store';
import { clearRepeating, now, setRepeating, type TimerId } from '../../lib/clock';
import { prepareArgon2, releasePreparedKdf } from '../../lib/kdf';
import { cryptoProvider } from '../../lib/crypto/provider';
import { ownKey, replaceLocalContent } from '../../lib/files/actions';
import { currentFileId, isLocalId, isQueued, REPLACE_KIND } from '../../lib/files/queue';
import { drainReplaces, drainUploads, keepAsCopy, texts as drainTexts, type KeptCopy } from '../../lib/files/drains';
import { updateQueuedUpload } from '../../lib/files/queued';
import { bytesToBase64 } from '../../lib/base64';
import { keyForFile } from '../../lib/files/keys';
import { listLocalFiles, decryptLocalFile } from '../../lib/files/local';
import { screenDrainContext } from '../../lib/files/screen';
import { translate as t } from '../../lib/i18n/translate';
import { nativeConfirm } from '../../lib/native/app';
import { storeListOutbox } from '../../lib/native/offline';
import { describeError } from '../../lib/errors/describe';
import {
  binEntries,
  binGroups,
  createVaultGroup,
  customIconDataUrl,
  deleteEntry,
  deleteEntryForever,
  deleteGroupForever,
  deleteVaultGroup,
  dropEntryVersion,
  emptyRecycleBin,
  ensureRecycleBin,
  entryHistory,
  filterEntries,
  groupTree,
  moveEntryToGroup,
  newEntry,
  openVault,
  recycleBinId,
  restoreEntry,
  restoreEntryVersion,
  restoreGroup,
  saveVault,
  updateEntry,
  updateVaultGroup,
  VaultUnlockError,
  type EntryChanges,
  type OpenVault,
  type VaultEntryView,
  type VaultGroupView,
} from './database';
import { hasOwnKey, pickedBytes } from './vaultFiles';

export const IDLE_LOCK_MS = 300_000;
export const IDLE_CHECK_MS = 15_000;
export const HISTORY_MAX = 10;
const CONFLICT_MARK = 'changed somewhere else';
export const SAVED_OFFLINE = 'Saved locally. It will sync when online.';
/// Why a vault did not open, besides a wrong master password.
export const UNLOCK_DAMAGED = 'This file is damaged or isn’t a vault, so it can’t be opened.';
export const UNLOCK_UNSUPPORTED = 'This vault uses a format or cipher this app can’t read.';
export const UNLOCK_TOO_COSTLY = 'This vault asks for key settings far costlier than vault apps use, so it isn’t opened.';
export const LOCKED_TEXT = 'Quorvelle is locked. Unlock it to open this vault again.';
/// The unlock button while the key is derived (which a heavy key setting makes take a while).
export const UNLOCKING = 'Unlocking…';
/// The narrow window's way from the entry back to the list, and its question.
export const BACK_TO_LIST = 'Back to the list';
export const CONFIRM_DISCARD_BACK = 'You have changes here that aren’t applied yet. Discard them and go back to the list?';

export type Phase = 'loading' | 'unlock' | 'open' | 'saving' | 'error' | 'locked' | 'closed';
export type Selection = { kind: 'all' } | { kind: 'group'; id: string } | { kind: 'bin' };
export type Chip = 'all' | 'expired' | 'codes';

export interface GroupRow {
  id: string;
  name: string;
  depth: number;
  count: number;
  /// The recycle bin lies inside (a vault made elsewhere may keep it in any group): such a
  /// group can't be deleted into the bin.
  holdsBin: boolean;
}
export interface BinGroupRow {
  id: string;
  name: string;
  entryCount: number;
}

export interface VaultSessionState {
  phase: Phase;
  title: string;
  error: string;
  status: string;
  unsaved: boolean;
  entries: VaultEntryView[];
  groups: GroupRow[];
  topGroupId: string | null;
  moveTargets: GroupRow[];
  bin: VaultEntryView[];
  binGroups: BinGroupRow[];
  selection: Selection;
  selectedId: string | null;
  editing: boolean;
  /// Changed by every rebuild so that views derived from the vault refresh.
  revision: number;
}

/// What the screen asks of the entry panel while it edits.
export interface PanelHandle {
  isDirty(): boolean;
  changes(): EntryChanges | null;
}

export interface VaultSessionDeps {
  confirm(title: string, message: string): Promise<boolean>;
}

const defaultDeps: VaultSessionDeps = {
  confirm: (title, message) => nativeConfirm(title, message, 'warning').then((v) => v === true),
};

const empty = (): Omit<VaultSessionState, 'phase' | 'title' | 'error' | 'status'> => ({
  unsaved: false,
  entries: [],
  groups: [],
  topGroupId: null,
  moveTargets: [],
  bin: [],
  binGroups: [],
  selection: { kind: 'all' },
  selectedId: null,
  editing: false,
  revision: 0,
});

// ---- the lists ----

const holdsBin = (g: VaultGroupView): boolean => g.children.some((c) => c.isRecycleBin || holdsBin(c));

function flattenGroups(tree: VaultGroupView[], withTops: boolean): GroupRow[] {
  const out: GroupRow[] = [];
  const walk = (g: VaultGroupView, depth: number) => {
    if (g.isRecycleBin) return;
    out.push({ id: g.id, name: g.name, depth, count: g.entryCount, holdsBin: holdsBin(g) });
    for (const c of g.children) walk(c, depth + 1);
  };
  for (const top of tree) {
    if (withTops) walk(top, 0);
    else if (!top.isRecycleBin) for (const c of top.children) walk(c, 0);
  }
  return out;
}

function subtreeIds(tree: VaultGroupView[], id: string): Set<string> {
  const ids = new Set<string>();
  const find = (g: VaultGroupView): VaultGroupView | null => {
    if (g.id === id) return g;
    for (const c of g.children) {
      const f = find(c);
      if (f) return f;
    }
    return null;
  };
  const add = (g: VaultGroupView) => {
    ids.add(g.id);
    for (const c of g.children) add(c);
  };
  for (const top of tree) {
    const f = find(top);
    if (f) add(f);
  }
  return ids;
}

// The order of `localeCompare` without arguments, with one collator for the whole sort.
const titleOrder = new Intl.Collator();
const byTitle = (a: VaultEntryView, b: VaultEntryView) => titleOrder.compare(a.title, b.title);

/// The rows of the list column: the search text, then the chip, sorted by title.
export function shownEntries(source: VaultEntryView[], query: string, chip: Chip): VaultEntryView[] {
  return filterEntries(source, query)
    .filter((e) => (chip === 'expired' ? e.expired : chip === 'codes' ? e.otp !== null : true))
    .sort(byTitle);
}

/// The rows of a long list that are in the document: those in view and a margin around
/// them. `offsets[i]` is the top of row i from the top of the first (one more offset than
/// rows, the last the list's height); `top` and `bottom` the part of the list in view,
/// measured the same way. Before the list has been laid out (`bottom` not above `top`) the
/// first `first` rows.
export function rowWindow(offsets: ArrayLike<number>, top: number, bottom: number, margin: number, first: number): { start: number; end: number } {
  const n = offsets.length - 1;
  if (n <= 0) return { start: 0, end: 0 };
  if (!(bottom > top)) return { start: 0, end: Math.min(n, first) };
  const from = top - margin;
  const to = bottom + margin;
  // The first row whose bottom is below `from`, then the first row whose top is at or
  // below `to`.
  let lo = 0;
  let hi = n;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid + 1]! > from) hi = mid;
    else lo = mid + 1;
  }
  const start = Math.min(lo, n - 1);
  lo = start;
  hi = n;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid]! >= to) hi = mid;
    else lo = mid + 1;
  }
  return { start, end: Math.max(lo, start + 1) };
}

/// The second line of a row: the username and the URL without its http(s) scheme.
export function entrySubtitle(e: VaultEntryView): string {
  const url = e.url.replace(/^https?:\/\//i, '');
  return [e.username, url].filter((s) => s !== '').join(' · ');
}

/// What the unlock form says when a vault does not open.
function unlockFailureText(e: unknown): string {
  if (!(e instanceof VaultUnlockError)) return t('vault.couldNotOpen');
  switch (e.reason) {
    case 'cost':
      return UNLOCK_TOO_COSTLY;
    case 'damaged':
      return UNLOCK_DAMAGED;
    case 'unsupported':
      return UNLOCK_UNSUPPORTED;
    default:
      return t('vault.wrongPassword');
  }
}

// ---- the screen ----

export class VaultSession {
  private vault: OpenVault | null = null;
  private bytes: Uint8Array | null = null;
  private baseVersion = 0;
  private lastActivity = now();
  private idleTimer: TimerId | null = null;
  private loadNo = 0;
  /// Ends the key derivation of an unlock in progress.
  private unlocking: AbortController | null = null;
  /// Every group of the open vault by id, those in the bin included.
  private groupNames = new Map<string, string>();
  /// Raised by every change of the open vault, so a save can tell whether changes were made
  /// while it ran (they are not all in the bytes it wrote).
  private changeNo = 0;
  private s: VaultSessionState;
  private readonly w: ReturnType<typeof writable<VaultSessionState>>;
  readonly state: Readable<VaultSessionState>;

  private id: string;
  private filename: string;

  constructor(
    fileId: string,
    filename: string,
    private readonly deps: VaultSessionDeps = defaultDeps,
  ) {
    this.id = fileId;
    this.filename = filename;
    // A vault without a name of its own is titled by its filename, ".kdbx" and all.
    this.s = { phase: 'loading', title: filename, error: '', status: '', ...empty() };
    this.w = writable(this.s);
    this.state = { subscribe: this.w.subscribe };
  }

  get current(): VaultSessionState {
    return this.s;
  }
  /// The file the vault is saved to: the one it was opened from, or after a conflict the
  /// copy it was kept as.
  get fileId(): string {
    return this.id;
  }
  /// The open vault, for views the lists don't carry (history, custom icons).
  get openVault(): OpenVault | null {
    return this.vault;
  }

  private set(patch: Partial<VaultSessionState>): void {
    this.s = { ...this.s, ...patch };
    this.w.set(this.s);
  }

  // ---- loading, unlocking ----

  /// Reads the file's plain bytes and the version they are based on; then the unlock form.
  async load(): Promise<void> {
    const no = ++this.loadNo;
    this.forgetBytes();
    this.set({ phase: 'loading', error: '', status: '' });
    let version = 0;
    try {
      const row = (await listLocalFiles(false)).find((f) => f.id === this.id);
      version = row?.version ?? 0;
    } catch {
      // without the file's row the vault opens as version 0; its save then meets the service's check
      version = 0;
    }
    try {
      const read = await decryptLocalFile(this.id, { filename: this.filename });
      if (no !== this.loadNo) {
        read.bytes.fill(0);
        return;
      }
      this.bytes = read.bytes;
      this.baseVersion = version;
      // The key derivation's worker starts (and its module compiles) while the password is typed.
      prepareArgon2();
      this.set({ phase: 'unlock' });
    } catch (e) {
      if (no === this.loadNo) this.set({ phase: 'error', error: describeError(e) });
    }
  }

  async unlock(password: string): Promise<boolean> {
    // An empty password is tried too: vault apps let a vault have one.
    if (this.s.phase !== 'unlock' || !this.bytes) return false;
    this.set({ status: '' });
    const bytes = this.bytes;
    this.stopUnlocking();
    const unlocking = new AbortController();
    this.unlocking = unlocking;
    try {
      const vault = await openVault(bytes, password, unlocking.signal);
      if (this.s.phase !== 'unlock' || this.bytes !== bytes || unlocking.signal.aborted) {
        vault.dispose();
        return false;
      }
      this.vault = vault;
    } catch (e) {
      // A derivation ended because the screen closed or locked says nothing.
      if (!unlocking.signal.aborted) {
        this.set({ status: unlockFailureText(e) });
        // the form stays for another try
        prepareArgon2();
      }
      return false;
    } finally {
      if (this.unlocking === unlocking) this.unlocking = null;
    }
    const name = (this.vault.db.meta.name ?? '').trim();
    this.lastActivity = now();
    this.set({ ...empty(), phase: 'open', status: '', title: name !== '' ? name : this.s.title });
    this.rebuild();
    this.startIdle();
    return true;
  }

  private rebuild(): void {
    const v = this.vault;
    if (!v) return;
    const tree = groupTree(v);
    const bin = binEntries(v);
    this.groupNames = new Map();
    const walk = (g: VaultGroupView) => {
      this.groupNames.set(g.id, g.name);
      g.children.forEach(walk);
    };
    tree.forEach(walk);
    this.set({
      entries: v.entries,
      groups: flattenGroups(tree, false),
      topGroupId: tree.find((g) => !g.isRecycleBin)?.id ?? null,
      moveTargets: flattenGroups(tree, true),
      bin,
      binGroups: binGroups(v),
      revision: this.s.revision + 1,
    });
  }

  private changed(patch: Partial<VaultSessionState> = {}): void {
    this.changeNo += 1;
    // "Saved." speaks of the version before this change: it goes once the vault differs again.
    const saved = this.s.status === t('vault.saved') || this.s.status === SAVED_OFFLINE;
    this.set({ unsaved: true, ...(saved ? { status: '' } : {}), ...patch });
    this.rebuild();
  }

  // ---- views ----

  /// The entries the list column starts from for the selection (not the bin).
  sourceEntries(): VaultEntryView[] {
    const sel = this.s.selection;
    if (sel.kind === 'all' || !this.vault) return this.s.entries;
    if (sel.kind === 'bin') return this.s.bin;
    const ids = subtreeIds(groupTree(this.vault), sel.id);
    return this.s.entries.filter((e) => ids.has(e.groupId));
  }

  selectedEntry(): VaultEntryView | null {
    const id = this.s.selectedId;
    if (!id) return null;
    return this.s.entries.find((e) => e.id === id) ?? this.s.bin.find((e) => e.id === id) ?? null;
  }

  groupName(id: string): string {
    if (this.vault && id === recycleBinId(this.vault.db)) return t('vault.recycleBin');
    return this.s.moveTargets.find((g) => g.id === id)?.name ?? '';
  }

  /// "was in {group}" for a bin entry whose previous group still exists (in the bin too, as
  /// a group deleted after it), or that its group is gone.
  binOrigin(e: VaultEntryView): string {
    const prev = e.previousGroupId;
    const name = prev && this.vault && prev !== recycleBinId(this.vault.db) ? this.groupNames.get(prev) : undefined;
    return name !== undefined ? t('vault.wasIn', { group: name }) : t('vault.groupGone');
  }

  history(id: string) {
    return this.vault ? entryHistory(this.vault, id) : [];
  }
  iconUrl(e: VaultEntryView): string | null {
    return this.vault ? customIconDataUrl(this.vault, e.customIconId) : null;
  }

  get binCount(): number {
    return this.s.bin.length + this.s.binGroups.length;
  }

  // ---- selection ----

  selectGroup(selection: Selection): void {
    this.set({ selection, selectedId: null, editing: false });
  }

  async selectEntry(id: string, panel: PanelHandle | null): Promise<void> {
    if (this.s.editing && panel?.isDirty()) {
      const yes = await this.deps.confirm(t('vault.unsaved'), t('vault.confirmDiscardEntry'));
      if (!yes) return;
    }
    this.set({ selectedId: id, editing: false });
  }

  /// Back from the entry to the list (the narrow window shows one at a time); asks first
  /// when the editor holds changes that aren't applied.
  async backToList(panel: PanelHandle | null): Promise<void> {
    if (this.s.editing && panel?.isDirty()) {
      const yes = await this.deps.confirm(t('vault.unsaved'), CONFIRM_DISCARD_BACK);
      if (!yes) return;
    }
    this.set({ selectedId: null, editing: false });
  }

  startEdit(): void {
    if (this.s.selection.kind === 'bin' || !this.selectedEntry()) return;
    this.set({ editing: true });
  }
  cancelEdit(): void {
    this.set({ editing: false });
  }

  // ---- entry actions ----

  apply(changes: EntryChanges): void {
    const id = this.s.selectedId;
    if (!this.vault || !id) return;
    updateEntry(this.vault, id, changes);
    this.changed({ editing: false });
  }

  addEntry(): void {
    if (!this.vault) return;
    const view = newEntry(this.vault);
    const sel = this.s.selection;
    if (sel.kind === 'group') moveEntryToGroup(this.vault, view.id, sel.id);
    this.changed({ selectedId: view.id, editing: true });
  }

  deleteSelected(): void {
    const id = this.s.selectedId;
    if (!this.vault || !id) return;
    if (!recycleBinId(this.vault.db)) ensureRecycleBin(this.vault);
    deleteEntry(this.vault, id);
    this.changed({ editing: false, selectedId: null });
  }

  moveSelected(groupId: string): void {
    const id = this.s.selectedId;
    if (!this.vault || !id) return;
    moveEntryToGroup(this.vault, id, groupId);
    this.changed();
  }

  restoreVersion(index: number): void {
    const id = this.s.selectedId;
    if (!this.vault || !id || this.s.selection.kind === 'bin') return;
    restoreEntryVersion(this.vault, id, index);
    this.changed();
  }

  dropVersion(index: number): void {
    const id = this.s.selectedId;
    if (!this.vault || !id || this.s.selection.kind === 'bin') return;
    dropEntryVersion(this.vault, id, index);
    this.changed();
  }

  // ---- groups ----

  newGroup(parentId: string, name: string): void {
    if (!this.vault || name.trim() === '') return;
    const g = createVaultGroup(this.vault, parentId, name.trim());
    if (!g) return;
    this.changed({ selection: { kind: 'group', id: g.id }, selectedId: null, editing: false });
  }

  renameGroup(id: string, name: string): void {
    if (!this.vault || name.trim() === '') return;
    if (updateVaultGroup(this.vault, id, { name: name.trim() })) this.changed();
  }

  async deleteGroup(id: string): Promise<void> {
    if (!this.vault || this.s.groups.find((g) => g.id === id)?.holdsBin) return;
    if (!(await this.deps.confirm(t('vault.deleteGroup'), t('vault.confirmDeleteGroup')))) return;
    if (!this.vault) return;
    if (!recycleBinId(this.vault.db)) ensureRecycleBin(this.vault);
    deleteVaultGroup(this.vault, id);
    this.changed({ selectedId: null, editing: false });
    const sel = this.s.selection;
    if (sel.kind === 'group' && !this.s.moveTargets.some((g) => g.id === sel.id)) this.set({ selection: { kind: 'all' } });
  }

  // ---- the bin ----

  binRestoreEntry(id: string): void {
    if (!this.vault) return;
    restoreEntry(this.vault, id);
    this.changed(this.s.selectedId === id ? { selectedId: null } : {});
  }
  binRestoreGroup(id: string): void {
    if (!this.vault) return;
    restoreGroup(this.vault, id);
    this.changed();
  }
  async binDeleteEntry(id: string): Promise<void> {
    if (!(await this.deps.confirm(t('vault.deleteForever'), t('vault.confirmDeleteForever'))) || !this.vault) return;
    deleteEntryForever(this.vault, id);
    this.changed(this.s.selectedId === id ? { selectedId: null } : {});
  }
  async binDeleteGroup(id: string): Promise<void> {
    if (!(await this.deps.confirm(t('vault.deleteForever'), t('vault.confirmDeleteGroupForever'))) || !this.vault) return;
    deleteGroupForever(this.vault, id);
    this.changed();
  }
  async emptyBin(): Promise<void> {
    if (!(await this.deps.confirm(t('vault.emptyBin'), t('vault.confirmEmptyBin'))) || !this.vault) return;
    emptyRecycleBin(this.vault);
    this.changed({ selectedId: null, editing: false });
  }

  // ---- saving ----

  async save(panel: PanelHandle | null): Promise<void> {
    if (this.s.phase !== 'open' || !this.vault) return;
    if (this.s.editing && panel?.isDirty()) {
      const c = panel.changes();
      if (c) this.apply(c);
    }
    if (!hasOwnKey()) {
      this.set({ status: t('vault.cannotSave') });
      return;
    }
    const vault = this.vault;
    const changesSaved = this.changeNo;
    this.set({ phase: 'saving', status: t('vault.savingVault') });
    let bytes: Uint8Array;
    let changedHere: boolean;
    let ciphertext: Uint8Array;
    let firstUpload: boolean;
    try {
      await this.followCopy();
      // A copy kept after a conflict that has not gone up yet takes the new content in its
      // queued upload.
      firstUpload = isLocalId(this.id);
      changedHere = await this.changedOnThisComputer();
      bytes = await saveVault(vault);
      const key = await keyForFile(this.id, undefined, ownKey());
      ciphertext = await cryptoProvider().encryptToKeysBinary(bytes, [key]);
      if (!changedHere && firstUpload) {
        if (!(await updateQueuedUpload(this.id, pickedBytes(this.filename, bytes)))) throw new Error('the copy is gone');
      } else if (!changedHere) await replaceLocalContent(this.id, ciphertext, bytes.length, this.baseVersion);
    } catch {
      if (this.vault === vault) this.set({ phase: 'open', status: t('vault.couldNotSave') });
      return;
    }
    if (changedHere) {
      // What the other program saved stays; the vault on screen goes up as a copy beside it,
      // and goes on as that copy.
      let status: string;
      try {
        const copy = await keepAsCopy(screenDrainContext(), this.id, bytesToBase64(ciphertext), bytes.length);
        status = drainTexts.conflict(copy.name);
        if (this.vault === vault) {
          this.continueAs(copy, bytes);
          await this.followCopy();
        } else bytes.fill(0);
      } catch {
        status = drainTexts.conflictNoCopy;
        bytes.fill(0);
      }
      if (this.vault === vault) this.set({ phase: 'open', status, unsaved: true });
      return;
    }
    if (this.bytes && this.bytes !== bytes) this.bytes.fill(0);
    this.bytes = bytes;
    let status: string;
    let conflict = false;
    try {
      const result = firstUpload ? await drainUploads(screenDrainContext(), true) : await drainReplaces(screenDrainContext(), true);
      const failure = result.failuresById[this.id];
      const copy = result.copiesById?.[this.id];
      if (failure !== undefined) {
        status = failure;
        conflict = failure.includes(CONFLICT_MARK);
        // The service kept its own version; the one saved here lives on as the copy.
        if (conflict && copy && this.vault === vault) this.continueAs(copy, bytes);
      } else if (firstUpload ? isLocalId(await currentFileId(this.id)) : await this.replaceQueued()) {
        status = SAVED_OFFLINE;
      } else {
        status = t('vault.saved');
      }
      if (this.vault === vault) await this.followCopy();
      if (failure === undefined && status === t('vault.saved')) {
        // without the row the base version stays as it was
        const row = (await listLocalFiles(false).catch(() => [])).find((f) => f.id === this.id);
        if (row && typeof row.version === 'number') this.baseVersion = row.version;
      }
    } catch {
      status = SAVED_OFFLINE;
    }
    if (this.vault !== vault) return;
    // A change made while the save ran stays unsaved, whatever the save's outcome.
    this.set({ phase: 'open', status, unsaved: conflict || this.changeNo !== changesSaved });
    this.rebuild();
  }

  /// After a conflict the vault on screen is the copy it was kept as: later saves replace
  /// that copy (its upload first, while that waits), not the file that changed elsewhere,
  /// and make no copy of their own.
  private continueAs(copy: KeptCopy, bytes: Uint8Array): void {
    if (this.bytes && this.bytes !== bytes) this.bytes.fill(0);
    this.bytes = bytes;
    // A vault titled by its file name is titled by the copy's.
    if (this.s.title === this.filename) this.set({ title: copy.name });
    this.id = copy.id;
    this.filename = copy.name;
    this.baseVersion = 0;
  }

  /// A copy whose upload went through (in any window) is the service's file it became.
  private async followCopy(): Promise<void> {
    if (!isLocalId(this.id)) return;
    // unreadable promotions: the copy is followed at the next save
    const now = await currentFileId(this.id).catch(() => this.id);
    if (now === this.id) return;
    this.id = now;
    // without the row the copy's next save is based on version 0, which the service checks
    const row = (await listLocalFiles(false).catch(() => [])).find((f) => f.id === now);
    this.baseVersion = typeof row?.version === 'number' ? row.version : 0;
  }

  /// Whether the file's content here is no longer the one this vault was read from or last
  /// saved as: another program saved it on this computer (through the drive, whose replace
  /// a save here would fold into its own), or a sync brought another device's version.
  private async changedOnThisComputer(): Promise<boolean> {
    const mine = this.bytes;
    if (!mine) return false;
    let now: Uint8Array;
    try {
      now = (await decryptLocalFile(this.id, { filename: this.filename })).bytes;
    } catch {
      // not readable here any more (a newer version not yet fetched): never written over unseen
      return true;
    }
    try {
      return now.length !== mine.length || now.some((b, i) => b !== mine[i]);
    } finally {
      now.fill(0);
    }
  }

  /// Whether a replace of this file is still waiting in the outbox (the service could not
  /// be reached).
  private async replaceQueued(): Promise<boolean> {
    const outbox = await storeListOutbox();
    return isQueued(outbox, [REPLACE_KIND], this.id);
  }

  // ---- locking, closing ----

  /// Mouse moves, key presses and pointer presses while the vault is open.
  activity(): void {
    if (this.s.phase === 'open' || this.s.phase === 'saving') this.lastActivity = now();
  }

  private startIdle(): void {
    this.stopIdle();
    this.idleTimer = setRepeating(() => {
      if (this.s.phase !== 'open' && this.s.phase !== 'saving') return;
      if (now() - this.lastActivity >= IDLE_LOCK_MS) this.lock();
    }, IDLE_CHECK_MS);
  }
  private stopIdle(): void {
    clearRepeating(this.idleTimer);
    this.idleTimer = null;
  }

  /// The worker deriving an unlock's key is ended; the unlock then gives up.
  private stopUnlocking(): void {
    this.unlocking?.abort();
    this.unlocking = null;
  }

  private disposeVault(): void {
    this.stopUnlocking();
    this.stopIdle();
    this.vault?.dispose();
    this.vault = null;
  }
  private forgetBytes(): void {
    this.bytes?.fill(0);
    this.bytes = null;
  }

  /// "Lock now" and the idle lock: the plain bytes stay, the vault and its views go.
  lock(): void {
    if (!this.vault) return;
    this.disposeVault();
    this.set({ ...empty(), phase: 'unlock', status: '' });
    prepareArgon2();
  }

  /// The app's lock state: locked forgets everything; unlocked reads the file again.
  async lockStateChanged(unlocked: boolean): Promise<void> {
    if (!unlocked) {
      this.loadNo += 1;
      releasePreparedKdf();
      this.disposeVault();
      this.forgetBytes();
      this.set({ ...empty(), phase: 'locked', status: '', error: '' });
      return;
    }
    if (this.s.phase === 'locked') await this.load();
  }

  /// Whether closing needs the discard question.
  needsDiscardQuestion(panel: PanelHandle | null): boolean {
    return this.s.unsaved || (this.s.editing && panel?.isDirty() === true);
  }

  /// Asks when there are unsaved changes; true when the screen may close (then disposed).
  async close(panel: PanelHandle | null): Promise<boolean> {
    if (this.needsDiscardQuestion(panel) && !(await this.deps.confirm(t('vault.unsaved'), t('vault.confirmDiscard')))) return false;
    this.dispose();
    return true;
  }

  /// Leaving the screen in any way.
  dispose(): void {
    this.loadNo += 1;
    releasePreparedKdf();
    this.disposeVault();
    this.forgetBytes();
    this.set({ ...empty(), phase: 'closed' });
  }
}
