// Importing Markdown and text files as notes: which files are taken, under which names.
import { translate } from '../../../lib/i18n/translate';

export const IMPORT_LIMIT = 1024 * 1024;
export const IMPORT_ACCEPT = '.md,.markdown,.txt,text/markdown,text/plain';

export type RefusalReason = 'type' | 'too_big' | 'not_text';

export interface ImportFile {
  name: string;
  size: number;
  bytes(): Promise<Uint8Array>;
}

export interface ImportedNote {
  name: string;
  type: 'text/markdown' | 'text/plain';
  text: string;
}

export interface ImportResult {
  ready: ImportedNote[];
  refused: Array<{ name: string; reason: RefusalReason }>;
}

const REASON_KEYS: Record<RefusalReason, string> = {
  type: 'notes.importRefusedType',
  too_big: 'notes.importRefusedTooBig',
  not_text: 'notes.importRefusedNotText',
};

function kindOf(name: string): 'md' | 'txt' | null {
  const lower = name.toLowerCase();
  if (lower.endsWith('.md') || lower.endsWith('.markdown')) return 'md';
  if (lower.endsWith('.txt')) return 'txt';
  return null;
}

function freeName(base: string, ext: string, taken: Set<string>): string {
  let name = `${base}.${ext}`;
  for (let n = 2; taken.has(name.toLowerCase()); n++) name = `${base} (${n}).${ext}`;
  taken.add(name.toLowerCase());
  return name;
}

/// The chosen files as notes for a folder that already holds `present`, in their order.
export async function importNoteFiles(files: readonly ImportFile[], present: readonly string[]): Promise<ImportResult> {
  const out: ImportResult = { ready: [], refused: [] };
  const taken = new Set(present.map((n) => n.toLowerCase()));
  const decoder = new TextDecoder('utf-8', { fatal: true });
  for (const f of files) {
    const kind = kindOf(f.name);
    if (!kind) {
      out.refused.push({ name: f.name, reason: 'type' });
      continue;
    }
    if (f.size > IMPORT_LIMIT) {
      out.refused.push({ name: f.name, reason: 'too_big' });
      continue;
    }
    let text: string;
    try {
      const bytes = await f.bytes();
      if (bytes.length > IMPORT_LIMIT) {
        out.refused.push({ name: f.name, reason: 'too_big' });
        continue;
      }
      text = decoder.decode(bytes);
    } catch {
      // a file that is no UTF-8 is refused with its reason
      out.refused.push({ name: f.name, reason: 'not_text' });
      continue;
    }
    if (text.includes('\u0000')) {
      out.refused.push({ name: f.name, reason: 'not_text' });
      continue;
    }
    const dot = f.name.lastIndexOf('.');
    const base = f.name.slice(0, dot).replace(/[/\\:*?"<>|]/g, '-') || 'Note';
    out.ready.push({ name: freeName(base, kind, taken), type: kind === 'md' ? 'text/markdown' : 'text/plain', text });
  }
  return out;
}

/// "2 notes imported." and a sentence per refused file, joined by blanks.
export function importSummary(imported: number, refused: ImportResult['refused']): string {
  const parts: string[] = [];
  if (imported === 1) parts.push(translate('notes.importedOne'));
  else if (imported > 1) parts.push(translate('notes.importedMany', { count: imported }));
  for (const r of refused) parts.push(`${r.name}: ${translate(REASON_KEYS[r.reason])}.`);
  return parts.join(' ');
}
