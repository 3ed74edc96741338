// Reading a delivered service message: its body decrypted and, for mail from another
// user of the service, both signatures (headers and body) checked against the sender's
// keys; the body and the verdict go to the store.
import { storeSetBody, storeSetMessageSig } from '../native/store';
import { getMessage } from '../service/mailbox';
import { defaultEnv, lookupRecipients, signerKeys, type SendEnv } from './send';

export type SigStatus = 'good' | 'failed' | 'none';

// The signer keys of a sender address (null: none), for the page's life.
const senderKeys = new Map<string, string[] | null>();

export function clearSenderKeyCache(): void {
  senderKeys.clear();
}

async function keysOfSender(email: string): Promise<string[] | null> {
  const key = email.toLowerCase();
  if (senderKeys.has(key)) return senderKeys.get(key)!;
  try {
    const found = (await lookupRecipients([email])).internal[0];
    const keys = found ? signerKeys(found) : null;
    senderKeys.set(key, keys);
    return keys;
  } catch {
    // keys that can't be fetched leave the signature unchecked
    return null;
  }
}

export async function fetchServiceBodyVerified(id: string, env: SendEnv = defaultEnv()): Promise<{ text: string; sigStatus: SigStatus }> {
  const msg = await getMessage(id);
  let keys: string[] | null = null;
  try {
    const doc = JSON.parse(await env.crypto.decryptText(msg.headersBlob)) as { source?: unknown; from?: Array<{ email?: unknown }> };
    const email = Array.isArray(doc?.from) && typeof doc.from[0]?.email === 'string' ? doc.from[0].email : '';
    if (doc?.source === 'quorvelle' && email !== '') keys = await keysOfSender(email);
  } catch {
    // headers that can't be read leave the signature unchecked
    keys = null;
  }
  let text: string;
  let sigStatus: SigStatus = 'none';
  if (keys && keys.length > 0) {
    const [h, bodyV] = await Promise.all([
      env.crypto.decryptTextVerified(msg.headersBlob, keys),
      env.crypto.decryptTextVerified(msg.bodyBlob, keys),
    ]);
    text = bodyV.text;
    if (h.signature === 'invalid' || bodyV.signature === 'invalid') sigStatus = 'failed';
    else if (h.signature === 'valid' && bodyV.signature === 'valid') sigStatus = 'good';
  } else {
    text = await env.crypto.decryptText(msg.bodyBlob);
  }
  await storeSetBody(id, text);
  // the text is kept; the message then shows no signature verdict
  if (sigStatus !== 'none') await storeSetMessageSig(id, sigStatus).catch(() => {});
  return { text, sigStatus };
}
