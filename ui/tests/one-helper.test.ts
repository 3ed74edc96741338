// One helper per concept in the page: a second copy of a shared helper is found here,
// before it drifts from the first.
import { describe, expect, it } from 'vitest';
import { pageSources } from './support/source-tree';

/// The places, outside `home`, whose text matches `pattern` ("path: line").
function outside(home: string, pattern: RegExp): string[] {
  const out: string[] = [];
  for (const f of pageSources()) {
    if (f.path === home) continue;
    f.text.split('\n').forEach((line, i) => {
      if (pattern.test(line)) out.push(`${f.path}:${i + 1}: ${line.trim()}`);
    });
  }
  return out;
}

// A byte-size formatter shows small sizes as "{n} B" or "{n} KB", or lists its units.
const SIZE_FORMATTER = /\$\{[^}]*\} (?:B|KB)`|['"]KB['"]/;

describe('one helper per concept', () => {
  it('writes byte sizes in lib/sizes.ts only', () => {
    expect(SIZE_FORMATTER.test('if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;')).toBe(true);
    expect(outside('lib/sizes.ts', SIZE_FORMATTER)).toEqual([]);
  });
});
