// Server drafts: sealed to the own key alone, attachments uploaded once.
import { beforeEach, describe, expect, it } from 'vitest';
import { buildDraft, encryptDraftAttachment, markDraftAttachmentsStored, storedDraftAttachmentIds } from '../../../src/features/compose/drafts';
import { FakeSendCrypto, OWN, fixedEnv, message, open } from '../../support/fake-send-crypto';

let crypto: FakeSendCrypto;
beforeEach(() => {
  crypto = new FakeSendCrypto();
});

describe('drafts', () => {
  it('seals everything to the own key alone and uploads only the attachments not yet stored', async () => {
    const env = fixedEnv(crypto);
    const a = await encryptDraftAttachment({ filename: 'a.txt', contentType: 'text/plain', bytes: new Uint8Array([1, 2]) }, OWN, env);
    const b = await encryptDraftAttachment({ filename: 'b.txt', contentType: 'text/plain', bytes: new Uint8Array([3]) }, OWN, env);
    expect(JSON.parse(open(a.ciphertextBlob).text)).toEqual({ filename: 'a.txt', contentType: 'text/plain', contentBase64: 'AQI=' });
    markDraftAttachmentsStored([a]);
    expect(storedDraftAttachmentIds([a, b])).toEqual([a.id]);
    const d = await buildDraft(message({ to: ['x@y.example'], bcc: ['z@y.example'], bodyHtml: '<p>x</p>', origin: { id: 'm9', kind: 'forward' } }), 'me@q.example', OWN, null, [a, b], { encrypt: true, sign: false }, env);
    expect(d.attachments).toEqual([{ id: b.id, sizeBytes: 1, ciphertextBlob: b.ciphertextBlob }]);
    for (const blob of [d.headersBlob, d.bodyBlob, d.rawBlob]) expect(open(blob)).toMatchObject({ keys: [OWN], sign: true });
    const headers = JSON.parse(open(d.headersBlob).text);
    expect(Object.keys(headers)).toEqual(['from', 'to', 'cc', 'bcc', 'subject', 'date', 'messageId', 'inReplyTo', 'references', 'bodyHtml', 'origin', 'attachments', 'encrypt', 'sign']);
    // The composer's choices go with the draft and come back with it.
    expect([headers.encrypt, headers.sign]).toEqual([true, false]);
    expect(headers.attachments.map((x: { id: string }) => x.id)).toEqual([a.id, b.id]);
    crypto.unlocked = false;
    await expect(buildDraft(message(), 'me@q.example', OWN, null, [], undefined, env)).rejects.toMatchObject({ code: 'keyring_locked' });
  });
});
