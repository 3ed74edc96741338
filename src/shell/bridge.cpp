/*
 * Builds the two scripts that carry requests from an own-scheme page to the shell and answers
 * back. The page's script offers a `webkit.messageHandlers` object and turns each call into a
 * `__qv>` event; the bridge's script hears it, calls the real handler and sends the answer as
 * `__qv<` plus the request's number. The two share nothing but these event names and the "number,
 * space, text" form, so a change to either must be made in both. Events aren't queued, so the
 * bridge must be listening before the page's first request.
 */
#include "shell/bridge.h"

#include <nlohmann/json.hpp>

namespace shell {

// Returns the page's half with the window's label filled in, so each window needs its own text.
std::string page_script(const std::string& label) {
  // In `send`, the answer's listener is added before the request goes out, since the answer could
  // otherwise be missed, and removes itself after one answer. A {"bin":...} answer is base64 and
  // resolves to bytes: "AQI=" gives 1, 2. With `raw`, an {"err":...} envelope resolves too, so the
  // caller must check for it. The properties are fixed so that later page code can't replace them.
  std::string js = R"JS((() => {
  if (location.protocol !== 'quorvelle:' || window.top !== window) return;
  const label = __LABEL__;
  let next = 1;
  // A request goes to the bridge's world as an event on the window whose detail is its
  // number, a space and the message's JSON text, handled there at once (before the page goes
  // on to render) and handed to the shell as that text, unread; the answer comes back as an
  // event named after the request's number, its detail the answer's JSON text as the shell
  // wrote it. A string passes between the two worlds as it is, without the copies of a
  // message's structured clone, and a large answer is parsed once, here.
  // `raw`: resolved with the answer's text itself (the envelope), for the page to read as it
  // needs: a long list's first rows before the rest.
  const send = (msg, raw) => new Promise((resolve, reject) => {
    const id = next++;
    let text;
    try { text = JSON.stringify(msg); } catch (err) { reject(String(err)); return; }
    const type = '__qv<' + id;
    const onAnswer = (e) => {
      if (typeof e.detail !== 'string') return;
      const r = e.detail;
      e.stopImmediatePropagation();
      window.removeEventListener(type, onAnswer, true);
      if (raw) { resolve(r); return; }
      let answer;
      try { answer = JSON.parse(r); } catch (_) { answer = { err: String(r) }; }
      if (answer && typeof answer.bin === 'string') {
        const text = atob(answer.bin);
        const bytes = new Uint8Array(text.length);
        for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
        resolve(bytes);
      } else if (answer && 'ok' in answer) resolve(answer.ok); else reject(answer ? answer.err : 'no answer');
    };
    window.addEventListener(type, onAnswer, true);
    window.dispatchEvent(new CustomEvent('__qv>', { detail: id + ' ' + text }));
  });
  const handler = Object.freeze({ postMessage: (message) => send(message, false), postMessageText: (message) => send(message, true) });
  const handlers = Object.freeze({ quorvelle: handler });
  Object.defineProperty(window, 'webkit', { value: Object.freeze({ messageHandlers: handlers }), writable: false, configurable: false });
  Object.defineProperty(window, '__quorvelleWindowLabel', { value: label, writable: false, configurable: false });
  // Links meant to open elsewhere go to the desktop's handler.
  window.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const path = e.composedPath ? e.composedPath() : [];
    const a = path.find((n) => n && n.tagName && n.tagName.toLowerCase() === 'a' && n.href);
    if (!a) return;
    if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    let scheme;
    try { scheme = new URL(a.href).protocol; } catch (_) { return; }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(scheme)) return;
    e.preventDefault();
    send({ cmd: 'plugin:opener|open_url', args: { url: a.href } }).catch(() => {});
  });
})();)JS";
  auto pos = js.find("__LABEL__");
  // The 9 is the length of the placeholder, which must stay in the script or replace throws.
  // dump() writes the label as a quoted, escaped literal, so main becomes "main" and a quote
  // inside it doesn't end the string.
  js.replace(pos, 9, nlohmann::ordered_json(label).dump());
  return js;
}

std::string bridge_script() {
  // The number is cut off at the first space: `7 {"cmd":"x"}` gives id 7 and the JSON text after
  // it; a detail without a number is dropped. `failed` tells the shell's envelope from other
  // errors by its leading `{"` and wraps the rest as {"err":...}, so the page gets JSON either
  // way.
  return R"JS((() => {
  if (location.protocol !== 'quorvelle:' || window.top !== window) return;
  const handler = window.webkit.messageHandlers.quorvelle;
  const answer = (id, r) => window.dispatchEvent(new CustomEvent('__qv<' + id, { detail: String(r) }));
  // The shell sends an answer as the reply's error message (a JSON envelope: {"ok":...},
  // {"err":...} or {"bin":...}), or, rarely, as its value; any other rejection is a failure
  // of WebKit's own.
  const failed = (err) => {
    const m = err && typeof err.message === 'string' ? err.message : err;
    return typeof m === 'string' && m.startsWith('{"') ? m : JSON.stringify({ err: String((err && err.message) || err) });
  };
  // Only the page's own window reaches this listener: a frame of another origin can't
  // dispatch events on it.
  window.addEventListener('__qv>', (e) => {
    const d = e.detail;
    if (typeof d !== 'string') return;
    e.stopImmediatePropagation();
    // "{number} {message}": the message's text goes to the shell as the page wrote it.
    const cut = d.indexOf(' ');
    if (cut < 1) return;
    const id = d.slice(0, cut);
    handler.postMessage(d.slice(cut + 1)).then(
      (r) => answer(id, r),
      (err) => answer(id, failed(err)));
  }, true);
})();)JS";
}

}  // namespace shell
