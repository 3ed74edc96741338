// The apps menu's entries by permission.
import { describe, expect, it } from 'vitest';
import { availableApps } from '../../../src/windows/main/apps';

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
