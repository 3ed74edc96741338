// Sums a process's mapping table (a file of /proc/<pid>/smaps, as page_list.mjs writes them
// with PAGE_LIST_SMAPS) by kind: the C library's heaps, other anonymous mappings by their
// reserved size, files by name; prints each kind's anonymous and resident MiB, largest first.
//
//   node bench/page_list/smaps.mjs <smaps file> [<smaps file to compare>]
import fs from 'node:fs';

function read(file) {
  const kinds = new Map();
  let cur = null;
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    const head = /^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \d+\s*(.*)$/.exec(line);
    if (head) {
      const size = (parseInt(head[2], 16) - parseInt(head[1], 16)) / 1024;
      const name = head[4].trim();
      let kind;
      if (name === '[heap]') kind = '[heap] (main arena)';
      else if (name.startsWith('[')) kind = name;
      else if (name) kind = `file ${name.split('/').at(-1)}`;
      // glibc's thread arenas are 64 MiB reservations; the rest by reserved size, rounded.
      else kind = `anon ${head[3]} ${size >= 1024 ? `${Math.round(size / 1024)} MiB` : `${Math.round(size)} KiB`}`;
      cur = kinds.get(kind) ?? { kind, n: 0, anon: 0, rss: 0, size: 0 };
      cur.n++;
      cur.size += size;
      kinds.set(kind, cur);
      continue;
    }
    const f = /^(Rss|Anonymous):\s+(\d+) kB/.exec(line);
    if (f && cur) cur[f[1] === 'Rss' ? 'rss' : 'anon'] += Number(f[2]);
  }
  return kinds;
}

const [a, b] = process.argv.slice(2);
const A = read(a);
const B = b ? read(b) : new Map();
const names = new Set([...A.keys(), ...B.keys()]);
const mib = (k) => (k / 1024).toFixed(1).padStart(7);
const rows = [...names].map((k) => ({ k, a: A.get(k), b: B.get(k) }));
rows.sort((x, y) => (y.b?.anon ?? y.a?.anon ?? 0) + (y.b?.rss ?? 0) - ((x.b?.anon ?? x.a?.anon ?? 0) + (x.b?.rss ?? 0)));
let ta = 0, tb = 0;
console.log(`${'kind'.padEnd(50)} ${'anon A'.padStart(7)} ${'rss A'.padStart(7)}${b ? ` ${'anon B'.padStart(7)} ${'rss B'.padStart(7)}` : ''}`);
for (const { k, a: x, b: y } of rows) {
  ta += x?.anon ?? 0;
  tb += y?.anon ?? 0;
  if (Math.max(x?.rss ?? 0, y?.rss ?? 0) < 512) continue;
  console.log(`${k.slice(0, 50).padEnd(50)} ${mib(x?.anon ?? 0)} ${mib(x?.rss ?? 0)}${b ? ` ${mib(y?.anon ?? 0)} ${mib(y?.rss ?? 0)}` : ''}  ×${x?.n ?? 0}${b ? `/${y?.n ?? 0}` : ''}`);
}
console.log(`anonymous in all: ${mib(ta)}${b ? ` ${mib(tb)}` : ''} MiB`);
