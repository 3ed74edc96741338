// The light reader of vault XML against a real XML parser, and a large vault opened with it,
// saved and opened again without losing a field, a protected value or a version.
import { createRequire } from 'node:module';
import v8 from 'node:v8';
import vm from 'node:vm';
import * as kdbxweb from 'kdbxweb';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { installVaultKdf } from '../../../src/lib/kdf';
import { openVault, saveVault, type OpenVault } from '../../../src/features/vault/database';
import { installVaultXmlReader, readVaultXml, type VaultXmlElement } from '../../../src/features/vault/vaultXml';

interface Dumped {
  tag: string;
  attrs: Record<string, string | null>;
  text: string;
  children: Dumped[];
}

const attrNames = (el: Element) => Array.from(el.attributes ?? [], (a) => a.name).sort();

function dumpDom(el: Element): Dumped {
  const names = attrNames(el);
  return {
    tag: el.tagName,
    attrs: Object.fromEntries([...names, 'Missing'].map((n) => [n, el.getAttribute(n) || (el.hasAttribute(n) ? '' : null)])),
    text: el.textContent ?? '',
    children: Array.from(el.childNodes).filter((c): c is Element => c.nodeType === 1).map(dumpDom),
  };
}

// Ours, asked for the names the real parser found.
function dumpOurs(el: VaultXmlElement, like: Dumped): Dumped {
  return {
    tag: el.tagName,
    attrs: Object.fromEntries(Object.keys(like.attrs).map((n) => [n, el.getAttribute(n)])),
    text: el.textContent,
    children: el.childNodes.map((c, i) => dumpOurs(c, like.children[i] ?? { tag: '', attrs: {}, text: '', children: [] })),
  };
}

// A conforming XML parser (line ends and attribute values normalized as XML says, as the
// browser's parser does).
const { JSDOM } = createRequire(import.meta.url)('jsdom') as { JSDOM: new (html: string) => { window: { DOMParser: typeof DOMParser } } };
const { DOMParser: XmlParser } = new JSDOM('').window;
const real = (xml: string) => new XmlParser().parseFromString(xml, 'application/xml').documentElement as unknown as Element;

describe('the vault XML reader', () => {
  it.each([
    ['a declaration, leaves and empty elements', '<?xml version="1.0" encoding="utf-8" standalone="yes"?>\n<KeePassFile><Meta><Name>Home</Name><Empty/><Also></Also></Meta></KeePassFile>'],
    ['the five entities and character references', '<R><V>a &lt;b&gt; &amp; &quot;c&quot; &apos;d&apos; &#233; &#x1F511; &#9;tab</V></R>'],
    ['CDATA beside text', '<R><V>x<![CDATA[<not> &amp; a tag]]>y</V></R>'],
    ['comments and instructions between and inside', '<!-- before --><?pi data?><R><!-- c --><V>a<!-- in -->b<?x y?>c</V></R><!-- after -->'],
    ['line ends in text, in CDATA and by reference', '<R><V>one\r\ntwo\rthree\n<![CDATA[four\r\nfive]]>&#13;six</V></R>'],
    ['attributes: both quotes, entities, line ends and spaces', '<R><V Protected="True" Ref=\'1 &amp; 2\' Id="a\r\nb&#10;c\nd"  Hash = "x">v</V></R>'],
    ['the text of an element with children', '<R>\n\t<Entry>\n  <String><Key>Title</Key><Value>Mail</Value></String>\n</Entry> tail</R>'],
    ['the text around a child whose attribute holds ">"', '<R>a<C v="x>y" w=\'>\'>b</C>c<D/>d</R>'],
    ['characters beyond the basic plane and from other scripts', '<R><V>🔑 пароль 密码 ∑</V></R>'],
    ['whitespace-only and empty values', '<R><V>   </V><W>\n</W><X></X></R>'],
    ['more elements than the index first has room for', `<R>${'<E a="1"/><F><G>g</G><H/></F>'.repeat(150)}${'<a/>'.repeat(400)}<Z>&amp;</Z></R>`],
  ])('reads %s as the XML parser does', (_name, xml) => {
    const want = dumpDom(real(xml));
    const doc = readVaultXml(xml);
    expect(doc).not.toBeNull();
    expect(dumpOurs(doc!.documentElement, want)).toEqual(want);
  });

  it.each([
    ['a document type', '<!DOCTYPE R [<!ENTITY e "x">]><R>&e;</R>'],
    ['an entity XML does not know', '<R>&nbsp;</R>'],
    ['a reference without its end', '<R>a &amp b</R>'],
    ['a reference to no character', '<R>&#0;</R>'],
    ['a tag closed by another name', '<R><A></B></R>'],
    ['an element left open', '<R><A></A>'],
    ['two roots', '<R/><S/>'],
    ['text after the root', '<R/>x'],
    ['a namespace prefix', '<R><x:A/></R>'],
    ['a name outside ASCII', '<R><Ä/></R>'],
    ['the same attribute twice', '<R a="1" a="2"/>'],
    ['attributes without a space between', '<R a="1"b="2"/>'],
    ['"<" in an attribute', '<R a="<"/>'],
    ['"--" inside a comment', '<R><!-- a -- b --></R>'],
    ['"]]>" in text', '<R>a ]]> b</R>'],
    ['a declaration after the start', '<R><?xml version="1.0"?></R>'],
    ['nothing', ''],
  ])('leaves %s to the browser', (_name, xml) => {
    expect(readVaultXml(xml)).toBeNull();
  });
});

