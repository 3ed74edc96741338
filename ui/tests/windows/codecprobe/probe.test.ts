// The codec probe's measurements against a web view that answers as told: bare can-play
// answers when there are no capability queries, the verdicts appended when there are, and
// the image rows.
import { afterEach, describe, expect, it } from 'vitest';
import { setClock } from '../../../src/lib/clock';
import { FakeClock } from '../../support/fake-clock';
import { IMAGE_PROBES, MEDIA_PROBES, runProbes, type ProbeEnv } from '../../../src/windows/codecprobe/probe';

const answers: Record<string, string> = {
  'video/mp4; codecs="avc1.42E01E"': 'probably',
  'video/webm; codecs="vp09.00.10.08"': 'maybe',
  'audio/ogg; codecs="opus"': 'probably',
};
const base: ProbeEnv = {
  userAgent: 'Test/1.0',
  platform: 'Linux x86_64',
  canPlayType: (_, type) => answers[type] ?? '',
  loadImage: (url) => (url.startsWith('data:image/tiff') ? Promise.resolve(16) : Promise.reject(new Error('no'))),
};

describe('the codec probe', () => {
  afterEach(() => setClock(null));

  it('lists the probes in order with exactly their media types', () => {
    expect(MEDIA_PROBES.map((p) => `${p.label} | ${p.kind} | ${p.type}`)).toEqual([
      'H.264 mp4 (baseline sanity) | video | video/mp4; codecs="avc1.42E01E"',
      'HEVC mp4 (hvc1) | video | video/mp4; codecs="hvc1.1.6.L93.B0"',
      'HEVC mp4 (hev1) | video | video/mp4; codecs="hev1.1.6.L93.B0"',
      '3GP (H.263) | video | video/3gpp; codecs="s263"',
      '3GP (H.264) | video | video/3gpp; codecs="avc1.42E01E"',
      'AV1 webm | video | video/webm; codecs="av01.0.04M.08"',
      'VP9 webm | video | video/webm; codecs="vp09.00.10.08"',
      'Opus (ogg) | audio | audio/ogg; codecs="opus"',
      'Opus (webm) | audio | audio/webm; codecs="opus"',
      'AIFF | audio | audio/aiff',
      'AIFF (x-aiff) | audio | audio/x-aiff',
      'M4B / AAC mp4 | audio | audio/mp4; codecs="mp4a.40.2"',
    ]);
    expect(IMAGE_PROBES.map((p) => [p.label, p.url.slice(0, p.url.indexOf(','))])).toEqual([
      ['HEIC', 'data:image/heic;base64'],
      ['TIFF', 'data:image/tiff;base64'],
    ]);
  });

  it('shows bare answers without media capability queries', async () => {
    new FakeClock(Date.parse('2026-12-16T08:00:00Z')).install();
    const { rows, report } = await runProbes(base);
    expect(rows.slice(0, 2)).toEqual([
      { label: 'H.264 mp4 (baseline sanity)', kind: 'video', result: 'probably' },
      { label: 'HEVC mp4 (hvc1)', kind: 'video', result: 'no' },
    ]);
    expect(report.results['VP9 webm']).toBe('maybe');
    expect(report.results['Opus (ogg)']).toBe('probably');
    expect(report.results.HEIC).toBe('no');
    expect(report.results.TIFF).toBe('decodes');
    expect([report.userAgent, report.platform, report.probedAt]).toEqual(['Test/1.0', 'Linux x86_64', '2026-12-16T08:00:00.000Z']);
    expect(Object.keys(report.results)).toHaveLength(14);
  });

  it('appends the capability verdicts to the video rows only', async () => {
    const asked: MediaDecodingConfiguration[] = [];
    const env: ProbeEnv = {
      ...base,
      loadImage: () => Promise.resolve(0),
      decodingInfo: async (c) => {
        asked.push(c);
        if (c.video!.contentType.startsWith('video/3gpp')) throw new Error('refused');
        const supported = c.video!.contentType.includes('avc1') || c.video!.contentType.includes('vp09');
        return { supported, powerEfficient: c.video!.contentType.includes('avc1') };
      },
    };
    const { report } = await runProbes(env);
    expect(report.results['H.264 mp4 (baseline sanity)']).toBe('probably | mc:supported,efficient');
    expect(report.results['VP9 webm']).toBe('maybe | mc:supported');
    expect(report.results['AV1 webm']).toBe('no | mc:unsupported');
    expect(report.results['3GP (H.263)']).toBe('no | mc:error');
    expect(report.results['Opus (ogg)']).toBe('probably');
    expect(report.results.HEIC).toBe('loads but 0×0');
    expect(asked).toHaveLength(7);
    expect(asked[0]).toEqual({ type: 'file', video: { contentType: 'video/mp4; codecs="avc1.42E01E"', width: 1920, height: 1080, bitrate: 4_000_000, framerate: 30 } });
  });
});
