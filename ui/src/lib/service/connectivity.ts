// Whether this window can reach the service, as the last relayed request found it.
import { writable, get } from 'svelte/store';

/// True until a relayed request fails; watchers see one change per transition.
export const online = writable(true);

export function markOnline(): void {
  if (!get(online)) online.set(true);
}

export function markOffline(): void {
  if (get(online)) online.set(false);
}

export const isOnline = (): boolean => get(online);
