// The documents window's tabs without the screen: the tabs kept across restarts, names,
// what counts as unsaved, the split view's moves and the drag order of the tab bar.
import { sameBody } from '../../../lib/documents/body';
import type { QvdocImage, QvdocModel } from '../../../lib/documents/qvdoc';
import { DOCS_TEXTS, TAB_LIMIT } from './texts';

export const TABS_KEY = 'quorvelle.docsWindow.tabs';

export interface DocTab {
  key: string;
  /// Null until the first save; a local id while the first upload is queued.
  fileId: string | null;
  name: string;
  html: string;
  baselineName: string;
  baselineHtml: string;
  source: QvdocModel | null;
  media: QvdocImage[];
  saving: boolean;
  error: string;
  version: number;
  epoch: number;
  stale: number | null;
  folderId: string | null;
  /// The digest of the content the tab last read or saved (null: none yet).
  digest?: string | null;
}

export type Side = 'left' | 'right';
export interface SplitView {
  left: string | null;
  right: string | null;
  side: Side;
  ratio: number;
}

export interface StoredTabs {
  open: string[];
  active: string | null;
}

/// The stored tabs, every field checked: text ids once each (the first wins), at most the
/// tab limit; an `active` that is not open gives the first.
export function parseStoredTabs(text: string | null | undefined): StoredTabs {
  let doc: unknown;
  try {
    doc = text ? JSON.parse(text) : null;
  } catch {
    // saved tabs that are no JSON open no tabs
    doc = null;
  }
  if (doc === null || typeof doc !== 'object' || Array.isArray(doc)) return { open: [], active: null };
  const raw = (doc as { open?: unknown }).open;
  const open: string[] = [];
  for (const id of Array.isArray(raw) ? raw : []) {
    if (typeof id === 'string' && !open.includes(id)) open.push(id);
  }
  open.splice(TAB_LIMIT);
  const a = (doc as { active?: unknown }).active;
  const active = typeof a === 'string' && open.includes(a) ? a : (open[0] ?? null);
  return { open, active };
}

export function storedTabsText(tabs: readonly DocTab[], active: string | null): string {
  const open = tabs.filter((t) => t.fileId !== null).map((t) => t.fileId!);
  const a = tabs.find((t) => t.key === active)?.fileId ?? null;
  return JSON.stringify({ open, active: a !== null && open.includes(a) ? a : null });
}

/// A document's name without a final ".md", ".txt", ".rtf" or ".qvdoc".
export const displayName = (filename: string): string => filename.replace(/\.(?:md|txt|rtf|qvdoc)$/i, '');

export const visibleChanges = (t: DocTab): boolean => t.name !== t.baselineName || t.html !== t.baselineHtml;

/// Whether the tab has changes worth keeping. A body that differs only in markup the body
/// rules treat as equal becomes the new baseline (the answer's second part).
export function realChanges(t: DocTab): { real: boolean; rebase: boolean } {
  if (t.name !== t.baselineName) return { real: true, rebase: false };
  if (t.html === t.baselineHtml) return { real: false, rebase: false };
  if (sameBody(t.html, t.baselineHtml)) return { real: false, rebase: true };
  return { real: true, rebase: false };
}

export const shownName = (t: DocTab): string => `${t.name.trim() === '' ? DOCS_TEXTS.untitled : t.name}${visibleChanges(t) ? ' •' : ''}`;

/// "Report (copy).qvdoc", then "(copy 2)" and so on: the first that no existing name equals
/// without regard to case.
export function copyName(name: string, existing: readonly string[]): string {
  const dot = name.lastIndexOf('.');
  const [base, ext] = dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, ''];
  const taken = new Set(existing.map((n) => n.toLowerCase()));
  for (let n = 1; ; n++) {
    const candidate = `${base} (copy${n === 1 ? '' : ` ${n}`})${ext}`;
    if (!taken.has(candidate.toLowerCase())) return candidate;
  }
}

/// A name not yet taken: the name itself, else its copy name.
export const freeName = (name: string, existing: readonly string[]): string =>
  existing.some((n) => n.toLowerCase() === name.toLowerCase()) ? copyName(name, existing) : name;

// ---- the split view ----

export interface Shown {
  active: string | null;
  split: SplitView | null;
}

export const clampRatio = (r: number): number => Math.min(0.85, Math.max(0.15, r));

/// Activating a tab: alone without a split; with one, a tab shown on the other side moves
/// the focus there, else the focused side shows it.
export function activate(s: Shown, key: string): Shown {
  if (!s.split) return { active: key, split: null };
  const sp = { ...s.split };
  const other: Side = sp.side === 'left' ? 'right' : 'left';
  if (sp[other] === key) sp.side = other;
  else sp[sp.side] = key;
  return { active: key, split: sp };
}

/// The split-view toggle.
export function toggleSplit(s: Shown, tabs: readonly string[]): Shown {
  if (s.split) {
    const sp = s.split;
    const other: Side = sp.side === 'left' ? 'right' : 'left';
    return { active: sp[sp.side] ?? sp[other], split: null };
  }
  const other = tabs.find((k) => k !== s.active) ?? null;
  if (s.active !== null && other === null) return { active: null, split: { left: s.active, right: null, side: 'right', ratio: 0.5 } };
  const left = s.active ?? other;
  const right = s.active !== null ? other : null;
  return { active: left, split: { left, right, side: 'left', ratio: 0.5 } };
}

/// Focusing a side (a click or focus inside its pane): its tab, possibly none, is active.
export function focusSide(s: Shown, side: Side): Shown {
  if (!s.split) return s;
  return { active: s.split[side], split: { ...s.split, side } };
}

/// The chooser of a side: focuses it and shows the tab there.
export function chooseForSide(s: Shown, side: Side, key: string): Shown {
  if (!s.split) return s;
  return { active: key, split: { ...s.split, side, [side]: key } };
}

/// What a side's chooser lists: its own tab and the tabs shown on neither side.
export function sideChoices(split: SplitView, side: Side, tabs: readonly string[]): string[] {
  const other = split[side === 'left' ? 'right' : 'left'];
  return tabs.filter((k) => k === split[side] || k !== other);
}

/// After a tab is closed: with a split it leaves its side and the focused side's tab is
/// active; without, the one before it (or the first) when it was active.
export function afterClose(s: Shown, tabs: readonly string[], key: string): Shown {
  const rest = tabs.filter((k) => k !== key);
  if (s.split) {
    const sp = { ...s.split };
    if (sp.left === key) sp.left = null;
    if (sp.right === key) sp.right = null;
    return { active: sp[sp.side], split: sp };
  }
  if (s.active !== key) return s;
  const i = tabs.indexOf(key);
  return { active: rest[Math.max(0, i - 1)] ?? null, split: null };
}

// ---- dragging tabs ----

export const DRAG_THRESHOLD_PX = 5;

/// The dragged tab's new index: how many other tabs have their centre left of the pointer.
export const dragIndex = (otherCentres: readonly number[], pointerX: number): number => otherCentres.filter((c) => c < pointerX).length;

export function moveTo<T>(list: readonly T[], from: number, to: number): T[] {
  const out = [...list];
  const [x] = out.splice(from, 1);
  out.splice(to, 0, x!);
  return out;
}
