// Which root a window mounts, by the whole of its address fragment.
import type { Component } from 'svelte';

export type RouteName = 'main' | 'docs' | 'files' | 'chat' | 'codecprobe' | 'printcheck' | 'editorcheck' | 'chatcheck';

const TABLE: ReadonlyArray<readonly [string, RouteName]> = [
  ['#docwindow', 'docs'],
  ['#fileswindow', 'files'],
  ['#chatwindow', 'chat'],
  ['#codecprobe', 'codecprobe'],
  // Test builds only: a fixture document in the print view.
  ['#printcheck', 'printcheck'],
  // Test builds only: a fixture document in the document editor.
  ['#editorcheck', 'editorcheck'],
  // Test builds only: the "Send in chat" dialog over fixture chats.
  ['#chatcheck', 'chatcheck'],
];

/// Exact and case-sensitive, "#" included; anything else is the main root.
export function routeFor(hash: string): RouteName {
  for (const [fragment, route] of TABLE) if (hash === fragment) return route;
  return 'main';
}

type RootModule = { default: Component };

/// Routes whose code and styles are loaded on demand before mounting.
export const onDemand: Record<Exclude<RouteName, 'main'>, () => Promise<RootModule>> = {
  docs: () => import('../windows/docs/DocsWindow.svelte'),
  files: () => import('../windows/files/FilesWindow.svelte'),
  chat: () => import('../windows/chat/ChatWindow.svelte'),
  codecprobe: () => import('../windows/codecprobe/CodecProbe.svelte'),
  printcheck: () => import('../windows/printcheck/PrintCheck.svelte'),
  editorcheck: () => import('../windows/editorcheck/EditorCheck.svelte'),
  chatcheck: () => import('../windows/chatcheck/ChatCheck.svelte'),
};
