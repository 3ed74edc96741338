// File kinds, preview limits and playback types as tables.
import { describe, expect, it } from 'vitest';
import { fileExtension, fileKind, isTooBigToPreview, playbackType, PREVIEW_LIMITS } from '../../../src/components/viewers/kinds';

describe('file kinds', () => {
  it.each([
    // The extension wins whenever it is known, in any case.
    ['text/plain', 'notes.MD', 'markdown'],
    ['text/plain', 'report.rtf', 'unsupported'],
    ['application/octet-stream', 'x.odt', 'odt'],
    ['application/octet-stream', 'Photo.JPEG', 'image'],
    ['', 'book.epub', 'epub'],
    ['', 'sheet.ods', 'sheet'],
    ['', 'song.oga', 'audio'],
    ['', 'clip.ogv', 'video'],
    // No usable extension: the content type decides.
    ['text/x-shellscript', '.bashrc', 'text'],
    ['application/pdf', 'noext', 'pdf'],
    ['application/pdf', 'trailing.', 'pdf'],
    ['message/rfc822', 'mail.msg', 'eml'],
    ['Message/RFC822', 'mail.msg', 'unsupported'],
    ['Application/PDF; name="a"', 'a.bin', 'pdf'],
    ['image/svg+xml', 'a.bin', 'image'],
    ['audio/x-wav', 'a.bin', 'audio'],
    ['video/x-matroska', 'a.mkv', 'video'],
    ['text/markdown; charset=utf-8', 'a.bin', 'markdown'],
    ['application/rtf', 'a.bin', 'unsupported'],
    ['text/rtf', 'a.bin', 'unsupported'],
    ['text/html', 'a.bin', 'text'],
    ['application/json', 'a.bin', 'text'],
    ['application/xml', 'a.bin', 'text'],
    ['application/vnd.ms-excel', 'a.bin', 'sheet'],
    ['application/vnd.openxmlformats-officedocument.spreadsheetml.sheet', 'a.bin', 'sheet'],
    ['application/vnd.oasis.opendocument.spreadsheet', 'a.bin', 'sheet'],
    ['application/epub+zip', 'a.bin', 'epub'],
    ['application/x-zip-compressed', 'a.bin', 'zip'],
    ['application/zip', 'a.bin', 'zip'],
    ['application/vnd.openxmlformats-officedocument.wordprocessingml.document', 'a.bin', 'docx'],
    ['application/vnd.oasis.opendocument.text', 'a.bin', 'odt'],
    ['application/octet-stream', 'a.bin', 'unsupported'],
  ])('%s, %s → %s', (type, name, kind) => {
    expect(fileKind(type, name)).toBe(kind);
  });

  it.each([
    ['a.tar.GZ', 'gz'],
    ['.bashrc', null],
    ['name.', null],
    ['plain', null],
    ['..x', 'x'],
  ])('the extension of %s is %s', (name, ext) => {
    expect(fileExtension(name)).toBe(ext);
  });
});

describe('preview limits', () => {
  const MIB = 1024 * 1024;
  it.each([
    ['notes.txt', 8 * MIB],
    ['notes.md', 8 * MIB],
    ['mail.eml', 12 * MIB],
    ['photo.png', 20 * MIB],
    ['paper.pdf', 40 * MIB],
    ['song.mp3', 40 * MIB],
    ['film.mp4', 262_144_000],
    ['book.xlsx', 12 * MIB],
    ['letter.docx', 12 * MIB],
    ['letter.odt', 12 * MIB],
    ['bundle.zip', 104_857_600],
    ['novel.epub', 26_214_400],
  ])('%s previews at %d bytes and is too big one byte more', (name, limit) => {
    expect(isTooBigToPreview('', name, limit)).toBe(false);
    expect(isTooBigToPreview('', name, limit + 1)).toBe(true);
  });
  it('has no limit for what can’t be shown', () => {
    expect(isTooBigToPreview('', 'a.rtf', 10 ** 12)).toBe(false);
    expect(PREVIEW_LIMITS.text).toBe(8_388_608);
  });
});

describe('playback types', () => {
  it.each([
    ['Video/MP4; codecs="avc1"', 'a.webm', 'video/mp4'],
    ['audio/ogg', 'a.mp3', 'audio/ogg'],
    ['application/octet-stream', 'a.mp4', 'video/mp4'],
    ['application/octet-stream', 'a.M4V', 'video/mp4'],
    ['', 'a.webm', 'video/webm'],
    ['', 'a.mov', 'video/quicktime'],
    ['', 'a.ogv', 'video/ogg'],
    ['', 'a.mp3', 'audio/mpeg'],
    ['', 'a.m4a', 'audio/mp4'],
    ['', 'a.wav', 'audio/wav'],
    ['', 'a.oga', 'audio/ogg'],
    ['', 'a.ogg', 'audio/ogg'],
    ['', 'a.flac', 'audio/flac'],
    ['', 'a.aac', 'audio/aac'],
    ['Application/Octet-Stream', 'a.bin', 'Application/Octet-Stream'],
  ])('%s, %s plays as %s', (type, name, media) => {
    expect(playbackType(type, name)).toBe(media);
  });
});
