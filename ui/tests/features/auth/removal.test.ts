// The texts of removing the account from this computer.
import { describe, expect, it } from 'vitest';
import { nativeRemovalMessage, removalProtocols, typedConfirmed, typedRemovalTexts } from '../../../src/features/auth/removal';

describe('removal texts', () => {
  it('names IMAP and POP once each; "yes " in lower case confirms', () => {
    expect(removalProtocols([{ protocol: 'imap' }, { protocol: 'pop3' }, { protocol: 'IMAP' }])).toEqual(['IMAP', 'POP']);
    expect([typedConfirmed('yes '), typedConfirmed(' YES'), typedConfirmed('ye'), typedConfirmed('yes!')]).toEqual([true, true, false, false]);
    expect(typedRemovalTexts('').detail).toMatch(/^Removing this account deletes/);
  });

  it('the native confirmation mentions the drive only when it keeps copies here', () => {
    const drive = { supported: true, attached: true, mountpoint: '/m', warned: true, copiesOnDisk: true, leftOnDisk: false };
    expect(nativeRemovalMessage('ann', { ...drive, copiesOnDisk: false }, ['a'])).not.toContain('drive');
    expect(nativeRemovalMessage('ann', drive, ['a.txt', 'b.txt'])).toMatch(
      /\n\nThe Quorvelle drive is removed from this computer too\. These files on it aren’t in Quorvelle yet and are kept on this computer: a\.txt, b\.txt\.$/,
    );
  });
});
