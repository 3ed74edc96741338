// IPC through the shipped page: the real app (test build) with its embedded page, driven
// over WebDriver. In the main window it calls a trivial synchronous command through the
// page's own bridge (window.webkit.messageHandlers.quorvelle, as lib/native's invoke does):
//  - sequentially, N calls: the page's mean per call (total time / N, so the browser's
//    coarse performance.now() does not matter) and, from the native timestamps each answer
//    carries, the per-call round trip on the native clock (median, p99, max);
//  - as one batch of N calls all in flight: the mean per call.
// Run: bench/shell/ipc_page [build-dir]   (goal: mean < 0.5 ms per call)
import { Rig } from '../../tests/e2e/webdriver/harness.mjs';

const N = Number(process.env.QV_IPC_CALLS || 5000);
const rig = await Rig.start('ipc-bench');
try {
  const b = rig.browser;
  await b.switchToWindow(rig.mainHandle);
  await b.$('#app > [data-testid="root-main"]').waitForExist({ timeout: 30000 });
  const r = await b.executeAsync(async (n, done) => {
    const h = window.webkit.messageHandlers.quorvelle;
    const call = () => h.postMessage({ cmd: 'test_now_us', args: {} });
    for (let i = 0; i < 200; i++) await call();  // warm-up
    const stamps = [];
    let t0 = performance.now();
    for (let i = 0; i < n; i++) stamps.push(await call());
    const sequential = (performance.now() - t0) / n;
    t0 = performance.now();
    await Promise.all(Array.from({ length: n }, call));
    const batch = (performance.now() - t0) / n;
    done({ sequential, batch, stamps });
  }, N);
  const deltas = [];
  for (let i = 1; i < r.stamps.length; i++) deltas.push((r.stamps[i] - r.stamps[i - 1]) / 1000);
  deltas.sort((x, y) => x - y);
  const at = (q) => deltas[Math.min(deltas.length - 1, Math.floor(deltas.length * q))];
  const nativeMean = (r.stamps[r.stamps.length - 1] - r.stamps[0]) / 1000 / (r.stamps.length - 1);
  console.log(`calls                        ${N}`);
  console.log(`sequential, page mean        ${r.sequential.toFixed(3)} ms/call`);
  console.log(`sequential, native mean      ${nativeMean.toFixed(3)} ms/call`);
  console.log(`sequential, native median    ${at(0.5).toFixed(3)} ms`);
  console.log(`sequential, native p99       ${at(0.99).toFixed(3)} ms`);
  console.log(`sequential, native max       ${deltas[deltas.length - 1].toFixed(3)} ms`);
  console.log(`batch in flight, page mean   ${r.batch.toFixed(3)} ms/call`);
  await rig.close();
} catch (e) {
  await rig.close(false);
  throw e;
}
