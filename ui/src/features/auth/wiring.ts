// The sign-in screen's machine over the native side and the service, made by the main window
// with its first bundle so that the card paints before the rest of the window loads (right
// after the first frame). It enters the application through the window's session once that
// is there.
import { SignIn } from './signin';
import { requestCode, verifyCode } from './service';
import { unlockCached, unlockWithKey } from './unlock';
import { cryptoProvider } from '../../lib/crypto/provider';
import { isTrusted, setTrusted } from '../../lib/native/app';
import { cachedKeyPresent, cryptoIsUnlocked } from '../../lib/native/crypto';
import { openUrl } from '../../lib/native/shell';
import { getServiceBase } from '../../lib/service/fetch';

export interface Entering {
  enter(username: string): Promise<void>;
}

export function wireSignIn(): { signin: SignIn; sessionReady: (session: Entering) => void } {
  let ready: (session: Entering) => void = () => {};
  const session = new Promise<Entering>((resolve) => (ready = resolve));
  const signin = new SignIn({
    cachedKeyPresent,
    isTrusted,
    requestCode,
    verifyCode,
    unlockWithKey: (u, blob, p, cache) => unlockWithKey(u, blob, p, cache),
    unlockCached: (u, p) => unlockCached(u, p),
    setTrusted,
    // An unlock before the rest of the window has loaded waits for it.
    enter: async (u) => (await session).enter(u),
    isUnlocked: cryptoIsUnlocked,
    lock: () => cryptoProvider().lockSession(),
    openUrl,
    serviceBase: getServiceBase,
  });
  return { signin, sessionReady: ready };
}
