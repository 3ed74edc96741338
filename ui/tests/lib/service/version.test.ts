import { beforeEach, describe, expect, it } from 'vitest';
import {
  checkForUpdate,
  chooseDownload,
  judgeManifest,
  numericVersion,
  packageFormat,
  releaseLabel,
} from '../../../src/lib/service/version';
import { FakeBridge } from '../../support/fake-bridge';

const S = { domain: 'quorvelle.com', homePage: 'https://quorvelle.com/', downloadPage: 'https://quorvelle.com/download' };
const V = '2026.1110.13';
const manifest = (m: Record<string, unknown>) => JSON.stringify(m);

describe('version numbers', () => {
  it.each([
    ['2026.1110.13', 'R2026111013', 2026111013],
    ['2026.101.5', 'R2026010105', 2026010105],
    ['2026.1231.237', 'R2026123123' + '7', 2026123123],
    ['2026.1110.130', 'R20261110130', 2026111013],
    ['2026.1110', 'R2026111000', 2026111000],
    ['2026', 'R2026000000', 2026000000],
    ['', 'R0000000', 0],
  ])('%s: label %s, number %d', (v, label, n) => {
    expect(releaseLabel(v)).toBe(label);
    expect(numericVersion(v)).toBe(n);
  });
});

describe('update verdict', () => {
  it.each([
    ['critical when below the minimum', { latest: 2026120109, minSupported: 2026111014 }, 'critical', 2026120109],
    ['recommended when the minimum is out of range', { latest: 2026120109, minSupported: 3000000000 }, 'recommended', 2026120109],
    ['recommended when newer', { latest: 2026111014, minSupported: 2026010100 }, 'recommended', 2026111014],
    ['none when equal', { latest: 2026111013 }, null, 0],
    ['none when older', { latest: 2026010100 }, null, 0],
    ['none when latest is a text', { latest: '2026120109' }, null, 0],
    ['none when latest is not an integer', { latest: 2026120109.5 }, null, 0],
    ['recommended, not critical, when latest is below the minimum', { latest: 2026120100, minSupported: 2026120109 }, 'recommended', 2026120100],
    ['none when only the minimum is above', { minSupported: 2026120109 }, null, 0],
  ])('%s', (_, m, severity, latest) => {
    const v = judgeManifest(manifest({ url: 'https://quorvelle.com/dl/app.deb', ...m }), V, 'deb', S);
    if (severity === null) expect(v).toBeNull();
    else expect(v).toEqual({ severity, latest, version: `R${latest}`, url: 'https://quorvelle.com/dl/app.deb' });
  });

  it('rejects a manifest that is not an object or not JSON', () => {
    expect(judgeManifest('[1]', V, null, S)).toBeNull();
    expect(() => judgeManifest('nope', V, null, S)).toThrow();
  });
});

describe('download address', () => {
  it.each([
    ['the format entry on the domain', 'deb', { downloads: { deb: 'https://dl.quorvelle.com/a.deb' }, url: 'https://quorvelle.com/x.rpm' }, 'https://dl.quorvelle.com/a.deb'],
    ['the url when the entry is on another host and the url ends right', 'deb', { downloads: { deb: 'https://evil.example/a.deb' }, url: 'https://quorvelle.com/x.deb' }, 'https://quorvelle.com/x.deb'],
    ['the download page when the entry is foreign and the url ends wrong', 'deb', { downloads: { deb: 'https://evil.example/a.deb' }, url: 'https://quorvelle.com/x.rpm' }, S.downloadPage],
    ['the home page when the url is foreign', 'deb', { url: 'https://evil.example/x.deb' }, S.homePage],
    ['the home page for a plain-http url', 'deb', { url: 'http://quorvelle.com/x.deb' }, S.homePage],
    ['the home page for a look-alike domain', null, { url: 'https://notquorvelle.com/x' }, S.homePage],
    ['the url in upper case host', 'rpm', { url: 'https://DL.Quorvelle.COM/x.rpm' }, 'https://DL.Quorvelle.COM/x.rpm'],
    ['the url for an unknown format', null, { url: 'https://quorvelle.com/any' }, 'https://quorvelle.com/any'],
    ['the appimage ending, case counts', 'appimage', { url: 'https://quorvelle.com/x.appimage' }, S.downloadPage],
    ['an appimage download', 'appimage', { url: 'https://quorvelle.com/x.AppImage' }, 'https://quorvelle.com/x.AppImage'],
    ['an empty entry falls to the url', 'deb', { downloads: { deb: '' }, url: 'https://quorvelle.com/x.deb' }, 'https://quorvelle.com/x.deb'],
    ['no url at all', 'deb', {}, S.homePage],
  ])('%s', (_, format, m, url) => {
    expect(chooseDownload(m, format, S)).toBe(url);
  });
});

describe('checkForUpdate', () => {
  let fake: FakeBridge;
  beforeEach(() => {
    fake = new FakeBridge().install().answer('plugin:app|version', V).answer('package_format', 'deb');
  });

  it('judges the fetched manifest', async () => {
    fake.answer('fetch_update_manifest', manifest({ latest: 2026120109, minSupported: 2026111014, url: 'https://quorvelle.com/x.deb' }));
    expect(await checkForUpdate()).toMatchObject({ severity: 'critical', version: 'R2026120109' });
  });

  it.each([
    ['the fetch fails', () => fake.fail('fetch_update_manifest', 'manifest fetch failed: 404')],
    ['the manifest is not JSON', () => fake.answer('fetch_update_manifest', '<html>')],
  ])('is null when %s', async (_, arrange) => {
    arrange();
    expect(await checkForUpdate()).toBeNull();
  });

  it('counts a failing package format as unknown', async () => {
    fake.fail('package_format', 'boom');
    expect(await packageFormat()).toBeNull();
    fake.answer('fetch_update_manifest', manifest({ latest: 2026120109, url: 'https://quorvelle.com/x.rpm' }));
    expect((await checkForUpdate())?.url).toBe('https://quorvelle.com/x.rpm');
  });
});
