// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { bytesToBase64 } from '../../../src/lib/base64';
import type { ParsedMessage } from '../../../src/lib/html/message';
import { proxiedUrl, type ImageProxy } from '../../../src/lib/html/proxy';
import {
  MessageReader,
  READER_TEXTS,
  badgesOf,
  formattedView,
  initials,
  keyAttachment,
  viewsOffered,
  type ReaderAttachment,
  type ReaderDeps,
  type ReaderSettings,
} from '../../../src/features/mail/reader';
import type { MailMessage } from '../../../src/features/mail/store';
import { roundSizeText as attachmentSize } from '../../../src/lib/sizes';

const msg = (id: string, over: Partial<MailMessage> = {}): MailMessage => ({
  id,
  accountId: 'a',
  folderId: 'inbox',
  from: { name: 'Ann Lee', email: 'ann@x.example' },
  subject: 'Hello',
  receivedAt: '2026-12-01T10:00:00.000Z',
  isRead: true,
  hasAttachments: false,
  encrypted: true,
  signedOk: false,
  sigStatus: 'none',
  preview: '',
  flag: null,
  answered: false,
  forwarded: false,
  serverPurgedAt: null,
  body: '',
  ...over,
});

const HTML = '<p>Hi</p><img src="https://img.example/a.png"><script>x()</script>';
const parsed = (html: string | null): ParsedMessage => ({ html, text: '', cidImages: new Map(), subject: '', fromLabel: '', toLabel: '', date: '' });

/// A deferred answer, settled by the test.
function later<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
const flush = () => new Promise((r) => setTimeout(r, 0));

function rig(over: Partial<ReaderDeps> = {}, settings: Partial<ReaderSettings> = {}) {
  const log: string[] = [];
  const written: Array<[string, string]> = [];
  const deps: ReaderDeps = {
    settings: () => ({ allowImagesInMail: false, mailViewHtml: true, proxyRemoteImages: false, ...settings }),
    getHeaders: async () => ({
      to: [{ name: null, email: 'me@q.example' }],
      cc: [],
      source: 'quorvelle',
      attachments: [
        { id: 'att1', filename: '../../etc/passwd', contentType: 'application/octet-stream', sizeBytes: 2048 },
        { id: 'att2', filename: 'photo.png', contentType: 'image/png', sizeBytes: 10 },
      ],
    }),
    ensureAttachmentsCached: async (id) => void log.push(`ensure ${id}`),
    fetchRaw: async () => 'raw',
    parseRaw: async () => parsed(HTML),
    listCachedAttachments: async () => [{ id: 'c1', filename: 'notes.txt', mime: 'text/plain', size: 5 }],
    getCachedHtml: async () => '<p>external</p>',
    getCachedRaw: async () => 'From: x\r\n\r\nsource',
    cachedAttachmentBase64: async (id) => {
      log.push(`cached ${id}`);
      throw new Error('not cached');
    },
    fetchServiceAttachment: async (a) => {
      log.push(`service ${a.id}`);
      return { filename: a.filename, contentType: a.contentType, bytes: new Uint8Array([1, 2, 3]) };
    },
    getImageProxy: async () => null,
    setFlag: async () => {},
    saveDialog: async (name) => {
      log.push(`dialog ${name}`);
      return `/home/u/${name}`;
    },
    writeFile: async (path, b64) => void written.push([path, b64]),
    writeTextFile: async (path, text) => void written.push([path, text]),
    canPreview: (a) => a.contentType === 'image/png',
    locale: 'en-GB',
    ...over,
  };
  return { reader: new MessageReader(deps), log, written };
}

