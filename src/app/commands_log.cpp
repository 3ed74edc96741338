// Commands of the application log.
#include "app/commands.h"
#include "applog/applog.h"

namespace app {

void register_log_commands(Registry& r) {
  r.add("app_log", Mode::Sync, [](Call& c) -> nlohmann::json {
    applog::app_log(c.args.get<std::string>("line"));
    return nullptr;
  });
  r.add("app_log_path", Mode::Sync, [](Call&) -> nlohmann::json {
    auto p = applog::app_log_path();
    return p ? nlohmann::json(*p) : nlohmann::json(nullptr);
  });
  r.add("diag_log", Mode::Sync, [](Call& c) -> nlohmann::json {
    applog::diag_log(c.args.get<std::string>("line"));
    return nullptr;
  });
}

}  // namespace app
