// The "Apps" menu: what it shows of an entry, its tooltip and its keyboard rules.

/// What the menu shows of an entry.
export interface AvailableApp {
  id: string;
  label: string;
  title: string;
  icon: string;
}

export const APPS_TOOLTIP = 'Files, Documents, Notes, Chat, Vault, Contacts';

/// What a key does while the menu is open: move the focus to an item, or close (giving
/// the focus back to the trigger for Escape). Other keys do nothing.
export type MenuMove = { focus: number } | { close: true; refocusTrigger: boolean } | null;

export function menuKey(key: string, focused: number, count: number): MenuMove {
  switch (key) {
    case 'Escape':
      return { close: true, refocusTrigger: true };
    case 'Tab':
      return { close: true, refocusTrigger: false };
  }
  if (count === 0) return null;
  switch (key) {
    case 'ArrowDown':
      return { focus: focused < 0 ? 0 : (focused + 1) % count };
    case 'ArrowUp':
      return { focus: focused <= 0 ? count - 1 : focused - 1 };
    case 'Home':
      return { focus: 0 };
    case 'End':
      return { focus: count - 1 };
    default:
      return null;
  }
}