describe('opening a message', () => {
  it('reads the headers, caches attachments and switches a service message with HTML to formatted', async () => {
    const { reader, log } = rig();
    reader.open(msg('m1'));
    await flush();
    const s = reader.current;
    expect(s.to).toEqual([{ name: null, email: 'me@q.example' }]);
    expect(s.attachments.map((a) => a.id)).toEqual(['att1', 'att2']);
    expect(log).toContain('ensure m1');
    expect(s.view).toBe('formatted');
    expect(viewsOffered(s, false)).toEqual(['plain', 'formatted']);
  });

  it('keeps the plain view, with no formatted entry, when the raw form cannot be fetched', async () => {
    const { reader } = rig({ fetchRaw: () => Promise.reject(new Error('offline')) });
    reader.open(msg('m1'));
    await flush();
    expect(reader.current.view).toBe('plain');
    expect(viewsOffered(reader.current, false)).toEqual(['plain']);
  });

  it('does not switch back after the user chose plain text before the HTML came', async () => {
    const raw = later<string>();
    const { reader } = rig({ fetchRaw: () => raw.promise });
    reader.open(msg('m1'));
    reader.chooseView('plain');
    raw.resolve('raw');
    await flush();
    expect(reader.current.html).toBe(HTML);
    expect(reader.current.view).toBe('plain');
  });

  it('drops late answers for a message the user has left, and resets on a new id only', async () => {
    const raws = new Map([
      ['m1', later<string>()],
      ['m2', later<string>()],
    ]);
    const { reader } = rig({
      fetchRaw: (id) => raws.get(id)!.promise,
      parseRaw: async (raw) => parsed(`<p>${raw}</p>`),
    });
    reader.open(msg('m1'));
    reader.open(msg('m2'));
    raws.get('m1')!.resolve('one');
    await flush();
    expect(reader.current.html).toBeNull();
    raws.get('m2')!.resolve('two');
    await flush();
    expect(reader.current.html).toBe('<p>two</p>');
    reader.chooseView('plain');
    reader.open(msg('m2', { body: 'now with a body' }));
    expect(reader.current.view).toBe('plain');
  });

  it('reads an external message once its body is there, and loads its source on first use', async () => {
    const { reader } = rig();
    reader.open(msg('ext:1:INBOX:7'));
    await flush();
    expect(reader.current.attachments).toEqual([]);
    reader.bodyLoaded(msg('ext:1:INBOX:7', { body: 'text' }));
    await flush();
    expect(reader.current.attachments).toEqual([{ id: 'c1', filename: 'notes.txt', size: 5, contentType: 'text/plain' }]);
    expect(reader.current.html).toBe('<p>external</p>');
    expect(viewsOffered(reader.current, true)).toEqual(['plain', 'formatted', 'source']);
    reader.chooseView('source');
    await flush();
    expect(reader.current.sourceText).toBe('From: x\r\n\r\nsource');
  });
});

describe('inline pictures of an external message', () => {
  const PIXEL = 'data:image/png;base64,iVBORw0KGgo=';
  const sources = (html: string, raw: string | null, log: string[]) =>
    rig({
      getCachedHtml: async () => html,
      getCachedRaw: async () => raw,
      parseRaw: async (r) => {
        log.push(`parse ${r}`);
        return { ...parsed(html), cidImages: new Map([['logo@x', PIXEL]]) };
      },
    });

  it('come from the kept source when the HTML refers to a content id, and only then', async () => {
    const cases: Array<{ html: string; raw: string | null; parses: boolean; shown: boolean }> = [
      { html: '<p>Hi</p><img src="cid:logo@x">', raw: 'source', parses: true, shown: true },
      { html: '<p>Hi</p><img src="CI\tD:logo@x">', raw: 'source', parses: true, shown: true },
      { html: '<p>Hi</p><img src="cid:logo@x">', raw: null, parses: false, shown: false },
      { html: '<p>Hi, no pictures</p>', raw: 'source', parses: false, shown: false },
    ];
    for (const c of cases) {
      const log: string[] = [];
      const { reader } = sources(c.html, c.raw, log);
      reader.open(msg('ext:1:INBOX:7'));
      reader.bodyLoaded(msg('ext:1:INBOX:7', { body: 'text' }));
      await flush();
      await flush();
      await reader.settled();
      expect(log, c.html).toEqual(c.parses ? ['parse source'] : []);
      expect(reader.current.html, c.html).toBe(c.html);
      expect(formattedView(reader.current)!.document.includes(PIXEL), c.html).toBe(c.shown);
    }
  });

  it('leave the HTML shown when the source does not parse', async () => {
    const { reader } = rig({
      getCachedHtml: async () => '<img src="cid:logo@x"><p>text</p>',
      parseRaw: async () => {
        throw new Error('unreadable');
      },
    });
    reader.open(msg('ext:1:INBOX:7'));
    reader.bodyLoaded(msg('ext:1:INBOX:7', { body: 'text' }));
    await flush();
    await flush();
    await reader.settled();
    expect(formattedView(reader.current)!.document).toContain('text');
  });
});

