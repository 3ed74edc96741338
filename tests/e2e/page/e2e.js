// Test page: runs a scenario and reports every observation through test_report.
const handler = () => window.webkit.messageHandlers.quorvelle;
const inv = (cmd, args) => handler().postMessage({ id: 0, cmd, args: args === undefined ? {} : args });
const report = (obj) => inv('test_report', { line: JSON.stringify(obj) });
const outcome = async (cmd, args) => {
  try { return { ok: await inv(cmd, args) }; } catch (e) { return { err: e }; }
};
const label = window.__quorvelleWindowLabel;
const listeners = {};
window.__quorvelleEvent = (event, payload) => (listeners[event] || []).forEach((f) => f(payload));
const on = (event, f) => { (listeners[event] = listeners[event] || []).push(f); };
const once = (event) => new Promise((resolve) => on(event, resolve));
const tick = () => new Promise((r) => setTimeout(r, 10));

async function secondary() {
  on('quorvelle://test-ping', async (p) => {
    await report({ window: label, step: 'event', payload: p });
    await inv('plugin:event|emit_to', { target: 'main', event: 'test://got-ping', payload: label });
  });
  on('test://hello', async (p) => {
    await report({ window: label, step: 'page-event', payload: p });
    await inv('plugin:event|emit_to', { target: 'main', event: 'test://got-hello', payload: label });
  });
  await inv('plugin:event|emit', { event: 'test://ready', payload: label });
}

async function basic() {
  const r = {};
  r.device = await outcome('device_name');
  r.errors = [
    await outcome('no_such_command'),
    await outcome('store_open', {}),
    await outcome('handoff_set', { key: 'k', json: 5 }),
    await outcome('secret_clipboard_copy', { text: 't', seconds: 2.5 }),
    await outcome('smtp_send', {}),
    await outcome('store_kv_get', { key: 'x' }),
  ];
  const bin = await inv('test_binary');
  r.binary = { isBytes: bin instanceof Uint8Array, values: Array.from(bin) };
  await report({ step: 'calls', r });

  // An async command's blocking work leaves the loop free for a sync command.
  const blocked = inv('test_block');
  const released = await outcome('test_release');
  await report({ step: 'async', released, blocked: await blocked });

  // A foreign frame can't reach native code.
  const ran = new Promise((resolve) => window.addEventListener('message', (e) => {
    if (typeof e.data === 'string' && e.data.startsWith('foreign:')) resolve(e.data);
  }));
  const frame = document.createElement('iframe');
  const forged = '999 ' + JSON.stringify({ cmd: 'test_report', args: { line: '{"step":"foreign-called"}' } });
  frame.src = 'data:text/html,' + encodeURIComponent(`<script>
    try { window.webkit.messageHandlers.quorvelle.postMessage({cmd:'test_report',args:{line:'{"step":"foreign-called"}'}}); } catch (e) {}
    try { parent.webkit.messageHandlers.quorvelle.postMessage({cmd:'test_report',args:{line:'{"step":"foreign-called"}'}}); } catch (e) {}
    parent.postMessage('__qv>' + ${JSON.stringify(forged)}, '*');
    parent.postMessage('foreign:' + typeof window.webkit, '*');
  </scr` + `ipt>`);
  document.body.appendChild(frame);
  await report({ step: 'foreign', saw: await ran });
  await inv('device_name');  // anything the frame managed to send is handled before this

  // Events reach every window; page events reach the window they are sent to.
  const ready = once('test://ready');
  await inv('open_chat_window');
  await report({ step: 'chat-ready', from: await ready });
  on('quorvelle://test-ping', (p) => report({ window: label, step: 'event', payload: p }));
  on('test://hello', (p) => report({ window: label, step: 'page-event', payload: p }));
  const gotPing = once('test://got-ping');
  const gotHello = once('test://got-hello');
  await inv('test_emit', { event: 'quorvelle://test-ping', payload: { n: 42 } });
  await inv('plugin:event|emit_to', { target: 'chat', event: 'test://hello', payload: 'hi' });
  await report({ step: 'chat-answered', ping: await gotPing, hello: await gotHello });
}

async function windows() {
  const r = {};
  const ready = once('test://ready');
  r.first = await outcome('open_docs_window');
  await ready;
  r.second = await outcome('open_docs_window');
  r.files = await outcome('open_files_window');
  r.chat = await outcome('open_chat_window');
  r.labels = await inv('test_windows');
  r.docs = await inv('test_geometry', { label: 'docs' });
  r.filesGeometry = await inv('test_geometry', { label: 'files' });
  r.chatGeometry = await inv('test_geometry', { label: 'chat' });
  await report({ step: 'windows', r });
}

async function confirmOnce(ok) {
  const answer = outcome('native_confirm', { title: 'Sure?', message: 'Delete it?', kind: 'warning' });
  while (!(await inv('test_answer_dialog', { ok }))) await tick();
  return answer;
}

async function dialogs() {
  const yes = await confirmOnce(true);
  const no = await confirmOnce(false);
  const bad = await outcome('native_confirm', { title: 't', message: 'm', kind: 'fatal' });
  await report({ step: 'dialogs', yes, no, bad });
}

// The main window holds its close: the close the runner ends with only asks this page,
// which never answers.
async function heldClose() {
  on('shell://close-requested', () => void report({ step: 'close-asked' }));
  await inv('plugin:window|hold_close', { value: true });
  await report({ step: 'held', labels: await inv('test_windows') });
}

async function bench() {
  const n = 2000;
  const times = [];
  for (let i = 0; i < 50; i++) await inv('handoff_take', { key: 'warm' });
  const start = performance.now();
  for (let i = 0; i < n; i++) {
    const t0 = performance.now();
    await inv('handoff_take', { key: 'none' });
    times.push(performance.now() - t0);
  }
  const mean = (performance.now() - start) / n;
  times.sort((a, b) => a - b);
  await report({ step: 'bench', n, mean, median: times[Math.floor(n / 2)], p99: times[Math.floor(n * 0.99)] });
}

(async () => {
  if (label !== 'main') return secondary();
  const scenario = await inv('test_scenario');
  try {
    await ({ basic, windows, dialogs, heldClose, bench, ...desktopScenarios }[scenario])();
  } catch (e) {
    await report({ step: 'failed', error: String(e) });
  }
  await report({ step: 'done' });
  await inv('plugin:window|close');
})();
