// Which sidebar sections are collapsed: loaded once per page from the key-value entry
// "sidebar_collapsed" (a JSON list of section keys), saved whole on every toggle. Reading
// and writing never show an error; a broken value is ignored.
import { writable, type Readable } from 'svelte/store';
import { storeKvGet, storeKvSet } from '../../lib/native/store';

const KEY = 'sidebar_collapsed';
const collapsed = writable<ReadonlySet<string>>(new Set());
let current = new Set<string>();
let loaded = false;

export const mailboxSection = (accountId: string) => `mbox:${accountId}`;
export const foldersSection = (accountId: string) => `folders:${accountId}`;

export const sidebarSections: Readable<ReadonlySet<string>> & {
  isCollapsed(key: string): boolean;
  toggle(key: string): void;
} = {
  subscribe: collapsed.subscribe,
  isCollapsed: (key) => current.has(key),
  toggle(key) {
    current = new Set(current);
    if (current.has(key)) current.delete(key);
    else current.add(key);
    collapsed.set(current);
    // the sections fold as chosen for this session either way
    storeKvSet(KEY, JSON.stringify([...current])).catch(() => {});
  },
};

export async function loadSidebarSections(): Promise<void> {
  if (loaded) return;
  loaded = true;
  try {
    const raw = await storeKvGet(KEY);
    const list: unknown = raw ? JSON.parse(raw) : [];
    if (!Array.isArray(list)) return;
    current = new Set([...current, ...list.filter((k): k is string => typeof k === 'string')]);
    collapsed.set(current);
  } catch {
    // the set stays as it is
  }
}

/// Tests start each page afresh.
export function resetSidebarSections(): void {
  loaded = false;
  current = new Set();
  collapsed.set(current);
}
