// The editor's keyboard shortcuts: the table, how a key press matches it and how its keys
// are shown (Ctrl on most platforms, Cmd on Apple ones).

export type ShortcutAction =
  | 'bold' | 'italic' | 'underline' | 'strike' | 'clear' | 'link'
  | 'p' | 'h1' | 'h2' | 'h3' | 'h4'
  | 'bullets' | 'numbers' | 'tasks' | 'indent' | 'outdent'
  | 'left' | 'centre' | 'right' | 'justify'
  | 'find' | 'plainPaste' | 'undo' | 'redo' | 'save' | 'shortcuts';

export interface Shortcut {
  /// The key's character in lower case.
  key: string;
  /// The key code that also matches, where the character depends on the modifiers.
  code?: string;
  shift?: boolean;
  alt?: boolean;
  label: string;
  action: ShortcutAction;
  /// Left out of the shortcut list.
  hidden?: boolean;
}

const S = (key: string, label: string, action: ShortcutAction, more: Partial<Shortcut> = {}): Shortcut => ({ key, label, action, ...more });

export const SHORTCUTS: readonly Shortcut[] = [
  S('b', 'Bold', 'bold'),
  S('i', 'Italic', 'italic'),
  S('u', 'Underline', 'underline'),
  S('x', 'Strikethrough', 'strike', { shift: true }),
  S('\\', 'Clear formatting', 'clear', { code: 'Backslash' }),
  S('k', 'Link', 'link'),
  S('0', 'Paragraph', 'p', { alt: true, code: 'Digit0' }),
  S('1', 'Heading 1', 'h1', { alt: true, code: 'Digit1' }),
  S('2', 'Heading 2', 'h2', { alt: true, code: 'Digit2' }),
  S('3', 'Heading 3', 'h3', { alt: true, code: 'Digit3' }),
  S('4', 'Heading 4', 'h4', { alt: true, code: 'Digit4' }),
  S('8', 'Bulleted list', 'bullets', { shift: true, code: 'Digit8' }),
  S('7', 'Numbered list', 'numbers', { shift: true, code: 'Digit7' }),
  S('9', 'Task list', 'tasks', { shift: true, code: 'Digit9' }),
  S(']', 'Indent', 'indent', { code: 'BracketRight' }),
  S('[', 'Outdent', 'outdent', { code: 'BracketLeft' }),
  S('l', 'Align left', 'left', { shift: true }),
  S('e', 'Align centre', 'centre', { shift: true }),
  S('r', 'Align right', 'right', { shift: true }),
  S('j', 'Justify', 'justify', { shift: true }),
  S('f', 'Find and replace', 'find'),
  S('v', 'Paste without formatting', 'plainPaste', { shift: true }),
  S('z', 'Undo', 'undo'),
  S('z', 'Redo', 'redo', { shift: true }),
  S('y', 'Redo', 'redo', { hidden: true }),
  S('s', 'Save', 'save'),
  S('/', 'Keyboard shortcuts', 'shortcuts', { code: 'Slash' }),
];

export const isApplePlatform = (platform: string): boolean => /Mac|iPhone|iPad|iPod/.test(platform);

/// The shortcuts on offer: "Save" only when there is something to save with.
export const shortcutsFor = (canSave: boolean): Shortcut[] => SHORTCUTS.filter((s) => canSave || s.action !== 'save');

export interface KeyPress {
  key: string;
  code: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

/// The shortcut a key press is, or null: Ctrl (Cmd on Apple platforms) with exactly the
/// shortcut's Shift and Alt, and its character or key code.
export function matchShortcut(e: KeyPress, table: readonly Shortcut[], apple: boolean): Shortcut | null {
  if (!(apple ? e.metaKey : e.ctrlKey)) return null;
  const key = e.key.toLowerCase();
  return (
    table.find((s) => !!s.shift === e.shiftKey && !!s.alt === e.altKey && (s.key === key || (s.code !== undefined && s.code === e.code))) ??
    null
  );
}

/// How a shortcut's keys are shown: "Ctrl+Alt+Shift+K", or "⌥⇧⌘K" on Apple platforms.
export function shortcutKeys(s: Pick<Shortcut, 'key' | 'shift' | 'alt'>, apple: boolean): string {
  const key = s.key.toUpperCase();
  if (apple) return `${s.alt ? '⌥' : ''}${s.shift ? '⇧' : ''}⌘${key}`;
  return `Ctrl+${s.alt ? 'Alt+' : ''}${s.shift ? 'Shift+' : ''}${key}`;
}