describe('remote images', () => {
  const PROXY: ImageProxy = { endpoint: 'https://api.example/api/image-proxy', token: 'tok' };

  it('are blocked with the banner until the user shows them', async () => {
    const { reader } = rig();
    reader.open(msg('m1'));
    await flush();
    await reader.settled();
    let v = formattedView(reader.current)!;
    expect(v.blockedBanner).toBe(true);
    expect(v.document).not.toContain('img.example');
    expect(v.document).not.toContain('<script');
    reader.showImages();
    // The blocked view stays until the new one is made.
    expect(formattedView(reader.current)).toBe(v);
    await reader.settled();
    v = formattedView(reader.current)!;
    expect(v.blockedBanner).toBe(false);
    expect(v.document).toContain('src="https://img.example/a.png"');
  });

  it('load only through the proxy with the proxy setting; a failing token keeps them blocked', async () => {
    const { reader } = rig({ getImageProxy: async () => null }, { proxyRemoteImages: true });
    reader.open(msg('m1'));
    await flush();
    reader.showImages();
    await reader.settled();
    const v = formattedView(reader.current)!;
    expect(v.document).not.toContain('img.example');
    expect(v.document).toContain("img-src data: cid:");

    let fetches = 0;
    const ok = rig({ getImageProxy: async () => (fetches++, PROXY) }, { proxyRemoteImages: true, allowImagesInMail: true });
    ok.reader.open(msg('m1'));
    await ok.reader.settled();
    await flush();
    await ok.reader.settled();
    const shown = formattedView(ok.reader.current)!;
    expect(shown.document).toContain(`src="${proxiedUrl(PROXY, 'https://img.example/a.png').replace(/&/g, '&amp;')}"`);
    // The proxy is kept for the next message.
    ok.reader.open(msg('m2'));
    await ok.reader.settled();
    expect(ok.reader.current.proxy).toEqual(PROXY);
    expect(fetches).toBe(1);
  });
});

describe('a message past the sanitiser\'s limits', () => {
  it('shows its text with the notice, and a message within them shows formatted', async () => {
    const deep = '<div>'.repeat(300) + 'deep';
    const { reader } = rig({ fetchRaw: async (id) => id, parseRaw: async (raw) => parsed(raw === 'm1' ? deep : HTML) });
    reader.open(msg('m1'));
    await flush();
    await reader.settled();
    expect(reader.current.view).toBe('formatted');
    expect(reader.current.tooComplex).toBe(true);
    expect(formattedView(reader.current)).toBeNull();
    expect(READER_TEXTS.tooComplex).toMatch(/plain text is shown/);
    // Printing takes the text too.
    reader.openPrint(msg('m1'), 'the text version');
    expect(reader.current.printDocument).toContain('the text version');
    expect(reader.current.printDocument).not.toContain('deep');

    reader.open(msg('m2'));
    await flush();
    await reader.settled();
    expect(reader.current.tooComplex).toBe(false);
    expect(formattedView(reader.current)?.document).toContain('<p>Hi</p>');
  });

  it('drops a late result for a message that is no longer open', async () => {
    const gate = later<void>();
    const { reader } = rig({
      fetchRaw: async (id) => id,
      parseRaw: async (raw) => parsed(`<p>${raw}</p>`),
      sanitize: async (html) => {
        if (html.includes('m1')) await gate.promise;
        return { ok: true, result: { html: `clean ${html}`, hadRemoteContent: false } };
      },
    });
    reader.open(msg('m1'));
    await flush();
    reader.open(msg('m2'));
    await flush();
    await reader.settled();
    gate.resolve();
    await flush();
    expect(reader.current.formatted?.sanitised.html).toBe('clean <p>m2</p>');
  });
});

