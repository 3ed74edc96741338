// The reader's reach into the rest of the app: the store, the service, the crypto
// provider, the image proxy and the native dialogs.
import { cryptoProvider } from '../../lib/crypto/provider';
import { parseRawMessage } from '../../lib/html/message';
import { getImageProxy } from '../../lib/html/proxy';
import { canViewKind, isTooBigToPreview } from '../../components/viewers/kinds';
import { writeFile, writeTextFile } from '../../lib/native/app';
import { dialogSave } from '../../lib/native/shell';
import { cachedCsrfTokens } from '../../lib/service/csrf';
import { currentIdentity } from '../../lib/service/identity';
import { getRawMessage } from '../../lib/service/mailbox';
import { ensureAttachmentsCached, fetchServiceAttachment } from './attachments';
import { addBlockedSenders } from './blocklist';
import type { BlocklistAccess, ReaderAttachment, ReaderDeps } from './reader';
import {
  cachedAttachmentBase64,
  getCachedHtml,
  getCachedRaw,
  getMessageHeaders,
  listCachedAttachments,
  setMessageFlag,
} from './store';

/// The preview layer shows what the file viewer has a viewer for, within the kind's size
/// limit; everything else is saved.
export const canPreviewAttachment = (a: ReaderAttachment): boolean =>
  canViewKind(a.contentType, a.filename) && !isTooBigToPreview(a.contentType, a.filename, a.size);

/// Blocking through the user's blocklist: it needs the own public key and the token.
export const serviceBlocklist: BlocklistAccess = {
  ready: () => Boolean(currentIdentity()?.publicKeyArmored && cachedCsrfTokens()?.blocklistMutate),
  add: async (entries) => {
    const key = currentIdentity()?.publicKeyArmored ?? '';
    const token = cachedCsrfTokens()?.blocklistMutate ?? '';
    await addBlockedSenders(entries, key, token);
  },
};

export function readerDeps(extra: Pick<ReaderDeps, 'blocklist' | 'contactKeys'> = {}): ReaderDeps {
  return {
    blocklist: extra.blocklist ?? serviceBlocklist,
    contactKeys: extra.contactKeys,
    settings: () => {
      const s = currentIdentity()?.settings;
      return {
        allowImagesInMail: s?.allowImagesInMail === true,
        mailViewHtml: s?.mailViewHtml === true,
        proxyRemoteImages: s?.proxyRemoteImages === true,
      };
    },
    getHeaders: getMessageHeaders,
    ensureAttachmentsCached,
    fetchRaw: async (id) => cryptoProvider().decryptText((await getRawMessage(id)).rawBlob),
    parseRaw: parseRawMessage,
    listCachedAttachments,
    getCachedHtml,
    getCachedRaw,
    cachedAttachmentBase64,
    fetchServiceAttachment,
    getImageProxy,
    setFlag: setMessageFlag,
    saveDialog: (defaultPath) => dialogSave({ defaultPath }),
    writeFile: async (path, b64) => {
      await writeFile(path, b64);
    },
    writeTextFile: async (path, text) => {
      await writeTextFile(path, text);
    },
    canPreview: canPreviewAttachment,
    isOwnAddress: (email) => {
      const own = currentIdentity()?.primaryEmail.trim().toLowerCase() ?? '';
      return own !== '' && email.trim().toLowerCase() === own;
    },
  };
}
