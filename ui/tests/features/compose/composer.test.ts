// @vitest-environment jsdom
// The composer's rules: address fields and suggestions, the verdict and the Encrypt
// toggle, ambiguous recipients, sizes and the cap, signature swaps, the message handed to
// the queue, content and changes, and the recipients offered for saving.
import { describe, expect, it } from 'vitest';
import {
  ATTACHMENT_CAP,
  ambiguousAddresses,
  composeInput,
  encryptToggle,
  hasContent,
  isChanged,
  newRecipients,
  plainToHtml,
  signatureBlock,
  snapshot,
  splitAddresses,
  suggestionEntries,
  suggestionsFor,
  swapSignature,
  takeSuggestion,
  totalBytes,
  verdictOf,
  type ComposerContact,
  type ComposerFields,
} from '../../../src/features/compose/composer';
import { fineSizeText as formatSize } from '../../../src/lib/sizes';

const contacts: ComposerContact[] = [
  { id: 'c1', name: 'Ann Lee', emails: ['ann@x.example', 'ann.lee@work.example'], publicKeyArmored: 'K1' },
  { id: 'c2', name: '', emails: ['bo@x.example'], publicKeyArmored: '' },
  { id: 'c3', name: 'Annex', emails: ['ann@x.example'], publicKeyArmored: '' },
];
const keys: Record<string, string> = { 'ann@x.example': 'K1', 'bo@x.example': 'K2' };
const keyFor = (e: string) => keys[e.trim().toLowerCase()] ?? null;

const fields = (over: Partial<ComposerFields> = {}): ComposerFields => ({
  to: '',
  cc: '',
  bcc: '',
  subject: '',
  body: '',
  bodyHtml: '',
  rich: false,
  attachments: [],
  ...over,
});

describe('address fields', () => {
  it('splits on runs of commas, semicolons and white space', () => {
    expect(splitAddresses(' a@x, ;b@y\n c@z ;; ')).toEqual(['a@x', 'b@y', 'c@z']);
  });

  it('takes the address of a name with an address in angle brackets, as another mail program copies it', () => {
    // The name's words are no recipients, nor is a quoted name's comma a separator; a name
    // that looks like an address is only a name.
    expect(splitAddresses('Ann Lee <ann@x.example>, "Doe, John" <j@x.example>; bo@x.example c@x.example, a@b.example <x@y.example>')).toEqual([
      'ann@x.example',
      'j@x.example',
      'bo@x.example',
      'c@x.example',
      'x@y.example',
    ]);
    const f = fields({ to: 'Ann Lee <ann@x.example>', cc: '"Doe, John" <J@x.example>' });
    expect(composeInput(f, { origin: null, thread: null, external: false })).toMatchObject({ to: ['ann@x.example'], cc: ['J@x.example'] });
    expect(newRecipients('"Doe, John" <J@x.example>', () => false)).toEqual([{ name: 'Doe, John', email: 'j@x.example' }]);
  });

  it.each([
    ['ann', ['Ann Lee <ann@x.example>', 'Ann Lee <ann.lee@work.example>', 'Annex <ann@x.example>']],
    ['bo@x.example, AN', ['Ann Lee <ann@x.example>', 'Ann Lee <ann.lee@work.example>', 'Annex <ann@x.example>']],
    ['ann@x.example, ann', ['Ann Lee <ann.lee@work.example>']],
    ['bo@x.example, ', []],
    ['zzz', []],
  ])('suggests for %j', (text, labels) => {
    expect(suggestionsFor(text, suggestionEntries(contacts)).map((s) => s.label)).toEqual(labels);
  });

  it('suggests a contact under its shown name, and none of its entries the field would split', () => {
    // A card made elsewhere (another device, the service) need not have passed this form's checks.
    const odd: ComposerContact[] = [
      { id: 'c1', name: 'Ann\u202E Lee', emails: ['ann@x.example', 'ann@x.example, mal@evil.example', 'Ann <ann2@x.example>', ' bo@x.example '], publicKeyArmored: '' },
    ];
    expect(suggestionEntries(odd)).toEqual([
      { email: 'ann@x.example', label: 'Ann Lee <ann@x.example>' },
      { email: 'bo@x.example', label: 'Ann Lee <bo@x.example>' },
    ]);
    expect(takeSuggestion('bo', suggestionsFor('bo', suggestionEntries(odd))[0]!.email)).toBe('bo@x.example, ');
  });

  it.each([
    ['an', 'ann@x.example, '],
    ['bo@x.example, an', 'bo@x.example, ann@x.example, '],
    ['bo@x.example an', 'bo@x.example ann@x.example, '],
  ])('takes a suggestion into %j', (text, out) => {
    expect(takeSuggestion(text, 'ann@x.example')).toBe(out);
  });
});

