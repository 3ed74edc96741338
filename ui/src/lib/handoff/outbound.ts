// Which stored files may leave as attachments, and in which form: a password vault never, a
// qvdoc document only converted to Word, anything else as it is; each within a size limit.
// And a document as the body of a mail.
import { decryptJson } from '../crypto/blobs';
import { exportDocx } from '../documents/export/docx';
import { QvdocFormatError, readQvdoc, type QvdocModel } from '../documents/qvdoc';
import { decryptLocalFile, OCTET_STREAM } from '../files/local';
import { htmlToPlainText } from '../html/sanitize';

import { MIB } from './limits';
export { chatAttachmentLimit, mailAttachmentLimit } from './limits';
export const DOCX_TYPE = 'application/vnd.openxmlformats-officedocument.wordprocessingml.document';

const VAULT_TEXT = 'A password vault can’t be sent as an attachment.';
const UNREADABLE_TEXT = 'This document can’t be read, so it can’t be converted.';
const UNCONVERTIBLE_TEXT = 'This document can’t be converted.';
export const NOT_READ_TEXT = 'One file could not be read from this device’s store.';

export interface FileRef {
  id: string;
  headersBlob: string;
}

export interface Attachment {
  filename: string;
  contentType: string;
  bytes: Uint8Array;
}

export type Prepared =
  | { ok: true; attachment: Attachment; converted: boolean }
  | { ok: false; reason: 'vault' | 'unreadable' | 'too-large'; detail: string };

/// "12 MB", "2.5 MB": whole MiB without decimals, else one.
export function megabytesText(bytes: number): string {
  const mb = bytes / MIB;
  return `${Number.isInteger(mb) ? mb : mb.toFixed(1)} MB`;
}

const isVault = (name: string) => name.toLowerCase().endsWith('.kdbx');
const isDocument = (name: string) => name.toLowerCase().endsWith('.qvdoc');
const overText = (limit: number) => `Over the ${megabytesText(limit)} attachment limit.`;

/// Why a file can't go as an attachment before it is read, or null. A document's size says
/// nothing about its Word form, so it always passes here.
export function outboundRefusal(filename: string, sizeBytes: number, limit: number): string | null {
  if (isVault(filename)) return VAULT_TEXT;
  if (!isDocument(filename) && sizeBytes > limit) return overText(limit);
  return null;
}

/// The Word file's name from the document's title, else from its own file name.
export function safeDocxName(title: string, filename: string, ext = '.docx'): string {
  let t = title.replace(/[\\/:*?"<>|\u0000-\u001f\u007f]/g, ' ').replace(/\s+/g, ' ').trim();
  t = t.replace(/^\.+|\.+$/g, '').trim();
  if (t !== '') return `${Array.from(t).slice(0, 120).join('')}${ext}`;
  const own = filename.replace(/\.(?:md|txt|rtf|qvdoc)$/i, '').trim();
  return `${own || 'Document'}${ext}`;
}

export interface ConvertDeps {
  readQvdoc: (text: string) => { doc: QvdocModel };
  exportDocx: (doc: QvdocModel) => { bytes: Uint8Array };
}

/// One file in the form it may leave in, or why it can't.
export function prepareOutboundFile(filename: string, contentType: string, bytes: Uint8Array, limit: number, deps: Partial<ConvertDeps> = {}): Prepared {
  if (isVault(filename)) return { ok: false, reason: 'vault', detail: VAULT_TEXT };
  let attachment: Attachment = { filename, contentType, bytes };
  let converted = false;
  if (isDocument(filename)) {
    const read = deps.readQvdoc ?? readQvdoc;
    const convert = deps.exportDocx ?? exportDocx;
    let doc: QvdocModel;
    try {
      doc = read(new TextDecoder('utf-8', { fatal: true }).decode(bytes)).doc;
    } catch (e) {
      return { ok: false, reason: 'unreadable', detail: e instanceof QvdocFormatError || e instanceof TypeError ? UNREADABLE_TEXT : UNCONVERTIBLE_TEXT };
    }
    try {
      attachment = { filename: safeDocxName(doc.meta.title, filename), contentType: DOCX_TYPE, bytes: convert(doc).bytes };
      converted = true;
    } catch {
      return { ok: false, reason: 'unreadable', detail: UNCONVERTIBLE_TEXT };
    }
  }
  if (attachment.bytes.length > limit) {
    const detail = converted
      ? `Converted to Word it is ${megabytesText(attachment.bytes.length)}, over the ${megabytesText(limit)} attachment limit.`
      : overText(limit);
    return { ok: false, reason: 'too-large', detail };
  }
  return { ok: true, attachment, converted };
}

export interface ReadDeps {
  headers: (blob: string) => Promise<{ filename?: unknown; contentType?: unknown }>;
  content: (id: string, m: { filename: string; contentType: string }) => Promise<{ bytes: Uint8Array }>;
}

const realRead: ReadDeps = {
  headers: (blob) => decryptJson(blob),
  content: (id, m) => decryptLocalFile(id, m),
};

/// The referenced files as attachments, one at a time in order; every refusal and every
/// file that could not be read adds a text, and the others go on.
export async function prepareOutboundFiles(
  refs: readonly FileRef[],
  limit: number,
  deps: Partial<ReadDeps & ConvertDeps> = {},
): Promise<{ attachments: Attachment[]; refused: string[] }> {
  const d = { ...realRead, ...deps };
  const attachments: Attachment[] = [];
  const refused: string[] = [];
  for (const ref of refs) {
    let file: Attachment;
    try {
      const h = await d.headers(ref.headersBlob);
      const filename = typeof h.filename === 'string' ? h.filename : '';
      const contentType = typeof h.contentType === 'string' && h.contentType !== '' ? h.contentType : OCTET_STREAM;
      file = { filename, contentType, bytes: (await d.content(ref.id, { filename, contentType })).bytes };
    } catch {
      refused.push(NOT_READ_TEXT);
      continue;
    }
    const p = prepareOutboundFile(file.filename, file.contentType, file.bytes, limit, deps);
    if (p.ok) attachments.push(p.attachment);
    else refused.push(`${file.filename}: ${p.detail}`);
  }
  return { attachments, refused };
}

/// A document as a mail: its title as the subject, its body with the images inline.
export function documentMailPrefill(doc: QvdocModel): { subject?: string; body: string; bodyHtml: string } {
  const parsed = new DOMParser().parseFromString(doc.bodyHtml, 'text/html');
  const byId = new Map(doc.media.map((m) => [m.id, m]));
  for (const img of Array.from(parsed.body.querySelectorAll('img'))) {
    const m = byId.get(img.getAttribute('data-ref') ?? '');
    if (!m) {
      img.remove();
      continue;
    }
    img.setAttribute('src', `data:${m.type};base64,${m.data}`);
    img.removeAttribute('data-ref');
  }
  const bodyHtml = parsed.body.innerHTML;
  const title = doc.meta.title.trim();
  return { ...(title ? { subject: title } : {}), body: htmlToPlainText(bodyHtml), bodyHtml };
}
