// The mailbox API client against a fake service behind the fake bridge.
import { beforeEach, describe, expect, it } from 'vitest';
import { cachedCsrfTokens, csrfTokens, loadCsrfTokens, setCsrfTokens } from '../../../src/lib/service/csrf';
import * as mb from '../../../src/lib/service/mailbox';
import { FakeBridge, NATIVE } from '../../support/fake-bridge';
import { FakeService } from '../../support/fake-service';
import { ServiceError } from '../../../src/lib/service/error';
import { NativeError } from '../../../src/lib/native/bridge';

let fake: FakeBridge;
let svc: FakeService;
beforeEach(() => {
  fake = new FakeBridge().install();
  svc = new FakeService(fake);
  mb.clearPublicKeyCache();
  setCsrfTokens(null);
});

const last = () => svc.requests.at(-1)!;

describe('requests', () => {
  it.each([
    ['delete mailbox', () => mb.deleteMailbox('m/1', 'T'), 'DELETE /api/mailboxes/m%2F1', undefined],
    ['create alias', () => mb.createAlias('d', 'me', 'm1', 'T'), 'POST /api/aliases', { domainId: 'd', localPart: 'me', targetId: 'm1' }],
    ['list folders of a mailbox', () => mb.listFolders('a b'), 'GET /api/mailbox/folders?mailbox=a%20b', undefined],
    ['create folder', () => mb.createFolder('H', 'T'), 'POST /api/mailbox/folders', { headersBlob: 'H' }],
    ['create folder in a mailbox', () => mb.createFolder('H', 'T', 'm1'), 'POST /api/mailbox/folders', { headersBlob: 'H', mailboxId: 'm1' }],
    ['rename folder', () => mb.renameFolder('f?1', 'H', 'T'), 'PATCH /api/mailbox/folders/f%3F1', { headersBlob: 'H' }],
    ['get raw text', () => mb.getRawMessage('m?x'), 'GET /api/mailbox/messages/m%3Fx/raw', undefined],
    ['delete forever', () => mb.deleteMessageForever('m1', 'T'), 'DELETE /api/mailbox/messages/m1/permanent', undefined],
    ['empty trash', () => mb.emptyTrash('T'), 'DELETE /api/mailbox/trash', undefined],
    ['empty trash of a mailbox', () => mb.emptyTrash('T', 'm1'), 'DELETE /api/mailbox/trash?mailbox=m1', undefined],
    ['save settings', () => mb.saveMailboxSettings('m1', { senderName: 'A', signatureBlob: null, ooo: { enabled: false, subject: '', body: '' } }, 'T'), 'PUT /api/mailboxes/m1/settings', { senderName: 'A', signatureBlob: null, ooo: { enabled: false, subject: '', body: '' } }],
  ])('%s', async (_, run, route, body) => {
    svc.on(route, { body: {} });
    await run();
    const r = last();
    expect(`${r.method} ${r.path}`).toBe(route);
    expect(svc.header(r, 'X-CSRF-Token')).toBe(route.startsWith('GET') ? undefined : 'T');
    if (body === undefined) expect(r.body).toBeUndefined();
    else {
      expect(JSON.parse(r.body!)).toEqual(body);
      expect(svc.header(r, 'Content-Type')).toBe('application/json');
    }
  });

  it('reads answers and the new draft id', async () => {
    svc.on('GET /api/mailbox/messages/m1', { body: { headersBlob: 'H', bodyBlob: 'B', attachments: [{ id: 'a' }], mailbox: 'm' } });
    svc.on('POST /api/mailbox/draft', { body: { id: 'd2' } });
    expect((await mb.getMessage('m1')).attachments).toEqual([{ id: 'a' }]);
    const save = { draft: { headersBlob: 'H', bodyBlob: 'B', rawBlob: 'R', attachments: [] }, mailboxId: null, replaceId: 'd1', keepAttachmentIds: ['a'] };
    expect(await mb.saveDraft(save, 'T')).toBe('d2');
    expect(JSON.parse(last().body!)).toEqual(save);
  });
});

describe('failures', () => {
  it('a non-2xx answer is a ServiceError with its status, code and body; "with text" calls keep the body', async () => {
    svc.on('GET /api/mailboxes/overview', { status: 403, body: { error: 'forbidden' } });
    svc.on('POST /api/mailboxes', { status: 409, body: { error: 'taken' } });
    svc.on('DELETE /api/aliases/a1', { status: 500, body: 'oops' });
    const overview = await mb.mailboxOverview().catch((e) => e);
    expect(overview).toBeInstanceOf(ServiceError);
    expect(overview).toMatchObject({ name: 'ServiceError', status: 403, code: 'forbidden', body: '{"error":"forbidden"}', message: 'Mailbox API error (403)' });
    await expect(mb.createMailbox('d', 'x', 'T')).rejects.toMatchObject({ status: 409, message: '{"error":"taken"}' });
    await expect(mb.deleteAlias('a1', 'T')).rejects.toMatchObject({ status: 500, code: 'http_500', message: 'Mailbox API error (500)' });
  });

  it('a request that does not complete is status 0 with the transport text', async () => {
    svc.down = NATIVE.unreachable;
    await expect(mb.listAliases()).rejects.toMatchObject({ name: 'ServiceError', status: 0, code: 'network_error', message: NATIVE.unreachable });
  });
});

