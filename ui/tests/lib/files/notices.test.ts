// The main window's upload notices as the three upload events change them.
import { describe, expect, it } from 'vitest';
import { noUploadNotices, uploading, withBytes, withProgress, withQueued } from '../../../src/lib/files/notices';
import { uploadText } from '../../../src/features/drive/texts';

describe('upload notices', () => {
  it('follows a drain: queued, progress with the file being sent, problems at the end', () => {
    let n = withQueued(noUploadNotices(), 2);
    expect(n.queued).toBe(2);
    n = withBytes(n, { id: 'x', name: 'x', sentBytes: 1, totalBytes: 2 });
    expect(n.progress).toBeNull();
    n = withProgress(n, { done: 0, total: 2, doneBytes: 0, totalBytes: 10 });
    expect([n.queued, uploading(n)]).toEqual([0, true]);
    n = withBytes(n, { id: 'a', name: 'a.pdf', sentBytes: 3, totalBytes: 4 });
    n = withQueued(n, 5); // ignored while uploading
    n = withProgress(n, { done: 1, total: 2, doneBytes: 4, totalBytes: 10 });
    expect([n.queued, n.progress?.current?.name]).toEqual([0, 'a.pdf']);
    n = withProgress(n, { done: 2, total: 2, doneBytes: 10, totalBytes: 10, problems: [{ id: 'b', reason: 'Upload failed (500)' }] });
    expect([uploading(n), n.problems]).toEqual([false, [{ id: 'b', reason: 'Upload failed (500)' }]]);
    expect(withQueued(n, 1).queued).toBe(1);
    expect(withProgress(n, { done: 0, total: 0, doneBytes: 0, totalBytes: 0, problems: [] }).problems).toEqual([]);
  });
});

describe('the upload line over a drain', () => {
  const MiB = 1024 * 1024;
  // The bytes events count the ciphertext handed on, a little more than the file's size.
  const sealed = (n: number) => n + 620;

  it('names the file being sent, never one already counted as done, and never counts more than the total', () => {
    let n = withProgress(noUploadNotices(), { done: 0, total: 2, doneBytes: 0, totalBytes: 80 * MiB });
    n = withBytes(n, { id: 'local:a', name: 'a.bin', sentBytes: 20 * MiB, totalBytes: sealed(40 * MiB) });
    expect(uploadText(n.progress)).toBe('Uploading a.bin (1 of 2): 20.0 MB of 80.0 MB…');
    n = withBytes(n, { id: 'local:a', name: 'a.bin', sentBytes: sealed(40 * MiB), totalBytes: sealed(40 * MiB) });
    expect(uploadText(n.progress)).toBe('Uploading a.bin (1 of 2): 40.0 MB of 80.0 MB…');
    // a.bin is in: until b.bin's first bytes the line counts a.bin once and names no file.
    n = withProgress(n, { done: 1, total: 2, doneBytes: 40 * MiB, totalBytes: 80 * MiB });
    expect(uploadText(n.progress)).toBe('Uploading 2 of 2 files (40.0 MB of 80.0 MB)…');
    n = withBytes(n, { id: 'local:b', name: 'b.bin', sentBytes: sealed(40 * MiB), totalBytes: sealed(40 * MiB) });
    expect(uploadText(n.progress)).toBe('Uploading b.bin (2 of 2): 80.0 MB of 80.0 MB…');

    // One small file: its ciphertext is several times its size.
    n = withProgress(noUploadNotices(), { done: 0, total: 1, doneBytes: 0, totalBytes: 100 });
    n = withBytes(n, { id: 'local:c', name: 'c.txt', sentBytes: sealed(100), totalBytes: sealed(100) });
    expect(uploadText(n.progress)).toBe('Uploading c.txt: 100 B of 100 B…');
  });
});
