// A raw message (RFC 5322 text) parsed into what the reader and the message-file preview
// show: its text and HTML parts, its inline images by content id, and its header labels.
import { bytesToBase64 } from '../base64';
import { contentIdKey } from './references';
import { shownAddress, shownPersonName } from '../mail/names';

export interface ParsedMessage {
  html: string | null;
  text: string;
  cidImages: Map<string, string>;
  subject: string;
  fromLabel: string;
  toLabel: string;
  date: string;
}

interface AddressLike {
  name?: string;
  address?: string;
}

/// "Name <address>" when both are there, else whichever is, else empty.
export function addressLabel(a: AddressLike | null | undefined): string {
  const name = shownPersonName(a?.name);
  const address = shownAddress(a?.address ?? '').trim();
  if (name && address) return `${name} <${address}>`;
  return name || address;
}

type PostalMimeModule = typeof import('postal-mime');
type Email = Awaited<ReturnType<PostalMimeModule['default']['parse']>>;
let parser: Promise<PostalMimeModule> | null = null;
const loadParser = () => (parser ??= import('postal-mime'));

/// Whether a worker can parse (false once one failed to start: the window parses then).
let workersWork = typeof Worker !== 'undefined';

/// The parse in a worker of its own, one per message; null when no worker could run it.
function parseInWorker(raw: string): Promise<Email | null> {
  if (!workersWork) return Promise.resolve(null);
  return new Promise((resolve, reject) => {
    let worker: Worker;
    try {
      worker = new Worker(new URL('./parse.worker.ts', import.meta.url), { type: 'module' });
    } catch {
      // no workers here: the message is cleaned on the page instead
      workersWork = false;
      resolve(null);
      return;
    }
    worker.onmessage = (e: MessageEvent<{ email?: Email; error?: string }>) => {
      worker.terminate();
      if (e.data.email) resolve(e.data.email);
      else reject(new Error(e.data.error ?? 'message parse failed'));
    };
    worker.onerror = (e) => {
      // The worker did not load or died: parse here instead.
      e.preventDefault();
      worker.terminate();
      workersWork = false;
      resolve(null);
    };
    worker.postMessage({ raw });
  });
}

async function parseEmail(raw: string): Promise<Email> {
  const inWorker = await parseInWorker(raw);
  if (inWorker) return inWorker;
  const PostalMime = (await loadParser()).default;
  return PostalMime.parse(raw, { attachmentEncoding: 'arraybuffer' });
}

export async function parseRawMessage(raw: string): Promise<ParsedMessage> {
  const email = await parseEmail(raw);
  const cidImages = new Map<string, string>();
  for (const a of email.attachments) {
    const key = contentIdKey(a.contentId ?? '');
    if (!key || !a.mimeType.toLowerCase().startsWith('image/') || typeof a.content === 'string') continue;
    const bytes = a.content instanceof Uint8Array ? a.content : new Uint8Array(a.content);
    cidImages.set(key, `data:${a.mimeType};base64,${bytesToBase64(bytes)}`);
  }
  const dateHeader = email.headers.find((h) => h.key === 'date');
  return {
    html: typeof email.html === 'string' && email.html.trim() !== '' ? email.html : null,
    text: typeof email.text === 'string' ? email.text : '',
    cidImages,
    subject: email.subject ?? '',
    fromLabel: addressLabel(email.from),
    toLabel: (email.to ?? [])
      .flatMap((a) => (a.group ? a.group : [a]))
      .map(addressLabel)
      .filter((l) => l !== '')
      .join(', '),
    date: dateHeader?.value ?? '',
  };
}
