#include "app/commands.h"

namespace app {

Registry build_registry() {
  Registry r;
  register_log_commands(r);
  register_store_commands(r);
  register_net_commands(r);
  return r;
}

}  // namespace app
