// Names of the events the page hears or sends.

// From the native side.
export const LOCK_STATE = 'quorvelle://lock-state'; // boolean: true when locked
export const DRIVE_STATE = 'quorvelle://drive-state'; // boolean: true after attach
export const DRIVE_TOP_LEVEL = 'quorvelle://drive-top-level'; // text: refused file name
export const DRIVE_VIEW_ONLY = 'quorvelle://drive-view-only'; // {name}
export const DRIVE_QUIT = 'quorvelle://drive-quit';
export const FILES_QUEUED = 'quorvelle://files-queued'; // number
export const FILES_PROGRESS_BYTES = 'quorvelle://files-progress-bytes'; // FilesProgressBytes

// Between the page's windows (sync-request is also sent by the drive, files-synced is
// also heard by it).
export const SYNC_REQUEST = 'quorvelle://sync-request'; // none or "files"
export const SYNC_DONE = 'quorvelle://sync-done'; // SyncDone
export const ACTIVITY = 'quorvelle://activity';
export const FILES_SYNCED = 'quorvelle://files-synced';
export const FILES_PROGRESS = 'quorvelle://files-progress';
export const FILES_CHANGED = 'quorvelle://files-changed'; // {source}
export const NOTES_CHANGED = 'quorvelle://notes-changed'; // {source}
export const BOARDS_CHANGED = 'quorvelle://boards-changed'; // {source: "chat"}
export const BOARDS_SYNCED = 'quorvelle://boards-synced';
export const COMPOSE_WITH = 'quorvelle://compose-with';

// From the window shell about the calling window.
export const WINDOW_CLOSE_REQUESTED = 'shell://close-requested';
export const WINDOW_DRAG_DROP = 'shell://drag-drop'; // {type: "enter"|"over"|"drop"|"leave", paths, position}

export interface FilesProgressBytes {
  id: string;
  name: string;
  sentBytes: number;
  totalBytes: number;
}

export interface FilesProgress {
  done: number;
  total: number;
  doneBytes: number;
  totalBytes: number;
  problems?: unknown[];
}

export interface SyncDone {
  ok: boolean;
  error: string;
  at: string;
}

export interface DragDrop {
  type: 'enter' | 'over' | 'drop' | 'leave';
  paths?: string[];
  position?: { x: number; y: number };
}
