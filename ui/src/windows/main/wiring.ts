// The main window's objects and how they reach the native side, the service and each other:
// the compose queue, the sync run, the address book, the session around the sign-in screen's
// machine, and what the composer gets of the contacts. One call per window; the frame keeps
// the result.
import { writable } from 'svelte/store';
import type { SignIn } from '../../features/auth/signin';
import { boardUnreadTotal, flushBoardOutbox, pullBoards } from '../../features/chat/boards';
import { requestCode, verifyCode } from '../../features/auth/service';
import { followServiceKeyCopy } from '../../features/auth/keyCopy';
import { unlockCached, unlockWithKey } from '../../features/auth/unlock';
import type { ComposerDeps } from '../../features/compose/composer';
import { ComposeQueue } from '../../features/compose/queue';
import { ContactsStore } from '../../features/contacts/store';
import { NO_CSRF } from '../../features/contacts/sync';
import { downloadMissingAttachments } from '../../features/mail/attachments';
import { MailViews, type ComposerAccess } from '../../features/mail/mailViews';
import { defaultSenderMailbox } from '../../features/mail/navigation';
import { downloadMissingBodies, listFolderMessages, setServiceBodyFetcher, toAccount } from '../../features/mail/store';
import { cryptoProvider } from '../../lib/crypto/provider';
import { describeError } from '../../lib/errors/describe';
import { localFilesSource } from '../../lib/files/local';
import { noUploadNotices, type UploadNotices } from '../../lib/files/notices';
import { drainDeferringConflicts, syncFiles } from '../../lib/files/sync';
import { fetchServiceBodyVerified } from '../../lib/mail/delivered';
import { nativeConfirm, setAsideAccount, wipeAccount } from '../../lib/native/app';
import { emit } from '../../lib/native/bridge';
import { cachedKeyPresent, cryptoIsUnlocked, cryptoMatchesAccount } from '../../lib/native/crypto';
import { driveStatus, driveUnsent } from '../../lib/native/drive';
import { SYNC_DONE } from '../../lib/native/events';
import { imapFetch, imapFetchFolder, storeListExternalAccounts } from '../../lib/native/external';
import { signOut as nativeSignOut } from '../../lib/native/net';
import { storeListOutbox } from '../../lib/native/offline';
import { storeCheckIntegrity, storeKvGet, storeListAccounts } from '../../lib/native/store';
import { csrfTokens, loadCsrfTokens } from '../../lib/service/csrf';
import { setDeviceRemovedHandler, setSessionExpiredHandler } from '../../lib/service/fetch';
import { currentIdentity, hasPermission, loadIdentityCache, reloadIdentity, saveIdentityCache, setIdentity } from '../../lib/service/identity';
import { appLog } from '../../lib/service/log';
import { persistSession } from '../../lib/service/cookieSession';
import { registerThisDevice, unregisterThisDevice } from '../../features/settings/devices';
import { wireDrive } from './drive';
import { afterPaint } from '../../lib/paint';
import { MainSession } from './session';
import { SyncEngine } from './syncCycle';
import { refreshMailStructure } from '../../features/mail/structure';