// What the light reader leaves to the browser's parser keeps its tabs as well, and loses the
// control characters XML forbids as before (the library's own step drops tabs with them).
describe('XML the light reader leaves to the browser', () => {
  beforeAll(() => installVaultXmlReader(true));
  const parse = (xml: string) => kdbxweb.XmlUtils.parse(xml).documentElement;
  it.each([
    ['a document type', '<!DOCTYPE R>\n<R>\t<V>one\ttwo\x01\x08\x0B\x0C\x1F three</V></R>'],
    ['a namespace prefix', '<R\txmlns:x="urn:x"><x:A>a</x:A><V>one\ttwo\x01\x08\x0B\x0C\x1F three</V></R>'],
  ])('keeps the tabs of %s and drops the control characters XML forbids', (_name, xml) => {
    expect(readVaultXml(xml.replace(/[\x01-\x08\x0B\x0C\x1F]/g, ''))).toBeNull();
    const v = parse(xml).getElementsByTagName('V')[0]!;
    expect(v.textContent).toBe('one\ttwo three');
  });
  it.each([
    ['is no XML', '<!DOCTYPE R><R><V></R>'],
    ['is empty', ''],
  ])('fails as the library does on text that %s', (_name, xml) => {
    expect(() => parse(xml)).toThrow(/bad xml/);
  });
});

// What the model keeps of a vault must not hold on to the XML it was read from: a piece cut
// out of a string keeps the whole string alive, and the decrypted XML of a large vault is
// tens of megabytes (here 8 MB the library skips, beside a few texts it keeps).
describe('the model read through the light reader', () => {
  beforeAll(() => installVaultXmlReader(true));
  v8.setFlagsFromString('--expose-gc');
  const gc = vm.runInNewContext('gc') as () => void;
  const used = () => {
    gc();
    gc();
    return process.memoryUsage().heapUsed;
  };
  const FILLER = 8 << 20;
  const xml = () =>
    '<?xml version="1.0" encoding="utf-8" standalone="yes"?><KeePassFile><Meta><Generator>test</Generator>' +
    `<DatabaseName>Filled</DatabaseName><Skipped>${'x'.repeat(FILLER)}</Skipped></Meta><Root><Group>` +
    '<UUID>AAAAAAAAAAAAAAAAAAAAAQ==</UUID><Name>Root group</Name><Entry><UUID>AAAAAAAAAAAAAAAAAAAAAg==</UUID>' +
    '<Tags>work;home</Tags><String><Key>Title</Key><Value>Kept title</Value></String>' +
    '<String><Key>UserName</Key><Value>someone@example.org</Value></String></Entry></Group></Root></KeePassFile>';

  it('keeps none of the XML once read', async () => {
    const cred = new kdbxweb.KdbxCredentials(kdbxweb.ProtectedValue.fromString(PW));
    await cred.ready;
    const before = used();
    const db = await kdbxweb.Kdbx.loadXml(xml(), cred);
    const kept = used() - before;
    const entry = db.groups[0]!.entries[0]!;
    expect([db.meta.name, db.groups[0]!.name, entry.uuid.id, entry.fields.get('Title'), entry.fields.get('UserName'), entry.tags]).toEqual([
      'Filled',
      'Root group',
      'AAAAAAAAAAAAAAAAAAAAAg==',
      'Kept title',
      'someone@example.org',
      ['work', 'home'],
    ]);
    expect(kept).toBeLessThan(FILLER / 4);
  });
});

