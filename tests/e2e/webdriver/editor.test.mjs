// The document editor in the real app: the shipped page (under the app's own content
// policy) shows a fixture document in the editor, and WebKit's own editing commands do the
// inline work. Menus, shortcuts, the selection across toolbar presses, undo steps, images
// from a file and from Files, paste, find and replace, and the task box. Screenshots are
// kept under the build tree.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Rig, $t, shown } from './harness.mjs';
import { selectWord } from './steps.mjs';

let rig;
before(async () => {
  rig = await Rig.start('editor');
});
after(async () => {
  await rig?.close();
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/// The fixture again, from the start.
async function fresh(b) {
  await b.switchToWindow(rig.mainHandle);
  await b.execute(() => {
    window.__leaving = true;
    location.hash = '#editorcheck';
    location.reload();
  });
  // Until the old page has gone, its editor is still there to be found.
  await b.waitUntil(
    async () => {
      try {
        return await b.execute(() => !window.__leaving && document.querySelector('[data-testid="qvdoc-area"]') !== null);
      } catch {
        return false;
      }
    },
    { timeout: 20000, interval: 100, timeoutMsg: 'the editor did not come back' },
  );
}

const value = (b) => b.execute(() => document.querySelector('[data-testid="editorcheck-value"]').textContent);
const mediaIds = (b) => b.execute(() => document.querySelector('[data-testid="editorcheck-media"]').textContent);
const saved = (b) => b.execute(() => JSON.parse(document.querySelector('[data-testid="editorcheck-saved"]').textContent));
const tool = (b, label) => b.$(`[data-testid="qvdoc-editor"] button[aria-label="${label}"]`);
const chip = (b, text) => b.$(`//div[@data-testid="qvdoc-editor"]//button[normalize-space(.)="${text}"]`);

/// Selects the text `what` inside the first element matching `css` in the area.
const selectText = (b, css, what) => selectWord(b, `[data-testid="qvdoc-area"] ${css}`, what, '[data-testid="qvdoc-area"]');

/// Puts the caret at the end of the first element matching `css` in the area.
const caretAtEnd = (b, css) =>
  b.execute((css) => {
    const el = document.querySelector(`[data-testid="qvdoc-area"] ${css}`);
    document.querySelector('[data-testid="qvdoc-area"]').focus();
    const r = document.createRange();
    r.selectNodeContents(el);
    r.collapse(false);
    getSelection().removeAllRanges();
    getSelection().addRange(r);
  }, css);

/// Lets the page hear the selection change before the next press.
const settle = (b) => b.executeAsync((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));

/// Ctrl with other keys, released again.
async function chord(b, ...keys) {
  await b.performActions([
    {
      type: 'key',
      id: 'keyboard',
      actions: [...['Control', ...keys].map((k) => ({ type: 'keyDown', value: KEY[k] ?? k })), ...['Control', ...keys].reverse().map((k) => ({ type: 'keyUp', value: KEY[k] ?? k }))],
    },
  ]);
  await b.releaseActions();
}
const KEY = { Control: '\uE009', Shift: '\uE008', Alt: '\uE00A', Escape: '\uE00C', Enter: '\uE007' };

test('menus open one at a time, the selection stays across toolbar presses, and the engine makes the markup the editor finishes', () =>
  rig.step('editor-menus', async (b) => {
    await fresh(b);
    // The baseline handed to the caller holds no image data; the area shows the image.
    const ready = await b.execute(() => document.querySelector('[data-testid="editorcheck-ready"]').textContent);
    assert.ok(ready.includes('<img alt="Blue chart" data-ref="i1">'), ready);
    assert.ok(!ready.includes('data:'), 'no data URL in the baseline');
    assert.equal(await b.execute(() => document.querySelector('[data-testid="qvdoc-area"] img').naturalWidth), 160);
    // Decoded, not only sized: the picture is drawn.
    assert.equal(await b.executeAsync((done) => document.querySelector('[data-testid="qvdoc-area"] img').decode().then(() => done('drawn'), (e) => done(String(e)))), 'drawn');
    assert.match(await $t(b, 'qvdoc-status').getText(), /^\d+ words · \d+ characters$/);

    await (await tool(b, 'Headings and paragraph style')).click();
    assert.equal(await $t(b, 'qvdoc-menu').getAttribute('data-menu'), 'blocks');
    await (await tool(b, 'Text colour')).click();
    assert.equal(await $t(b, 'qvdoc-menu').getAttribute('data-menu'), 'colors');
    assert.equal(await (await tool(b, 'Text colour')).getAttribute('aria-expanded'), 'true');
    await (await tool(b, 'Text colour')).click();
    assert.equal(await $t(b, 'qvdoc-menu').isExisting(), false);

    // Real pointer presses on the toolbar keep the selected word selected.
    assert.ok(await selectText(b, 'p', 'plan'));
    await settle(b);
    await (await tool(b, 'Italic')).click();
    await (await tool(b, 'Underline')).click();
    assert.equal(await b.execute(() => getSelection().toString()), 'plan');
    assert.equal(await (await tool(b, 'Italic')).getAttribute('aria-pressed'), 'true');
    const v = await value(b);
    assert.match(v, /<span style="[^"]*font-style: italic[^"]*">[^<]*plan|font-style: italic;[^>]*>plan/, v);

    // The format line at the caret in the red centred heading.
    assert.ok(await selectText(b, 'h2', 'Centred'));
    await b.execute(() => getSelection().collapseToStart());
    const line = () => b.execute(() => document.querySelector('[data-testid="qvdoc-format-line"]').textContent);
    await b.waitUntil(async () => (await line()).startsWith('Heading 2'), { timeout: 5000 });
    assert.match(await line(), /^Heading 2 · Sans · \d+ pt · Red · Centred$/);

    // What "fontSize" 7 and "hiliteColor" leave in this engine (with CSS styling on).
    const raw = await b.execute(() => {
      const scratch = document.createElement('div');
      scratch.contentEditable = 'true';
      scratch.innerHTML = '<p>one two three</p>';
      document.body.appendChild(scratch);
      const mark = (cmd, arg) => {
        scratch.innerHTML = '<p>one two three</p>';
        scratch.focus();
        const t = scratch.querySelector('p').firstChild;
        const r = document.createRange();
        r.setStart(t, 4);
        r.setEnd(t, 7);
        getSelection().removeAllRanges();
        getSelection().addRange(r);
        document.execCommand('styleWithCSS', false, 'true');
        document.execCommand(cmd, false, arg);
        return scratch.innerHTML;
      };
      const out = { fontSize: mark('fontSize', '7'), hiliteColor: mark('hiliteColor', '#fef08a') };
      scratch.remove();
      return out;
    });
    console.log(`engine markup: ${JSON.stringify(raw)}`);
    assert.match(raw.fontSize, /<span style="font-size: (?:-webkit-)?xxx-large;">two<\/span>|<font size="7">two<\/font>/);
    assert.match(raw.hiliteColor, /<span style="background-color: rgb\(254, 240, 138\);">two<\/span>/);

    // Through the editor: 14 pt, then Normal; and a highlight that the saved body keeps.
    assert.ok(await selectText(b, 'p:nth-of-type(2)', 'pear pie'));
    await settle(b);
    await (await tool(b, 'Text size')).click();
    await rig.settledShot('editor-menu-sizes');
    await (await b.$('[data-testid="qvdoc-menu"] button[title="14 pt"]')).click();
    assert.ok((await value(b)).includes('<span style="font-size: 14pt;">pear pie</span>') || (await value(b)).includes('<span style="font-size: 14pt">pear pie</span>'), await value(b));
    assert.equal(await b.execute(() => getSelection().toString()), 'pear pie');
    await (await tool(b, 'Text size')).click();
    await (await chip(b, 'Normal')).click();
    assert.ok(!(await value(b)).includes('font-size'), await value(b));
    assert.ok(!/xxx-large|<font/.test(await value(b)), await value(b));
    await (await tool(b, 'Highlight')).click();
    await (await b.$('[data-testid="qvdoc-menu"] button[aria-label="#fef08a highlight colour"]')).click();
    await chord(b, 's');
    const s = await saved(b);
    assert.equal(s.count, 1);
    assert.match(s.body, /<span style="background-color: #fef08a">pear pie<\/span>/, s.body);
  }));

test('shortcuts do what their table says, and Save is there only with a save', () =>
  rig.step('editor-shortcuts', async (b) => {
    await fresh(b);
    await caretAtEnd(b, 'p');
    await settle(b);
    await chord(b, 'Alt', '2');
    assert.match(await value(b), /<h2>The plan has bold words, italic words and a red one\.<\/h2>/);
    await chord(b, 'Alt', '0');
    assert.match(await value(b), /<p>The plan has bold words, italic words and a red one\.<\/p>/);
    await caretAtEnd(b, 'p:last-of-type');
    await settle(b);
    await chord(b, 'Shift', '8');
    assert.match(await value(b), /<ul><li>The last paragraph\.(?:<br>)?<\/li><\/ul>/, await value(b));
    await chord(b, 'Shift', '9');
    assert.match(await value(b), /<ul data-tasks="1"><li data-checked="false">The last paragraph\.(?:<br>)?<\/li><\/ul>/, await value(b));
    await chord(b, 'z');
    assert.match(await value(b), /<ul><li>The last paragraph\.(?:<br>)?<\/li><\/ul>/);
    await chord(b, 'Shift', 'z');
    assert.match(await value(b), /<ul data-tasks="1">/);

    await chord(b, '/');
    await shown(b, 'qvdoc-shortcuts');
    const list = await $t(b, 'qvdoc-shortcuts').getText();
    for (const line of ['Heading 2', 'Ctrl+Alt+2', 'Ctrl+Shift+8', 'Save', 'Ctrl+S', 'Ctrl+\\']) assert.ok(list.includes(line), `${line} in ${list}`);
    assert.ok(!list.includes('Ctrl+Y'), list);
    await rig.settledShot('editor-shortcuts');
    await b.keys(KEY.Escape);
    await b.waitUntil(async () => !(await $t(b, 'qvdoc-shortcuts').isExisting()), { timeout: 3000 });

    await chord(b, 's');
    assert.equal((await saved(b)).count, 1);
    // Without a save the key does nothing and the list leaves it out.
    await b.execute(() => document.querySelector('[data-testid="editorcheck-nosave"]').click());
    await shown(b, 'qvdoc-area');
    await caretAtEnd(b, 'h1');
    await chord(b, 's');
    await sleep(200);
    assert.equal((await saved(b)).count, 1);
    await (await tool(b, 'Keyboard shortcuts (Ctrl+/)')).click();
    const without = await $t(b, 'qvdoc-shortcuts').getText();
    assert.ok(!without.includes('Save'), without);
  }));

test('a typing burst is one undo step, a pause starts another, and only 100 states are kept', () =>
  rig.step('editor-undo', async (b) => {
    await fresh(b);
    await caretAtEnd(b, 'p:last-of-type');
    await settle(b);
    // When each typed key reached the page: on a busy machine a key of the burst can come
    // more than 800 ms after the one before, and then it rightly starts a step of its own.
    await b.execute(() => {
      window.__typed = [];
      document.querySelector('[data-testid="qvdoc-area"]').addEventListener('beforeinput', () => window.__typed.push(Date.now()), true);
    });
    await b.keys(' Hi there');
    await sleep(1000);
    await b.keys(' again');
    assert.match(await value(b), /The last paragraph\. Hi there again<\/p>/);
    const typed = await b.execute(() => window.__typed);
    assert.equal(typed.length, 15);
    const starts = typed.map((t, i) => i === 0 || t - typed[i - 1] > 800);
    assert.equal(starts[9], true, 'the pause starts a step');
    const steps = starts.filter(Boolean).length;
    const text = ' Hi there again';
    // Undo walks back step by step to where each step began.
    for (let k = starts.length - 1, seen = 0; k >= 0; k--) {
      if (!starts[k]) continue;
      await chord(b, 'z');
      seen++;
      const want = `The last paragraph.${text.slice(0, k)}</p>`;
      assert.ok((await value(b)).includes(want), `step ${seen} of ${steps}: ${want} in ${await value(b)}`);
    }
    assert.equal(await (await b.$('[data-testid="qvdoc-undo"]')).isEnabled(), false);
    await chord(b, 'Shift', 'z');
    assert.ok(!(await value(b)).includes('The last paragraph.</p>'));

    // 101 page breaks, each its own snapshot: undo reaches back 100 of them, not 101.
    await fresh(b);
    await caretAtEnd(b, 'h1');
    await settle(b);
    const count = await b.execute(() => {
      const button = document.querySelector('[data-testid="qvdoc-editor"] button[aria-label="Page break"]');
      for (let i = 0; i < 101; i++) button.click();
      const undo = document.querySelector('[data-testid="qvdoc-undo"]');
      let undone = 0;
      while (!undo.disabled && undone < 200) {
        undo.click();
        undone++;
      }
      return { undone, left: document.querySelectorAll('[data-testid="qvdoc-area"] pagebreak').length };
    });
    assert.deepEqual(count, { undone: 100, left: 1 });
  }));

test('images: refused without a type, inserted from a file and from Files, kept after undo, pruned on save; the options row', () =>
  rig.step('editor-images', async (b) => {
    await fresh(b);
    await caretAtEnd(b, 'h1');
    await settle(b);
    const put = (name, type) =>
      b.execute(
        (name, type) => {
          const input = document.querySelector('[data-testid="qvdoc-file-input"]');
          const src = document.querySelector('[data-testid="qvdoc-area"] img').getAttribute('src');
          const bytes = Uint8Array.from(atob(src.slice(src.indexOf(',') + 1)), (c) => c.charCodeAt(0));
          const dt = new DataTransfer();
          dt.items.add(new File([bytes], name, { type }));
          input.files = dt.files;
          input.dispatchEvent(new Event('change', { bubbles: true }));
        },
        name,
        type,
      );
    const before = await value(b);
    await put('photo', '');
    await shown(b, 'qvdoc-image-error');
    assert.equal(await $t(b, 'qvdoc-image-error').getText(), 'Only PNG, JPEG, GIF and WebP images can be embedded.');
    assert.equal(await value(b), before);
    assert.equal(await mediaIds(b), 'i1');

    await put('Sketch.final.png', 'image/png');
    await b.waitUntil(async () => (await mediaIds(b)) === 'i1 i2', { timeout: 5000 });
    assert.equal(await $t(b, 'qvdoc-image-error').isExisting(), false);
    const v = await value(b);
    assert.match(v, /<h1 id="h-plan">Project plan<\/h1><figure data-align="center" style="margin-left: auto; margin-right: auto;"><img data-ref="i2" alt="Sketch.final"><figcaption><br><\/figcaption><\/figure><p><br><\/p>/, v);
    assert.equal(await b.execute(() => document.querySelectorAll('[data-testid="qvdoc-area"] img[src^="data:image/png"]').length), 2);

    // From Files: the picker shows images only and takes the first pick.
    await (await tool(b, 'Insert image from Files')).click();
    await shown(b, 'files-picker');
    const rows = await b.execute(() => [...document.querySelectorAll('[data-testid="picker-file"]')].map((r) => r.textContent.replace(/\s+/g, ' ').trim()));
    assert.equal(rows.length, 1, JSON.stringify(rows));
    assert.match(rows[0], /^Chart\.png \d+ B Insert$/);
    await rig.settledShot('editor-files-picker');
    await (await b.$('[data-testid="picker-file"] button')).click();
    await b.waitUntil(async () => (await mediaIds(b)) === 'i1 i2 i3', { timeout: 5000 });
    await b.waitUntil(async () => !(await $t(b, 'files-picker').isExisting()), { timeout: 5000 });
    assert.match(await value(b), /<img data-ref="i3" alt="Chart">/);

    // Undo takes the figure out; its image stays until the save prunes it.
    await (await b.$('[data-testid="qvdoc-undo"]')).click();
    assert.ok(!(await value(b)).includes('data-ref="i3"'));
    assert.equal(await mediaIds(b), 'i1 i2 i3');
    await caretAtEnd(b, 'h1');
    await chord(b, 's');
    assert.deepEqual((await saved(b)).media, ['i1', 'i2']);
    assert.equal(await mediaIds(b), 'i1 i2');

    // A real press on the fixture's picture selects its figure.
    const img = await b.$('[data-testid="qvdoc-area"] img[data-ref="i1"]');
    await img.scrollIntoView();
    await img.click();
    await shown(b, 'qvdoc-image-options');
    await (await chip(b, '25%')).click();
    await (await chip(b, 'Right')).click();
    assert.match(await value(b), /<figure data-align="right" data-width="25" style="width: 25%; float: right; margin: 0.25em 0 0.6em 1.2em;"><img alt="Blue chart" data-ref="i1">/, await value(b));
    await rig.settledShot('editor-image-options');
  }));

test('paste: comment-only HTML pastes the text, HTML is cleaned, plain paste after its key', () =>
  rig.step('editor-paste', async (b) => {
    await fresh(b);
    await caretAtEnd(b, 'p:last-of-type');
    await settle(b);
    const paste = (html, text) =>
      b.execute(
        (html, text) => {
          const dt = new DataTransfer();
          if (html) dt.setData('text/html', html);
          dt.setData('text/plain', text);
          const e = new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true });
          document.querySelector('[data-testid="qvdoc-area"]').dispatchEvent(e);
          return e.defaultPrevented;
        },
        html,
        text,
      );
    assert.equal(await paste('<!-- only a comment -->', ' plain words'), true);
    assert.match(await value(b), /The last paragraph\. plain words<\/p>/, await value(b));
    assert.equal(await paste('<b onclick="alert(1)">bold</b> <img src="https://example.com/t.png"> <span style="color: #2563eb">blue</span>', 'x'), true);
    const v = await value(b);
    assert.ok(v.includes('<b>bold</b>'), v);
    assert.ok(!/onclick|example\.com/.test(v), v);
    // A web editor's copy: everything inside a bold element whose weight is normal, and
    // headings, sections and inline code the body has no element for.
    const copied = '<meta charset="utf-8"><b style="font-weight:normal;" id="docs-internal-guid-7"><p><span style="font-weight:400">Copied plain</span> <span style="font-weight:700">copied bold</span></p><h5>Small head</h5><section>Section text with <code>make</code></section></b>';
    assert.equal(await paste(copied, 'Copied plain copied bold'), true);
    const w = await value(b);
    assert.ok(!/<b>(?:(?!<\/b>).)*Copied plain/s.test(w), w);
    assert.match(w, /<b>copied bold<\/b>/, w);
    assert.match(w, /<h4[^>]*>Small head<\/h4>/, w);
    assert.ok(!/Small headSection text/.test(w), w);
    assert.match(w, /<span data-font="mono">make<\/span>/, w);

    // Link: a bare host gets its scheme; a javascript: answer makes no link.
    for (const [typed, word] of [['www.example.org/page', 'plan'], ['javascript:alert(1)', 'words']]) {
      await b.execute((typed) => (window.prompt = () => typed), typed);
      assert.ok(await selectText(b, 'p', word));
      await settle(b);
      await (await tool(b, 'Link')).click();
    }
    const l = await value(b);
    assert.match(l, /<a href="https:\/\/www\.example\.org\/page">plan<\/a>/, l);
    assert.ok(!/javascript:/.test(l), l);
    // After the plain-paste key, the next paste (within 150 ms) takes only the text.
    await b.execute(() => {
      const area = document.querySelector('[data-testid="qvdoc-area"]');
      area.dispatchEvent(new KeyboardEvent('keydown', { key: 'V', code: 'KeyV', ctrlKey: true, shiftKey: true, bubbles: true, cancelable: true }));
      const dt = new DataTransfer();
      dt.setData('text/html', '<i>slanted</i>');
      dt.setData('text/plain', ' as text');
      area.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    });
    assert.ok((await value(b)).includes(' as text'), await value(b));
    assert.ok(!(await value(b)).includes('slanted'), await value(b));
  }));

