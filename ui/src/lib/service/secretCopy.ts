// Copying a secret (a password, a code) to the clipboard, cleared again later.
import { SECRET_CLIPBOARD_SECONDS } from '../config';
import { secretClipboardCopy } from '../native/app';

type SecretCopy = (text: string) => Promise<void>;
let secretCopyHook: SecretCopy | null = null;

/// Installed at start-up: the native side clears the clipboard later if it still holds it.
export function installSecretCopy(): void {
  secretCopyHook = async (text) => {
    await secretClipboardCopy(text, SECRET_CLIPBOARD_SECONDS);
  };
}

export async function copySecret(text: string): Promise<void> {
  if (!secretCopyHook) throw new Error('secret copy is not installed');
  await secretCopyHook(text);
}
