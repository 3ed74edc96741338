// Commands over an account's local files as a whole: the trusted-device marker, the wipe
// and the set-aside.
#include <nlohmann/json.hpp>

#include "app/account_files.h"
#include "app/commands.h"

namespace app {

void register_account_commands(Registry& r) {
  r.add("is_trusted", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto username = c.args.get<std::string>("username");
    return is_trusted(username);
  });
  r.add("set_trusted", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto username = c.args.get<std::string>("username");
    auto trusted = c.args.get<bool>("trusted");
    set_trusted(username, trusted);
    return nullptr;
  });
  r.add("wipe_account", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto username = c.args.get<std::string>("username");
    // An empty optional is not an error: wipe_account logs it as "None" and then treats it like
    // false, so the drive is removed as Forced. Only an explicit true gives Revoked.
    auto revoked = c.args.opt<bool>("revoked");
    wipe_account(c.services, username, revoked);
    return nullptr;
  });
  r.add("set_aside_account", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto username = c.args.get<std::string>("username");
    // Unlike the wipe, this does not catch a failure of the drive step: if detaching throws, the
    // command ends before any state is emptied or file renamed.
    set_aside_account(c.services, username);
    return nullptr;
  });
}

}  // namespace app
