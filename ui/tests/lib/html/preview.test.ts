// @vitest-environment jsdom
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { URL as NodeURL, fileURLToPath } from 'node:url';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { parseRawMessage } from '../../../src/lib/html/message';
import { PRINT_PAGE_STYLE } from '../../../src/lib/documents/render';
import { FRAME_STYLE, PRINT_STYLE, buildMessageFrameDocument, buildPrintDocument } from '../../../src/lib/html/preview';
import { forgetProxyToken, getImageProxy } from '../../../src/lib/html/proxy';
import { VIEWER_STYLE } from '../../../src/lib/html/viewer';
import { READER_STYLE } from '../../../src/components/viewers/reader';
import { DOCX_STYLE } from '../../../src/components/viewers/docx';
import { setClock } from '../../../src/lib/clock';
import { FakeClock } from '../../support/fake-clock';
import { FakeBridge } from '../../support/fake-bridge';
import { BASE, FakeService } from '../../support/fake-service';

const policyOf = (doc: string) =>
  new DOMParser().parseFromString(doc, 'text/html').querySelector('meta[http-equiv="Content-Security-Policy"]')?.getAttribute('content');

describe('preview documents', () => {
  it.each([
    [
      true,
      "default-src 'none'; script-src 'none'; style-src 'unsafe-inline'; img-src http: https: data: cid:; font-src http: https: data:; media-src http: https: data:",
    ],
    [false, "default-src 'none'; script-src 'none'; style-src 'unsafe-inline'; img-src data: cid:; font-src data:; media-src data:"],
  ])('the reader frame with allowRemote %s carries exactly its policy', (allowRemote, policy) => {
    const doc = buildMessageFrameDocument('<p>hi</p>', allowRemote);
    expect(policyOf(doc)).toBe(policy);
    expect(doc.startsWith('<!DOCTYPE html>')).toBe(true);
    const parsed = new DOMParser().parseFromString(doc, 'text/html');
    expect(parsed.querySelector('meta[charset]')?.getAttribute('charset')).toBe('utf-8');
    expect(parsed.body.innerHTML).toBe('<p>hi</p>');
    // No link may take the window's top level away.
    expect(parsed.querySelector('base')?.getAttribute('target')).not.toBe('_top');
  });

  it.each([
    ['<p>Hello</p>', null],
    ['<p>שלום, Ann</p>', 'rtl'],
    ['<style>p { color: red }</style><p title="x">12, &amp; مرحبا</p>', 'rtl'],
    ['<div dir="auto"><b>٣</b> Hi مرحبا</div>', null],
    ['<p>&#1488; then Latin</p>', null],
  ])('the reader frame of %j reads in the direction of its first strong letter', (html, dir) => {
    const parsed = new DOMParser().parseFromString(buildMessageFrameDocument(html, false), 'text/html');
    expect(parsed.body.getAttribute('dir')).toBe(dir);
  });

  it.each([
    [true, "default-src 'none'; script-src 'none'; style-src 'unsafe-inline'; img-src http: https: data: cid:; font-src data:; media-src data:"],
    [false, "default-src 'none'; script-src 'none'; style-src 'unsafe-inline'; img-src data: cid:; font-src data:; media-src data:"],
  ])('the print document with allowImages %s carries exactly its policy', (allowImages, policy) => {
    expect(policyOf(buildPrintDocument({ subject: 's', fromLabel: '', toLabel: '', date: '' }, { html: null, text: '' }, allowImages))).toBe(policy);
  });

  it('prints an escaped header above the HTML, or the escaped text when there is none', () => {
    const header = { subject: 'Q3 <plan>', fromLabel: 'Ann <ann@x.example>', toLabel: 'bo@y.example', date: 'Tue, 1 Dec 2026 10:00' };
    const withHtml = new DOMParser().parseFromString(buildPrintDocument(header, { html: '<p>body</p>', text: 'x' }, false), 'text/html');
    expect(withHtml.title).toBe('Q3 <plan>');
    expect(withHtml.querySelector('h1')?.textContent).toBe('Q3 <plan>');
    expect(Array.from(withHtml.querySelectorAll('.qv-print-header p')).map((p) => p.textContent)).toEqual([
      'From Ann <ann@x.example>',
      'To bo@y.example',
      'Date Tue, 1 Dec 2026 10:00',
    ]);
    expect(withHtml.querySelector('body > p')?.textContent).toBe('body');
    const plain = new DOMParser().parseFromString(buildPrintDocument(header, { html: null, text: 'a <b> & c' }, false), 'text/html');
    const pre = plain.querySelector('pre');
    expect(pre?.textContent).toBe('a <b> & c');
    expect(pre?.getAttribute('style')).toBe('white-space:pre-wrap;font:13px/1.5 ui-monospace,Menlo,monospace');
  });
});

