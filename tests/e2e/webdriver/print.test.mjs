// The document print view in the real app: the shipped page (under the app's own content
// policy) shows a letter document with 25 mm margins in the print view and prints that
// document through the system dialog to PDF; poppler's tools read the paper size, the pages with
// the break, the top margin, the picture and the embedded faces back. Screenshots (and the
// PDF) are kept under the build tree.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Rig, $t, shown } from './harness.mjs';
import { printToPdf } from './steps.mjs';

let rig;
before(async () => {
  rig = await Rig.start('print');
});
after(async () => {
  await rig?.close();
});

const tool = (cmd, args) => {
  const r = spawnSync(cmd, args, { encoding: 'utf8' });
  assert.equal(r.status, 0, `${cmd} ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
};
const MM = 72 / 25.4;

test('the print view shows a letter document and prints it with its paper, margins and faces', () =>
  rig.step('print-view', async (b) => {
    await b.switchToWindow(rig.mainHandle);
    await b.execute(() => {
      location.hash = '#printcheck';
      location.reload();
    });
    await shown(b, 'print-view');
    const frame = await b.$('[data-testid="print-view"] iframe');
    assert.equal(await frame.getAttribute('title'), 'Printable document');
    assert.equal(await frame.getAttribute('sandbox'), 'allow-same-origin allow-modals');
    assert.match(await $t(b, 'print-button').getText(), /Print \/ Save as PDF/);

    await b.switchToFrame(frame);
    // The faces load from the app's own files, the fixed sheet applies, and nothing else
    // is fetched: the page's policy and the frame's own admit no network.
    await b.waitUntil(() => b.execute(() => document.fonts.status === 'loaded'), { timeout: 30000, timeoutMsg: 'the faces of the print frame never loaded' });
    const seen = await b.execute(async () => {
      await Promise.all(['400 11pt Inter', 'italic 700 11pt "Source Serif 4"', '400 11pt "JetBrains Mono"'].map((f) => document.fonts.load(f)));
      return {
        faces: [...document.fonts].filter((f) => f.status === 'loaded').map((f) => `${f.family} ${f.weight} ${f.style}`),
        // Every address the document could load from: element sources and links, and the
        // url(...) of every rule that applies.
        addresses: [
          ...[...document.querySelectorAll('[src], link[href], [srcset]')].map((e) => e.getAttribute('src') ?? e.getAttribute('href') ?? e.getAttribute('srcset')),
          ...[...document.styleSheets].flatMap((s) => [...s.cssRules].flatMap((r) => [...r.cssText.matchAll(/url\("?([^")]+)"?\)/g)].map((m) => m[1]))),
        ],
        sheets: [...document.styleSheets].length,
        image: document.querySelector('figure img')?.naturalWidth,
        headSize: getComputedStyle(document.querySelector('.doc-head h1')).fontSize,
        sheetWidth: getComputedStyle(document.body).width,
        toc: [...document.querySelectorAll('nav a')].map((a) => a.getAttribute('href')),
        boxes: [...document.querySelectorAll('li[data-checked]')].map((li) => li.textContent.slice(0, 2)),
      };
    });
    await b.switchToParentFrame();
    const faces = seen.faces.map((f) => f.replace(/["']/g, ''));
    for (const f of ['Inter 400 normal', 'Source Serif 4 700 italic', 'JetBrains Mono 400 normal']) assert.ok(faces.includes(f), `${f} in ${faces}`);
    // Only the fixed sheet applies (the page rules' sheet is kept out by the page's policy):
    // its twelve faces from the app's own files and the image as a data URL; nothing from
    // the network.
    assert.equal(seen.sheets, 1);
    assert.equal(seen.addresses.filter((a) => a.startsWith('data:image/png;base64,')).length, 1, JSON.stringify(seen.addresses));
    const fontAddresses = seen.addresses.filter((a) => !a.startsWith('data:'));
    assert.equal(fontAddresses.length, 12, JSON.stringify(fontAddresses));
    for (const a of fontAddresses) assert.match(a, /^(?:[a-z-]+:\/\/[^/]*)?\/assets\/fonts\/[a-z0-9-]+\.woff2$/, a);
    assert.equal(seen.image, 160);
    assert.ok(Math.abs(parseFloat(seen.headSize) - 1.9 * 11 * (96 / 72)) < 0.1, seen.headSize);
    assert.ok(Math.abs(parseFloat(seen.sheetWidth) - 8.5 * 96) < 1, seen.sheetWidth);
    assert.deepEqual(seen.toc, ['#h-summary', '#h-next']);
    assert.deepEqual(seen.boxes, ['☑ ', '☐ ']);
    await rig.settledShot('print-view-document');

    // Printed through the system dialog to a PDF file.
    const pdf = path.join(rig.dir, 'document.pdf');
    await printToPdf(rig, b, pdf);

    const info = tool('pdfinfo', [pdf]);
    assert.match(info, /Page size:\s+612 x 792 pts \(letter\)/);
    // The first part runs over onto a second page; the break starts the last page, and no
    // blank page follows it.
    const pages = Number(/Pages:\s+(\d+)/.exec(info)?.[1]);
    const pageText = (n) => tool('pdftotext', ['-layout', '-f', String(n), '-l', String(n), pdf, '-']).trim();
    const texts = Array.from({ length: pages }, (_, i) => pageText(i + 1));
    assert.equal(pages, 3, texts.join('\n---\n'));
    assert.match(texts[1], /Filler paragraph 30 of the first part\.$/);
    assert.match(texts[2], /^Next steps\s+The second page\.$/);
    // The picture is drawn (160 by 100, on the first page), not only its space kept.
    const images = tool('pdfimages', ['-list', pdf]).split('\n').slice(2).filter((l) => l.trim());
    assert.equal(images.length, 1, images.join('\n'));
    assert.match(images[0], /^\s*1\s+\d+\s+image\s+160\s+100\s/);
    // The first word (the title header) starts at the 25 mm margin, top and left.
    const bbox = tool('pdftotext', ['-bbox', '-f', '1', '-l', '1', pdf, '-']);
    const first = /<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="[\d.]+" yMax="[\d.]+">([^<]*)<\/word>/.exec(bbox);
    assert.ok(first, bbox);
    assert.equal(first[3], 'Quarterly');
    const [x, y] = [Number(first[1]), Number(first[2])];
    assert.ok(y >= 25 * MM && y < 25 * MM + 14, `top of the first word at ${y} pt`);
    assert.ok(x >= 25 * MM - 1 && x < 25 * MM + 4, `left of the first word at ${x} pt`);
    const fonts = tool('pdffonts', [pdf]);
    for (const family of [/Inter/, /SourceSerif4|Source ?Serif ?4/, /JetBrainsMono/]) {
      const line = fonts.split('\n').find((l) => family.test(l));
      assert.ok(line, `${family} in\n${fonts}`);
      assert.match(line, /\byes\b/, `${family} embedded:\n${fonts}`);
    }
    fs.copyFileSync(pdf, path.join(process.env.QV_E2E_OUT, 'screenshots', 'print-view-document.pdf'));

    await $t(b, 'print-close').click();
    await b.waitUntil(async () => !(await $t(b, 'print-view').isExisting()), { timeout: 5000 });
  }));
