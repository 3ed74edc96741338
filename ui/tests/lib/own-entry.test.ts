// A code, extension or word from outside that names a member every object inherits
// ("constructor", "__proto__", "toString", …) finds no entry in the lookup tables: each
// lookup falls back as it does for any unknown key.
import { describe, expect, it } from 'vitest';
import { shareErrorText } from '../../src/components/sharePanel';
import { playbackType } from '../../src/components/viewers/kinds';
import { shareFailureText } from '../../src/features/files/share';
import { domainAddText, mailboxErrorText, recordLabel } from '../../src/features/settings/mailboxes';
import { noteMimeType } from '../../src/lib/documents/qvdoc';
import { rtfToRichHtml } from '../../src/lib/documents/rtf';
import { ownEntry } from '../../src/lib/ownEntry';
import { describeError } from '../../src/lib/errors/describe';
import { ServiceError } from '../../src/lib/service/error';

const INHERITED = ['constructor', '__proto__', 'toString', 'hasOwnProperty', 'valueOf', '__defineGetter__'];

/// A refusal whose body carries the code as its "error" member, as the service sends it.
const refusal = (code: string) => new ServiceError(409, code, JSON.stringify({ error: code }), 'refused');

// Each lookup, with a known code and the text it finds; an unknown code reads as
// "nosuchcode" does, or, for a label, as itself.
const LOOKUPS: Array<[string, (code: string) => unknown, string, unknown, ((code: string) => unknown)?]> = [
  ['mailbox refusal', (c) => mailboxErrorText(refusal(c)), 'address_taken', 'That address is already taken.'],
  ['domain refusal', (c) => domainAddText(refusal(c)), 'domain_taken', 'That domain is already registered.'],
  ['DNS record label', (c) => recordLabel(c), 'mx', 'MX', (c) => c],
  ['mailbox share refusal', (c) => shareErrorText(refusal(c), true), 'already_member', 'They are already a member.'],
  ['file share refusal', (c) => shareFailureText(refusal(c), true), 'not_allowed', 'Sharing needs a verified account. Verify yours first.'],
  ['area error table', (c) => describeError(refusal(c), { codes: { gone: 'Gone.' }, statuses: { 409: 'Conflict.' }, fallback: 'Failed.' }), 'gone', 'Gone.'],
  ['playback type by extension', (c) => playbackType('application/octet-stream', `clip.${c}`), 'mp3', 'audio/mpeg'],
  ['note type by extension', (c) => noteMimeType(`note.${c}`), 'md', 'text/markdown'],
];

describe('lookups keyed by outside codes', () => {
  it.each(LOOKUPS)('%s: an inherited name reads as an unknown code, a known code finds its text', (_what, look, known, text, unknown = () => look('nosuchcode')) => {
    for (const code of INHERITED) expect(look(code), code).toEqual(unknown(code));
    expect(look(known)).toEqual(text);
    expect(unknown(known)).not.toEqual(text);
  });

  it('an RTF control word named like an inherited member is skipped like any unknown word', () => {
    const read = (word: string) => rtfToRichHtml(`{\\rtf1 a\\${word} b}`);
    for (const word of ['constructor', 'toString', 'hasOwnProperty', 'valueOf']) expect(read(word), word).toBe(read('nosuchcode'));
    expect(read('bullet')).toContain('•');
  });

  it('ownEntry reads own entries only', () => {
    const table = { a: 1 };
    expect(INHERITED.map((k) => ownEntry(table, k))).toEqual(INHERITED.map(() => undefined));
    expect([ownEntry(table, 'a'), ownEntry(table, null), ownEntry(table, undefined)]).toEqual([1, undefined, undefined]);
  });
});