describe('parseRawMessage', () => {
  it('takes the parts, the labels and the inline images by content-id key', async () => {
    const raw = [
      'From: "Ann Example" <ann@x.example>',
      // a name's direction override is not shown
      'To: bo@y.example, "C\u202Ey" <"c\u202Ey"@z.example>',
      'Subject: Hello',
      'Date: Tue, 01 Dec 2026 10:00:00 +0000',
      'MIME-Version: 1.0',
      'Content-Type: multipart/related; boundary="b1"',
      '',
      '--b1',
      'Content-Type: text/html; charset=utf-8',
      '',
      '<p>Hi <img src="cid:Logo@X"></p>',
      '--b1',
      'Content-Type: image/png',
      'Content-Transfer-Encoding: base64',
      'Content-ID: <Logo@X>',
      '',
      'iVBORw0KGgo=',
      '--b1',
      'Content-Type: application/pdf',
      'Content-Transfer-Encoding: base64',
      'Content-ID: <doc@x>',
      '',
      'JVBERg==',
      '--b1--',
      '',
    ].join('\r\n');
    const m = await parseRawMessage(raw);
    expect(m).toMatchObject({
      html: '<p>Hi <img src="cid:Logo@X"></p>',
      subject: 'Hello',
      fromLabel: 'Ann Example <ann@x.example>',
      toLabel: 'bo@y.example, Cy <"cy"@z.example>',
      date: 'Tue, 01 Dec 2026 10:00:00 +0000',
    });
    expect([...m.cidImages]).toEqual([['logo@x', 'data:image/png;base64,iVBORw0KGgo=']]);
  });

  it('finds the picture of HTML in a related part inside an alternative inside a signed message, as the app sends one', async () => {
    const raw = [
      'Subject: Plan',
      'MIME-Version: 1.0',
      'Content-Type: multipart/signed; micalg="pgp-sha512"; protocol="application/pgp-signature"; boundary="s"',
      '',
      '--s',
      'Content-Type: multipart/alternative; boundary="a"',
      '',
      '--a',
      'Content-Type: text/plain; charset=utf-8',
      'Content-Transfer-Encoding: 8bit',
      '',
      'Plan',
      '--a',
      'Content-Type: multipart/related; boundary="r"; type="text/html"',
      '',
      '--r',
      'Content-Type: text/html; charset=utf-8',
      'Content-Transfer-Encoding: quoted-printable',
      '',
      '<p>Plan=20</p><img src=3D"cid:0a0b@inline">',
      '--r',
      'Content-Type: image/png; name="image-1.png"',
      'Content-Transfer-Encoding: base64',
      'Content-ID: <0a0b@inline>',
      'Content-Disposition: inline; filename="image-1.png"',
      '',
      'iVBORw0KGgo=',
      '--r--',
      '',
      '--a--',
      '--s',
      'Content-Type: application/pgp-signature; name="signature.asc"',
      '',
      'sig',
      '--s--',
      '',
    ].join('\r\n');
    const m = await parseRawMessage(raw);
    expect(m.html).toBe('<p>Plan </p><img src="cid:0a0b@inline">');
    expect([...m.cidImages]).toEqual([['0a0b@inline', 'data:image/png;base64,iVBORw0KGgo=']]);
  });

  it('has no HTML for a plain message', async () => {
    const m = await parseRawMessage('Subject: x\r\n\r\njust text\r\n');
    expect(m).toMatchObject({ html: null, text: 'just text\n', fromLabel: '', toLabel: '', date: '' });
  });
});

