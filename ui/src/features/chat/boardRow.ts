// What a local board row holds beside its columns, and the board texts the window shows.
// `membersJson` is {members, __extras}: the service's members, each with the key and the
// contact flag this device found, and the board's extras (created by me, share, history).
import type { BoardRow } from '../../lib/native/offline';
import type { BoardMember, BoardShare } from './boardsApi';
import { shownPersonName } from '../../lib/mail/names';

export interface LocalMember extends BoardMember {
  publicKeyArmored: string | null;
  inContacts: boolean | null;
}

export interface BoardExtras {
  createdByMe: boolean;
  share: BoardShare | null;
  historyVisible: boolean;
}

export type BoardComposeCode = 'empty_message' | 'keyring_locked' | 'no_share' | 'no_recipients';

/// The page's own refusal of a message before anything is sent.
export class BoardComposeError extends Error {
  override name = 'BoardComposeError';
  constructor(readonly code: BoardComposeCode) {
    super(code);
  }
}

const isObj = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);

function parsed(row: Pick<BoardRow, 'membersJson'>): Record<string, unknown> | null {
  try {
    const doc: unknown = JSON.parse(row.membersJson);
    return isObj(doc) ? doc : null;
  } catch {
    // members text that is no JSON reads as none
    return null;
  }
}

/// The row's members; missing or unreadable gives none.
export function boardMembers(row: Pick<BoardRow, 'membersJson'>): LocalMember[] {
  const list = parsed(row)?.members;
  if (!Array.isArray(list)) return [];
  return list
    .filter((m): m is Record<string, unknown> => isObj(m) && typeof m.username === 'string')
    .map((m) => ({
      ...m,
      username: m.username as string,
      state: typeof m.state === 'string' ? m.state : '',
      publicKeyArmored: typeof m.publicKeyArmored === 'string' ? m.publicKeyArmored : null,
      inContacts: typeof m.inContacts === 'boolean' ? m.inContacts : null,
    }));
}

/// The row's extras; missing or unreadable gives {createdByMe: true}.
export function boardExtras(row: Pick<BoardRow, 'membersJson'>): BoardExtras {
  const x = parsed(row)?.__extras;
  if (!isObj(x)) return { createdByMe: true, share: null, historyVisible: true };
  return {
    createdByMe: x.createdByMe !== false,
    share: isObj(x.share) && typeof x.share.id === 'string' ? (x.share as unknown as BoardShare) : null,
    historyVisible: x.historyVisible !== false,
  };
}

export const activeMembers = (members: readonly BoardMember[]): BoardMember[] => members.filter((m) => m.state === 'active');

/// The label when not empty; else the members' names; "No members" when there are none.
/// The label may be one the chat's creator chose for this user: it shows on one line and
/// without the characters that turn the text around it, as other names from elsewhere do.
export function boardDisplayName(row: Pick<BoardRow, 'label' | 'membersJson'>): string {
  const label = shownPersonName(row.label);
  if (label) return label;
  const members = boardMembers(row);
  return members.length === 0 ? 'No members' : members.map((m) => m.username).join(', ');
}

/// Each member's name, " (left)" after those who left.
export const membersLine = (row: Pick<BoardRow, 'membersJson'>): string =>
  boardMembers(row)
    .map((m) => (m.state === 'left' ? `${m.username} (left)` : m.username))
    .join(', ');