describe('actions', () => {
  it('puts the previous flag back when the change fails', async () => {
    const { reader } = rig({ setFlag: () => Promise.reject(new Error('store')) });
    reader.open(msg('m1', { flag: 'red' }));
    const done = reader.changeFlag(msg('m1'), 'blue');
    expect(reader.current.flag).toBe('blue');
    expect(await done).toBe(false);
    expect(reader.current.flag).toBe('red');
  });

  it('saves an attachment without a viewer under a safe name, falling back to the service copy', async () => {
    const { reader, log, written } = rig();
    reader.open(msg('m1'));
    await flush();
    await reader.clickAttachment(reader.current.attachments[0]!);
    expect(log.slice(-3)).toEqual(['dialog passwd', 'cached m1#0', 'service att1']);
    expect(written).toEqual([['/home/u/passwd', bytesToBase64(new Uint8Array([1, 2, 3]))]]);
    expect(reader.current.savingId).toBeNull();
  });

  it('previews what it can show, and names the file in its failure texts', async () => {
    const { reader } = rig({ fetchServiceAttachment: () => Promise.reject(new Error('offline')) });
    reader.open(msg('m1'));
    await flush();
    await reader.clickAttachment(reader.current.attachments[1]!);
    expect(reader.current.attachmentStatus).toBe('Could not open "photo.png". Check your connection and try again.');

    const ext = rig({ cachedAttachmentBase64: () => Promise.reject(new Error('gone')) });
    ext.reader.open(msg('ext:1:INBOX:7', { body: 'b' }));
    await flush();
    await ext.reader.saveAttachment(ext.reader.current.attachments[0]!);
    expect(ext.reader.current.attachmentStatus).toBe('Could not save "notes.txt".');

    const ok = rig({ cachedAttachmentBase64: async () => bytesToBase64(new Uint8Array([9])) });
    ok.reader.open(msg('m1'));
    await flush();
    await ok.reader.clickAttachment(ok.reader.current.attachments[1]!);
    expect(ok.reader.current.preview?.bytes).toEqual(new Uint8Array([9]));
  });

  it('a cancelled dialog writes nothing; a failed download says so', async () => {
    const { reader, written } = rig({ saveDialog: async () => null });
    reader.open(msg('m1'));
    await reader.downloadEml(msg('m1'));
    expect(written).toEqual([]);
    expect(reader.current.emlStatus).toBe('');
    const down = rig({ fetchRaw: () => Promise.reject(new Error('offline')) });
    down.reader.open(msg('m1'));
    await down.reader.downloadEml(msg('m1'));
    expect(down.reader.current.emlStatus).toBe(READER_TEXTS.emlFailed);
    const ok = rig();
    ok.reader.open(msg('m1'));
    await ok.reader.downloadEml(msg('m1'));
    expect(ok.written).toEqual([['/home/u/message.eml', 'raw']]);
  });

  it('prints the header and the sanitised HTML with the images choice', async () => {
    const { reader } = rig();
    reader.open(msg('m1'));
    await flush();
    await reader.settled();
    reader.openPrint(msg('m1'), 'plain body');
    const doc = new DOMParser().parseFromString(reader.current.printDocument!, 'text/html');
    expect(doc.querySelector('.qv-print-header p')?.textContent).toBe('From Ann Lee <ann@x.example>');
    expect(doc.querySelectorAll('.qv-print-header p')[1]?.textContent).toBe('To me@q.example');
    expect(doc.querySelector('script')).toBeNull();
    expect(doc.querySelector('img')?.hasAttribute('src')).toBe(false);
    expect(doc.querySelector('meta[http-equiv]')?.getAttribute('content')).toContain('img-src data: cid:');
  });
});