describe('times read through the light reader', () => {
  beforeAll(() => installVaultXmlReader(true));
  const seconds = (n: bigint) => {
    const b = new Uint8Array(8);
    new DataView(b.buffer).setBigUint64(0, n, true);
    return btoa(String.fromCharCode(...b));
  };
  const readDate = (el: unknown) => {
    try {
      return kdbxweb.XmlUtils.getDate(el as Node)?.getTime() ?? 'none';
    } catch (e) {
      return `throws ${(e as Error).message}`;
    }
  };
  it.each([
    ['the year 1', seconds(0n)],
    ['1970', seconds(62135596800n)],
    ['a day in 2025', seconds(63871372800n + 12345n)],
    ['the last second the library takes', seconds(2n ** 53n - 1n)],
    ['past what the library takes', seconds(2n ** 53n)],
    ['the largest the format holds', seconds(2n ** 64n - 1n)],
    ['spare bits set in the last character', seconds(63871372800n).replace(/.=$/, 'B=')],
    ['a character outside base64', seconds(63871372800n).replace(/^./, '-')],
    ['without its padding', seconds(63871372800n).slice(0, 11)],
    ['as text', '2025-03-04T05:06:07Z'],
    ['empty', ''],
  ])('reads %s as the library does', (_name, text) => {
    const xml = `<R><T>${text}</T></R>`;
    const ours = readVaultXml(xml)!.documentElement.childNodes[0];
    const theirs = real(xml).firstElementChild;
    expect(readDate(ours)).toEqual(readDate(theirs));
  });
});

// ---- a large vault ----

const PW = 'round trip';
const COUNT = 10_000;

async function bigVault(count: number): Promise<Uint8Array> {
  const cred = new kdbxweb.KdbxCredentials(kdbxweb.ProtectedValue.fromString(PW));
  await cred.ready;
  const db = kdbxweb.Kdbx.create(cred, 'Big & <odd> "vault"');
  db.upgrade();
  db.setKdf(kdbxweb.Consts.KdfId.Aes);
  db.header.kdfParameters!.set('R', kdbxweb.VarDictionary.ValueType.UInt64, kdbxweb.Int64.from(10));
  db.createRecycleBin();
  const root = db.getDefaultGroup();
  const groups = Array.from({ length: 20 }, (_, i) => db.createGroup(root, `Group ${i} & co`));
  for (let i = 0; i < count; i++) {
    const e = db.createEntry(groups[i % groups.length]!);
    const fill = (v: number) => {
      e.fields.set('Title', `Entry ${i} <${v}>`);
      e.fields.set('UserName', `user${i}@example.org`);
      e.fields.set('Password', kdbxweb.ProtectedValue.fromString(`pw-${i}-${v} & "quoted" <tag> 🔑\r\nline`));
      e.fields.set('URL', `https://example.org/?a=${i}&b=${v}`);
      e.fields.set('Notes', i % 3 ? '' : `first line\nsecond  line\t(tab) ]] > ${v}`);
      if (i % 7 === 0) e.fields.set('API key', kdbxweb.ProtectedValue.fromString(`key ${i}.${v}`));
      if (i % 11 === 0) e.fields.set('Plain extra', `extra ${i}`);
      e.tags = i % 5 ? [] : ['work', `t${i % 13}`];
      e.times.lastModTime = new Date(Date.UTC(2025, 0, 1) + i * 1000 + v * 86_400_000);
    };
    if (i % 4 === 0) {
      fill(1);
      e.pushHistory();
      fill(2);
      e.pushHistory();
    }
    fill(3);
  }
  for (let i = 0; i < 3; i++) db.move(db.createEntry(root), db.getGroup(db.meta.recycleBinUuid!)!);
  return new Uint8Array(await db.save());
}

