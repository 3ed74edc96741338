// The drive's commands: attach, resume, detach, removal, the quit answer and the default
// folder (asynchronous), and the settings, notices, open files, unsent files and activity
// log (synchronous). The drive module (src/drive) does the work.
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/drive_app.h"
#include "applog/applog.h"
#include "crypto/state.h"
#include "drive/activity.h"
#include "drive/host.h"
#include "drive/mod.h"
#include "drive/settings.h"
#include "drive/store_backend.h"
#include "ipc/app_handle.h"
#include "store/state.h"

namespace app {
namespace {

using Json = nlohmann::ordered_json;

// The two accessors are called for their check alone, before drive_app builds the handle, so a
// missing state shows up here and not in the middle of a drive operation.
drive::App drive_of(Call& c) {
  (void)c.drive();  // a process without the drive state is a programming error
  (void)c.crypto();
  return drive_app(c.services, c.app);
}

// Starting from an explicit array makes an empty list serialise as []; a default-constructed JSON
// value would stay null.
Json strings(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const std::string& s : v) a.push_back(s);
  return a;
}

Json open_files(const std::vector<drive::core::OpenFile>& files) {
  Json a = Json::array();
  for (const auto& f : files) {
    Json o = Json::object();
    o["path"] = f.path;
    o["program"] = f.program;
    a.push_back(std::move(o));
  }
  return a;
}

// The exit after the quit answer: the shell's, or straight out when there is no shell.
void exit_app(Call& c, int code) {
  // With a shell the exit is only requested, so this returns and the caller still answers the
  // page.
  if (c.app) {
    c.app->request_exit(code);
    return;
  }
  // _Exit runs no destructors or exit handlers and need not flush open streams, so buffered output
  // would be lost without this flush.
  std::fflush(nullptr);
  std::_Exit(code);
}

void register_life(Registry& r) {
  r.add("drive_attach", Mode::Async, [](Call& c) -> Json {
    auto label = c.args.get<std::string>("label");
    return drive::attach(drive_of(c), label);
  });
  r.add("drive_resume", Mode::Async, [](Call& c) -> Json {
    drive::App a = drive_of(c);
    // Asked for only after drive_of has succeeded, so a missing state cannot cost the label.
    std::optional<std::string> label = drive::take_resume_label();
    // Without a label nothing is attached and the answer is null; otherwise the answer has the
    // same form as that of drive_attach.
    if (!label) return nullptr;
    return drive::attach(a, *label);
  });
  r.add("drive_detach", Mode::Async, [](Call& c) -> Json {
    drive::detach_in(drive_of(c), /*forced=*/false, /*background=*/false);
    return nullptr;
  });
  r.add("drive_remove", Mode::Async, [](Call& c) -> Json {
    drive::remove(drive_of(c), drive::RemoveReason::User);
    return nullptr;
  });
  r.add("drive_quit", Mode::Async, [](Call& c) -> Json {
    bool remove_drive = c.args.get<bool>("removeDrive");
    drive::App a = drive_of(c);
    // Set only once remove has returned. If removeDrive is false, or remove throws, it stays false
    // and the drive is detached below; after a successful removal the detach is skipped. A refused
    // removal therefore does not stop the quit.
    bool removed = false;
    if (remove_drive) {
      try {
        drive::remove(a, drive::RemoveReason::User);
        removed = true;
      } catch (const util::Error&) {
        // Files not in the service yet: the drive is only detached.
      }
    }
    if (!removed) drive::detach_all(a);
    // As in crypto_lock, the key goes after the drive that reads with it.
    crypto::wipe(c.crypto());
    applog::log("quit: drive question answered, exiting");
    // Comes last because without a shell this call does not return, and neither the log line nor
    // the wipe would happen after it.
    exit_app(c, 0);
    return nullptr;
  });
  r.add("drive_home_folder", Mode::Async, [](Call& c) -> Json {
    // A util::Error from any step here is answered with null, the same as having no such folder,
    // so the page cannot tell the two apart.
    try {
      drive::App a = drive_of(c);
      drive::core::TreeInputs inputs = drive::backend::load_inputs(*a.host());
      // Only a folder with no parent and no kind counts. A folder of the same name deeper in the
      // tree or with a kind is passed over, and the first match in list order wins.
      for (const auto& f : inputs.folders)
        if (!f.parent && !f.kind && f.name == drive::kDefaultFolder) return f.id;
    } catch (const util::Error&) {
    }
    return nullptr;
  });
}

void register_settings(Registry& r) {
  r.add("drive_status", Mode::Sync,
        [](Call& c) -> Json { return drive::drive_status(c.drive(), c.store()).to_json(); });
  r.add("drive_set_folders", Mode::Sync, [](Call& c) -> Json {
    // Both states are fetched before the ids are decoded, so an absent state is reported ahead of
    // a bad argument.
    auto& d = c.drive();
    auto& s = c.store();
    auto ids = c.args.get<std::vector<std::string>>("ids");
    drive::drive_set_folders(d, s, ids);
    return nullptr;
  });
  r.add("drive_get_folders", Mode::Sync, [](Call& c) -> Json { return strings(drive::drive_get_folders(c.store())); });
  r.add("drive_set_auto", Mode::Sync, [](Call& c) -> Json {
    auto choice = c.args.get<drive::DriveAuto>("auto");
    // The auto, quit and notice commands pass the store pointer as it is and leave a null one to
    // the drive module. The folder, warned and activity commands go through c.store() instead.
    drive::drive_set_auto(c.services.store, choice);
    return nullptr;
  });
  r.add("drive_get_auto", Mode::Sync, [](Call& c) -> Json { return drive::drive_get_auto(c.services.store).to_json(); });
  r.add("drive_set_quit", Mode::Sync, [](Call& c) -> Json {
    auto choice = c.args.get<std::string>("choice");
    drive::drive_set_quit(c.services.store, choice);
    return nullptr;
  });
  r.add("drive_get_quit", Mode::Sync, [](Call& c) -> Json { return drive::drive_get_quit(c.services.store); });
  r.add("drive_set_warned", Mode::Sync, [](Call& c) -> Json {
    drive::drive_set_warned(c.store());
    return nullptr;
  });
  r.add("drive_take_notice", Mode::Sync,
        [](Call& c) -> Json { return drive::drive_take_notice(c.services.store).to_json(); });
  r.add("drive_open_files", Mode::Sync, [](Call& c) -> Json { return open_files(drive::drive_open_files(c.drive())); });
  r.add("drive_unsent", Mode::Sync, [](Call& c) -> Json {
    drive::Unsent u = drive::unsent(drive_of(c));
    Json o = Json::object();
    o["files"] = strings(u.files);
    o["pending"] = u.pending;
    return o;
  });
  r.add("drive_activity", Mode::Sync, [](Call& c) -> Json {
    Json a = Json::array();
    for (const drive::Activity& e : drive::drive_activity(c.store())) a.push_back(e.to_json());
    return a;
  });
  r.add("drive_activity_clear", Mode::Sync, [](Call& c) -> Json {
    drive::drive_activity_clear(c.store());
    return nullptr;
  });
  r.add("drive_activity_update", Mode::Sync, [](Call& c) -> Json {
    auto& s = c.store();
    // The whole batch is decoded before the update starts, so one entry that fails to decode means
    // that none is applied.
    auto updates = c.args.get<std::vector<drive::ActivityUpdate>>("updates");
    drive::drive_activity_update(s, updates);
    return nullptr;
  });
  // Accepted and dropped: nothing is read, stored or sent.
  r.add("drive_domain", Mode::Sync, [](Call& c) -> Json {
    (void)c.args.get<bool>("on");
    // The argument is still decoded, so a value that fails decoding fails the command although
    // nothing uses it.
    return nullptr;
  });
  r.add("drive_unlock_from_app", Mode::Sync, [](Call& c) -> Json {
    (void)c.args.get<std::string>("blob");
    (void)c.args.get<std::string>("secret");
    (void)c.args.get<std::string>("username");
    // No session is installed by this command, whatever the blob and secret are; in this registry
    // crypto_unlock does that.
    return nullptr;
  });
}

}  // namespace

void register_drive_commands(Registry& r) {
  register_life(r);
  register_settings(r);
}

}  // namespace app
