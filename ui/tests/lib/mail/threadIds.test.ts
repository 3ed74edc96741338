// The thread ids a received message's own header section names.
import { describe, expect, it } from 'vitest';
import { threadIdsOfSource } from '../../../src/lib/mail/threadIds';

describe('threadIdsOfSource', () => {
  it.each([
    ['Message-ID and folded References', 'Message-ID: <m3@x>\r\nReferences: <m1@x>\r\n <m2@x>\r\n\r\nbody', 'm3@x', ['m1@x', 'm2@x']],
    ['no References: the message In-Reply-To names', 'message-id:<m2@x>\nIn-Reply-To: <m1@x> (Dana)\n\nbody', 'm2@x', ['m1@x']],
    ['no Message-ID', 'Subject: Hi\r\nReferences: <m1@x>\r\n\r\n', null, ['m1@x']],
    ['a Message-ID without brackets is none', 'Message-ID: m3@x\r\n\r\n', null, []],
    ['headers of the body are not the message’s', 'Subject: Hi\r\n\r\nMessage-ID: <inner@x>\r\n', null, []],
    ['ids holding blanks are skipped', 'Message-ID: <m 3@x>\r\nReferences: <a b@x> <m1@x>\r\n\r\n', null, ['m1@x']],
  ])('%s', (_n, raw, messageId, references) => {
    expect(threadIdsOfSource(raw)).toEqual({ messageId, references });
  });
});