describe('what the reader shows', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1024 * 1024 - 1, '1024 KB'],
    [1024 * 1024, '1.0 MB'],
    [5 * 1024 * 1024 + 300_000, '5.3 MB'],
  ])('attachmentSize(%d) = %j', (n, want) => {
    expect(attachmentSize(n)).toBe(want);
  });

  it('offers a key by type or by name in any case', () => {
    const a = (filename: string, contentType = 'application/octet-stream'): ReaderAttachment => ({ id: filename, filename, size: 1, contentType });
    expect(keyAttachment([a('x.pdf'), a('KEY.ASC')])?.id).toBe('KEY.ASC');
    expect(keyAttachment([a('x.pdf'), a('pub', 'Application/PGP-Keys')])?.id).toBe('pub');
    expect(keyAttachment([a('x.pdf')])).toBeNull();
  });

  it.each<[Partial<MailMessage>, string | null, string[]]>([
    [{ encrypted: true }, 'quorvelle', []],
    [{ encrypted: true }, null, ['Encrypted']],
    [{ id: 'ext:1:I:1', encrypted: true }, null, []],
    [{ encrypted: false, signedOk: true }, 'smtp', ['Signed']],
    [{ encrypted: false, sigStatus: 'failed' }, null, ['Signature invalid']],
  ])('badges of %j from %j', (over, source, want) => {
    expect(badgesOf(msg(over.id ?? 'm1', over), source).map((b) => b.label)).toEqual(want);
  });

  it('makes initials from the name, else the address, else "?"', () => {
    expect(initials(msg('m', { from: { name: 'ann lee', email: 'a@x' } }))).toBe('AN');
    expect(initials(msg('m', { from: { name: null, email: 'zed@x' } }))).toBe('ZE');
    expect(initials(msg('m', { from: { name: null, email: '' } }))).toBe('?');
  });
});