test('find counts from the second match, Replace before any Next takes the first, and the task box', () =>
  rig.step('editor-find', async (b) => {
    await fresh(b);
    await caretAtEnd(b, 'h1');
    await settle(b);
    await chord(b, 'f');
    await shown(b, 'qvdoc-find');
    assert.equal(await b.execute(() => document.activeElement?.getAttribute('data-testid')), 'qvdoc-find-text');
    // (The driver drops the second of two equal keys in a row; the words have none.)
    await b.keys('pear');
    assert.equal(await $t(b, 'qvdoc-find-count').getText(), 'none');
    await b.keys(KEY.Enter);
    assert.equal(await $t(b, 'qvdoc-find-count').getText(), '2/5');
    assert.equal(await b.execute(() => getSelection().toString()), 'pear');
    await rig.settledShot('editor-find-row');

    await fresh(b);
    await (await tool(b, 'Find and replace (Ctrl+F)')).click();
    await $t(b, 'qvdoc-find-text').setValue('pear');
    await $t(b, 'qvdoc-replace-text').setValue('fig');
    await (await chip(b, 'Replace')).click();
    assert.match(await value(b), /Fruit: fig, pear pie, pear tart, pear juice and a pear\./);
    assert.equal(await $t(b, 'qvdoc-find-count').getText(), '1/4');
    await (await chip(b, 'All')).click();
    assert.match(await value(b), /Fruit: fig, fig pie, fig tart, fig juice and a fig\./);
    await (await b.$('[data-testid="qvdoc-undo"]')).click();
    assert.match(await value(b), /Fruit: fig, pear pie/);

    // The box is drawn left of the item's text; presses there tick it, presses on the text don't.
    const box = await b.execute(() => {
      const li = document.querySelector('[data-testid="qvdoc-area"] li');
      li.scrollIntoView({ block: 'center' });
      const r = li.getBoundingClientRect();
      return { left: r.left, y: r.top + r.height / 2 };
    });
    const pressAt = async (x) => {
      await b.performActions([
        {
          type: 'pointer',
          id: 'mouse',
          parameters: { pointerType: 'mouse' },
          actions: [
            { type: 'pointerMove', x: Math.round(x), y: Math.round(box.y), origin: 'viewport' },
            { type: 'pointerDown', button: 0 },
            { type: 'pointerUp', button: 0 },
          ],
        },
      ]);
      await b.releaseActions();
      return b.execute(() => document.querySelector('[data-testid="qvdoc-area"] li').getAttribute('data-checked'));
    };
    assert.equal(await pressAt(box.left - 13), 'true');
    assert.equal(await pressAt(box.left + 40), 'true');
    assert.equal(await pressAt(box.left + 2), 'false');
    assert.equal(await pressAt(box.left - 40), 'false');
    assert.match(await value(b), /<li data-checked="false">Write the outline<\/li>/);
  }));
