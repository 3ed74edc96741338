// `unzip` over archives the writers made; `hasUnzip` is false where it isn't installed.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const hasUnzip = spawnSync('unzip', ['-v']).status === 0;

/// `unzip -t` and `unzip -l` over an archive: whether it tests clean, and its entry names.
export function unzipCheck(bytes: Uint8Array): { ok: boolean; names: string[]; out: string } {
  const dir = mkdtempSync(join(tmpdir(), 'qv-zip-'));
  try {
    const file = join(dir, 'a.zip');
    writeFileSync(file, bytes);
    const t = spawnSync('unzip', ['-t', file], { encoding: 'utf8' });
    const l = spawnSync('unzip', ['-l', file], { encoding: 'utf8', env: { ...process.env, LC_ALL: 'C.UTF-8' } });
    // Rows between the two dashed lines: length, date, time, name.
    const rows = l.stdout.split('\n');
    const dashes = rows.flatMap((r, i) => (/^-{5,}/.test(r) ? [i] : []));
    const names = rows.slice(dashes[0]! + 1, dashes[1]).map((r) => r.replace(/^\s*\d+\s+\S+\s+\S+\s+/, ''));
    return { ok: t.status === 0, names, out: t.stdout + t.stderr + l.stdout };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

