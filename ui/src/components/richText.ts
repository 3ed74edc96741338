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
