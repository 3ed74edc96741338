// A raw message (RFC 5322 text) parsed into what the reader and the message-file preview
// show: its text and HTML parts, its inline images by content id, and its header labels.
import { bytesToBase64 } from '../base64';
import { contentIdKey } from './sanitize';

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
  const name = (a?.name ?? '').trim();
  const address = (a?.address ?? '').trim();
  if (name && address) return `${name} <${address}>`;
  return name || address;
}

type PostalMimeModule = typeof import('postal-mime');
let parser: Promise<PostalMimeModule> | null = null;
const loadParser = () => (parser ??= import('postal-mime'));

export async function parseRawMessage(raw: string): Promise<ParsedMessage> {
  const PostalMime = (await loadParser()).default;
  const email = await PostalMime.parse(raw, { attachmentEncoding: 'arraybuffer' });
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