/// The window's objects around the sign-in screen's machine (made with the first bundle,
/// signInWiring.ts).
export function wireMainWindow(signin: SignIn) {
  // The compose queue of this window: the composer's Send and every sync run drain it.
  const composeQueue = new ComposeQueue({ keyForEmail: (e) => contacts.keyForEmail(e), keyCantEncrypt: (e) => contacts.keyCantEncrypt(e) });
  // The page's sync run; the compose, boards and files steps join it as their areas come.
  const engine = new SyncEngine({
    flushCompose: () => composeQueue.flushComposeQueue(),
    filesStep: (ctx) => syncFiles(ctx, ctx.force),
    flushBoards: (ctx) => flushBoardOutbox(ctx),
    pullBoards: (ctx, list) => pullBoards(ctx, list),
    drainDeferringConflicts: (ctx) => drainDeferringConflicts(ctx),
  });
  // The upload events, kept for the drive controls.
  const uploads = writable<UploadNotices>(noUploadNotices());
  // The drive's button, dialogs and notices; its questions end in a sign-out without asking,
  // or a quit that saves the composer's draft first.
  const drive = wireDrive(uploads, (error) => session.signOut(false, error), (go) => session.quit(go));
  // A service body not cached yet is fetched, its sender's signature checked, and stored.
  setServiceBodyFetcher(async (id) => (await fetchServiceBodyVerified(id)).text);

  // The address book of this window. Its own pushes need a CSRF answer of the service.
  const contacts = new ContactsStore({
    csrf: async () => {
      const t = await csrfTokens();
      if (!t) throw new Error(NO_CSRF);
      return typeof t.contactsMutate === 'string' ? t.contactsMutate : '';
    },
    listOutbox: storeListOutbox,
  });

  const session: MainSession = new MainSession({
    log: appLog,
    reloadIdentity,
    currentIdentity,
    setIdentity,
    loadIdentityCache,
    saveIdentityCache,
    matchesAccount: cryptoMatchesAccount,
    setAside: setAsideAccount,
    cachedKeyPresent,
    followKeyCopy: (u) => followServiceKeyCopy(u),
    lockKey: () => cryptoProvider().lockSession(),
    isUnlocked: cryptoIsUnlocked,
    unlockCached: (u, p) => unlockCached(u, p),
    signOutNative: nativeSignOut,
    wipeAccount,
    kvGet: storeKvGet,
    checkIntegrity: storeCheckIntegrity,
    listAccounts: storeListAccounts,
    listFolder: listFolderMessages,
    afterPaint,
    outboxCount: async () => (await storeListOutbox()).length,
    unreadBoards: boardUnreadTotal,
    requestCode,
    verifyCode,
    persistSession,
    installHandlers: (expired, removed) => {
      setSessionExpiredHandler(expired);
      setDeviceRemovedHandler(removed);
    },
    loadCsrfTokens,
    cycle: async () => {
      const r = await engine.runSyncCycle();
      // The run may have pulled contacts: the open screen shows them.
      if (contacts.current.loaded) contacts.refreshFromStore().catch(() => {});
      return r;
    },
    filesCycle: () => engine.syncFilesOnly(),
    lockedDrain: () => engine.drainDeferringConflicts(),
    deviceCheck: async () => ((await registerThisDevice()) === 'revoked' ? 'revoked' : 'ok'),
    describe: describeError,
    emitDone: (p) => {
      // the other windows hear of the next sync
      emit(SYNC_DONE, p).catch(() => {});
    },
    loadContacts: () => contacts.load(),
    driveAfterEntry: () => drive.controls.entered(),
    driveAfterUnlock: () => drive.controls.unlocked(),
    driveAsksAtSignOut: () => drive.controls.asksAtSignOut(),
    applyFontScale: (px) => {
      document.documentElement.style.fontSize = `${px}px`;
    },
    hidden: () => document.visibilityState === 'hidden',
    signedOut: (notice, error) => {
      contacts.reset();
      signin.reset(notice, error);
    },
    listExternalAccounts: storeListExternalAccounts,
    imapFetch,
    imapFetchFolder,
    hasPermission,
    driveStatus,
    driveUnsent,
    confirmNative: (title, message) => nativeConfirm(title, message, 'warning'),
    unregisterDevice: unregisterThisDevice,
    // The bodies, then the attachments still missing, while signed in, unlocked and
    // online; failures are their own.
    prefetch: () => {
      const go = () => session.signedIn && session.current.online;
      downloadMissingBodies(go)
        .then(() => downloadMissingAttachments(go))
        // what is missing is downloaded at the next sync
        .catch(() => {});
    },
  });

  // What the composer gets of the address book and the files.
  const composerDeps: ComposerDeps = {
    queue: composeQueue,
    contacts: () => contacts.current.contacts,
    keyForEmail: (e) => contacts.keyForEmail(e),
    loadContacts: () => contacts.ensureLoaded(),
    addContact: async (r) => {
      await contacts.add({ name: r.name, emails: r.emails, phone: '', note: '', category: '', publicKeyArmored: '' });
    },
    addEmailToContact: (id, email) => contacts.addEmail(id, email),
    filesSource: localFilesSource(),
  };

  return { composeQueue, engine, contacts, signin, session, composerDeps, uploads, drive };
}

/// The mail views over the session's state; they reach the composer through `composer`.
export function wireMailViews(session: MainSession, engine: SyncEngine, composer: ComposerAccess): MailViews {
  return new MailViews({
    accounts: () => session.current.accounts.map(toAccount),
    accountId: () => session.current.selectedAccountId,
    folderId: () => session.current.selectedFolderId,
    messages: () => session.current.messages,
    setMessages: (messages) => session.set({ messages }),
    openId: () => session.current.openMessageId || null,
    setOpenId: (id) => session.set({ openMessageId: id ?? '' }),
    online: () => session.current.online,
    reloadList: () => session.reloadList(),
    reloadAccounts: () => session.reloadAccounts(),
    forcedCycle: () => engine.runSyncCycle(true),
    fullCycle: () => session.sync.runSync(),
    structureRefresh: () => refreshMailStructure(),
    reportError: (syncError) => session.set({ syncError }),
    composer,
    defaultSender: () => defaultSenderMailbox(session.current.accounts),
  });
}
