document.getElementById('call').addEventListener('submit', async (e) => {
  e.preventDefault();
  const out = document.getElementById('out');
  const cmd = document.getElementById('cmd').value;
  let args;
  try { args = JSON.parse(document.getElementById('args').value || '{}'); } catch (err) { out.textContent = String(err); return; }
  try {
    out.textContent = 'ok: ' + JSON.stringify(await window.__QV__.invoke(cmd, args), null, 2);
  } catch (err) {
    out.textContent = 'error: ' + err;
  }
});
