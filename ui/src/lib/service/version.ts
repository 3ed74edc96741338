// The application's version, its release label, and the update check against the
// maker's manifest.
import { MAKER_DOMAIN, MAKER_DOWNLOAD_PAGE, MAKER_HOME_PAGE } from '../config';
import { packageFormatRaw, type PackageFormat } from '../native/app';
import { fetchUpdateManifest } from '../native/net';
import { appVersion as shellAppVersion } from '../native/shell';

/// The configured version (Y.MMDD.H) from the window shell.
export const appVersion = (): Promise<string> => shellAppVersion();

interface VersionParts {
  year: number;
  month: number;
  day: number;
  hour: number;
  build: number | null;
}

function parts(version: string): VersionParts {
  const [y, md, h] = version.split('.').map((p) => {
    const n = Number.parseInt(p ?? '', 10);
    return Number.isFinite(n) && n >= 0 ? n : 0;
  });
  const year = y ?? 0;
  const mmdd = md ?? 0;
  const third = h ?? 0;
  const hour = third > 23 ? Math.floor(third / 10) : third;
  return { year, month: Math.floor(mmdd / 100), day: mmdd % 100, hour, build: third > 23 ? third % 10 : null };
}

const two = (n: number): string => String(n).padStart(2, '0');

/// "R" with the year, month, day and hour, and the build digit when there is one.
export function releaseLabel(version: string): string {
  const p = parts(version);
  return `R${p.year}${two(p.month)}${two(p.day)}${two(p.hour)}${p.build ?? ''}`;
}

export function numericVersion(version: string): number {
  const p = parts(version);
  return ((p.year * 100 + p.month) * 100 + p.day) * 100 + p.hour;
}

/// The largest numeric version: year 2999, December 31st, hour 23.
export const MAX_NUMERIC_VERSION = 2999123123;

export const PACKAGE_ENDINGS: Record<string, string> = {
  dmg: '.dmg',
  msi: '.msi',
  deb: '.deb',
  rpm: '.rpm',
  appimage: '.AppImage',
};

export interface UpdateVerdict {
  severity: 'critical' | 'recommended';
  latest: number;
  version: string;
  url: string;
}

export interface UpdateSettings {
  domain: string;
  homePage: string;
  downloadPage: string;
}

const DEFAULT_SETTINGS: UpdateSettings = {
  domain: MAKER_DOMAIN,
  homePage: MAKER_HOME_PAGE,
  downloadPage: MAKER_DOWNLOAD_PAGE,
};

/// How the package was installed; null when unknown or the question fails.
export async function packageFormat(): Promise<PackageFormat | null> {
  try {
    return (await packageFormatRaw()) ?? null;
  } catch {
    // unknown package format: no update is offered
    return null;
  }
}

function versionField(v: unknown): number {
  return typeof v === 'number' && Number.isInteger(v) && v > 0 && v <= MAX_NUMERIC_VERSION ? v : 0;
}

function acceptable(address: unknown, s: UpdateSettings): address is string {
  if (typeof address !== 'string' || address === '') return false;
  try {
    const u = new URL(address);
    const host = u.hostname.toLowerCase();
    const domain = s.domain.toLowerCase();
    return u.protocol === 'https:' && (host === domain || host.endsWith('.' + domain));
  } catch {
    // a link that is no URL is not the service's
    return false;
  }
}

/// The download address for this package format.
export function chooseDownload(manifest: Record<string, unknown>, format: string | null, s = DEFAULT_SETTINGS): string {
  const ending = format !== null ? PACKAGE_ENDINGS[format] : undefined;
  const downloads = manifest.downloads;
  if (ending && downloads && typeof downloads === 'object') {
    const entry = (downloads as Record<string, unknown>)[format!];
    if (acceptable(entry, s)) return entry;
  }
  const url = acceptable(manifest.url, s) ? manifest.url : s.homePage;
  if (ending && url !== s.homePage && !url.endsWith(ending)) return s.downloadPage;
  return url;
}

/// The verdict for a manifest text; null when there is nothing to offer.
export function judgeManifest(
  manifestText: string,
  version: string,
  format: string | null,
  s = DEFAULT_SETTINGS,
): UpdateVerdict | null {
  const m = JSON.parse(manifestText);
  if (m === null || typeof m !== 'object' || Array.isArray(m)) return null;
  const latest = versionField(m.latest);
  const minSupported = versionField(m.minSupported);
  const url = chooseDownload(m, format, s);
  const current = numericVersion(version);
  let severity: UpdateVerdict['severity'] | null = null;
  if (minSupported > current && latest >= minSupported) severity = 'critical';
  else if (latest > current) severity = 'recommended';
  return severity ? { severity, latest, version: `R${latest}`, url } : null;
}

/// Any failure on the way gives null.
export async function checkForUpdate(): Promise<UpdateVerdict | null> {
  try {
    const [text, version, format] = await Promise.all([fetchUpdateManifest(), appVersion(), packageFormat()]);
    return judgeManifest(text, version, format);
  } catch {
    // no manifest readable: no update is offered
    return null;
  }
}
