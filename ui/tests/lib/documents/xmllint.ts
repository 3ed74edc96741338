// Runs xmllint over XML texts the writers made; answers null when it isn't installed.
import { spawnSync } from 'node:child_process';

const present = spawnSync('xmllint', ['--version']).status === 0;
export const hasXmllint = present;

/// The messages xmllint gives for each text (empty when well-formed).
export function xmllintErrors(texts: readonly string[]): string[] {
  return texts.map((t) => {
    const r = spawnSync('xmllint', ['--noout', '-'], { input: t });
    return r.status === 0 ? '' : String(r.stderr);
  });
}
