import { describe, expect, it } from 'vitest';
import { describeError, serviceErrorCode, serviceErrorMessages } from '../../../src/lib/errors/describe';
import { NativeError } from '../../../src/lib/errors/native';
import { ServiceError } from '../../../src/lib/service/error';
import { messageCatalogue } from '../../../src/lib/i18n/catalogue';
import { translate } from '../../../src/lib/i18n/translate';

describe('service error messages', () => {
  it.each([
    ['invalid_payload', 'The server couldn’t take that. Please try again; if it keeps failing, tell us.'],
    ['file_too_large', 'That file is too big for Quorvelle.'],
    ['over_quota', 'Your Quorvelle storage is full.'],
    ['quota_exceeded', 'Your Quorvelle storage is full.'],
    ['insufficient_storage', 'Your Quorvelle storage is full.'],
    ['read_only', 'That folder is view only.'],
    ['csrf_failed', 'Your session needs refreshing. Please try again.'],
    ['unauthorized', 'You’re signed out. Sign in again and try once more.'],
    ['not_found', 'That isn’t in Quorvelle any more.'],
    ['invalid_parent', 'That folder isn’t there any more.'],
    ['key_boundary', 'That move crosses a shared folder’s edge. Please try again.'],
    ['depth_exceeded', 'That would nest the folder too deeply. Pick a place higher up.'],
    ['cycle_detected', 'A folder can’t go inside itself.'],
    ['version_conflict', 'Someone changed this file meanwhile. Open it again to see their version.'],
    ['duplicate_upload', 'That file is already there.'],
    ['in_trash', 'That is in the Trash. Restore it first.'],
  ])('%s', (code, message) => {
    expect(describeError(new Error(JSON.stringify({ error: code })))).toBe(message);
  });

  it('has exactly the listed codes', () => {
    expect(Object.keys(serviceErrorMessages)).toHaveLength(16);
  });
});

describe('describeError', () => {
  it.each([
    ['an error with a JSON refusal', new Error('{"error":"over_quota"}'), 'Your Quorvelle storage is full.'],
    ['a text with a JSON refusal', '{"error":"over_quota","detail":"x"}', 'Your Quorvelle storage is full.'],
    ['blanks before the brace', '  \n {"error":"read_only"}', 'That folder is view only.'],
    ['an unknown code', '{"error":"teapot"}', 'Quorvelle couldn’t do that (teapot). Please try again.'],
    ['no error field', '{"message":"x"}', '{"message":"x"}'],
    ['an empty error field', '{"error":""}', '{"error":""}'],
    ['a non-text error field', '{"error":5}', '{"error":5}'],
    ['broken JSON', '{"error":', '{"error":'],
    ['a JSON list', '[{"error":"over_quota"}]', '[{"error":"over_quota"}]'],
    ['a native error text', 'store not open', 'store not open'],
    ['a native failure', new NativeError('store not open'), 'store not open'],
    ['a native failure with a JSON refusal', new NativeError('{"error":"over_quota"}'), 'Your Quorvelle storage is full.'],
    ['a number', 42, '42'],
    ['null', null, 'null'],
    ['undefined', undefined, 'undefined'],
    ['an object', { a: 1 }, '[object Object]'],
  ])('%s', (_, failure, text) => {
    expect(describeError(failure)).toBe(text);
  });

  // An area's own wording: its tables place a service refusal; the page's own errors keep
  // their message; a native answer, a bare text or an empty message gets the fallback.
  const AREA = { codes: { too_large: 'Too large.' }, statuses: { 429: 'Later.' }, fallback: 'Could not send.' };
  it.each([
    ['a refusal with a listed code', new ServiceError(400, 'too_large', '', 'x'), AREA, 'Too large.'],
    ['a refusal placed by its status', new ServiceError(429, 'slow_down', '', 'x'), AREA, 'Later.'],
    ['a refusal the tables miss', new ServiceError(500, 'http_500', '', 'Mail API error (500)'), AREA, 'Could not send.'],
    ['a refusal with only a fallback', new ServiceError(500, 'http_500', '', 'Mail API error (500)'), 'Could not open.', 'Mail API error (500)'],
    ['the page’s own error', new Error('Not sent: no key.'), AREA, 'Not sent: no key.'],
    ['an error without a message', new Error(''), 'Could not open.', 'Could not open.'],
    ['a native failure', new NativeError('store not open'), AREA, 'Could not send.'],
    ['a native failure with only a fallback', new NativeError('store not open'), 'Could not open.', 'Could not open.'],
    ['a bare text', 'store not open', 'Could not open.', 'Could not open.'],
    ['nothing at all', undefined, AREA, 'Could not send.'],
  ])('in an area’s words: %s', (_, failure, texts, text) => {
    expect(describeError(failure, texts)).toBe(text);
  });

  it('never fails, even for values that refuse conversion', () => {
    const evil = { toString: () => { throw new Error('no'); } };
    expect(typeof describeError(evil)).toBe('string');
    expect(typeof describeError(Object.create(null))).toBe('string');
  });

  it('finds codes only in JSON objects', () => {
    expect(serviceErrorCode(' {"error":"x"} ')).toBe('x');
    expect(serviceErrorCode('error: x')).toBeNull();
  });
});

describe('translate', () => {
  it.each([
    ['compose.deleteDraft', 'Delete draft'],
    ['compose.deleteDraftConfirm', 'Delete this draft? It can’t be undone.'],
    ['notes.importRefusedTooBig', 'over the 1 MB limit'],
    ['notes.moveFolderTitle', 'Move “{name}”'],
    ['removeLock.removableFrom', 'Can be removed from {date}'],
    ['vault.strength.very_weak', 'Very weak: use a longer passphrase'],
    ['vault.strength.very_strong', 'Very strong'],
    ['vault.emptyBin', 'Empty the bin…'],
    ['vault.deletedGroup', 'deleted group · {count} entries'],
    ['vaultList.empty', 'No Vault yet. Create or import a kdbx file.'],
  ])('%s', (key, text) => {
    expect(translate(key)).toBe(text);
  });

  it('fills placeholders that have a value and leaves the others', () => {
    expect(translate('notes.importedMany', { count: 3 })).toBe('3 notes imported.');
    expect(translate('notes.importedMany')).toBe('{count} notes imported.');
    expect(translate('notes.importedMany', { other: 1 })).toBe('{count} notes imported.');
    expect(translate('vault.shown', { shown: 2, total: 10 })).toBe('2 of 10');
    expect(translate('vault.historyCount', { count: 0 })).toBe('0 versions kept. The file keeps up to {max}.');
  });

  it.each([
    ['notes.nothing', 'i18n: missing key notes.nothing'],
    ['nothing', 'i18n: missing key nothing'],
    ['compose.deleteDraft.deeper', 'i18n: missing key compose.deleteDraft.deeper'],
    ['vault.toString', 'i18n: missing key vault.toString'],
    ['vault.strength', 'i18n: key vault.strength did not resolve to a string'],
    ['vault', 'i18n: key vault did not resolve to a string'],
  ])('%s throws', (key, message) => {
    expect(() => translate(key)).toThrow(message);
  });

  it('holds the sections and the number of texts the screens use', () => {
    const count = (n: unknown): number =>
      typeof n === 'string' ? 1 : Object.values(n as object).reduce((s: number, v) => s + count(v), 0);
    expect(Object.keys(messageCatalogue)).toEqual(['compose', 'contacts', 'files', 'notes', 'removeLock', 'vault', 'vaultList']);
    expect(count(messageCatalogue)).toBe(124);
  });
});
