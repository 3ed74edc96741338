// Which screen and layout the main window shows, its settings initials, and the icon set.
import { describe, expect, it } from 'vitest';
import { FOLDER_GLYPH_ICONS, ICONS } from '../../../src/components/icons';
import { paneMode, screenFor } from '../../../src/windows/main/layout';
import { settingsInitials } from '../../../src/windows/main/session';

const verdict = (severity: 'critical' | 'recommended') => ({ severity, latest: 1, version: 'R1', url: 'https://quorvelle.com/' });

describe('main window layout', () => {
  it.each([
    { v: verdict('critical'), ready: false, screen: 'update-required' },
    { v: verdict('critical'), ready: true, screen: 'update-required' },
    { v: verdict('recommended'), ready: false, screen: 'signin' },
    { v: null, ready: true, screen: 'main' },
  ])('verdict $v.severity, ready $ready → $screen', ({ v, ready, screen }) => {
    expect(screenFor(v, ready)).toBe(screen);
  });

  it.each([
    [true, true, 'side', 'all-inboxes'],
    [false, true, 'bottom', 'focus'],
    [false, false, 'bottom', 'bottom'],
    [false, false, 'side', 'side'],
  ] as const)('all inboxes %s, focus %s, layout %s → %s', (all, focus, layout, mode) => {
    expect(paneMode(all, focus, layout)).toBe(mode);
  });

  it('settings initials', () => {
    expect([settingsInitials('a'), settingsInitials('alice'), settingsInitials('')]).toEqual(['A', 'AL', '·']);
  });

  it('the icon set has its 64 drawings and every folder glyph has one', () => {
    expect(Object.keys(ICONS)).toHaveLength(64);
    for (const markup of Object.values(ICONS)) expect(markup).toMatch(/^<(path|circle|rect)[^>]*\/>/);
    for (const icon of Object.values(FOLDER_GLYPH_ICONS)) expect(ICONS).toHaveProperty(icon);
  });
});
