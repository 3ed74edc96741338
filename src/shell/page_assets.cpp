/*
 * Registers the page's resource at most once per process; repeated calls do nothing.
 */
#include "shell/page_assets.h"

#include <gio/gio.h>

extern "C" void qv_page_register_resource(void);

namespace shell {
void register_page_assets() {
  static bool done = false;
  if (!done) qv_page_register_resource();
  done = true;
}
}  // namespace shell
