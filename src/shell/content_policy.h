// The content-security policy the own scheme sends with every page file. It is the page's
// own policy (the meta element of ui/index.html) word for word, plus what only a header
// can say: no other document may frame the app's pages.
//
// Frames made from text (srcdoc) inherit this policy on top of their own, which is how
// the reader shows mail:
// - remote images the user allowed (directly or through the image proxy) load there, so
//   images may come from http and https; each preview document's own policy blocks them
//   until the user allows them;
// - the preview documents' own style sheets (the message frame, the message print page and
//   the document print page) are admitted by their hashes; a style element that a message
//   or a document brings stays inert;
// - a link navigates the frame itself (its sandbox allows nothing else), which frame-src
//   lets start for the link schemes; the navigation guard then refuses every outside
//   address and hands it to the desktop, so no outside page is ever loaded.
// Scripts stay the app's own.
#pragma once

namespace shell {

inline constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; "
    "style-src 'self' 'sha256-unWMTN/fzwlXPNkOeO1YNiyRmMda+OT1zZlmzMWMmVw=' "
    "'sha256-k5jc26W4qJfcA2wAAbX//wmQGJ4Zt2QzoWYIectczwQ=' "
    "'sha256-YpFF1EEdVeB3ork7ii/f2v0N4sSzDi8xhQvvCELCDYE=' "
    "'sha256-4uRoRcFeqPGeOVm7I8RGgV6bY14nyk5LpFsa6g2J5Hs=' "
    "'sha256-THKhxp+51SDJjPnz5TKH3ZNtmEGkbPkQgWwrP3RtRdo=' 'sha256-Z4LQ6TxY2nFEgNPsNdGxZZ6vbl98UpYVZIHYcUWw7RE='; style-src-attr 'unsafe-inline'; "
    "img-src 'self' data: blob: http: https:; font-src 'self'; media-src 'self' blob:; "
    "worker-src 'self' blob:; connect-src 'self'; frame-src 'self' blob: http: https: mailto:; object-src 'none'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace shell
