// Byte sizes as the screens show them, in units of 1024 ("KB" is 1024 bytes). One formatter
// serves every screen; the named forms differ only in the decimals a unit shows and in how
// far up the units go, and each screen keeps the form its texts were written with.

interface SizeForm {
  /** Decimals of KB and of MB (0: a whole number). */
  readonly kb: number;
  readonly mb: number;
  /** Decimals of GB; without it sizes stay in MB however large. */
  readonly gb?: number;
}

const K = 1024;
const fixed = (v: number, decimals: number): string => (decimals === 0 ? String(Math.round(v)) : v.toFixed(decimals));

function sized(bytes: number, form: SizeForm): string {
  if (bytes < K) return `${bytes} B`;
  if (bytes < K * K) return `${fixed(bytes / K, form.kb)} KB`;
  if (form.gb === undefined || bytes < K * K * K) return `${fixed(bytes / (K * K), form.mb)} MB`;
  return `${fixed(bytes / (K * K * K), form.gb)} GB`;
}

/// "1023 B", "2 KB", "1.0 MB", "1.00 GB": the account's storage, quotas, uploads, the drive.
export const formatSize = (bytes: number): string => sized(bytes, { kb: 0, mb: 1, gb: 2 });

/// "512 B", "1.5 KB", "2.0 MB": file rows, the files picker, a zip's entries.
export const sizeText = (bytes: number): string => sized(bytes, { kb: 1, mb: 1 });

/// "512 B", "1.5 KB", "13.00 MB": attachments being composed, the notes list.
export const fineSizeText = (bytes: number): string => sized(bytes, { kb: 1, mb: 2 });

/// "512 B", "2 KB", "1.5 MB": a received message's attachments, chat attachments.
export const roundSizeText = (bytes: number): string => sized(bytes, { kb: 0, mb: 1 });

const UNITS = ['KB', 'MB', 'GB', 'TB'] as const;

/// Sizes on this device: "{n} B", else one decimal under 10 and whole numbers above,
/// stepping up to TB at most ("1.5 KB", "10 KB", "5,120 TB").
export function deviceSizeText(bytes: number): string {
  if (bytes < K) return `${bytes} B`;
  let v = bytes / K;
  let unit = 0;
  while (v >= K && unit < UNITS.length - 1) {
    v /= K;
    unit += 1;
  }
  const shown = v < 10 ? v.toFixed(1) : Math.round(v).toLocaleString('en-US');
  return `${shown} ${UNITS[unit]}`;
}
