// The apps menu's entries by permission and its keyboard rules.
import { describe, expect, it } from 'vitest';
import { availableApps, menuKey } from '../../../src/windows/main/apps';

describe('apps offered', () => {
  it.each([
    ['every permission', ['notes', 'boards', 'contacts'], ['files', 'documents', 'notes', 'chat', 'vault', 'contacts']],
    ['none', [], ['files', 'vault']],
    ['without notes', ['boards', 'contacts'], ['files', 'chat', 'vault', 'contacts']],
  ])('with %s', (_, granted, ids) => {
    expect(availableApps((p) => granted.includes(p)).map((a) => a.id)).toEqual(ids);
  });

  it('carry label, tooltip as title and icon', () => {
    expect(availableApps(() => true)[0]).toEqual({ id: 'files', label: 'Files', title: 'Your encrypted files', icon: 'files' });
  });
});

describe('menu keys', () => {
  it.each([
    ['ArrowDown', 0, { focus: 1 }],
    ['ArrowDown', 5, { focus: 0 }],
    ['ArrowUp', 0, { focus: 5 }],
    ['ArrowUp', 3, { focus: 2 }],
    ['Home', 4, { focus: 0 }],
    ['End', 1, { focus: 5 }],
    ['Escape', 2, { close: true, refocusTrigger: true }],
    ['Tab', 2, { close: true, refocusTrigger: false }],
    ['a', 2, null],
  ])('%s from item %i', (key, focused, move) => {
    expect(menuKey(key, focused, 6)).toEqual(move);
  });
});
