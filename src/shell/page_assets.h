// The embedded page (compiled in with glib-compile-resources): registers it with GIO
// under "/com/quorvelle/page" so the shell's scheme can serve it by path.
#pragma once

namespace shell {
void register_page_assets();
}
