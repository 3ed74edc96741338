// The apps menu's entries by permission, and what picking one does.
import { describe, expect, it } from 'vitest';
import { availableApps, pickApp, screenOpen, type ScreenApp } from '../../../src/windows/main/apps';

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

describe('picking an app', () => {
  it.each([
    ['contacts', { contactsOpen: true }],
    ['vault', { vaultOpen: true }],
    ['notes', { notesOpen: true }],
  ])('%s shows as a screen of the main window', (id, flag) => {
    const shown: ScreenApp[] = [];
    pickApp(id, (s) => shown.push(s));
    expect(shown).toEqual([id]);
    expect(screenOpen(shown[0]!)).toEqual(flag);
  });
});
