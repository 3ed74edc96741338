// One-time codes against the published vectors, and the URI and field-pair readers.
import { describe, expect, it } from 'vitest';
import {
  base32Decode,
  buildOtpauthUri,
  groupCode,
  hotp,
  isUnsupportedKeePassSettings,
  otpFromKeePassFields,
  parseOtpauthUri,
  totpNow,
  type OtpAlgorithm,
} from '../../../src/features/vault/totp';

function base32(bytes: Uint8Array): string {
  const a = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = 0;
  let buf = 0;
  let out = '';
  for (const b of bytes) {
    buf = (buf << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += a[(buf >>> bits) & 31];
    }
  }
  if (bits > 0) out += a[(buf << (5 - bits)) & 31];
  return out;
}

const ascii = (s: string) => new TextEncoder().encode(s);
// The seeds of RFC 6238 Appendix B: the same digits repeated to the hash's length.
const SEEDS: Record<OtpAlgorithm, Uint8Array> = {
  'SHA-1': ascii('12345678901234567890'),
  'SHA-256': ascii('12345678901234567890123456789012'),
  'SHA-512': ascii('1234567890123456789012345678901234567890123456789012345678901234'),
};

// Every value confirmed with oathtool --totp=SHA1/SHA256/SHA512 --digits=8 --now.
const RFC6238: Array<[number, string, string, string]> = [
  [59, '94287082', '46119246', '90693936'],
  [1111111109, '07081804', '68084774', '25091201'],
  [1111111111, '14050471', '67062674', '99943326'],
  [1234567890, '89005924', '91819424', '93441116'],
  [2000000000, '69279037', '90698825', '38618901'],
  [20000000000, '65353130', '77737706', '47863826'],
];

// RFC 4226 Appendix D, counters 0-9; confirmed with oathtool --hotp --counter.
const RFC4226 = ['755224', '287082', '359152', '969429', '338314', '254676', '287922', '162583', '399871', '520489'];

describe('codes', () => {
  it.each(RFC6238)('RFC 6238 at %i s', async (t, sha1, sha256, sha512) => {
    const got = await Promise.all(
      (['SHA-1', 'SHA-256', 'SHA-512'] as const).map(
        async (algorithm) =>
          (await totpNow({ secret: base32(SEEDS[algorithm]), digits: 8, period: 30, algorithm, issuer: '' }, t * 1000)).code,
      ),
    );
    expect(got).toEqual([sha1, sha256, sha512]);
  });

  it('RFC 4226 counters 0-9', async () => {
    const key = SEEDS['SHA-1'];
    const codes = await Promise.all(RFC4226.map((_, i) => hotp(key, i, 6, 'SHA-1')));
    expect(codes).toEqual(RFC4226);
  });

  it('counts the seconds left in the period', async () => {
    const p = { secret: base32(SEEDS['SHA-1']), digits: 6, period: 30, algorithm: 'SHA-1' as const, issuer: '' };
    expect((await totpNow(p, 59_000)).secondsLeft).toBe(1);
    expect((await totpNow(p, 60_000)).secondsLeft).toBe(30);
    expect((await totpNow(p, 60_999)).secondsLeft).toBe(30);
    expect((await totpNow({ ...p, period: 60 }, 59_500)).secondsLeft).toBe(1);
  });

  it('fails on a secret that is not base32', async () => {
    await expect(totpNow({ secret: 'not*base32', digits: 6, period: 30, algorithm: 'SHA-1', issuer: '' })).rejects.toThrow(
      'invalid base32',
    );
  });

  it('groups the shown code', () => {
    expect(['1234', '123456', '1234567', '12345678'].map(groupCode)).toEqual(['1234', '123 456', '1234 567', '1234 5678']);
  });
});

describe('base32', () => {
  it('decodes with padding, spaces, hyphens and lower case; drops leftover bits', () => {
    expect(base32Decode('gezd gnbv-gy3t qojq====')).toEqual(ascii('1234567890'));
    expect(base32Decode('MZXW6YQ')).toEqual(ascii('foob'));
    expect(base32Decode('')).toEqual(new Uint8Array());
    expect(() => base32Decode('ABC1')).toThrow('invalid base32');
  });
});

