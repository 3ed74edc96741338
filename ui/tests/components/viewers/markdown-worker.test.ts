// The Markdown worker's own side: a file's bytes or a note's text rendered alike, and a
// renderer that runs out of stack answered with no message (the window's failure text).
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

const posted: unknown[] = [];
let onmessage: (e: { data: unknown }) => void;

beforeAll(async () => {
  const scope = { postMessage: (m: unknown) => posted.push(m), onmessage: null as null | ((e: { data: unknown }) => void) };
  (globalThis as { self?: unknown }).self = scope;
  await import('../../../src/components/viewers/markdown.worker');
  onmessage = scope.onmessage!;
});
afterAll(() => {
  delete (globalThis as { self?: unknown }).self;
});

describe('the Markdown worker', () => {
  it.each([
    ['bytes', { bytes: new TextEncoder().encode('# Hi *there*') }, { ok: '<h1>Hi <em>there</em></h1>\n' }],
    ['text', { text: '# Hi *there*' }, { ok: '<h1>Hi <em>there</em></h1>\n' }],
    ['quotes nested past its stack', { text: `${'>'.repeat(5000)} deep` }, { error: null }],
  ])('%s', (_what, message, answer) => {
    posted.length = 0;
    onmessage({ data: { id: 7, ...message } });
    expect(posted).toEqual([{ id: 7, ...answer }]);
  });
});
