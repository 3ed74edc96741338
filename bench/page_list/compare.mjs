// Runs page_list.mjs against two test builds of the app in turns (A, B, A, B, ...), so that
// the machine's load weighs on both alike, and prints each figure's median and range per
// build, then one JSON line with every run.
//
//   node bench/page_list/compare.mjs <app A> <app B> [pairs, default 5]
//
// Environment: QV_FAKE_SERVICE and QV_E2E_OUT as for page_list.mjs; PAGE_LIST_COUNT is
// passed on.
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const [appA, appB, pairsArg] = process.argv.slice(2);
if (!appA || !appB) {
  console.error('usage: compare.mjs <app A> <app B> [pairs]');
  process.exit(2);
}
const pairs = Number(pairsArg ?? 5);
const script = path.join(path.dirname(fileURLToPath(import.meta.url)), 'page_list.mjs');

function run(app) {
  const r = spawnSync(process.execPath, [script], { env: { ...process.env, QV_E2E_APP: app }, encoding: 'utf8', maxBuffer: 64 << 20 });
  const line = r.stdout
    .split('\n')
    .filter((l) => l.startsWith('{'))
    .at(-1);
  if (r.status !== 0 || !line) throw new Error(`page_list.mjs failed with ${app}:\n${r.stderr.slice(-4000)}`);
  return JSON.parse(line);
}

// The figures compared, by name in the report.
const FIGURES = {
  'first rows, first show (ms)': (r) => r.coldFirstRowsMs,
  'first rows, not in memory, median of 5 (ms)': (r) => r.coldFirstRowsMedianMs,
  'whole list, not in memory, median of 5 (ms)': (r) => r.coldWholeListMedianMs,
  'first rows, in memory, median of 4 (ms)': (r) => r.warmFirstRowsMs,
  'list command (ms)': (r) => r.listCommandMs,
  'frames over 50 ms': (r) => r.scroll.over50,
  'longest frame (ms)': (r) => r.scroll.max,
  'frame p95 (ms)': (r) => r.scroll.p95,
  'frame median (ms)': (r) => r.scroll.median,
  'style and layout per frame, p95 (ms)': (r) => r.scroll.layoutP95,
  'page script per frame, p95 (ms)': (r) => r.scroll.scriptP95,
  'PSS after the shows (MiB)': (r) => r.pssMiB.folderShown.total,
  'PSS ratio to the minimal page': (r) => r.pssMiB.ratio,
  'private pages ratio to the minimal page': (r) => r.pssMiB.privateRatio,
  'PSS ratio at sign-in': (r) => Math.round((r.pssMiB.atSignIn.total / r.pssMiB.barePage.total) * 100) / 100,
  'web process anonymous, shown once (MiB)': (r) => r.pssMiB.firstShown.anonymous.web,
  'web process anonymous, after the shows (MiB)': (r) => r.pssMiB.folderShown.anonymous.web,
  'native anonymous, after the shows (MiB)': (r) => r.pssMiB.folderShown.anonymous.native,
};

const runs = { A: [], B: [] };
for (let i = 0; i < pairs; i++) {
  for (const [k, app] of [
    ['A', appA],
    ['B', appB],
  ]) {
    const r = run(app);
    runs[k].push(r);
    console.error(`pair ${i + 1}/${pairs} ${k}: first show ${r.coldFirstRowsMs} ms, cold ${r.coldFirstRowsMedianMs} ms, warm ${r.warmFirstRowsMs} ms, over 50 ms ${r.scroll.over50}/${r.scroll.frames}`);
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, c) => a - c);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const fmt = (xs) => {
  const d = Math.max(...xs) < 10 ? 2 : 0;
  return `${median(xs).toFixed(d)} (${Math.min(...xs).toFixed(d)}–${Math.max(...xs).toFixed(d)})`;
};
console.log(`${pairs} runs each, in turns; median (range). A: ${appA}  B: ${appB}`);
console.log(`${'figure'.padEnd(46)}${'A'.padEnd(20)}B`);
for (const [name, get] of Object.entries(FIGURES)) {
  console.log(`${name.padEnd(46)}${fmt(runs.A.map(get)).padEnd(20)}${fmt(runs.B.map(get))}`);
}
console.log(`scroll frames per run: ${runs.A[0].scroll.frames}`);
console.log(JSON.stringify(runs));