describe('keys and the verdict', () => {
  it.each([
    ['no outside address', { internal: [], external: [] }, false, 'encrypted'],
    ['outside, Encrypt off', { internal: [], external: ['ann@x.example'] }, false, 'standard'],
    ['outside, Encrypt on, keyed', { internal: [], external: ['ann@x.example', 'BO@x.example'] }, true, 'encrypted'],
    ['outside, Encrypt on, one without a key', { internal: [], external: ['ann@x.example', 'c@y'] }, true, 'standard'],
    ['a failed lookup', null, true, 'unknown'],
  ])('%s', (_n, lookup, encrypt, state) => {
    expect(verdictOf(lookup, encrypt, keyFor).state).toBe(state);
  });

  it('shows Encrypt when one address has a key and enables it only when all have', () => {
    expect(encryptToggle(['ann@x.example', 'bo@x.example'], keyFor)).toEqual({ shown: true, enabled: true });
    expect(encryptToggle(['ann@x.example', 'c@y'], keyFor)).toEqual({ shown: true, enabled: false });
    expect(encryptToggle(['c@y'], keyFor)).toEqual({ shown: false, enabled: false });
  });

  it('lists an address held by two contacts once', () => {
    expect(ambiguousAddresses(['ANN@x.example', 'bo@x.example', 'ann@x.example'], contacts)).toEqual(['ANN@x.example']);
  });
});

describe('attachments', () => {
  it.each([
    [512, '512 B'],
    [1536, '1.5 KB'],
    [2.25 * 1024 * 1024, '2.25 MB'],
  ])('writes %i bytes as %s', (n, text) => expect(formatSize(n)).toBe(text));

  it('counts plain and stored attachments against the cap', () => {
    const plain = { filename: 'a', contentType: 't', bytes: new Uint8Array(ATTACHMENT_CAP - 10) };
    const stored = { filename: 'b', contentType: 't', bytes: new Uint8Array(0), id: 'x', sizeBytes: 10, ciphertextBlob: 'C', stored: true };
    expect(totalBytes([plain, stored])).toBe(ATTACHMENT_CAP);
    expect(totalBytes([plain, { ...stored, sizeBytes: 11 }])).toBe(ATTACHMENT_CAP + 1);
  });
});

describe('signatures', () => {
  const old = signatureBlock('Ann');
  it.each([
    ['appends to a body without one', 'Hi', '', signatureBlock('Bo'), 'Hi\n\n-- \nBo'],
    ['replaces the ending block', `Hi${old}`, old, signatureBlock('Bo'), 'Hi\n\n-- \nBo'],
    ['removes it for an empty signature', `Hi${old}`, old, '', 'Hi'],
    ['leaves an edited block alone', `Hi${old} and more`, old, signatureBlock('Bo'), null],
    ['changes nothing for equal blocks', `Hi${old}`, old, old, null],
  ])('%s', (_n, body, oldBlock, newBlock, out) => {
    expect(swapSignature(body, oldBlock, newBlock)).toBe(out);
  });

  it('turns plain text into HTML with entities and line breaks', () => {
    expect(plainToHtml('a<b> & c\nd')).toBe('a&lt;b&gt; &amp; c<br>d');
  });

  it.each([
    'Hi Ann,\n\n-- \nBo',
    'Name    Price\nApple   1.20\n  indented line\nend',
    '> quoted  text\n>\n> > older',
    'a & b <c> &amp; 😀 مرحبا',
  ])('plain text made rich and sent is the same text again: %j', (text) => {
    const m = composeInput(fields({ to: 'a@x', rich: true, bodyHtml: plainToHtml(text) }), { origin: null, thread: null, external: false });
    expect(m.body).toBe(text);
  });
});

