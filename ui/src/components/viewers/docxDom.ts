// Just enough of a document for the DOCX renderer inside a worker, which has none: the
// renderer reads the package's XML through an XML parser of our own choosing and builds
// its output as plain nodes here, which are written out as HTML text for the window to
// clean and show. Nothing here loads or runs anything: the nodes are data.
//
// The output is bounded: past `maxNodes` nodes, or `maxChars` characters of HTML, the
// rendering fails with DOCX_TOO_LARGE instead of handing the window more than it can clean
// and lay out in good time.
import { DOMParser as XmlDomParser } from '@xmldom/xmldom';

export const DOCX_TOO_LARGE = 'This document is too large to preview.';

const VOID = new Set(['area', 'base', 'br', 'col', 'embed', 'hr', 'img', 'input', 'link', 'meta', 'param', 'source', 'track', 'wbr']);

/// Element properties the renderer sets, by the attribute they stand for.
const REFLECTED: Readonly<Record<string, string>> = {
  id: 'id',
  href: 'href',
  src: 'src',
  lang: 'lang',
  title: 'title',
  alt: 'alt',
  colSpan: 'colspan',
  rowSpan: 'rowspan',
};

const kebab = (name: string) => (name.startsWith('--') ? name : name.replace(/[A-Z]/g, (c) => `-${c.toLowerCase()}`));
const escapeText = (s: string) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
const escapeAttr = (s: string) => s.replace(/&/g, '&amp;').replace(/"/g, '&quot;');

export class OutText {
  readonly nodeType = 3;
  readonly nodeName = '#text';
  constructor(public data: string) {}
  get textContent() {
    return this.data;
  }
}

export class OutComment {
  readonly nodeType = 8;
  readonly nodeName = '#comment';
  constructor(public data: string) {}
}

type OutChild = OutElement | OutText | OutComment;

class OutParent {
  readonly childNodes: OutChild[] = [];
  constructor(protected readonly owner: OutDocument) {}

  appendChild<T>(child: T): T {
    if (child instanceof OutFragment) {
      for (const c of child.childNodes.splice(0)) this.childNodes.push(c);
    } else if (child instanceof OutElement || child instanceof OutText || child instanceof OutComment) {
      this.childNodes.push(child);
    } else if (typeof child === 'string') {
      this.childNodes.push(this.owner.createTextNode(child));
    }
    return child;
  }

  append(...children: unknown[]): void {
    for (const c of children) this.appendChild(c);
  }

  get firstElementChild(): OutElement | null {
    return (this.childNodes.find((c) => c instanceof OutElement) as OutElement | undefined) ?? null;
  }

  get textContent(): string {
    let s = '';
    for (const c of this.childNodes) if (!(c instanceof OutComment)) s += c.textContent;
    return s;
  }
}

export class OutFragment extends OutParent {
  readonly nodeType = 11;
  readonly nodeName = '#document-fragment';
}

/// An element: attributes in order, a style of its own properties, a class list.
export class OutElement extends OutParent {
  readonly nodeType = 1;
  readonly nodeName: string;
  readonly attrs = new Map<string, string>();
  /// The renderer writes style properties by camelCase or dashed names.
  readonly style: Record<string, string | null | undefined> = {};
  readonly classList = {
    add: (...names: string[]) => {
      const have = (this.attrs.get('class') ?? '').split(/\s+/).filter(Boolean);
      for (const n of names) if (n && !have.includes(n)) have.push(n);
      this.attrs.set('class', have.join(' '));
    },
    contains: (name: string) => (this.attrs.get('class') ?? '').split(/\s+/).includes(name),
  };

  constructor(
    owner: OutDocument,
    readonly tagName: string,
  ) {
    super(owner);
    this.nodeName = tagName.toUpperCase();
    for (const [prop, attr] of Object.entries(REFLECTED)) {
      Object.defineProperty(this, prop, {
        get: () => {
          const v = this.attrs.get(attr);
          if (prop === 'colSpan' || prop === 'rowSpan') return v === undefined ? 1 : Number(v) || 1;
          return v ?? '';
        },
        set: (v: unknown) => this.setAttribute(attr, String(v)),
        enumerable: false,
      });
    }
  }

  get className(): string {
    return this.attrs.get('class') ?? '';
  }
  set className(v: string) {
    this.attrs.set('class', v);
  }

  setAttribute(name: string, value: string): void {
    this.attrs.set(name, String(value));
  }
  getAttribute(name: string): string | null {
    return this.attrs.get(name) ?? null;
  }
  removeAttribute(name: string): void {
    this.attrs.delete(name);
  }

  /// The style attribute together with the properties set one by one.
  styleText(): string {
    const own = this.attrs.get('style') ?? '';
    const parts = Object.entries(this.style)
      .filter(([, v]) => v !== undefined && v !== null && v !== '')
      .map(([k, v]) => `${kebab(k)}: ${String(v)}`);
    return [own.trim().replace(/;$/, ''), ...parts].filter(Boolean).join('; ');
  }
}

/// The document the renderer's global `document` stands for while it runs in the worker.
export class OutDocument {
  nodes = 0;
  constructor(readonly maxNodes: number) {}

  private count() {
    if (++this.nodes > this.maxNodes) throw new Error(DOCX_TOO_LARGE);
  }
  createElement(tagName: string): OutElement {
    this.count();
    return new OutElement(this, tagName);
  }
  createElementNS(_ns: string | null, tagName: string): OutElement {
    return this.createElement(tagName);
  }
  createTextNode(data: string): OutText {
    this.count();
    return new OutText(String(data));
  }
  createComment(data: string): OutComment {
    return new OutComment(String(data));
  }
  createDocumentFragment(): OutFragment {
    return new OutFragment(this);
  }
}

/// The renderer's element factory over `doc` (its own factory makes DOM nodes).
export function outFactory(doc: OutDocument) {
  type ElementShape = { ns?: string; tagName: string; className?: string; style?: string | Record<string, string>; children?: unknown[] } & Record<string, unknown>;
  const h = (elem: unknown): unknown => {
    if (typeof elem === 'string') return doc.createTextNode(elem);
    if (elem instanceof OutElement || elem instanceof OutText || elem instanceof OutComment || elem instanceof OutFragment) return elem;
    const { ns, tagName, className, style, children, ...props } = elem as ElementShape;
    if (tagName === '#fragment') {
      const f = doc.createDocumentFragment();
      for (const c of children ?? []) f.appendChild(h(c));
      return f;
    }
    if (tagName === '#comment') return doc.createComment(children ? String(children[0]) : '');
    const el = doc.createElementNS(ns ?? null, tagName);
    if (className) el.setAttribute('class', className);
    if (style) {
      if (typeof style === 'string') el.setAttribute('style', style);
      else Object.assign(el.style, style);
    }
    for (const [key, value] of Object.entries(props)) {
      if (value === undefined || value === null) continue;
      const attr = REFLECTED[key] ?? (/^[a-zA-Z][\w-]*$/.test(key) ? key.toLowerCase() : null);
      if (attr) el.setAttribute(attr, String(value));
    }
    for (const c of children ?? []) el.appendChild(h(c));
    return el;
  };
  return h;
}

const SAFE_NAME = /^[a-zA-Z][\w:.-]*$/;

/// The nodes as HTML text, at most `maxChars` long. Comments are left out; names that are
/// no plain names are dropped with what they hold (the window cleans the rest).
export function outHtml(nodes: readonly unknown[], maxChars: number): string {
  const out: string[] = [];
  let size = 0;
  const put = (s: string) => {
    size += s.length;
    if (size > maxChars) throw new Error(DOCX_TOO_LARGE);
    out.push(s);
  };
  // Depth-first without recursion: a closing tag is pushed as a string.
  const stack: unknown[] = [...nodes].reverse();
  while (stack.length > 0) {
    const n = stack.pop();
    if (typeof n === 'string') {
      put(n);
    } else if (n instanceof OutText) {
      put(escapeText(n.data));
    } else if (n instanceof OutFragment) {
      for (let i = n.childNodes.length - 1; i >= 0; i--) stack.push(n.childNodes[i]);
    } else if (n instanceof OutElement) {
      const tag = n.tagName;
      if (!SAFE_NAME.test(tag)) continue;
      let open = `<${tag}`;
      for (const [k, v] of n.attrs) {
        if (k === 'style' || !SAFE_NAME.test(k)) continue;
        open += ` ${k}="${escapeAttr(v)}"`;
      }
      const style = n.styleText();
      if (style) open += ` style="${escapeAttr(style)}"`;
      put(`${open}>`);
      if (VOID.has(tag.toLowerCase())) continue;
      stack.push(`</${tag}>`);
      for (let i = n.childNodes.length - 1; i >= 0; i--) stack.push(n.childNodes[i]);
    }
  }
  return out.join('');
}

/// An XML parser for the renderer: a parse error is an error, not a document.
export class StrictXmlParser {
  parseFromString(text: string, mimeType: string): unknown {
    const fail = (msg: string) => {
      throw new Error(`invalid XML: ${String(msg).split('\n')[0]}`);
    };
    const parser = new XmlDomParser({ errorHandler: { warning: () => {}, error: fail, fatalError: fail } });
    return parser.parseFromString(text, mimeType);
  }
}

let xmlPatched = false;
/// The XML nodes answer `firstElementChild`, which the renderer reads.
export function patchXmlNodes(): void {
  if (xmlPatched) return;
  xmlPatched = true;
  const doc = new XmlDomParser().parseFromString('<a/>', 'application/xml') as unknown as object;
  // Document and Element both inherit from the parser's Node.
  const nodeProto = Object.getPrototypeOf(Object.getPrototypeOf(doc)) as object;
  if (!('firstElementChild' in nodeProto)) {
    Object.defineProperty(nodeProto, 'firstElementChild', {
      get(this: { childNodes: { length: number; item(i: number): { nodeType: number } | null } }) {
        for (let i = 0; i < this.childNodes.length; i++) {
          const c = this.childNodes.item(i);
          if (c && c.nodeType === 1) return c;
        }
        return null;
      },
    });
  }
}

/// A reader of pictures as data addresses, where the worker has no FileReader.
class DataUrlReader {
  result: string | null = null;
  onloadend: (() => void) | null = null;
  onerror: (() => void) | null = null;
  readAsDataURL(blob: Blob): void {
    blob.arrayBuffer().then(
      (buf) => {
        const bytes = new Uint8Array(buf);
        let bin = '';
        for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
        this.result = `data:${blob.type || 'application/octet-stream'};base64,${btoa(bin)}`;
        this.onloadend?.();
      },
      () => this.onerror?.(),
    );
  }
}

/// What the renderer reaches for globally, for the time of one rendering: its `document`
/// is `doc`, XML goes to the strict parser, `Node` names the node types, and frame
/// callbacks (which would measure drawings in a real window) never run. Returns the undo.
export function installRendererGlobals(doc: OutDocument): () => void {
  patchXmlNodes();
  const g = globalThis as unknown as Record<string, unknown>;
  const names = ['document', 'DOMParser', 'Node', 'requestAnimationFrame', 'FileReader'] as const;
  const saved = names.map((n) => [n, Object.getOwnPropertyDescriptor(g, n)] as const);
  const set = (n: string, v: unknown) => Object.defineProperty(g, n, { value: v, configurable: true, writable: true });
  set('document', doc);
  set('DOMParser', StrictXmlParser);
  set('Node', class Node {
    static readonly ELEMENT_NODE = 1;
    static readonly TEXT_NODE = 3;
    static readonly COMMENT_NODE = 8;
  });
  set('requestAnimationFrame', () => 0);
  if (typeof g.FileReader !== 'function') set('FileReader', DataUrlReader);
  return () => {
    for (const [n, d] of saved) {
      if (d) Object.defineProperty(g, n, d);
      else delete g[n];
    }
  };
}
