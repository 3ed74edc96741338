// The main window's compose hand-off: taken only while signed in, unlocked and without a
// composer; kept until then; its files under the mail limit, the refusals as the warning.
import { describe, expect, it } from 'vitest';
import { takeComposeHandoff, type ComposeHandoff } from '../../../src/lib/handoff/handoff';
import { mailAttachmentLimit, type FileRef } from '../../../src/lib/handoff/outbound';
import type { ComposerOpening } from '../../../src/lib/mail/opening';
import { ComposeWithReceiver } from '../../../src/windows/main/composeWith';

function rig(handoff: ComposeHandoff | null, opts: { signedIn?: boolean; composer?: boolean } = {}) {
  const s = { signedIn: opts.signedIn ?? true, composer: opts.composer ?? false, minimised: true };
  const map = new Map<string, string>();
  if (handoff) map.set('compose-with', JSON.stringify(handoff));
  const opened: ComposerOpening[] = [];
  const warnings: string[] = [];
  const limits: number[] = [];
  let fronted = 0;
  const r = new ComposeWithReceiver({
    canShow: () => s.signedIn,
    composerOpen: () => s.composer,
    unminimise: () => (s.minimised = false),
    take: () =>
      takeComposeHandoff({
        take: async (key) => {
          const v = map.get(key) ?? null;
          map.delete(key);
          return v;
        },
      }),
    prepare: async (refs: readonly FileRef[], limit: number) => {
      limits.push(limit);
      return {
        attachments: refs.filter((f) => f.id !== 'big').map((f) => ({ filename: `${f.id}.txt`, contentType: 'text/plain', bytes: new Uint8Array(3) })),
        refused: refs.filter((f) => f.id === 'big').map(() => 'big.bin: Over the 12 MB attachment limit.'),
      };
    },
    warn: (t) => warnings.push(t),
    defaultSender: () => 'mbx-1',
    open: (o) => opened.push(o),
    toFront: () => (fronted += 1),
  });
  return { r, s, map, opened, warnings, limits, fronted: () => fronted };
}

const ref = (id: string): FileRef => ({ id, headersBlob: `h-${id}` });

describe('compose hand-off receiver', () => {
  it('opens the composer with the prefill, the files and the default sender, and brings the window forward', async () => {
    const t = rig({ files: [ref('a'), ref('big'), ref('b')], prefill: { subject: 'Plan', body: 'text', bodyHtml: '<p>text</p>' } });
    await t.r.arrived();
    expect(t.limits).toEqual([mailAttachmentLimit]);
    expect(t.opened).toHaveLength(1);
    const o = t.opened[0]!;
    expect(o.prefill).toEqual({ to: '', cc: '', bcc: '', subject: 'Plan', body: 'text', bodyHtml: '<p>text</p>' });
    expect(o.attachments.map((a) => a.filename)).toEqual(['a.txt', 'b.txt']);
    expect(o.senderMailboxId).toBe('mbx-1');
    expect([o.origin, o.thread, o.draftId]).toEqual([null, null, null]);
    expect(t.warnings).toEqual(['big.bin: Over the 12 MB attachment limit.']);
    expect(t.fronted()).toBe(1);
    // Taken once: a second wake-up finds nothing.
    await t.r.arrived();
    expect(t.opened).toHaveLength(1);
  });

  it.each([
    ['only refused files', { files: [ref('big')] }, 0, ['big.bin: Over the 12 MB attachment limit.']],
    ['no files and no prefill', { files: [] }, 0, []],
    ['a prefill without files', { files: [], prefill: { body: 'hello' } }, 1, []],
  ])('%s', async (_, h, opens, warnings) => {
    const t = rig(h as ComposeHandoff);
    await t.r.arrived();
    expect(t.opened).toHaveLength(opens);
    expect(t.warnings).toEqual(warnings);
    if (opens) expect(t.opened[0]!.prefill).toEqual({ to: '', cc: '', bcc: '', subject: '', body: 'hello' });
  });

  it('keeps the wake-up while locked and takes the hand-off once unlocked', async () => {
    const t = rig({ files: [ref('a')] }, { signedIn: false });
    await t.r.arrived();
    expect(t.opened).toHaveLength(0);
    expect(t.map.size).toBe(1);
    expect(t.r.pending).toBe(true);
    await t.r.stateChanged();
    expect(t.opened).toHaveLength(0);
    t.s.signedIn = true;
    await t.r.stateChanged();
    expect(t.opened).toHaveLength(1);
    expect(t.r.pending).toBe(false);
  });

  it('un-minimises an open composer and waits for it to close', async () => {
    const t = rig({ files: [], prefill: { body: 'x' } }, { composer: true });
    await t.r.arrived();
    expect(t.s.minimised).toBe(false);
    expect(t.opened).toHaveLength(0);
    expect(t.map.size).toBe(1);
    t.s.composer = false;
    await t.r.stateChanged();
    expect(t.opened).toHaveLength(1);
    await t.r.stateChanged();
    expect(t.opened).toHaveLength(1);
  });

  it('drops a hand-off that is not valid', async () => {
    const t = rig(null);
    for (const bad of ['{"files": 3}', 'not json', '']) {
      t.map.set('compose-with', bad);
      await t.r.arrived();
    }
    expect(t.opened).toHaveLength(0);
    expect(t.limits).toEqual([]);
  });
});
