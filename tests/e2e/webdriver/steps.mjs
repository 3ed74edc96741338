// Steps more than one suite takes: the bridge commands a test runs itself, a second
// account's gpg home, printing the print view to a PDF file through the system dialog,
// the rich-text editor's four text styles applied with its own buttons, ZIP files and PNG
// pictures.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { $t } from './harness.mjs';

/// The bridge of the rig `rigOf()` answers (suites start it in `before`): `call` runs a
/// command and answers its value, failing the test on an error; `seal` and `sealBytes`
/// encrypt a manifest and a file's content to the key `keyOf()` answers.
export function bridge(rigOf, keyOf = () => null) {
  const call = async (cmd, args = {}) => {
    const r = await rigOf().invoke(cmd, args);
    assert.ok(!('err' in r), `${cmd}: ${r.err}`);
    return r.ok;
  };
  const seal = (doc) => call('crypto_encrypt', { plaintext: JSON.stringify(doc), isBinary: false, recipients: [keyOf()], sign: false, wildcard: false });
  const sealBytes = (bytes) => call('crypto_encrypt_binary_b64', { plaintextB64: Buffer.from(bytes).toString('base64'), recipients: [keyOf()] });
  return { call, seal, sealBytes };
}

/// A gpg home of the test's own, for the other account of a two-account suite: `run`
/// answers gpg's stdout (with `status` also its status lines), unlocking keys with
/// `passphrase`.
export class GpgHome {
  constructor(prefix, passphrase) {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
    this.passphrase = passphrase;
  }

  run(args, input, { status = false, binary = false } = {}) {
    const base = ['--homedir', this.dir, '--batch', '--yes', '--pinentry-mode', 'loopback', '--passphrase', this.passphrase, '--trust-model', 'always'];
    const r = spawnSync('gpg', [...base, ...(status ? ['--status-fd', '2'] : []), ...args], { input, encoding: binary ? 'buffer' : 'utf8' });
    if (r.status !== 0) throw new Error(`gpg ${args.join(' ')} failed: ${r.stderr}`);
    return status ? { out: r.stdout, status: String(r.stderr) } : r.stdout;
  }

  close() {
    spawnSync('gpgconf', ['--homedir', this.dir, '--kill', 'gpg-agent']);
    fs.rmSync(this.dir, { recursive: true, force: true, maxRetries: 5 });
  }
}

/// Presses the open print view's Print button and answers the system dialog with `pdf`;
/// waits until the job has finished and the file holds something.
export async function printToPdf(rig, b, pdf) {
  await $t(b, 'print-button').click();
  await b.waitUntil(async () => (await rig.invoke('test_answer_print_dialog', { path: pdf })).ok === true, {
    timeout: 20000,
    interval: 200,
    timeoutMsg: 'the print dialog was not answered',
  });
  await b.waitUntil(async () => (await rig.invoke('test_print_outcomes')).ok?.length === 1, { timeout: 30000 });
  assert.deepEqual((await rig.invoke('test_print_outcomes')).ok, ['finished']);
  await b.waitUntil(() => fs.existsSync(pdf) && fs.statSync(pdf).size > 0, { timeout: 10000 });
}

/// Selects the first `word` in the first element matching `within`, with the element matching
/// `focus` (the editable area) focused first; false when the word is not there.
export function selectWord(b, within, word, focus = within) {
  return b.execute(
    (within, word, focus) => {
      const el = document.querySelector(within);
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const at = n.data.indexOf(word);
        if (at < 0) continue;
        document.querySelector(focus).focus();
        const r = document.createRange();
        r.setStart(n, at);
        r.setEnd(n, at + word.length);
        getSelection().removeAllRanges();
        getSelection().addRange(r);
        return true;
      }
      return false;
    },
    within,
    word,
    focus,
  );
}

/// The words the rich-text editor's Bold, Italic, Underline and Strikethrough buttons format.
export const STYLED_WORDS = { Bold: 'heavy', Italic: 'slanted', Underline: 'lined', Strikethrough: 'struck' };

/// Types a line into the rich-text editor inside `scope` (a CSS selector), then selects
/// each of the styled words in turn and presses its button on the editor's toolbar, as a
/// user does with the pointer.
export async function typeStyledWords(b, scope) {
  const css = `${scope} [data-testid="rich-editor-region"]`;
  const region = await b.$(css);
  const html = () => b.execute((css) => document.querySelector(css).innerHTML, css);
  await region.click();
  const line = `Plain ${Object.values(STYLED_WORDS).join(' ')} end`;
  await b.keys(line);
  // Keys reach the page after the command has answered: the whole line is in before a
  // word is selected, or the last of them would type over the selection.
  await b.waitUntil(async () => (await b.execute((css) => document.querySelector(css).textContent, css)).includes(line), {
    timeout: 5000,
    timeoutMsg: 'the line was not typed',
  });
  for (const [label, word] of Object.entries(STYLED_WORDS)) {
    const selected = await selectWord(b, css, word);
    assert.ok(selected, `no ${word} to select`);
    // Whether each took is read from what the editor shows (the button's pressed state
    // follows the selection and can lag it under load), and waited for before the
    // selection moves on to the next word.
    await b.$(`${scope} [role="toolbar"] button[aria-label="${label}"]`).click();
    let shown;
    await b.waitUntil(async () => (await missingStyles(b, (shown = await html()), { [label]: word })).length === 0, { timeout: 5000 }).catch(() => {
      throw new Error(`${label} did not take on ${word}: ${shown}`);
    });
  }
  return html();
}

