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
/// the page destroys the window when it may go. The main window's page only saves first: it
/// lets go and closes again (`windowClose`), or the shell quits after a while anyway.
export const windowHoldClose = (hold: boolean) => win('hold_close', { value: hold }) as Promise<null>;
export const windowDestroy = () => win('destroy') as Promise<null>;
/// As the window manager's close button: a close request, held or not.
export const windowClose = () => win('close') as Promise<null>;
export const windowSetFocus = () => win('set_focus') as Promise<null>;
export const windowIsFullscreen = () => win('is_fullscreen') as Promise<boolean>;
export const windowSetFullscreen = (fullscreen: boolean) => win('set_fullscreen', { value: fullscreen }) as Promise<null>;

/// The user asked to close this window.
export const onCloseRequested = (handler: () => void): Promise<Unlisten> => listen(WINDOW_CLOSE_REQUESTED, () => handler());
/// Files dragged over or dropped on this window's web view.
export const onDragDrop = (handler: (e: DragDrop) => void): Promise<Unlisten> => listen<DragDrop>(WINDOW_DRAG_DROP, handler);

/// While held (`hold(true)`), a close request of this window goes to `closing` first, which
/// ends with `go`: this window lets go and closes again. `stop` lets go for good.
export function holdCloseFor(closing: (go: () => Promise<unknown>) => Promise<unknown>): { hold(on: boolean): void; stop(): void } {
  const go = async () => (await windowHoldClose(false), await windowClose());
  // a close that fails leaves the window to the shell, which closes it after its wait
  const heard = onCloseRequested(() => void closing(go).catch(() => {}));
  // a hold the shell didn't take leaves the close as it was: the window quits at once
  const hold = (on: boolean) => void windowHoldClose(on).catch(() => {});
  return {
    hold,
    stop: () => {
      hold(false);
      void heard.then((unlisten) => unlisten());
    },
  };
}
