// The rules around saves of notes and documents: versions, the check of an open file, the
// copy's name and the log calls that never stop a save.
import { describe, expect, it } from 'vitest';
import { checkOpenFile, compareVersions, copyFileName, deviceLabel, logDocEdit, markDocEditsSynced } from '../../../src/lib/documents/edit-log';

describe('versions and the check of an open file', () => {
  it.each<[number, number, string]>([
    [0, 5, 'unknown'],
    [5, 0, 'unknown'],
    [6, 6, 'same'],
    [6, 7, 'newer'],
    [7, 6, 'newer'],
  ])('%i against %i is %s', (a, b, want) => expect(compareVersions(a, b)).toBe(want));

  it.each<[string, number, { version: number; hasContent: boolean } | null, boolean, string]>([
    ['base 0 adopts the row’s version', 0, { version: 5, hasContent: true }, false, 'adopt 5'],
    ['base 0 with unsaved changes does nothing', 0, { version: 5, hasContent: true }, true, 'none'],
    ['7 against a restored 6 reloads', 7, { version: 6, hasContent: true }, false, 'reload 6'],
    ['newer with unsaved changes marks it stale', 7, { version: 8, hasContent: true }, true, 'stale 8'],
    ['newer without content here does nothing', 7, { version: 8, hasContent: false }, false, 'none'],
    ['nor marks it stale', 7, { version: 8, hasContent: false }, true, 'none'],
    ['the same version does nothing', 7, { version: 7, hasContent: true }, true, 'none'],
    ['no row does nothing', 7, null, false, 'none'],
  ])('%s', (_name, base, row, unsaved, want) => {
    const o = checkOpenFile(base, row, unsaved);
    expect(o.kind === 'none' ? 'none' : `${o.kind} ${o.version}`).toBe(want);
  });
});

describe('names', () => {
  it.each([
    ['Linux x86_64', 'this Linux PC'],
    ['MacIntel', 'this Mac'],
    ['Win32', 'this PC'],
    ['FreeBSD amd64', 'this computer'],
  ])('%s is %s', (platform, want) => expect(deviceLabel(platform)).toBe(want));

  it.each([
    ['Plan', 'qvdoc', 'Plan (copy from this Linux PC).qvdoc'],
    ['   ', 'md', 'Untitled (copy from this Linux PC).md'],
  ])('the copy of %j', (name, ext, want) => expect(copyFileName(name, ext, deviceLabel('Linux x86_64'))).toBe(want));
});

describe('the log', () => {
  it('writes with this device and swallows the store’s refusals', async () => {
    const calls: unknown[] = [];
    expect(await logDocEdit('f1', 6, async (...a) => (calls.push(a), 41))).toBe(41);
    expect(calls).toEqual([['f1', 6, deviceLabel()]]);
    expect(await logDocEdit('f1', 6, async () => Promise.reject(new Error('store not open')))).toBeUndefined();
    expect(await markDocEditsSynced('f1', 7, async (id, v) => (calls.push([id, v]), 2))).toBe(2);
    expect(await markDocEditsSynced('f1', 7, async () => Promise.reject(new Error('locked')))).toBeUndefined();
  });
});
