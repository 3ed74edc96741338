// The page's folder rules and its agreement with the native command table.
import { existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import {
  SRC,
  importsOf,
  invokedCommands,
  nativeCommandNames,
  pageSources,
  resolveUnderSrc,
  silentCatches,
} from './support/source-tree';

export const FEATURE_AREAS = [
  'auth',
  'mail',
  'compose',
  'contacts',
  'documents',
  'files',
  'drive',
  'chat',
  'vault',
  'settings',
] as const;

/// The folder a source path belongs to, as far as the import rules care.
function layer(path: string): string {
  const [top, second] = path.split('/');
  if (top === 'features' || top === 'windows') return `${top}/${second}`;
  return top ?? '';
}

/// Whether code in `from` may import code in `to`: app wires everything; a window uses
/// features and the shared window frame; a feature uses only itself, lib and components;
/// components use lib; lib uses only lib. Stylesheets may be imported from anywhere.
export function mayImport(from: string, to: string): boolean {
  if (from === to || to === 'styles') return true;
  const [fromTop] = from.split('/');
  const [toTop] = to.split('/');
  switch (fromTop) {
    case 'app':
      return true;
    case 'windows':
      return to === 'windows/shared' || toTop === 'features' || toTop === 'components' || toTop === 'lib';
    case 'features':
      return toTop === 'components' || toTop === 'lib';
    case 'components':
      return toTop === 'lib';
    case 'lib':
      return toTop === 'lib';
    default:
      return false;
  }
}

function violations(files: Array<{ path: string; text: string }>): string[] {
  const out: string[] = [];
  for (const f of files) {
    for (const specifier of importsOf(f.text)) {
      const target = resolveUnderSrc(f.path, specifier);
      if (target === null) continue;
      if (!mayImport(layer(f.path), layer(target))) out.push(`${f.path} imports ${specifier}`);
    }
  }
  return out;
}

describe('folder rules', () => {
  it.each([
    ['features/mail/list.ts', "import { x } from '../contacts/store';", 1],
    ['features/mail/list.ts', "const m = await import('../../features/vault/model');", 1],
    ['features/mail/Reader.svelte', "<script>import Icon from '../../components/icons/Icon.svelte';</script>", 0],
    ['features/mail/list.ts', "export { y } from './state';\nimport type { Z } from '../../lib/native/store';", 0],
    ['lib/service/mail.ts', "import { openMail } from '../../features/mail/open';", 1],
    ['components/ModalDialog.svelte', "import { mail } from '../features/mail/state';", 1],
    ['windows/docs/DocsWindow.svelte', "import Main from '../main/MainRoot.svelte';", 1],
    ['windows/main/MainRoot.svelte', "import Mail from '../../features/mail/MailView.svelte';", 0],
    ['app/routes.ts', "import('../windows/docs/DocsWindow.svelte')", 0],
  ])('%s: %s', (path, text, count) => {
    expect(violations([{ path, text }])).toHaveLength(count);
  });

  it('holds for every source file of the page', () => {
    expect(violations(pageSources())).toEqual([]);
  });

  it('has a folder for every feature area and no other', () => {
    const dir = join(SRC, 'features');
    const present = existsSync(dir) ? readdirSync(dir).filter((n) => !n.startsWith('.')) : [];
    expect(present.sort()).toEqual([...FEATURE_AREAS].sort());
  });
});

describe('window roots compose and stay lean', () => {
  const lines = (text: string): number => text.split('\n').length - (text.endsWith('\n') ? 1 : 0);
  const windows = pageSources().filter((f) => f.path.startsWith('windows/'));

  it('no file of a window over 400 lines', () => {
    expect(windows.filter((f) => lines(f.text) > 400).map((f) => `${f.path}: ${lines(f.text)}`)).toEqual([]);
  });

  it('the main window under 2,000 lines in all', () => {
    const total = windows.filter((f) => f.path.startsWith('windows/main/')).reduce((n, f) => n + lines(f.text), 0);
    expect(total).toBeLessThan(2000);
  });
});

describe('native commands the page calls', () => {
  const table = nativeCommandNames();
  const files = pageSources();

  it('reads literal command names with or without type arguments', () => {
    const text = "invoke<Array<{ a: string }>>('store_list_outbox');\ninvoke('sync_push', {});\ninvoke(cmd, args);";
    expect(invokedCommands([{ path: 'lib/native/x.ts', text }]).map((c) => c.name)).toEqual(['store_list_outbox', 'sync_push']);
  });

  it('finds the native command table', () => {
    // A table format this reader no longer understands would otherwise pass vacuously.
    expect(table.size).toBeGreaterThanOrEqual(150);
    for (const name of ['app_log', 'store_list_outbox', 'sync_push', 'drive_status']) expect(table.has(name)).toBe(true);
  });

  it('are all in the native command table', () => {
    const calls = invokedCommands(files);
    expect(calls.length).toBeGreaterThan(50);
    expect(calls.filter((c) => !table.has(c.name)).map((c) => `${c.path}: ${c.name}`)).toEqual([]);
  });

  it('are called by name only from the typed wrappers in lib/native', () => {
    const outside = invokedCommands(files).filter((c) => !c.path.startsWith('lib/native/'));
    expect(outside.map((c) => `${c.path}: ${c.name}`)).toEqual([]);
  });
});

// Comments may name the forbidden forms; code may not.
const withoutComments = (text: string): string => text.replace(/\/\*[\s\S]*?\*\//g, '').replace(/(^|[^:'"`\\])\/\/.*$/gm, '$1');

/// The places in the files that read the time or start a timer without the clock seam.
function clockBypasses(files: Array<{ path: string; text: string }>): string[] {
  const forms = /\bDate\.now\s*\(|\bnew\s+Date\s*\(\s*\)|(?<![.\w])(?:setTimeout|setInterval|clearTimeout|clearInterval)\s*\(/g;
  const out: string[] = [];
  for (const f of files) {
    if (f.path === 'lib/clock.ts') continue;
    for (const m of withoutComments(f.text).matchAll(forms)) out.push(`${f.path}: ${m[0]}`);
  }
  return out;
}

/// The error classes of the files that carry an HTTP status.
function statusErrorClasses(files: Array<{ path: string; text: string }>): string[] {
  const out: string[] = [];
  for (const f of files) {
    const text = withoutComments(f.text);
    for (const m of text.matchAll(/\bclass\s+(\w+)\s+extends\s+\w*Error\b[^{]*\{/g)) {
      const body = text.slice(m.index! + m[0].length, text.indexOf('\n}', m.index!));
      if (/\bstatus\b/.test(body)) out.push(`${f.path}: ${m[1]}`);
    }
  }
  return out;
}

describe('one clock and one service error', () => {
  it.each([
    ['features/x.ts', 'const t = Date.now();', 1],
    ['features/x.ts', 'const d = new Date();', 1],
    ['features/x.ts', 'const d = new Date(iso);', 0],
    ['features/x.ts', 'setTimeout(() => {}, 10);', 1],
    ['features/x.ts', 'clock.setTimeout(() => {}, 10); // not Date.now()', 0],
    ['lib/clock.ts', 'now: () => Date.now(),', 0],
  ])('%s: %s', (path, text, count) => {
    expect(clockBypasses([{ path, text }])).toHaveLength(count);
  });

  it('reads the time and sets timers only through lib/clock', () => {
    expect(clockBypasses(pageSources())).toEqual([]);
  });

  it('finds the error classes that carry a status', () => {
    const text = 'export class A extends Error {\n  constructor(readonly status: number) {}\n}\nclass B extends Error {\n  constructor(readonly code: string) {}\n}';
    expect(statusErrorClasses([{ path: 'lib/service/x.ts', text }])).toEqual(['lib/service/x.ts: A']);
  });

  it('has one error class with a status, ServiceError in lib/service', () => {
    expect(statusErrorClasses(pageSources())).toEqual(['lib/service/error.ts: ServiceError']);
  });
});

/// Every function (or function-valued constant) that would be a second way of turning a
/// failure into a screen's text: named like the one in lib/errors, anywhere else.
export function errorWordings(files: Array<{ path: string; text: string }>): string[] {
  const name = '(?:errorText|describeError|errorMessage|errorToText|describeFailure)';
  const re = new RegExp(`\\b(?:function\\s+${name}\\b|(?:const|let|var)\\s+${name}\\s*=)`, 'g');
  const out: string[] = [];
  for (const f of files) {
    if (f.path === 'lib/errors/describe.ts') continue;
    for (const m of f.text.matchAll(re)) out.push(`${f.path}: ${m[0]}`);
  }
  return out;
}

describe('one way to word a failure', () => {
  it.each([
    ['components/viewers/viewer.ts', 'export const errorText = (e: unknown) => String(e);', 1],
    ['features/x.ts', 'function describeError(e: unknown) {}', 1],
    ['features/x.ts', "import { describeError } from '../../lib/errors/describe';\nconst t = describeError(e);", 0],
    ['lib/errors/describe.ts', 'export function describeError(failure: unknown) {}', 0],
  ])('%s: %s', (path, text, count) => {
    expect(errorWordings([{ path, text }])).toHaveLength(count);
  });

  it('describeError in lib/errors is the only one in the page', () => {
    expect(errorWordings(pageSources())).toEqual([]);
  });
});

describe('a catch reports or says why it drops', () => {
  it.each([
    ['try { a(); } catch {\n  return null;\n}', 1],
    ['try { a(); } catch {\n  // not JSON: no members\n  return null;\n}', 0],
    ['try { a(); } catch (e) {\n  show(e);\n}', 0],
    ['try { a(); } catch {\n  this.set({ error: TEXTS.failed });\n}', 0],
    ['void f().catch(() => {});', 1],
    ['// the log is best effort\nvoid f().catch(() => {});', 0],
    ['void f().catch(() => {}); // retried at the next sync', 0],
    ['void f().catch((e) => console.error(e));', 0],
    ['void f().catch(report);', 0],
  ])('%j', (text, count) => {
    expect(silentCatches([{ path: 'features/x.ts', text }])).toHaveLength(count);
  });

  it('holds for the whole page', () => {
    expect(silentCatches(pageSources())).toEqual([]);
  });
});
