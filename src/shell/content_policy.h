// The content-security policy the own scheme sends with every page file. It is the page's
// own policy (the meta element of ui/index.html) word for word, plus what only a header
// can say: no other document may frame the app's pages.
//
// Frames made from text (srcdoc) inherit this policy on top of their own. Mail shown in
// them may load remote images once the user allows them (directly or through the image
// proxy), so images, and only images, may come from http and https; each preview
// document's own policy still blocks them until then, and scripts stay the app's own.
// The preview documents' own two style sheets are admitted by their hashes; a style
// element that a message brings is not.
#pragma once

namespace shell {

inline constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; "
    "style-src 'self' 'sha256-unWMTN/fzwlXPNkOeO1YNiyRmMda+OT1zZlmzMWMmVw=' "
    "'sha256-k5jc26W4qJfcA2wAAbX//wmQGJ4Zt2QzoWYIectczwQ='; style-src-attr 'unsafe-inline'; "
    "img-src 'self' data: blob: http: https:; font-src 'self'; media-src 'self' blob:; worker-src 'self' blob:; "
    "connect-src 'self'; frame-src 'self' blob:; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

}  // namespace shell