describe('getImageProxy', () => {
  let fake: FakeBridge;
  let svc: FakeService;
  let clock: FakeClock;
  beforeEach(() => {
    fake = new FakeBridge().install();
    svc = new FakeService(fake);
    clock = new FakeClock(1_000_000_000_000).install();
    forgetProxyToken();
  });
  afterEach(() => setClock(null));

  const tokenCalls = () => svc.requests.filter((r) => r.path === '/api/image-proxy/token').length;

  it('shares one fetch, keeps the token until five minutes before it expires, then fetches again', async () => {
    let n = 0;
    svc.on('GET /api/image-proxy/token', () => ({ body: { token: `tok${++n}`, expiresAt: clock.time / 1000 + 600 } }));
    const [a, b] = await Promise.all([getImageProxy(), getImageProxy()]);
    expect(a).toEqual({ endpoint: `${BASE}/api/image-proxy`, token: 'tok1' });
    expect(b).toEqual(a);
    expect(tokenCalls()).toBe(1);
    clock.time += 299_000; // 301 s left
    expect((await getImageProxy())?.token).toBe('tok1');
    clock.time += 2_000; // 299 s left
    expect((await getImageProxy())?.token).toBe('tok2');
    expect(tokenCalls()).toBe(2);
  });

  it.each([
    ['a refusal', { status: 403, body: { error: 'forbidden' } }],
    ['a body without a token', { body: { expiresAt: 5 } }],
    ['a text expiry', { body: { token: 't', expiresAt: '5' } }],
    ['no JSON', { body: 'nope' }],
  ])('answers null for %s and caches nothing', async (_, reply) => {
    svc.on('GET /api/image-proxy/token', reply);
    expect(await getImageProxy()).toBeNull();
    expect(await getImageProxy()).toBeNull();
    expect(tokenCalls()).toBe(2);
  });

  it('a token whose fetch was under way when it was forgotten (leaving the account) is never kept', async () => {
    let n = 0;
    svc.on('GET /api/image-proxy/token', () => {
      n += 1;
      if (n === 1) forgetProxyToken(); // the user leaves while the first answer is on its way
      return { body: { token: `tok${n}`, expiresAt: clock.time / 1000 + 600 } };
    });
    expect(await getImageProxy()).toBeNull();
    expect((await getImageProxy())?.token).toBe('tok2');
    expect(tokenCalls()).toBe(2);
  });

  it('answers null when the service cannot be reached', async () => {
    svc.down = 'Could not reach Quorvelle.';
    expect(await getImageProxy()).toBeNull();
  });
});

describe("the page's policy", () => {
  it('admits the preview documents’ and the document print page’s own style sheets by their hashes, and nothing inline beside them', () => {
    const page = readFileSync(fileURLToPath(new NodeURL('../../../index.html', import.meta.url)), 'utf8');
    const policy = /http-equiv="Content-Security-Policy"\s+content="([^"]+)"/.exec(page)?.[1] ?? '';
    const styleSrc = policy
      .split(';')
      .map((d) => d.trim().split(/\s+/))
      .find(([name]) => name === 'style-src')
      ?.slice(1);
    const hash = (css: string) => `'sha256-${createHash('sha256').update(css).digest('base64')}'`;
    expect(styleSrc).toEqual(["'self'", hash(FRAME_STYLE), hash(PRINT_STYLE), hash(PRINT_PAGE_STYLE), hash(VIEWER_STYLE), hash(READER_STYLE), hash(DOCX_STYLE)]);
  });
});
