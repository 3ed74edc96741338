// The rich-text editor's helpers that need no screen.
import { sanitizeMailHtml } from '../lib/html/sanitize';

export interface ToolbarSwitch {
  text: string;
  label: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
  testId?: string;
}

/// Runs an editing command on the document; false when the platform refuses it.
export type ExecCommand = (command: string, value?: string) => boolean;

export const SIZES = [
  { label: 'Small', value: '2' },
  { label: 'Normal', value: '3' },
  { label: 'Large', value: '5' },
] as const;

/// What the region shows of a value: the mail rules (nothing active, nothing fetched
/// from the network) and no style sheets that could restyle the window.
export function editorHtml(value: string): string {
  const clean = sanitizeMailHtml(value, { allowRemote: false }).html;
  if (!/<style/i.test(clean)) return clean;
  const holder = document.createElement('div');
  holder.innerHTML = clean;
  for (const el of Array.from(holder.querySelectorAll('style'))) el.remove();
  return holder.innerHTML;
}

/// The highlight: hiliteColor, or backColor where the platform refuses it.
export function highlight(exec: ExecCommand, colour: string): void {
  let done = false;
  try {
    done = exec('hiliteColor', colour);
  } catch {
    // an engine without hiliteColor falls back below
    done = false;
  }
  if (!done) exec('backColor', colour);
}

/// A link address as typed into the Link prompt, as the link keeps it: with its scheme, or
/// "mailto:" for a bare mail address and "https://" for a bare host ("www.example.com/a"),
/// since a message or a note keeps only web and mail links and would otherwise drop it.
/// Null for a blank answer.
export function linkAddress(typed: string): string | null {
  const t = typed.trim();
  if (t === '') return null;
  // A scheme, unless what follows the colon is a port ("localhost:8080/x").
  if (/^[a-z][a-z0-9+.-]*:(?!\d)/i.test(t)) return t;
  if (/^[^\s/@]+@[^\s/@]+\.[^\s/@]+$/.test(t)) return `mailto:${t}`;
  return `https://${t.replace(/^\/+/, '')}`;
}