describe('send', () => {
  const request = { to: ['bo@q.test'], headersBlob: 'H' };

  it('without blobs goes as JSON; an empty idempotency key sends no header', async () => {
    svc.on('POST /api/mailbox/send', { body: {} });
    await mb.sendMessage({ ...request, blobs: {} }, 'T', '');
    const r = last();
    expect(r.multipart).toBe(false);
    expect(JSON.parse(r.body!)).toEqual(request);
    expect(svc.header(r, 'Idempotency-Key')).toBeUndefined();
    expect(svc.header(r, 'X-CSRF-Token')).toBe('T');
  });

  it('with one blob is a multipart form of exactly two fields', async () => {
    svc.on('POST /api/mailbox/send', { body: {} });
    const bytes = new Uint8Array([1, 2, 3, 255]);
    await mb.sendMessage({ ...request, blobs: { att0: bytes } }, 'T', 'op-1');
    const r = last();
    expect(r.multipart).toBe(true);
    expect(r.fields).toEqual([['payload', JSON.stringify(request)]]);
    expect(r.files).toHaveLength(1);
    expect(r.files![0]).toMatchObject({ name: 'blobs[att0]', filename: 'att0.pgp', mime: 'application/octet-stream' });
    expect(r.files![0]!.bytes).toEqual(bytes);
    expect(svc.header(r, 'Idempotency-Key')).toBe('op-1');
    expect(svc.header(r, 'Content-Type')).toBeUndefined();
  });

  it('a refused send keeps the service error document', async () => {
    svc.on('POST /api/mailbox/send', { status: 422, body: { error: 'recipient_not_found', address: 'x@q.test' } });
    const e = await mb.sendMessage(request, 'T').catch((x) => x);
    expect(JSON.parse(e.message)).toEqual({ error: 'recipient_not_found', address: 'x@q.test' });
  });
});

describe('public keys', () => {
  it('are cached on success only', async () => {
    let status = 500;
    svc.on('GET /api/keys/bo/public', () => ({ status, body: { publicKeyArmored: 'KEY-BO' } }));
    const e = await mb.publicKeyOf('bo').catch((x) => x);
    expect(e).toBeInstanceOf(ServiceError);
    expect(e).toMatchObject({ status: 500, message: 'public key lookup failed (500) for bo' });
    status = 200;
    expect(await mb.publicKeyOf('bo')).toBe('KEY-BO');
    expect(await mb.publicKeyOf('bo')).toBe('KEY-BO');
    expect(svc.requests.filter((r) => r.path === '/api/keys/bo/public')).toHaveLength(2);
    expect(svc.header(svc.requests[0]!, 'X-CSRF-Token')).toBeUndefined();
  });

  it('an answer without a key is "no public key", status 404; a transport failure is unchanged', async () => {
    svc.on('GET /api/keys/cy/public', { body: { publicKeyArmored: '' } });
    await expect(mb.publicKeyOf('cy')).rejects.toMatchObject({ name: 'ServiceError', status: 404, code: 'no_public_key', message: 'no public key for cy' });
    svc.down = NATIVE.unreachable;
    await expect(mb.publicKeyOf('dee')).rejects.toEqual(new NativeError(NATIVE.unreachable));
  });

  it('key sets of a mailbox: the share key alone, else the members, looked up once each', async () => {
    svc.on('GET /api/keys/bo/public', { body: { publicKeyArmored: ' KEY-BO\n' } });
    svc.on('GET /api/keys/cy/public', { body: { publicKeyArmored: 'KEY-CY' } });
    svc.on('GET /api/keys/ada/public', { body: { publicKeyArmored: 'KEY-ADA' } });
    const shared = { id: 'm', email: 'team@q.test', sharedWith: ['bo', 'ada', 'cy', 'bo', ''] };
    expect(await mb.mailboxKeysForOthers(shared, 'ada')).toEqual([' KEY-BO\n', 'KEY-CY']);
    // Oneself may be listed among the members: the same key goes once.
    expect(await mb.mailboxKeysWithSelf(shared, 'KEY-ADA ')).toEqual(['KEY-ADA', 'KEY-BO', 'KEY-CY']);
    const withShare = { ...shared, share: { publicKeyArmored: 'SHARE ' } };
    expect(await mb.mailboxKeysForOthers(withShare, 'ada')).toEqual(['SHARE ']);
    expect(await mb.mailboxKeysWithSelf(withShare, 'OWN')).toEqual(['SHARE']);
    expect(await mb.mailboxKeysWithSelf(null, 'OWN')).toEqual(['OWN']);
    expect(svc.requests.filter((r) => r.path.startsWith('/api/keys/'))).toHaveLength(3);
  });
});

describe('CSRF tokens', () => {
  it('load once, survive a failed reload, and are sent by no token header', async () => {
    let status = 200;
    let n = 0;
    svc.on('GET /api/auth/csrf-token', () => ({ status, body: { mailboxMutate: `m${++n}` } }));
    expect(cachedCsrfTokens()).toBeNull();
    expect((await csrfTokens())?.mailboxMutate).toBe('m1');
    expect((await csrfTokens())?.mailboxMutate).toBe('m1');
    expect(svc.requests).toHaveLength(1);
    expect(svc.header(svc.requests[0]!, 'X-CSRF-Token')).toBeUndefined();
    status = 503;
    await loadCsrfTokens();
    expect(cachedCsrfTokens()?.mailboxMutate).toBe('m1');
    svc.down = NATIVE.unreachable;
    await loadCsrfTokens();
    expect(cachedCsrfTokens()?.mailboxMutate).toBe('m1');
  });

  it('stay "not ready" while the service cannot give them', async () => {
    svc.on('GET /api/auth/csrf-token', { status: 500 });
    expect(await csrfTokens()).toBeNull();
  });
});
