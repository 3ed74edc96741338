import { get } from 'svelte/store';
import { beforeEach, describe, expect, it } from 'vitest';
import { online } from '../../../src/lib/service/connectivity';
import { normaliseHeaders, relayFetch } from '../../../src/lib/service/relay';
import { FakeBridge, NATIVE } from '../../support/fake-bridge';
import { NativeError } from '../../../src/lib/native/bridge';

const URL_ = 'https://api.quorvelle.com/api/x';
const OK = { status: 200, headers: [], body: '' };

let fake: FakeBridge;
beforeEach(() => {
  fake = new FakeBridge().answer('http_request', OK).answer('http_request_multipart', OK).install();
  online.set(true);
});

const req = (cmd = 'http_request') => fake.callsOf(cmd)[0]!.req as Record<string, unknown>;

describe('header forms', () => {
  it.each([
    ['none', undefined, []],
    ['a list of pairs', [['X-A', '1'], ['X-A', '2']], [['X-A', '1'], ['X-A', '2']]],
    ['a plain object', { 'X-CSRF-Token': 't', Accept: 'application/json' }, [['X-CSRF-Token', 't'], ['Accept', 'application/json']]],
    ['a Headers object', new Headers({ 'X-One': 'a' }), [['x-one', 'a']]],
  ])('%s', async (_, headers, pairs) => {
    expect(normaliseHeaders(headers as never)).toEqual(pairs);
    await relayFetch(URL_, { headers: headers as never });
    expect(req().headers).toEqual(pairs);
  });
});

describe('body forms', () => {
  it('sends no body and GET by default', async () => {
    await relayFetch(URL_);
    expect(req()).toEqual({ method: 'GET', url: URL_, headers: [] });
  });

  it('sends a text body as body', async () => {
    await relayFetch(URL_, { method: 'POST', body: '{"a":1}' });
    expect(req()).toEqual({ method: 'POST', url: URL_, headers: [], body: '{"a":1}' });
  });

  it.each([
    ['a byte array', () => new Uint8Array([0, 255, 1])],
    ['a byte buffer', () => new Uint8Array([0, 255, 1]).buffer],
    ['a view on part of a buffer', () => new DataView(new Uint8Array([9, 0, 255, 1, 9]).buffer, 1, 3)],
    ['a blob', () => new Blob([new Uint8Array([0, 255, 1])])],
  ])('sends %s as bodyB64', async (_, make) => {
    await relayFetch(URL_, { method: 'PUT', body: make() as BodyInit });
    expect(req()).toEqual({ method: 'PUT', url: URL_, headers: [], bodyB64: 'AP8B' });
  });

  it('sends form data as multipart fields and files, without any content type header', async () => {
    const form = new FormData();
    form.append('sizeBytes', '3');
    form.append('ciphertext', new Blob([new Uint8Array([1, 2, 3])], { type: 'application/pgp-encrypted' }), 'c.pgp');
    form.append('anon', new Blob([new Uint8Array([4])]));
    form.append('named', new File([new Uint8Array([5])], ''));
    await relayFetch(URL_, {
      body: form,
      headers: [
        ['Content-Type', 'multipart/form-data'],
        ['content-TYPE', 'x'],
        ['X-CSRF-Token', 't'],
      ],
    });
    expect(fake.callsOf('http_request')).toHaveLength(0);
    expect(req('http_request_multipart')).toEqual({
      method: 'POST',
      url: URL_,
      headers: [['X-CSRF-Token', 't']],
      fields: [['sizeBytes', '3']],
      files: [
        { name: 'ciphertext', filename: 'c.pgp', mime: 'application/pgp-encrypted', dataB64: 'AQID' },
        { name: 'anon', filename: 'blob', mime: 'application/octet-stream', dataB64: 'BA==' },
        { name: 'named', filename: 'blob', mime: 'application/octet-stream', dataB64: 'BQ==' },
      ],
    });
  });

  it('keeps an explicit method for multipart', async () => {
    await relayFetch(URL_, { method: 'PATCH', body: new FormData() });
    expect(req('http_request_multipart').method).toBe('PATCH');
  });
});

describe('answers', () => {
  it('builds a response with the status, headers and text body', async () => {
    fake.answer('http_request', {
      status: 404,
      headers: [
        ['Content-Type', 'application/json'],
        ['X-Multi', 'a'],
        ['X-Multi', 'b'],
        ['bad name', 'v'],
        ['X-Bad-Value', 'a\nb'],
      ],
      body: '{"error":"not_found"}',
    });
    const res = await relayFetch(URL_);
    expect(res.status).toBe(404);
    expect(res.ok).toBe(false);
    expect(res.headers.get('content-type')).toBe('application/json');
    expect(res.headers.get('x-multi')).toBe('a, b');
    expect(res.headers.has('x-bad-value')).toBe(false);
    expect(await res.json()).toEqual({ error: 'not_found' });
  });

  it.each([204, 205, 304])('gives a %d answer no body even when text came', async (status) => {
    fake.answer('http_request', { status, headers: [], body: 'leftover' });
    const res = await relayFetch(URL_);
    expect(res.status).toBe(status);
    expect(res.body).toBeNull();
    expect(await res.text()).toBe('');
  });

  it.each([301, 401, 500, 503])('answers a %d as a response, not a failure', async (status) => {
    fake.answer('http_request', { status, headers: [['Location', 'https://elsewhere/']], body: 'x' });
    const res = await relayFetch(URL_);
    expect(res.status).toBe(status);
    expect(get(online)).toBe(true);
  });
});

describe('relay failures', () => {
  it.each([
    NATIVE.unreachable,
    NATIVE.timedOut('response head', 61),
    NATIVE.unknownHost('evil.example'),
    NATIVE.nonHttps('http://api.quorvelle.com/api/x'),
    'bad body base64: Invalid symbol 33, offset 0.',
  ])('throws %j unchanged and marks the window offline', async (text) => {
    fake.fail('http_request', text);
    await expect(relayFetch(URL_)).rejects.toEqual(new NativeError(text));
    expect(get(online)).toBe(false);
  });

  it('a failure then a 404 flips online off and on again: two changes', async () => {
    const seen: boolean[] = [];
    const stop = online.subscribe((v) => seen.push(v));
    fake.fail('http_request', NATIVE.unreachable);
    await expect(relayFetch(URL_)).rejects.toEqual(new NativeError(NATIVE.unreachable));
    await expect(relayFetch(URL_)).rejects.toEqual(new NativeError(NATIVE.unreachable));
    fake.answer('http_request', { status: 404, headers: [], body: '' });
    await relayFetch(URL_);
    await relayFetch(URL_);
    stop();
    expect(seen).toEqual([true, false, true]);
  });
});

describe('answer headers', () => {
  it('invents no content type and keeps set-cookie away from the page', async () => {
    fake.answer('http_request', { status: 200, headers: [['Set-Cookie', 's=1']], body: 'x' });
    const res = await relayFetch(URL_);
    expect(res.headers.has('content-type')).toBe(false);
    expect(res.headers.has('set-cookie')).toBe(false);
  });
});
