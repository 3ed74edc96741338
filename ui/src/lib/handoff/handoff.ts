// Hand-offs between windows: files and a prefilled mail for the main window's composer,
// files for the chat window. The value is stored in the native map before the wake-up event
// goes out, so a receiver woken by it finds it; each value is taken once.
import { handoffSet, handoffTake, openChatWindow } from '../native/app';
import { emit } from '../native/bridge';
import type { FileRef } from './outbound';

export const COMPOSE_KEY = 'compose-with';
export const CHAT_KEY = 'chat-send';
export const COMPOSE_EVENT = 'quorvelle://compose-with';
export const CHAT_EVENT = 'quorvelle://chat-send';

export interface ComposeHandoff {
  files: FileRef[];
  prefill?: { subject?: string; body: string; bodyHtml?: string };
}
export interface ChatHandoff {
  files: FileRef[];
}

export interface HandoffDeps {
  set: (key: string, json: string) => Promise<unknown>;
  take: (key: string) => Promise<string | null>;
  emit: (event: string) => Promise<void>;
  openChat: () => Promise<unknown>;
}

const real: HandoffDeps = { set: handoffSet, take: handoffTake, emit: (e) => emit(e), openChat: openChatWindow };

export async function handToComposer(h: ComposeHandoff, d: HandoffDeps = real): Promise<void> {
  await d.set(COMPOSE_KEY, JSON.stringify(h));
  await d.emit(COMPOSE_EVENT);
}

export async function handToChat(files: FileRef[], d: HandoffDeps = real): Promise<void> {
  await d.set(CHAT_KEY, JSON.stringify({ files }));
  await d.openChat();
  await d.emit(CHAT_EVENT);
}

/// A hand-off's value as an object with a `files` list, or null (absent, empty, not JSON,
/// no list).
export function parseHandoff<T extends { files: FileRef[] }>(text: string | null | undefined): T | null {
  if (!text) return null;
  try {
    const v = JSON.parse(text) as unknown;
    if (v && typeof v === 'object' && !Array.isArray(v) && Array.isArray((v as { files?: unknown }).files)) return v as T;
  } catch {
    // dropped
  }
  return null;
}

export async function takeComposeHandoff(d: Pick<HandoffDeps, 'take'> = real): Promise<ComposeHandoff | null> {
  return parseHandoff<ComposeHandoff>(await d.take(COMPOSE_KEY));
}

export async function takeChatHandoff(d: Pick<HandoffDeps, 'take'> = real): Promise<ChatHandoff | null> {
  return parseHandoff<ChatHandoff>(await d.take(CHAT_KEY));
}
