// Native commands of the application shell: log, windows, hand-off, files, account files.
import { invoke } from './bridge';

export const appLog = (line: string) => invoke<null>('app_log', { line });
export const appLogPath = () => invoke<string | null>('app_log_path');
export const appLogReveal = () => invoke<null>('app_log_reveal');
export const deviceName = () => invoke<string>('device_name');

export const handoffSet = (key: string, json: string) => invoke<null>('handoff_set', { key, json });
export const handoffTake = (key: string) => invoke<string | null>('handoff_take', { key });

export const isTrusted = (username: string) => invoke<boolean>('is_trusted', { username });
export const setTrusted = (username: string, trusted: boolean) => invoke<null>('set_trusted', { username, trusted });

export type ConfirmKind = 'info' | 'warning' | 'error';
/// A native OK/Cancel dialog attached to this window; true for OK. The kind defaults to "info".
export const nativeConfirm = (title: string, message: string, kind: ConfirmKind = 'info') =>
  invoke<boolean>('native_confirm', { title, message, kind });

export const openChatWindow = () => invoke<null>('open_chat_window');
export const openDocsWindow = () => invoke<null>('open_docs_window');
export const openFilesWindow = () => invoke<null>('open_files_window');

export type PackageFormat = 'appimage' | 'deb' | 'rpm';
export const packageFormatRaw = () => invoke<PackageFormat | null>('package_format');

/// A regular file's UTF-8 text. `maxBytes` tightens the native bound (100 MiB); a larger file
/// fails with "file is larger than {maxBytes} bytes" before it is read.
export const readTextFile = (path: string, maxBytes?: number) =>
  invoke<string>('read_text_file', maxBytes === undefined ? { path } : { path, maxBytes });
export const writeFile = (path: string, contentsB64: string) => invoke<null>('write_file', { path, contentsB64 });
export const writeTextFile = (path: string, contents: string) => invoke<null>('write_text_file', { path, contents });

export const secretClipboardCopy = (text: string, seconds: number) =>
  invoke<null>('secret_clipboard_copy', { text, seconds });

export const setAsideAccount = (username: string) => invoke<null>('set_aside_account', { username });
export const wipeAccount = (username: string, revoked?: boolean) =>
  invoke<null>('wipe_account', revoked === undefined ? { username } : { username, revoked });

/// Paper and the margin on all four sides, which become the print operation's own.
export interface PrintPageSetup {
  size: 'a4' | 'letter';
  marginMm: number;
}
/// Prints a document of the page's making through the system dialog, on its own instead of
/// the window: laid out for paper by itself (its page breaks start pages), under the page's
/// policy and its own, no script of it running.
export const webviewPrintDocument = (html: string, page?: PrintPageSetup) =>
  invoke<null>('webview_print', page ? { size: page.size, marginMm: page.marginMm, html } : { html });
