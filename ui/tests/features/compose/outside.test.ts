// Passphrase-protected messages to outside addresses: the form checks, the request the
// service gets (opened again with the passphrase by OpenPGP.js), the verifier and the
// refusal texts.
import * as openpgp from 'openpgp';
import { beforeEach, describe, expect, it } from 'vitest';
import {
  SIZE_LIMIT,
  VERIFIER_SALT,
  checkForm,
  failureMessage,
  sendOutsideMessage,
  sizeCounter,
  verifierOf,
  withPicked,
  type OutsideForm,
} from '../../../src/features/compose/outside';
import { setCsrfTokens } from '../../../src/lib/service/csrf';
import { FakeBridge } from '../../support/fake-bridge';
import { FakeService } from '../../support/fake-service';

const form = (over: Partial<OutsideForm> = {}): OutsideForm => ({
  recipient: ' friend@example.org ',
  message: 'Hello',
  attachments: [],
  passphrase: 'long enough',
  confirmation: 'long enough',
  hint: '',
  expiryDays: 7,
  ...over,
});
const bytes = (n: number) => ({ name: `f${n}`, mime: 'application/octet-stream', bytes: new Uint8Array(n) });

describe('checking the form', () => {
  it.each([
    ['a missing dot', { recipient: 'a@b' }, 'Enter a valid recipient email address.'],
    ['white space in the address', { recipient: 'a b@c.d' }, 'Enter a valid recipient email address.'],
    ['nothing to send', { message: '   ' }, 'Add a message or at least one attachment.'],
    ['an attachment alone', { message: '', attachments: [bytes(1)] }, null],
    ['a passphrase of 7 (checked before the comparison)', { passphrase: '7 chars', confirmation: 'other' }, 'Use a passphrase of at least 8 characters.'],
    ['differing passphrases', { confirmation: 'long enougH' }, "The passphrases don't match."],
    ['exactly 2,097,152 bytes', { message: 'é', attachments: [bytes(SIZE_LIMIT - 2)] }, null],
    ['one byte more', { message: 'é', attachments: [bytes(SIZE_LIMIT - 1)] }, 'The message and attachments exceed the 2 MB limit.'],
  ])('%s', (_n, over, error) => {
    expect(checkForm(form(over))).toBe(error);
  });

  it('keeps the first ten picked files and counts in MiB', () => {
    const ten = withPicked(Array.from({ length: 9 }, (_, i) => bytes(i)), [bytes(100), bytes(101)]);
    expect(ten.map((a) => a.name)).toEqual([...Array.from({ length: 9 }, (_, i) => `f${i}`), 'f100']);
    expect(sizeCounter(SIZE_LIMIT + 1)).toBe('2.00 MB of 2 MB');
    expect(sizeCounter(1024 * 1024 * 1.5)).toBe('1.50 MB of 2 MB');
  });
});

describe('sending', () => {
  let svc: FakeService;
  beforeEach(() => {
    const bridge = new FakeBridge().install();
    svc = new FakeService(bridge);
    setCsrfTokens({ externalMessageMutate: 'XT' });
  });

  it('posts ciphertext the passphrase opens, the verifier, a trimmed hint and the expiry', async () => {
    svc.on('POST /api/external-messages', { status: 201, body: { expiresAt: '2026-03-10T00:00:00Z' } });
    const att = { name: 'n.txt', mime: 'text/plain', bytes: new TextEncoder().encode('note') };
    const r = await sendOutsideMessage(form({ attachments: [att], hint: '  our trip ', expiryDays: 14 }));
    expect(r).toEqual({ expiresAt: '2026-03-10T00:00:00Z' });
    const req = svc.requests[0]!;
    expect(svc.header(req, 'X-CSRF-Token')).toBe('XT');
    const doc = JSON.parse(req.body!);
    expect(Object.keys(doc)).toEqual(['recipientEmail', 'ciphertext', 'verifier', 'hint', 'ttlDays']);
    expect(doc).toMatchObject({ recipientEmail: 'friend@example.org', hint: 'our trip', ttlDays: 14 });
    expect(JSON.stringify(doc)).not.toContain('long enough');
    const message = await openpgp.readMessage({ armoredMessage: doc.ciphertext });
    const { data } = await openpgp.decrypt({ message, passwords: ['long enough'], format: 'binary' });
    expect(JSON.parse(new TextDecoder().decode(data as Uint8Array))).toEqual({ body: 'Hello', attachments: [{ name: 'n.txt', mime: 'text/plain', data: 'bm90ZQ==' }] });
    // AEAD-protected data under an Argon2 string-to-key.
    const skesk = message.packets.filterByTag(openpgp.enums.packet.symEncryptedSessionKey)[0] as unknown as { version: number; s2k: { type: string } };
    expect(skesk.version).toBe(6);
    expect(skesk.s2k.type).toBe('argon2');
    await expect(openpgp.decrypt({ message, passwords: ['wrong guess'] })).rejects.toThrow();
    // A blank hint goes as null.
    await sendOutsideMessage(form({ hint: '   ' }));
    expect(JSON.parse(svc.requests[1]!.body!).hint).toBeNull();
  });

  it('derives the verifier with the fixed salt', async () => {
    expect(VERIFIER_SALT).toHaveLength(38);
    const v = await verifierOf('long enough');
    expect(v).toHaveLength(44);
    // Argon2id, p=1, t=3, m=19456 KiB, 32 bytes: the value the recipient's side derives.
    expect(v).toBe('1U2TnjqvvthIJKtzrER7Zl6HCaU62Voe7ORO4M2kSZg=');
    expect(await verifierOf('long enougH')).not.toBe(v);
  });

  it.each([
    [429, { error: 'rate_limited' }, "You've reached your sending limit for now. Try again later."],
    [413, { error: 'too_large' }, 'The message is too large to send.'],
    [409, { error: 'recipient_busy' }, 'Too many messages to this address right now. Try again later.'],
    [400, { error: 'invalid_recipient' }, 'The recipient email address was rejected.'],
    [500, 'oops, not json', 'Could not send the message. Please try again.'],
  ])('shows status %i as its message', async (status, body, message) => {
    svc.on('POST /api/external-messages', { status, body });
    const err = await sendOutsideMessage(form()).catch((e) => e);
    expect(failureMessage(err)).toBe(message);
    if (status === 500) expect(err).toMatchObject({ name: 'ServiceError', status: 500, code: 'http_500', message: 'External message API error (500: http_500)' });
  });

  it('refuses without a cached token set, before anything is posted', async () => {
    setCsrfTokens(null);
    const err = await sendOutsideMessage(form()).catch((e) => e);
    expect(failureMessage(err)).toBe('Could not verify the request. Reconnect and try again.');
    expect(svc.requests).toEqual([]);
    expect(failureMessage('thrown text')).toBe('Could not send the message. Please try again.');
  });
});
