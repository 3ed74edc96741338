// The window shell's own commands that the window capability grants the page: the
// application's version, dialogs, opening URLs, and the calling window itself.
// (Events are in bridge.ts.)
import { invoke, listen, shellCommand, type Unlisten } from './bridge';
import { WINDOW_CLOSE_REQUESTED, WINDOW_DRAG_DROP, type DragDrop } from './events';

const app = (cmd: string, args = {}) => invoke(shellCommand('app', cmd), args);
const win = (cmd: string, args = {}) => invoke(shellCommand('window', cmd), args);

export const appVersion = () => app('version') as Promise<string>;

export interface FileFilter {
  name: string;
  extensions: string[];
}

/// The native open dialog: the chosen path(s), or null when cancelled.
export const dialogOpen = (
  opts: { title?: string; multiple?: boolean; directory?: boolean; defaultPath?: string; filters?: FileFilter[] } = {},
) => invoke<string | string[] | null>(shellCommand('dialog', 'open'), opts);

/// The native save dialog: the chosen path, or null when cancelled.
export const dialogSave = (opts: { title?: string; defaultPath?: string; filters?: FileFilter[] } = {}) =>
  invoke<string | null>(shellCommand('dialog', 'save'), opts);

/// Opens the URL with the desktop's handler.
export const openUrl = (url: string) => invoke<null>(shellCommand('opener', 'open_url'), { url });

/// While held, a close request of this window only sends "shell://close-requested" here, and
/// the page destroys the window when it may go (the main window's close is never held).
export const windowHoldClose = (hold: boolean) => win('hold_close', { value: hold }) as Promise<null>;
export const windowDestroy = () => win('destroy') as Promise<null>;
export const windowSetFocus = () => win('set_focus') as Promise<null>;
export const windowIsFullscreen = () => win('is_fullscreen') as Promise<boolean>;
export const windowSetFullscreen = (fullscreen: boolean) => win('set_fullscreen', { value: fullscreen }) as Promise<null>;

/// The user asked to close this window.
export const onCloseRequested = (handler: () => void): Promise<Unlisten> => listen(WINDOW_CLOSE_REQUESTED, () => handler());
/// Files dragged over or dropped on this window's web view.
export const onDragDrop = (handler: (e: DragDrop) => void): Promise<Unlisten> => listen<DragDrop>(WINDOW_DRAG_DROP, handler);
