// Scenarios of the desktop helpers: link clicks, the file chooser, printing. Loaded before
// e2e.js, whose helpers (inv, outcome, report, tick) they use when they run.
const desktopScenarios = (() => {
  const opened = () => inv('test_opened');
  const poll = async (f) => {
    for (let i = 0; i < 1500; i++) {
      const v = await f();
      if (v) return v;
      await tick();
    }
    throw new Error('gave up waiting');
  };

  // A link under a real click of the X server (the page sees a trusted click event).
  const clickLink = async ({ href, target, modifiers = [], prevent = false }) => {
    const a = document.createElement('a');
    a.href = href;
    if (target) a.target = target;
    a.style.cssText = 'position:fixed;left:20px;top:40px;width:200px;height:40px;display:block;background:#eee';
    const inner = document.createElement('span');
    inner.textContent = 'link';
    a.appendChild(inner);
    document.body.appendChild(a);
    if (prevent) a.addEventListener('click', (e) => e.preventDefault(), { once: true });
    let seen = null;
    const saw = (e) => { seen = { trusted: e.isTrusted, ctrl: e.ctrlKey, shift: e.shiftKey, alt: e.altKey, meta: e.metaKey }; };
    window.addEventListener('click', saw, { capture: true, once: true });
    const r = inner.getBoundingClientRect();
    await inv('test_click', { label: 'main', x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2), modifiers });
    await poll(async () => seen);
    a.remove();
    return seen;
  };

  async function links() {
    const start = location.href;
    window.__sameDocument = true;
    const cases = [
      { href: 'https://example.org/a', target: '_blank' },
      { href: 'https://example.org/b', modifiers: ['ctrl'] },
      { href: 'https://example.org/c', modifiers: ['shift'] },
      { href: 'mailto:someone@example.org', target: '_blank' },
      { href: 'tel:+15550100', target: '_blank' },
      // Not the click handler's: the navigation guard decides.
      { href: 'https://example.org/d' },
      { href: 'tel:+15550101' },
      { href: 'tel:+15550102', target: '_blank', modifiers: ['alt'] },
      { href: 'tel:+15550103', target: '_blank', modifiers: ['meta'] },
      { href: 'tel:+15550104', target: '_blank', prevent: true },
      { href: 'file:///etc/hostname', target: '_blank' },
    ];
    const results = [];
    let n = 0;
    for (const c of cases) {
      const before = (await opened()).length;
      const event = await clickLink(c);
      // Everything the click caused reaches native code before a later click's effect.
      const sentinel = `https://sentinel.example/${++n}`;
      await clickLink({ href: sentinel, target: '_blank' });
      const all = await poll(async () => {
        const o = await opened();
        return o.includes(sentinel) ? o : null;
      });
      results.push({ href: c.href, event, opened: all.slice(before, all.indexOf(sentinel)) });
    }
    await report({ step: 'links', results, stayed: location.href === start && window.__sameDocument === true,
                   windows: await inv('test_windows') });
  }

  async function files() {
    const home = await inv('test_home');
    const r = {};
    await inv('write_text_file', { path: `${home}/a key.asc`, contents: 'key one\n' });
    await inv('write_text_file', { path: `${home}/b.txt`, contents: 'two' });

    const answer = async (cmd, args, paths) => {
      const pending = outcome(cmd, args);
      // What the chooser showed before the answer changed it.
      let shown = null;
      let last = null;
      await poll(async () => {
        last = await inv('test_answer_file_dialog', { paths });
        if (last && last.ready && !shown) shown = last;
        return last && last.answered;
      }).catch((e) => { throw new Error(`${e.message}: ${cmd} ${JSON.stringify(last)}`); });
      return { shown, result: await pending };
    };
    r.open = await answer('plugin:dialog|open',
      { title: 'Load key', defaultPath: `${home}/`, filters: [{ name: 'PGP key', extensions: ['asc', 'txt'] }] },
      [`${home}/a key.asc`]);
    if (typeof r.open.result.ok === 'string') r.read = await outcome('read_text_file', { path: r.open.result.ok });
    r.multiple = await answer('plugin:dialog|open', { title: 'Upload files', multiple: true, defaultPath: home },
      [`${home}/a key.asc`, `${home}/b.txt`]);
    r.save = await answer('plugin:dialog|save', { defaultPath: 'message.eml' }, [`${home}/saved.eml`]);
    if (typeof r.save.result.ok === 'string') {
      r.write = await outcome('write_text_file', { path: r.save.result.ok, contents: 'From: a\n' });
      r.readBack = await outcome('read_text_file', { path: `${home}/saved.eml` });
    }
    r.cancelOpen = await answer('plugin:dialog|open', { title: 'Upload a folder', directory: true }, null);
    r.cancelSave = await answer('plugin:dialog|save', { title: 'Export', defaultPath: `${home}/doc.docx` }, null);
    r.badArgs = await outcome('plugin:dialog|open', { multiple: 'yes' });
    await report({ step: 'files', r });
  }

  async function print() {
    const home = await inv('test_home');
    const pdf = `${home}/page.pdf`;
    document.body.insertAdjacentHTML('beforeend', '<h1>Printed page</h1>');
    const answer = await outcome('webview_print');
    // The command answers once the request is handed over, before any dialog is answered.
    const before = await inv('test_print_outcomes');
    await poll(() => inv('test_answer_print_dialog', { path: pdf }));
    const outcomes = await poll(async () => {
      const o = await inv('test_print_outcomes');
      return o.length ? o : null;
    });
    await report({ step: 'print', answer, before, outcomes, pdf });
  }

  return { links, files, print };
})();