const fieldText = (f: kdbxweb.KdbxEntryField) => (typeof f === 'string' ? { plain: f } : { protected: f.getText() });

function dumpEntry(e: kdbxweb.KdbxEntry): unknown {
  return {
    uuid: e.uuid.id,
    fields: [...e.fields].map(([k, v]) => [k, fieldText(v)]),
    tags: e.tags,
    icon: e.icon,
    times: [e.times.creationTime?.getTime(), e.times.lastModTime?.getTime(), e.times.expires, e.times.expiryTime?.getTime()],
    autoType: e.autoType,
    history: e.history.map(dumpEntry),
  };
}

function dumpGroup(g: kdbxweb.KdbxGroup): unknown {
  return { uuid: g.uuid.id, name: g.name, notes: g.notes, icon: g.icon, entries: g.entries.map(dumpEntry), groups: g.groups.map(dumpGroup) };
}

const dumpVault = (v: OpenVault) => ({
  name: v.db.meta.name,
  bin: v.db.meta.recycleBinUuid?.id,
  version: [v.db.header.versionMajor, v.db.header.versionMinor],
  groups: v.db.groups.map(dumpGroup),
  entries: v.entries,
});

describe('a vault of 10,000 entries read with the light reader', () => {
  let bytes: Uint8Array;
  beforeAll(async () => {
    installVaultKdf();
    bytes = await bigVault(COUNT);
  }, 120_000);
  afterAll(() => installVaultXmlReader(true));

  it('opens as the XML parser reads it, and is saved and opened again unchanged', async () => {
    const ours = await openVault(bytes, PW);
    expect(ours.entries).toHaveLength(COUNT);
    const seen = dumpVault(ours);

    // The same file through the XML parser the library uses otherwise.
    const { entries } = await (async () => {
      const { Kdbx, KdbxCredentials, ProtectedValue } = kdbxweb;
      installVaultXmlReader(false);
      try {
        const cred = new KdbxCredentials(ProtectedValue.fromString(PW));
        const db = await Kdbx.load(bytes.slice().buffer as ArrayBuffer, cred);
        return { entries: db.groups.map(dumpGroup) };
      } finally {
        installVaultXmlReader(true);
      }
    })();
    // The library's own reading drops every tab before it parses; the light reader keeps
    // them, as XML says (a note here holds one).
    const withoutTabs = JSON.parse(JSON.stringify(seen.groups).replace(/\\t/g, ''));
    expect(withoutTabs).toEqual(entries);
    const first = ours.db.groups[0]!.groups.find((g) => g.name === 'Group 0 & co')!.entries[0]!;
    const notes = first.fields.get('Notes');
    expect(notes).toBe('first line\nsecond  line\t(tab) ]] > 3');

    const again = await openVault(await saveVault(ours), PW);
    expect(dumpVault(again)).toEqual(seen);
    const group = (name: string) => again.db.groups[0]!.groups.find((g) => g.name === name)!;
    const sample = group('Group 1 & co').entries[0]!;
    expect(fieldText(sample.fields.get('Password')!)).toEqual({ protected: 'pw-1-3 & "quoted" <tag> 🔑\r\nline' });
    expect(sample.history).toHaveLength(0);
    const withHistory = group('Group 0 & co').entries[0]!;
    expect(withHistory.history.map((h) => fieldText(h.fields.get('Password')!))).toEqual([
      { protected: 'pw-0-1 & "quoted" <tag> 🔑\r\nline' },
      { protected: 'pw-0-2 & "quoted" <tag> 🔑\r\nline' },
    ]);
  }, 240_000);
});
