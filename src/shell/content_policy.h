// The content-security policy the own scheme sends with every page file. It is the page's
// own policy (the meta element of ui/index.html) word for word, plus what only a header
// can say: no other document may frame the app's pages.
#pragma once

namespace shell {

inline constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self'; style-src-attr 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self'; media-src 'self' blob:; worker-src 'self' blob:; "
    "connect-src 'self'; frame-src 'self' blob:; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

}  // namespace shell
