// Commands of the application log.
#include "app/commands.h"
#include "applog/applog.h"

namespace app {

// Passes lines from the page to the two log functions, app_log and diag_log, and reports the
// application log's path.
void register_log_commands(Registry& r) {
  r.add("app_log", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    applog::app_log(c.args.get<std::string>("line"));
    return nullptr;
  });
  r.add("app_log_path", Mode::Sync, [](Call&) -> nlohmann::ordered_json {
    auto p = applog::app_log_path();
    // Without a path the page receives null, not an error.
    return p ? nlohmann::ordered_json(*p) : nlohmann::ordered_json(nullptr);
  });
  r.add("diag_log", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    applog::diag_log(c.args.get<std::string>("line"));
    return nullptr;
  });
}

}  // namespace app
