// The main window's upload notices as the three upload events change them.
import { describe, expect, it } from 'vitest';
import { noUploadNotices, uploading, withBytes, withProgress, withQueued } from '../../../src/lib/files/notices';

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