describe('otpauth URIs', () => {
  const D = { digits: 6, period: 30, algorithm: 'SHA-1', issuer: '' };
  it.each([
    ['label issuer, secret only', 'otpauth://totp/Example:alice?secret=JBSWY3DPEHPK3PXP', { ...D, secret: 'JBSWY3DPEHPK3PXP', issuer: 'Example' }],
    ['issuer parameter wins, even empty', 'otpauth://totp/Example:alice?secret=AB&issuer=', { ...D, secret: 'AB' }],
    ['host case-insensitive, surrounding space', '  otpauth://TOTP/x?secret=AB&issuer=Acme%20Co  ', { ...D, secret: 'AB', issuer: 'Acme Co' }],
    ['digits 5 becomes 6', 'otpauth://totp/x?secret=AB&digits=5', { ...D, secret: 'AB' }],
    ['digits 8 stays', 'otpauth://totp/x?secret=AB&digits=8', { ...D, secret: 'AB', digits: 8 }],
    ['digits 11 becomes 6', 'otpauth://totp/x?secret=AB&digits=11', { ...D, secret: 'AB' }],
    ['period 0 becomes 30', 'otpauth://totp/x?secret=AB&period=0', { ...D, secret: 'AB' }],
    ['period not a number', 'otpauth://totp/x?secret=AB&period=abc', { ...D, secret: 'AB' }],
    ['period 60 and SHA256', 'otpauth://totp/x?secret=AB&period=60&algorithm=sha256', { ...D, secret: 'AB', period: 60, algorithm: 'SHA-256' }],
    ['SHA-512 spelled with hyphen', 'otpauth://totp/x?secret=AB&algorithm=SHA-512', { ...D, secret: 'AB', algorithm: 'SHA-512' }],
    ['unknown algorithm', 'otpauth://totp/x?secret=AB&algorithm=MD5', { ...D, secret: 'AB' }],
  ])('%s', (_, uri, want) => {
    expect(parseOtpauthUri(uri)).toEqual(want);
  });

  it.each([
    ['no URL', 'not a uri'],
    ['other scheme', 'https://totp/x?secret=AB'],
    ['hotp', 'otpauth://hotp/x?secret=AB&counter=1'],
    ['no secret', 'otpauth://totp/x?issuer=A'],
    ['empty secret', 'otpauth://totp/x?secret='],
    ['broken percent-encoding', 'otpauth://totp/Ex%E0%A4%A:alice?secret=AB'],
  ])('unreadable: %s', (_, uri) => {
    expect(parseOtpauthUri(uri)).toBeNull();
  });

  it('builds the canonical form', () => {
    expect(buildOtpauthUri({ ...D, secret: 'jbsw y3dp-ehpk 3pxp==', algorithm: 'SHA-1' }, 'Mail')).toBe(
      'otpauth://totp/Mail?secret=JBSWY3DPEHPK3PXP',
    );
    expect(
      buildOtpauthUri({ secret: 'AB', issuer: 'Acme Co', digits: 8, period: 60, algorithm: 'SHA-512' }, 'ann@example.org'),
    ).toBe('otpauth://totp/Acme%20Co%3Aann%40example.org?secret=AB&issuer=Acme+Co&digits=8&period=60&algorithm=SHA512');
  });

  it('reads back what it builds', () => {
    const p = { secret: 'JBSWY3DPEHPK3PXP', issuer: 'Acme', digits: 7, period: 45, algorithm: 'SHA-256' as const };
    expect(parseOtpauthUri(buildOtpauthUri(p, 'ann'))).toEqual(p);
  });
});

describe('TOTP Seed / TOTP Settings', () => {
  const D = { algorithm: 'SHA-1', issuer: '' };
  it.each([
    ['default settings', ' JBSWY3DP ', null, { ...D, secret: 'JBSWY3DP', period: 30, digits: 6 }],
    ['empty settings', 'AB', '', { ...D, secret: 'AB', period: 30, digits: 6 }],
    ['60;8', 'AB', '60;8', { ...D, secret: 'AB', period: 60, digits: 8 }],
    ['5 digits kept', 'AB', '30;5', { ...D, secret: 'AB', period: 30, digits: 5 }],
    ['S means 5', 'AB', '30;S', { ...D, secret: 'AB', period: 30, digits: 5 }],
    ['bad values', 'AB', '0;12', { ...D, secret: 'AB', period: 30, digits: 6 }],
  ])('%s', (_, seed, settings, want) => {
    expect(otpFromKeePassFields(seed, settings)).toEqual(want);
  });

  it('no seed reads as nothing', () => {
    expect(otpFromKeePassFields('   ', '30;6')).toBeNull();
  });

  it('"S" settings give 5 digits in the URI, read back as 6, and are marked unsupported', () => {
    const uri = buildOtpauthUri(otpFromKeePassFields('AB', '30;S')!, 'Mail');
    expect(uri).toBe('otpauth://totp/Mail?secret=AB&digits=5');
    expect(parseOtpauthUri(uri)!.digits).toBe(6);
    expect([isUnsupportedKeePassSettings('30;S'), isUnsupportedKeePassSettings('30;6'), isUnsupportedKeePassSettings(null)]).toEqual([
      true,
      false,
      false,
    ]);
  });
});
