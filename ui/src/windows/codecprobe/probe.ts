// Which media the web view decodes: its can-play answer for each audio and video type,
// for video also the media capabilities verdict at 1080p, and whether two still images
// (HEIC, TIFF) decode.
import { nowIso } from '../../lib/clock';
import { HEIC_SAMPLE, TIFF_SAMPLE } from './samples';

export interface MediaProbe {
  label: string;
  kind: 'video' | 'audio';
  type: string;
}

export const MEDIA_PROBES: readonly MediaProbe[] = [
  { label: 'H.264 mp4 (baseline sanity)', kind: 'video', type: 'video/mp4; codecs="avc1.42E01E"' },
  { label: 'HEVC mp4 (hvc1)', kind: 'video', type: 'video/mp4; codecs="hvc1.1.6.L93.B0"' },
  { label: 'HEVC mp4 (hev1)', kind: 'video', type: 'video/mp4; codecs="hev1.1.6.L93.B0"' },
  { label: '3GP (H.263)', kind: 'video', type: 'video/3gpp; codecs="s263"' },
  { label: '3GP (H.264)', kind: 'video', type: 'video/3gpp; codecs="avc1.42E01E"' },
  { label: 'AV1 webm', kind: 'video', type: 'video/webm; codecs="av01.0.04M.08"' },
  { label: 'VP9 webm', kind: 'video', type: 'video/webm; codecs="vp09.00.10.08"' },
  { label: 'Opus (ogg)', kind: 'audio', type: 'audio/ogg; codecs="opus"' },
  { label: 'Opus (webm)', kind: 'audio', type: 'audio/webm; codecs="opus"' },
  { label: 'AIFF', kind: 'audio', type: 'audio/aiff' },
  { label: 'AIFF (x-aiff)', kind: 'audio', type: 'audio/x-aiff' },
  { label: 'M4B / AAC mp4', kind: 'audio', type: 'audio/mp4; codecs="mp4a.40.2"' },
];

export const IMAGE_PROBES: readonly { label: string; url: string }[] = [
  { label: 'HEIC', url: HEIC_SAMPLE },
  { label: 'TIFF', url: TIFF_SAMPLE },
];

/// What the probe asks of the web view.
export interface ProbeEnv {
  userAgent: string;
  platform: string;
  canPlayType(kind: 'video' | 'audio', type: string): string;
  /// Absent when the web view offers no media capability queries.
  decodingInfo?: (config: MediaDecodingConfiguration) => Promise<{ supported: boolean; powerEfficient: boolean }>;
  /// Resolves with the natural width of the loaded image; rejects when it doesn't load.
  loadImage(url: string): Promise<number>;
}

export async function probeMedia(p: MediaProbe, env: ProbeEnv): Promise<string> {
  let result = env.canPlayType(p.kind, p.type) || 'no';
  if (p.kind === 'video' && env.decodingInfo) {
    try {
      const info = await env.decodingInfo({
        type: 'file',
        video: { contentType: p.type, width: 1920, height: 1080, bitrate: 4_000_000, framerate: 30 },
      });
      result += ` | mc:${info.supported ? 'supported' : 'unsupported'}${info.supported && info.powerEfficient ? ',efficient' : ''}`;
    } catch {
      result += ' | mc:error';
    }
  }
  return result;
}

export async function probeImage(url: string, env: ProbeEnv): Promise<string> {
  try {
    return (await env.loadImage(url)) > 0 ? 'decodes' : 'loads but 0×0';
  } catch {
    // an image that fails to load is the answer 'no'
    return 'no';
  }
}

export interface ProbeReport {
  userAgent: string;
  platform: string;
  probedAt: string;
  results: Record<string, string>;
}

/// Every probe, in order; the kind of each row for the table.
export async function runProbes(env: ProbeEnv): Promise<{ rows: { label: string; kind: string; result: string }[]; report: ProbeReport }> {
  const rows: { label: string; kind: string; result: string }[] = [];
  for (const p of MEDIA_PROBES) rows.push({ label: p.label, kind: p.kind, result: await probeMedia(p, env) });
  for (const p of IMAGE_PROBES) rows.push({ label: p.label, kind: 'image', result: await probeImage(p.url, env) });
  const results: Record<string, string> = {};
  for (const r of rows) results[r.label] = r.result;
  return {
    rows,
    report: { userAgent: env.userAgent, platform: env.platform, probedAt: nowIso(), results },
  };
}

/// The web view's own answers.
export function browserEnv(): ProbeEnv {
  const video = document.createElement('video');
  const audio = document.createElement('audio');
  const mc = navigator.mediaCapabilities;
  return {
    userAgent: navigator.userAgent,
    platform: navigator.platform,
    canPlayType: (kind, type) => (kind === 'video' ? video : audio).canPlayType(type),
    decodingInfo: mc && typeof mc.decodingInfo === 'function' ? (config) => mc.decodingInfo(config) : undefined,
    loadImage: (url) =>
      new Promise((resolve, reject) => {
        const img = new Image();
        img.onload = () => resolve(img.naturalWidth);
        img.onerror = () => reject(new Error('no'));
        img.src = url;
      }),
  };
}