describe('the message', () => {
  it('sends sanitised HTML with its text, or the plain body when the HTML has no text', () => {
    const m = composeInput(
      fields({ to: 'a@x, b@y', subject: '  Hi ', body: 'plain', rich: true, bodyHtml: '<p onclick="x()">Hello <script>bad()</script><b>there</b></p>' }),
      { origin: { id: 'm1', kind: 'reply' }, thread: { inReplyTo: 'i@x', references: [] }, external: false },
    );
    expect(m).toMatchObject({ to: ['a@x', 'b@y'], subject: 'Hi', origin: { id: 'm1', kind: 'reply' }, thread: { inReplyTo: 'i@x' } });
    expect(m.bodyHtml).toBe('<p dir="auto">Hello <b>there</b></p>');
    expect(m.body.trim()).toBe('Hello there');
    const empty = composeInput(fields({ body: 'plain', rich: true, bodyHtml: '<p> </p>' }), { origin: { id: 'm1', kind: 'reply' }, thread: null, external: true });
    expect(empty.bodyHtml).toBeUndefined();
    expect(empty.body).toBe('plain');
    expect(empty.origin).toBeUndefined();
  });

  it('sends a rich body that is only a picture as its HTML, the picture text as its plain alternative', () => {
    const picture = 'data:image/png;base64,iVBORw0KGgo=';
    const cases: Array<[string, string, string]> = [
      [`<p><img src="${picture}" alt="Site plan"></p>`, `<p dir="auto"><img src="${picture}" alt="Site plan"></p>`, 'Site plan'],
      [`<div><img src="${picture}"></div><div><br></div>`, `<div dir="auto"><img src="${picture}"></div><div dir="auto"><br></div>`, ''],
      [`<img src="${picture}" alt=" a "><img src="${picture}" alt="b">`, `<div dir="auto"><img src="${picture}" alt="a"><img src="${picture}" alt="b"></div>`, 'a\nb'],
      ['<hr>', '<hr>', ''],
    ];
    for (const [html, sentHtml, text] of cases) {
      const m = composeInput(fields({ to: 'a@x', body: 'old plain text', rich: true, bodyHtml: html }), { origin: null, thread: null, external: false });
      expect(m.bodyHtml, html).toBe(sentHtml);
      expect(m.body, html).toBe(text);
    }
    // A picture from elsewhere goes in the cleaning, and with it the HTML.
    const remote = composeInput(fields({ to: 'a@x', body: 'old', rich: true, bodyHtml: '<img src="https://x.example/p.png">' }), {
      origin: null,
      thread: null,
      external: false,
    });
    expect(remote.bodyHtml).toBeUndefined();
    expect(remote.body).toBe('old');
  });

  it('sends each block of a rich body with the direction of its own text, a direction already set kept', () => {
    const m = composeInput(
      fields({ to: 'a@x', rich: true, bodyHtml: 'first <b>line</b><div>مرحبا world</div><p dir="rtl">x</p><ul><li>one</li></ul><blockquote><p>q</p></blockquote>' }),
      { origin: null, thread: null, external: false },
    );
    expect(m.bodyHtml).toBe(
      '<div dir="auto">first <b>line</b></div><div dir="auto">مرحبا world</div><p dir="rtl">x</p><ul dir="auto"><li dir="auto">one</li></ul><blockquote dir="auto"><p dir="auto">q</p></blockquote>',
    );
    expect(m.body).toBe('first line\nمرحبا world\n\nx\n\n- one\n\n> q');
  });

  it('keeps what a quoted or forwarded message shows: its headings, tables, preformatted text and inline pictures, and their text apart', () => {
    const picture = 'data:image/png;base64,iVBORw0KGgo=';
    const original =
      `<h1>Price list</h1><p>As of today:</p><table><tbody><tr><th>Item</th><th>Price</th></tr><tr><td>Apple</td><td>1.20</td></tr></tbody></table>` +
      `<pre>total = 1.20\n  + tax</pre><p><img src="${picture}" alt="logo" width="48"><img src="https://track.example/p.gif"></p>`;
    const m = composeInput(fields({ to: 'a@x', rich: true, bodyHtml: `<p>See below.</p><blockquote>${original}</blockquote>` }), {
      origin: null,
      thread: null,
      external: false,
    });
    expect(m.bodyHtml).toBe(
      `<p dir="auto">See below.</p><blockquote dir="auto"><h1 dir="auto">Price list</h1><p dir="auto">As of today:</p><table><tbody><tr><th dir="auto">Item</th><th dir="auto">Price</th></tr><tr><td dir="auto">Apple</td><td dir="auto">1.20</td></tr></tbody></table>` +
        `<pre dir="auto">total = 1.20\n  + tax</pre><p dir="auto"><img src="${picture}" alt="logo" width="48"></p></blockquote>`,
    );
    expect(m.body).toBe('See below.\n\n> Price list\n>\n> As of today:\n>\n> Item\tPrice\n> Apple\t1.20\n>\n> total = 1.20\n>   + tax');
  });

  it('knows content and changes; the snapshot names attachments by name and size', () => {
    const start = fields({ body: '\n\n-- \nAnn' });
    expect(hasContent(fields())).toBe(false);
    expect(hasContent(fields({ cc: ' x@y ' }))).toBe(true);
    expect(isChanged(start, start)).toBe(false);
    expect(isChanged({ ...start, subject: 'x' }, start)).toBe(true);
    const att = { filename: 'a.txt', contentType: 't', bytes: new Uint8Array(3) };
    expect(JSON.parse(snapshot(fields({ attachments: [att] })))[7]).toEqual(['a.txt:3']);
    // The Encrypt and Sign toggles go with a draft: turning one is a change to save.
    expect(isChanged({ ...start, sign: true }, start)).toBe(true);
    expect(isChanged({ ...start, encrypt: false, sign: false }, start)).toBe(false);
    expect(snapshot({ ...start, sign: true })).not.toBe(snapshot(start));
  });

  it('offers the To recipients no contact holds, with a name', () => {
    const known = (e: string) => e === 'ann@x.example';
    expect(newRecipients('"Zoë Roe" <Zoe@Y.example>, ann@x.example; John.Smith_Jr@z.example, \'Al\' <al@q.example>, zoe@y.example', known)).toEqual([
      { name: 'Zoë Roe', email: 'zoe@y.example' },
      { name: 'John Smith Jr', email: 'john.smith_jr@z.example' },
      { name: 'Al', email: 'al@q.example' },
    ]);
  });
});
