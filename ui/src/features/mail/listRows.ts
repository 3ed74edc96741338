// The message list's row elements, filled by hand. The list keeps a fixed set of row
// elements and, as it scrolls, writes into each only what differs from what it shows: a
// text node's data, a mark's `hidden`, a class, the row's place. Nothing of the page's
// reactivity runs per row, so a scroll through a long folder makes next to no garbage for
// the page's heap to collect in the middle of it.
import type { FlagColour, MailMessage } from './store';
import { shortDate } from './format';
import { senderLabel } from '../../lib/mail/names';

// The flag mark's colour for each flag.
const FLAG_MARK_COLOURS: Record<FlagColour, string> = {
  red: '#dc2626',
  orange: '#ea7a12',
  yellow: '#c99a06',
  green: '#2f8f4e',
  blue: '#2f6fd6',
};

/// What a row's state depends on besides its message: the selection and today's date.
export interface RowContext {
  selectedId: string | null;
  selectedIds: ReadonlySet<string>;
  now: Date;
  /// Today as one number (year, month, day), to tell when the dates must be written again.
  day: number;
}

export const dayOf = (d: Date): number => d.getFullYear() * 10000 + d.getMonth() * 100 + d.getDate();

const PURGED_TITLE = 'Deleted on the server. This copy is kept on this device.';

function textIn(el: Element): Text {
  const t = document.createTextNode('');
  el.append(t);
  return t;
}

function setText(t: Text, s: string): void {
  if (t.data !== s) t.data = s;
}

function setHidden(el: HTMLElement, hidden: boolean): void {
  if (el.hidden !== hidden) el.hidden = hidden;
}

/// One row element of the list and what it shows now. The element's markup (the marks with
/// their icons, the draft's delete button) is the component's; this fills it in.
export class ListRow {
  private readonly el: HTMLElement;
  private readonly from: Text;
  private readonly date: Text;
  private readonly subject: Text;
  private readonly preview: Text;
  private readonly subjectEl: HTMLElement;
  private readonly dot: HTMLElement;
  private readonly replied: HTMLElement;
  private readonly forwarded: HTMLElement;
  private readonly flag: HTMLElement;
  private readonly encrypted: HTMLElement;
  private readonly attachment: HTMLElement;
  // The "only on this device" badge, in the row only while its message is one.
  private badge: HTMLElement | null = null;

  private message: MailMessage | null = null;
  private flagColour: FlagColour | null = null;
  private index = -1;
  private day = -1;
  private active = false;
  private checked = false;

  constructor(el: HTMLElement, private readonly rowHeight: number) {
    this.el = el;
    const part = (selector: string) => el.querySelector<HTMLElement>(selector)!;
    this.from = textIn(part('.from'));
    this.date = textIn(part('.date'));
    this.subjectEl = part('.subject');
    this.subject = textIn(this.subjectEl);
    this.preview = textIn(part('.preview'));
    this.dot = part('.dot');
    this.replied = part('[data-mark="replied"]');
    this.forwarded = part('[data-mark="forwarded"]');
    this.flag = part('[data-mark="flag"]');
    this.encrypted = part('[data-mark="encrypted"]');
    this.attachment = part('[data-mark="attachment"]');
  }

  /// Shows message `m`, the list's `index`th, in the row.
  show(m: MailMessage, index: number, cx: RowContext): void {
    const el = this.el;
    if (index !== this.index) {
      this.index = index;
      el.style.top = `${index * this.rowHeight}px`;
    }
    if (m !== this.message) {
      if (this.message?.id !== m.id) el.dataset.id = m.id;
      this.message = m;
      setText(this.from, senderLabel(m.from));
      setText(this.subject, m.subject);
      setText(this.preview, m.preview);
      el.classList.toggle('unread', !m.isRead);
      setHidden(this.dot, m.isRead);
      setHidden(this.replied, !m.answered);
      setHidden(this.forwarded, !m.forwarded);
      if (m.flag !== this.flagColour) {
        this.flagColour = m.flag;
        setHidden(this.flag, !m.flag);
        this.flag.style.color = m.flag ? FLAG_MARK_COLOURS[m.flag] : '';
      }
      setHidden(this.encrypted, !m.encrypted);
      setHidden(this.attachment, !m.hasAttachments);
      this.showBadge(Boolean(m.serverPurgedAt));
      this.day = -1;
    }
    if (this.day !== cx.day) {
      this.day = cx.day;
      setText(this.date, shortDate(m.receivedAt, cx.now));
    }
    const active = m.id === cx.selectedId;
    if (active !== this.active) {
      this.active = active;
      el.classList.toggle('active', active);
    }
    const checked = cx.selectedIds.has(m.id);
    if (checked !== this.checked) {
      this.checked = checked;
      el.classList.toggle('checked', checked);
      el.setAttribute('aria-selected', String(checked));
    }
  }

  private showBadge(on: boolean): void {
    if (on && !this.badge) {
      const b = document.createElement('span');
      b.className = 'local';
      b.title = PURGED_TITLE;
      b.textContent = 'only on this device';
      this.badge = b;
      this.subjectEl.append(' ', b);
    } else if (!on && this.badge) {
      this.badge.previousSibling?.remove();
      this.badge.remove();
      this.badge = null;
    }
  }
}
