// What kind of file a name and content type describe, how large each kind may be to
// preview, and the media type a file plays as.
import { ownEntry } from '../../lib/ownEntry';

export type FileKind =
  | 'eml'
  | 'text'
  | 'markdown'
  | 'image'
  | 'pdf'
  | 'audio'
  | 'video'
  | 'sheet'
  | 'docx'
  | 'odt'
  | 'zip'
  | 'epub'
  | 'unsupported';

const EXTENSIONS: Record<FileKind, readonly string[]> = {
  text: [
    'txt', 'text', 'log', 'csv', 'tsv', 'json', 'xml', 'yaml', 'yml', 'toml', 'ini', 'conf', 'env', 'js', 'ts', 'jsx', 'tsx',
    'css', 'html', 'htm', 'py', 'rb', 'rs', 'go', 'php', 'java', 'c', 'h', 'cpp', 'sh', 'sql',
  ],
  eml: ['eml'],
  markdown: ['md', 'markdown', 'mdown', 'mkd'],
  image: ['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg', 'bmp', 'ico', 'avif'],
  pdf: ['pdf'],
  audio: ['mp3', 'm4a', 'wav', 'ogg', 'oga', 'flac', 'aac'],
  video: ['mp4', 'm4v', 'webm', 'mov', 'ogv'],
  sheet: ['xlsx', 'ods', 'xls'],
  docx: ['docx'],
  odt: ['odt'],
  zip: ['zip'],
  epub: ['epub'],
  unsupported: ['rtf'],
};
const KIND_OF_EXTENSION = new Map<string, FileKind>(
  Object.entries(EXTENSIONS).flatMap(([kind, exts]) => exts.map((e) => [e, kind as FileKind] as const)),
);

const MIB = 1024 * 1024;
/// Preview limits in bytes: a file strictly above its kind's limit is too big.
export const PREVIEW_LIMITS: Readonly<Record<Exclude<FileKind, 'unsupported'>, number>> = {
  eml: 12 * MIB,
  text: 8 * MIB,
  markdown: 8 * MIB,
  image: 20 * MIB,
  pdf: 40 * MIB,
  audio: 40 * MIB,
  video: 250 * MIB,
  sheet: 12 * MIB,
  docx: 12 * MIB,
  odt: 12 * MIB,
  zip: 100 * MIB,
  epub: 25 * MIB,
};

/// The text after a name's last "." in lower case; none when there is no ".", or the only
/// "." starts the name, or the name ends with it.
export function fileExtension(filename: string): string | null {
  const dot = filename.lastIndexOf('.');
  if (dot <= 0 || dot === filename.length - 1) return null;
  return filename.slice(dot + 1).toLowerCase();
}

const bareType = (contentType: string) => (contentType.toLowerCase().split(';')[0] ?? '').trim();

export function fileKind(contentType: string, filename: string): FileKind {
  const ext = fileExtension(filename);
  const byExt = ext === null ? undefined : KIND_OF_EXTENSION.get(ext);
  if (byExt) return byExt;
  if (contentType === 'message/rfc822') return 'eml';
  const t = bareType(contentType);
  if (t === 'application/pdf') return 'pdf';
  if (t.startsWith('image/')) return 'image';
  if (t.startsWith('audio/')) return 'audio';
  if (t.startsWith('video/')) return 'video';
  if (t === 'text/markdown') return 'markdown';
  if (t === 'text/rtf' || t === 'application/rtf') return 'unsupported';
  if (t.startsWith('text/') || t === 'application/json' || t === 'application/xml') return 'text';
  if (
    t === 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet' ||
    t === 'application/vnd.oasis.opendocument.spreadsheet' ||
    t === 'application/vnd.ms-excel'
  )
    return 'sheet';
  if (t === 'application/epub+zip') return 'epub';
  if (t === 'application/zip' || t === 'application/x-zip-compressed') return 'zip';
  if (t === 'application/vnd.openxmlformats-officedocument.wordprocessingml.document') return 'docx';
  if (t === 'application/vnd.oasis.opendocument.text') return 'odt';
  return 'unsupported';
}

export function isTooBigToPreview(contentType: string, filename: string, size: number): boolean {
  const kind = fileKind(contentType, filename);
  return kind !== 'unsupported' && size > PREVIEW_LIMITS[kind];
}

/// The kinds `fileViewer` has a viewer for; "odt" has a kind but no viewer.
export const VIEWABLE_KINDS: ReadonlySet<FileKind> = new Set<FileKind>([
  'eml',
  'text',
  'markdown',
  'image',
  'pdf',
  'audio',
  'video',
  'sheet',
  'docx',
  'zip',
  'epub',
]);

/// Whether an attachment or file of this kind can be shown at all.
export const canViewKind = (contentType: string, filename: string) => VIEWABLE_KINDS.has(fileKind(contentType, filename));

const PLAYBACK_TYPES: Record<string, string> = {
  mp4: 'video/mp4',
  m4v: 'video/mp4',
  webm: 'video/webm',
  mov: 'video/quicktime',
  ogv: 'video/ogg',
  mp3: 'audio/mpeg',
  m4a: 'audio/mp4',
  wav: 'audio/wav',
  ogg: 'audio/ogg',
  oga: 'audio/ogg',
  flac: 'audio/flac',
  aac: 'audio/aac',
};

export function playbackType(contentType: string, filename: string): string {
  const t = bareType(contentType);
  if (t.startsWith('audio/') || t.startsWith('video/')) return t;
  const ext = fileExtension(filename);
  return ownEntry(PLAYBACK_TYPES, ext) ?? contentType;
}
