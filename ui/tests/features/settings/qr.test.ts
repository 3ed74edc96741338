// The authenticator's QR code, drawn by librsvg and read back by zbar, gives exactly the
// enrolment address; its modules are 10 px, black on white.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { expect, it } from 'vitest';
import { qrSvg } from '../../../src/features/settings/qr';

it.each([
  'otpauth://totp/Quorvelle:alice?secret=JBSWY3DPEHPK3PXP&issuer=Quorvelle&algorithm=SHA1&digits=6&period=30',
  'otpauth://totp/Quorvelle:d%C3%A9j%C3%A0%40quorvelle.com?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&issuer=Quorvelle',
])('reads back as %s', async (uri) => {
  const svg = await qrSvg(uri);
  expect(svg).toMatch(/^<svg[^>]* width="(\d+)" height="\1"/);
  expect(svg).toContain('fill="#ffffff"');
  expect(svg).toContain('stroke="#000000"');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-qr-'));
  try {
    fs.writeFileSync(path.join(dir, 'qr.svg'), svg);
    const png = spawnSync('rsvg-convert', ['-o', path.join(dir, 'qr.png'), path.join(dir, 'qr.svg')], { encoding: 'utf8' });
    expect(png.status, png.stderr).toBe(0);
    const read = spawnSync('zbarimg', ['--raw', '-q', path.join(dir, 'qr.png')], { encoding: 'utf8' });
    expect(read.status, read.stderr).toBe(0);
    expect(read.stdout.replace(/\n$/, '')).toBe(uri);
    const side = Number(/ width="(\d+)"/.exec(svg)![1]);
    const modules = Number(/viewBox="0 0 (\d+) \1"/.exec(svg)![1]);
    expect(side).toBe(modules * 10);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
