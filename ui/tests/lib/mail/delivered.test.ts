// Reading a message delivered by the service, with the sender's signature checked once.
import { beforeEach, describe, expect, it } from 'vitest';
import { clearSenderKeyCache, fetchServiceBodyVerified } from '../../../src/lib/mail/delivered';
import { FakeBridge } from '../../support/fake-bridge';
import { FakeSendCrypto, OWN, fixedEnv, user } from '../../support/fake-send-crypto';
import { FakeService } from '../../support/fake-service';

let crypto: FakeSendCrypto;
beforeEach(() => {
  crypto = new FakeSendCrypto();
});

describe('reading a delivered service message', () => {
  it.each([
    ['a service sender with a good signature', 'quorvelle', 'valid', 'good', 1],
    ['a service sender with a bad signature', 'quorvelle', 'invalid', 'failed', 1],
    ['mail that came from outside', 'external', 'valid', 'none', 0],
  ] as const)('%s', async (_n, source, verdict, status, lookups) => {
    const bridge = new FakeBridge().install();
    const svc = new FakeService(bridge);
    clearSenderKeyCache();
    crypto.verdict = verdict;
    const env = fixedEnv(crypto);
    const headersBlob = await crypto.encryptToKeys(JSON.stringify({ from: [{ name: null, email: 'Bob@quorvelle.com' }], source }), [OWN]);
    const bodyBlob = await crypto.encryptToKeys('the text', [OWN]);
    svc.on('GET /api/mailbox/messages/m%2F1', { body: { headersBlob, bodyBlob, attachments: [], mailbox: null } });
    svc.on('POST /api/keys/lookup', { body: { internal: [user('bob', { signerKeys: ['SIGN-bob'] })], external: [] } });
    bridge.answer('store_set_body', null).answer('store_set_message_sig', null);
    expect(await fetchServiceBodyVerified('m/1', env)).toEqual({ text: 'the text', sigStatus: status });
    // A second read asks the service for the sender's keys no more.
    await fetchServiceBodyVerified('m/1', env);
    expect(svc.requests.filter((r) => r.path === '/api/keys/lookup')).toHaveLength(lookups);
    expect(bridge.callsOf('store_set_body')[0]).toEqual({ id: 'm/1', body: 'the text' });
    expect(bridge.callsOf('store_set_message_sig')).toEqual(status === 'none' ? [] : [{ id: 'm/1', sigStatus: status }, { id: 'm/1', sigStatus: status }]);
  });
});
