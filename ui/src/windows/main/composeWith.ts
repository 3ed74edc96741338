// The compose hand-off of other windows ("Send in mail", "Convert to mail"): taken once the
// window is signed in, unlocked and has no composer open; until then the wake-up is kept and
// the hand-off taken when the state allows. Its files go through the mail's outbound rules;
// what they refuse shows as the toolbar's pending-changes tooltip until the next cycle.
import { takeComposeHandoff, type ComposeHandoff } from '../../lib/handoff/handoff';
import { mailAttachmentLimit } from '../../lib/handoff/limits';
import type { Attachment, FileRef } from '../../lib/handoff/outbound';
import type { ComposerOpening } from '../../lib/mail/opening';
import { windowSetFocus } from '../../lib/native/shell';
import { defaultSenderMailbox } from '../../features/mail/navigation';
import type { ComposerAccess } from '../../features/mail/mailViews';
import type { MainSession } from './session';

export interface ComposeWithDeps {
  /// Signed in and unlocked.
  canShow(): boolean;
  composerOpen(): boolean;
  unminimise(): void;
  take(): Promise<ComposeHandoff | null>;
  prepare(refs: readonly FileRef[], limit: number): Promise<{ attachments: Attachment[]; refused: string[] }>;
  warn(text: string): void;
  defaultSender(): string | null;
  open(o: ComposerOpening): void;
  toFront(): void;
}

export class ComposeWithReceiver {
  pending = false;
  private running = false;

  constructor(private readonly d: ComposeWithDeps) {}

  /// The wake-up event.
  async arrived(): Promise<void> {
    if (!this.d.canShow() || this.d.composerOpen()) {
      if (this.d.composerOpen()) this.d.unminimise();
      this.pending = true;
      return;
    }
    if (this.running) {
      this.pending = true;
      return;
    }
    this.running = true;
    this.pending = false;
    try {
      await this.receive();
    } finally {
      this.running = false;
    }
    if (this.pending) await this.stateChanged();
  }

  /// A change that may let a kept wake-up through (unlocked, entered, composer closed).
  async stateChanged(): Promise<void> {
    if (this.pending && this.d.canShow() && !this.d.composerOpen() && !this.running) await this.arrived();
  }

  private async receive(): Promise<void> {
    // no hand-off to take: nothing to compose
    const h = await this.d.take().catch(() => null);
    if (!h) return;
    const { attachments, refused } =
      h.files.length > 0 ? await this.d.prepare(h.files, mailAttachmentLimit) : { attachments: [], refused: [] };
    if (refused.length > 0) this.d.warn(refused.join(' '));
    const p = h.prefill;
    if (attachments.length === 0 && !p) return;
    this.d.open({
      prefill: p ? { to: '', cc: '', bcc: '', subject: p.subject ?? '', body: p.body ?? '', ...(p.bodyHtml ? { bodyHtml: p.bodyHtml } : {}) } : null,
      attachments: attachments.map((a) => ({ ...a })),
      senderMailboxId: this.d.defaultSender(),
      origin: null,
      thread: null,
      draftId: null,
    });
    this.d.toFront();
  }
}

/// The receiver of this window over its session and its composer.
export function composeWithReceiver(session: MainSession, composer: Pick<ComposerAccess, 'isOpen' | 'unminimise' | 'open'>): ComposeWithReceiver {
  return new ComposeWithReceiver({
    canShow: () => session.signedIn,
    composerOpen: () => composer.isOpen(),
    unminimise: () => composer.unminimise(),
    take: () => takeComposeHandoff(),
    prepare: async (refs, limit) => (await import('../../lib/handoff/outbound')).prepareOutboundFiles(refs, limit), // loaded when first wanted
    warn: (pushWarning) => session.set({ pushWarning }),
    defaultSender: () => defaultSenderMailbox(session.current.accounts),
    open: (o) => composer.open(o),
    // a window the shell can't raise stays where it is
    toFront: () => void windowSetFocus().catch(() => {}),
  });
}
