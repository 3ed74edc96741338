// An attachment answer of the service (mail or chat) decrypted with the key session.
import { base64ToBytes } from '../base64';
import { cryptoProvider } from './provider';
import type { ServiceAttachment } from '../service/mailbox';

export interface DecryptedAttachment {
  filename: string;
  contentType: string;
  bytes: Uint8Array;
}

/// An attachment answer of the service: binary ciphertext (named by the caller), or an
/// armoured JSON document that carries its own name, type and content.
export async function decryptAttachmentAnswer(
  answer: ServiceAttachment,
  filename: string | null,
  contentType: string | null,
): Promise<DecryptedAttachment> {
  const p = cryptoProvider();
  if (answer.format === 'binary') {
    if (!answer.ciphertextBase64) throw new Error('Binary attachment response carried no ciphertext.');
    return {
      filename: filename || 'attachment.bin',
      contentType: contentType || 'application/octet-stream',
      bytes: await p.decryptBinaryB64(answer.ciphertextBase64),
    };
  }
  if (!answer.ciphertextBlob) throw new Error('Inline attachment response carried no ciphertext.');
  const doc = JSON.parse(await p.decryptText(answer.ciphertextBlob)) as Record<string, unknown>;
  return {
    filename: typeof doc.filename === 'string' ? doc.filename : filename || 'attachment.bin',
    contentType: typeof doc.contentType === 'string' ? doc.contentType : contentType || 'application/octet-stream',
    bytes: base64ToBytes(typeof doc.contentBase64 === 'string' ? doc.contentBase64 : ''),
  };
}