describe('the sender offers', () => {
  const PERMS = { blockedSenders: true, contacts: true };
  const keyAtt = { id: 'att9', filename: 'maya.ASC', contentType: 'application/octet-stream', sizeBytes: 100 };
  function withSender(over: Partial<ReaderDeps> = {}) {
    const added: unknown[] = [];
    const saved: unknown[] = [];
    let ready = true;
    const r = rig({
      getHeaders: async () => ({ attachments: [keyAtt] }),
      cachedAttachmentBase64: async () => bytesToBase64(new TextEncoder().encode('-----BEGIN PGP PUBLIC KEY BLOCK-----')),
      blocklist: { ready: () => ready, add: async (e) => void added.push(e) },
      contactKeys: {
        checkPublicKey: async (t) => {
          if (!t.includes('PUBLIC KEY')) throw new Error('not a key');
        },
        saveKey: async (sender, key) => {
          saved.push([sender.email, key.slice(0, 10)]);
          return true;
        },
      },
      ...over,
    });
    return { ...r, added, saved, setReady: (v: boolean) => (ready = v) };
  }

  it('are made for service mail with a sender only, and only with the permission', async () => {
    const { reader } = withSender();
    reader.open(msg('m1'));
    await flush();
    expect(reader.offers(msg('m1'), PERMS)).toEqual({ block: true, key: reader.current.attachments[0] });
    expect(reader.offers(msg('m1'), { blockedSenders: false, contacts: false })).toEqual({ block: false, key: null });
    expect(reader.offers(msg('ext:1:I:2'), PERMS)).toEqual({ block: false, key: null });
    expect(reader.offers(msg('m1', { from: { name: null, email: '' } }), PERMS)).toEqual({ block: false, key: null });
    expect(rig().reader.offers(msg('m1'), PERMS)).toEqual({ block: false, key: null });
  });

  it('block what the boxes say, refuse nothing chosen or an unready session', async () => {
    const { reader, added, setReady } = withSender();
    const m = msg('m1', { from: { name: 'Maya', email: 'maya@northwind.example' } });
    reader.open(m);
    reader.openBlock();
    reader.setBlockChoice({ address: false });
    await reader.block(m);
    expect(reader.current.blockStatus).toBe('Choose what to block.');
    reader.setBlockChoice({ domain: true });
    setReady(false);
    await reader.block(m);
    expect(reader.current.blockStatus).toBe('Session not ready. Try again in a moment.');
    setReady(true);
    reader.setBlockChoice({ address: true });
    await reader.block(m);
    expect(added).toEqual([[{ type: 'address', value: 'maya@northwind.example' }, { type: 'domain', value: 'northwind.example' }]]);
    expect(reader.current).toMatchObject({ blockOpen: false, blockBusy: false, blockStatus: 'Blocked. Future mail goes to your Blocked folder.' });
    const failing = withSender({ blocklist: { ready: () => true, add: () => Promise.reject(new Error('503')) } });
    failing.reader.open(m);
    failing.reader.openBlock();
    await failing.reader.block(m);
    expect(failing.reader.current.blockStatus).toBe('Could not update your blocklist. Please try again.');
  });

  it.each([
    ['a key', '-----BEGIN PGP PUBLIC KEY BLOCK-----', 'Saved to contacts.'],
    // What "gpg --export" writes: a public-key packet, armoured before it is checked.
    ['a binary key', new Uint8Array([0x99, 0x00, 0x0d, 0x04, 0x65, 0x00, 0x00, 0x00, 0x16]), 'Saved to contacts.'],
    ['not a key', 'hello', 'That attachment isn’t a valid public key.'],
    ['neither a key nor text', new Uint8Array([0xff, 0xfe, 0x00, 0xc3]), 'That attachment isn’t a valid public key.'],
  ])('saves the sender’s key: %s', async (_, content, status) => {
    const bytes = typeof content === 'string' ? new TextEncoder().encode(content) : content;
    const { reader, saved } = withSender({ cachedAttachmentBase64: async () => bytesToBase64(bytes) });
    const m = msg('m1');
    reader.open(m);
    await flush();
    await reader.saveSenderKey(m, reader.current.attachments[0]!);
    expect(reader.current.keyStatus).toBe(status);
    expect(saved.length).toBe(status === 'Saved to contacts.' ? 1 : 0);
  });

  it('says so when the user keeps the contact’s own key', async () => {
    const { reader } = withSender({ contactKeys: { checkPublicKey: async () => {}, saveKey: async () => false } });
    reader.open(msg('m1'));
    await flush();
    await reader.saveSenderKey(msg('m1'), reader.current.attachments[0]!);
    expect(reader.current).toMatchObject({ keyBusy: false, keyStatus: 'Key not saved. The contact keeps its key.' });
  });

  it('says when the key could not be had or stored', async () => {
    const { reader } = withSender({
      cachedAttachmentBase64: () => Promise.reject(new Error('no')),
      fetchServiceAttachment: () => Promise.reject(new Error('offline')),
    });
    reader.open(msg('m1'));
    await flush();
    await reader.saveSenderKey(msg('m1'), reader.current.attachments[0]!);
    expect(reader.current).toMatchObject({ keyBusy: false, keyStatus: 'Could not save the key. Please try again.' });
  });
});
