// What a saved draft's body reads as when it opens again.
import { describe, expect, it } from 'vitest';
import { draftBody, draftToggles } from '../../../src/features/mail/openings';

describe('draftBody', () => {
  it('keeps what the user wrote, a JSON snippet included, and reads the JSON form by its member', () => {
    const cases: Array<[string, string]> = [
      ['Three options so far.', 'Three options so far.'],
      ['{"name": "value", "count": 2}', '{"name": "value", "count": 2}'],
      ['{}', '{}'],
      ['[1, 2]', '[1, 2]'],
      ['42', '42'],
      ['{"text": "from the text member"}', 'from the text member'],
      ['{"body": "from the body member"}', 'from the body member'],
      ['{"text": 5, "body": "body wins over a text that is no text"}', 'body wins over a text that is no text'],
      ['{ not json', '{ not json'],
    ];
    for (const [raw, body] of cases) expect(draftBody(raw), raw).toBe(body);
  });
});

describe('draftToggles', () => {
  it('gives back the Encrypt and Sign choices a draft was saved with, and none for a draft without them', () => {
    expect(draftToggles({ encrypt: true, sign: false })).toEqual({ encrypt: true, sign: false });
    expect(draftToggles({ sign: true })).toEqual({ sign: true });
    expect(draftToggles({ subject: 'older draft' })).toEqual({});
    expect(draftToggles({ encrypt: 'yes', sign: 1 })).toEqual({});
  });
});

describe('withSourceThread', () => {
  it('gives an external message the ids of its kept source; service headers and a missing source stay as they are', async () => {
    const { FakeBridge } = await import('../../support/fake-bridge');
    const { withSourceThread } = await import('../../../src/features/mail/openings');
    const bridge = new FakeBridge().install();
    bridge.answer('store_get_raw', 'From: d@x\r\nMessage-ID: <m2@x>\r\nReferences: <m1@x>\r\n\r\nHi');
    expect(await withSourceThread('ext:a:INBOX:7', { subject: 'S' })).toEqual({ subject: 'S', messageId: 'm2@x', references: ['m1@x'] });
    const service = { subject: 'S', messageId: 'own@q' };
    expect(await withSourceThread('m1', service)).toBe(service);
    bridge.fail('store_get_raw', 'message not found');
    const kept = { subject: 'S' };
    expect(await withSourceThread('ext:a:INBOX:8', kept)).toBe(kept);
  });
});
