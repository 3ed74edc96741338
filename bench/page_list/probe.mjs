import { Rig } from '../../tests/e2e/webdriver/harness.mjs';
const rig = await Rig.start('probe');
try {
  for (const mb of [0.5, 1, 2, 4, 8]) {
    const n = Math.floor(mb * 1024 * 1024);
    const r = await rig.browser.executeAsync((n, done) => {
      const post = (cmd, args) => window.webkit.messageHandlers.quorvelle.postMessage({ id: 0, cmd, args });
      const big = JSON.stringify('x'.repeat(n));
      post('handoff_set', { key: 'k', json: big })
        .then(() => post('handoff_take', { key: 'k' }))
        .then((v) => done({ len: String(v).length }), (e) => done({ err: String(e) }));
    }, n);
    console.log(mb, JSON.stringify(r));
  }
} finally {
  await rig.close(false);
}
