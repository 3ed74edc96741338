// The save of an existing note or document over stand-ins for the store, the outbox and the
// service: the order of the steps, the stale refusal, and when the log rows are stamped.
import { describe, expect, it } from 'vitest';
import { holdsReplace, saveExistingFile, type SaveRequest, type SaveSteps } from '../../../src/lib/documents/save';

type Service = 'takes' | 'refuses' | 'unreachable';

function rig(service: Service, stale = false) {
  const calls: string[] = [];
  const state = { version: 6, queued: false, stamped: [] as number[] };
  const steps: SaveSteps = {
    isStale: () => stale,
    keyForFile: async (id, parent) => (calls.push(`key ${id} ${parent}`), 'SHARE-KEY'),
    encrypt: async (c, key) => (calls.push(`encrypt ${key}`), new Uint8Array([...c, 0xee])),
    log: async (id, base) => (calls.push(`log ${id} ${base}`), 1),
    replace: async (id, _c, size, base) => {
      calls.push(`replace ${id} ${size} expecting ${base}`);
      state.queued = true;
    },
    rename: async (id, name, _manifest, type) => void calls.push(`rename ${id} ${name} ${type}`),
    drain: async (): Promise<{ failuresById: Record<string, string> }> => {
      calls.push('drain');
      if (service === 'takes') {
        state.queued = false;
        state.version = 7;
        return { failuresById: {} };
      }
      if (service === 'refuses') {
        state.queued = false;
        return { failuresById: { f1: 'This file was changed elsewhere.' } };
      }
      return { failuresById: {} };
    },
    replaceQueued: async () => state.queued,
    row: async () => ({ version: state.version }),
    mark: async (id, v) => (calls.push(`mark ${id} ${v}`), state.stamped.push(v), 1),
    notify: async (source) => void calls.push(`notify ${source}`),
  };
  return { calls, state, steps };
}

const request: SaveRequest = { fileId: 'f1', parentId: 'p1', baseVersion: 6, content: new Uint8Array([1, 2, 3]), rename: { name: 'Plan.md', manifest: 'm', contentType: 'text/markdown' }, source: 'notes' };

describe('saving an existing file', () => {
  it('runs its steps in order and stamps the log with the version the service gave', async () => {
    const r = rig('takes');
    expect(await saveExistingFile(request, r.steps)).toEqual({ ok: true, baseVersion: 7 });
    expect(r.calls).toEqual(['key f1 p1', 'encrypt SHARE-KEY', 'log f1 6', 'replace f1 3 expecting 6', 'rename f1 Plan.md text/markdown', 'drain', 'mark f1 7', 'notify notes']);
  });

  it.each<[string, { queued: boolean; stored: string | Error; seen?: string }, boolean]>([
    ['stale: a replace queued by someone else here since the content was read', { queued: true, stored: 'other', seen: 'mine' }, true],
    ['saved: its own replace still queued', { queued: true, stored: 'mine', seen: 'mine' }, false],
    ['saved: nothing queued (the service has the stored content)', { queued: false, stored: 'other', seen: 'mine' }, false],
    ['saved: a screen that keeps no digest', { queued: true, stored: 'other' }, false],
    ['saved: a stored content that can not be read', { queued: true, stored: new Error('gone'), seen: 'mine' }, false],
  ])('%s', async (_what, o, refused) => {
    const r = rig('unreachable');
    r.state.queued = o.queued;
    let replaced = 0;
    const steps = { ...r.steps, storedDigest: async () => (o.stored instanceof Error ? Promise.reject(o.stored) : o.stored) };
    const req = { ...request, onReplaced: () => void replaced++, ...(o.seen ? { seenDigest: o.seen } : {}) };
    const out = await saveExistingFile(req, steps);
    if (refused) {
      expect(out).toEqual({ ok: false, reason: 'stale', here: true });
      expect(r.calls).toEqual([]);
      expect(replaced).toBe(0);
    } else {
      expect(out.ok).toBe(true);
      expect(replaced).toBe(1);
    }
  });

  it('refuses while the file is stale, before anything is written', async () => {
    const r = rig('takes', true);
    expect(await saveExistingFile(request, r.steps)).toEqual({ ok: false, reason: 'stale' });
    expect(r.calls).toEqual([]);
  });

  it('stops on a replace refused as changed elsewhere and leaves the row unstamped', async () => {
    const r = rig('refuses');
    expect(await saveExistingFile(request, r.steps)).toEqual({ ok: false, reason: 'failed', message: 'This file was changed elsewhere.' });
    expect(r.state.stamped).toEqual([]);
    expect(r.calls).not.toContain('notify notes');
  });

  it('offline: the save is done, the replace waits, the row stays unstamped', async () => {
    const r = rig('unreachable');
    expect(await saveExistingFile({ ...request, rename: null }, r.steps)).toEqual({ ok: true, baseVersion: 6 });
    expect(r.state.stamped).toEqual([]);
    expect(r.calls).toEqual(['key f1 p1', 'encrypt SHARE-KEY', 'log f1 6', 'replace f1 3 expecting 6', 'drain', 'notify notes']);
  });

  it('a drain that throws still counts the save as done', async () => {
    const r = rig('takes');
    r.steps.drain = async () => Promise.reject(new Error('csrf'));
    expect(await saveExistingFile(request, r.steps)).toEqual({ ok: true, baseVersion: 6 });
  });

  it('finds a queued replace of the file in the outbox', () => {
    const outbox = [
      { kind: 'file_upload', payloadJson: '{"id":"f1"}' },
      { kind: 'file_blob_replace', payloadJson: '{"id":"f2"}' },
      { kind: 'file_blob_replace', payloadJson: 'not json' },
    ];
    expect(holdsReplace(outbox, 'f1')).toBe(false);
    expect(holdsReplace(outbox, 'f2')).toBe(true);
  });
});
