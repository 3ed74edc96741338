// Turns any failure into the one line a screen shows. A service refusal is a JSON object
// whose `error` names a code; known codes get the page's own sentence.
import { ownEntry } from '../ownEntry';
import { ServiceError } from '../service/error';
import { NativeError } from './native';

export const serviceErrorMessages: Readonly<Record<string, string>> = {
  invalid_payload: "The server couldn’t take that. Please try again; if it keeps failing, tell us.",
  file_too_large: "That file is too big for Quorvelle.",
  over_quota: "Your Quorvelle storage is full.",
  quota_exceeded: "Your Quorvelle storage is full.",
  insufficient_storage: "Your Quorvelle storage is full.",
  read_only: "That folder is view only.",
  csrf_failed: "Your session needs refreshing. Please try again.",
  unauthorized: "You’re signed out. Sign in again and try once more.",
  not_found: "That isn’t in Quorvelle any more.",
  invalid_parent: "That folder isn’t there any more.",
  key_boundary: "That move crosses a shared folder’s edge. Please try again.",
  depth_exceeded: "That would nest the folder too deeply. Pick a place higher up.",
  cycle_detected: "A folder can’t go inside itself.",
  version_conflict: "Someone changed this file meanwhile. Open it again to see their version.",
  duplicate_upload: "That file is already there.",
  in_trash: "That is in the Trash. Restore it first.",
};

/// The service error code inside a failure text, or null.
export function serviceErrorCode(text: string): string | null {
  const t = text.trim();
  if (!t.startsWith('{')) return null;
  try {
    const o = JSON.parse(t);
    if (o === null || typeof o !== 'object' || Array.isArray(o)) return null;
    return typeof o.error === 'string' && o.error !== '' ? o.error : null;
  } catch {
    // not JSON: a plain text carries no code
    return null;
  }
}

/// How an area words its failures instead: a service refusal by the service's code first,
/// then by its status; anything the area can't place, the fallback.
export interface ErrorTexts {
  codes?: Readonly<Record<string, string>>;
  statuses?: Readonly<Record<number, string>>;
  fallback: string;
}

function failureText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  try {
    return String(failure);
  } catch {
    // an object whose own conversion throws still gets a name
    return Object.prototype.toString.call(failure);
  }
}

/// The one line a screen shows for any failure. Never fails.
///
/// Alone, it is the failure's text with a service error code inside it (a refusal's JSON
/// body) put in the page's own words. With an area's wording (`texts`, or just its fallback
/// text): a service refusal goes through the area's tables; a failure the page raised itself
/// shows its own message; a native answer or anything else shows the fallback.
export function describeError(failure: unknown, texts?: ErrorTexts | string): string {
  if (texts !== undefined) {
    const t = typeof texts === 'string' ? { fallback: texts } : texts;
    if (failure instanceof ServiceError && (t.codes || t.statuses)) {
      return (t.codes && ownEntry(t.codes, failure.code)) ?? t.statuses?.[failure.status] ?? t.fallback;
    }
    if (failure instanceof Error && !(failure instanceof NativeError)) return failure.message || t.fallback;
    return t.fallback;
  }
  const text = failureText(failure);
  const code = serviceErrorCode(text);
  if (code === null) return text;
  if (Object.prototype.hasOwnProperty.call(serviceErrorMessages, code)) return serviceErrorMessages[code]!;
  return `Quorvelle couldn’t do that (${code}). Please try again.`;
}