/// The styled words that `html` does not show with their style when the web view lays it
/// out (bold at weight 600 or more, italic, and the line of underline and strike-through
/// on the word or around it; raised for Superscript, larger than the text around for
/// Large, and for Indent a left margin of 40 px or more that is no quotation's); empty when
/// all show. `words` maps button labels to words.
export function missingStyles(b, html, words = STYLED_WORDS) {
  return b.execute(
    (html, words) => {
      const box = document.createElement('div');
      box.style.cssText = 'position:fixed;left:-10000px;top:0;width:600px';
      box.innerHTML = html;
      document.body.appendChild(box);
      const shows = (label, el) => {
        const cs = getComputedStyle(el);
        if (label === 'Bold') return Number(cs.fontWeight) >= 600;
        if (label === 'Italic') return cs.fontStyle === 'italic' || cs.fontStyle.startsWith('oblique');
        const up = (test) => {
          for (let e = el; e && e !== box; e = e.parentElement) if (test(e, getComputedStyle(e))) return true;
          return false;
        };
        if (label === 'Superscript') return up((_, s) => s.verticalAlign === 'super');
        if (label === 'Large') return parseFloat(cs.fontSize) > parseFloat(getComputedStyle(box).fontSize) * 1.1;
        // Indented, and not as a quotation.
        if (label === 'Indent') return up((e, s) => e.tagName !== 'BLOCKQUOTE' && parseFloat(s.marginLeft) >= 40);
        const line = label === 'Underline' ? 'underline' : 'line-through';
        for (let e = el; e && e !== box; e = e.parentElement) if (getComputedStyle(e).textDecorationLine.includes(line)) return true;
        return false;
      };
      const missing = [];
      for (const [label, word] of words) {
        const walker = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
        let found = false;
        for (let n = walker.nextNode(); n && !found; n = walker.nextNode()) found = n.data.includes(word) && shows(label, n.parentElement);
        if (!found) missing.push(`${label} ${word}`);
      }
      box.remove();
      return missing;
    },
    html,
    Object.entries(words),
  );
}

/// A ZIP of deflated files (names ending in "/" are directories; empty files are stored), UTF-8
/// names, at zlib's `level`.
export function zipFiles(files, level = zlib.constants.Z_DEFAULT_COMPRESSION) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, text] of files) {
    const n = Buffer.from(name, 'utf8');
    const raw = Buffer.from(text, 'utf8');
    const data = raw.length ? zlib.deflateRawSync(raw, { level }) : raw;
    const method = raw.length ? 8 : 0;
    const crc = zlib.crc32(raw) >>> 0;
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0x800, 6);
    local.writeUInt16LE(method, 8);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(raw.length, 22);
    local.writeUInt16LE(n.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x800, 8);
    central.writeUInt16LE(method, 10);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(raw.length, 24);
    central.writeUInt16LE(n.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(local, n, data);
    centrals.push(central, n);
    offset += 30 + n.length + data.length;
  }
  const cd = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(files.length, 8);
  end.writeUInt16LE(files.length, 10);
  end.writeUInt32LE(cd.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, cd, end]);
}

/// A PNG of one colour with a lighter band, so that a shown image is plain to see.
export function png(width, height) {
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(td) >>> 0);
    return Buffer.concat([len, td, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // RGB
  const rows = [];
  for (let y = 0; y < height; y++) {
    const row = Buffer.alloc(1 + width * 3);
    const band = y > height / 3 && y < (2 * height) / 3;
    for (let x = 0; x < width; x++) row.set(band ? [246, 196, 84] : [47, 111, 91], 1 + x * 3);
    rows.push(row);
  }
  return Buffer.concat([
    Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

/// The pixels of a PNG screenshot (8-bit RGB or RGBA, not interlaced): `at(x, y)` answers
/// [r, g, b] of one pixel.
export function pngPixels(buf) {
  let at = 8;
  let width = 0;
  let height = 0;
  let channels = 0;
  const data = [];
  while (at < buf.length) {
    const len = buf.readUInt32BE(at);
    const type = buf.toString('latin1', at + 4, at + 8);
    const body = buf.subarray(at + 8, at + 8 + len);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      assert.ok(body[8] === 8 && (body[9] === 2 || body[9] === 6) && body[12] === 0, 'an 8-bit RGB or RGBA PNG, not interlaced');
      channels = body[9] === 6 ? 4 : 3;
    } else if (type === 'IDAT') data.push(body);
    at += 12 + len;
  }
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const px = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? px[y * stride + i - channels] : 0;
      const up = y > 0 ? px[(y - 1) * stride + i] : 0;
      const c = y > 0 && i >= channels ? px[(y - 1) * stride + i - channels] : 0;
      const p = a + up - c;
      const [pa, pb, pc] = [Math.abs(p - a), Math.abs(p - up), Math.abs(p - c)];
      const pred = [0, a, up, (a + up) >> 1, pa <= pb && pa <= pc ? a : pb <= pc ? up : c][filter];
      px[y * stride + i] = (line[i] + pred) & 0xff;
    }
  }
  return { width, height, at: (x, y) => [...px.subarray(y * stride + x * channels, y * stride + x * channels + 3)] };
}
