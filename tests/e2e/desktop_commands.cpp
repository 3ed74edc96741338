/*
 * Registers synchronous commands through which a test page watches and drives the shell's desktop
 * features. The opener set on the shell appends each URL to a process-wide list, and test_opened
 * reads that list back, so a page can click a link and then ask what would have been opened. The
 * remaining commands hand their arguments to the shell and return its answer, except test_home,
 * which reads the environment.
 */
#include "desktop_commands.h"

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace e2e {
namespace {

std::mutex g_opened_mu;
std::vector<std::string> g_opened;

}  // namespace

void add_desktop_test_commands(ipc::Registry& r, shell::Shell& sh) {
  // No test may start a real browser or mail program.
  sh.set_opener([](const std::string& url) {
    std::lock_guard lk(g_opened_mu);
    g_opened.push_back(url);
  });
  r.add("test_opened", ipc::Mode::Sync, [](ipc::Call&) -> nlohmann::ordered_json {
    std::lock_guard lk(g_opened_mu);
    // The list is not emptied by reading: each answer holds every URL since start-up, in call
    // order. It is converted while the lock is still held.
    return g_opened;
  });
  r.add("test_home", ipc::Mode::Sync, [](ipc::Call&) -> nlohmann::ordered_json {
    const char* home = std::getenv("HOME");
    // An unset HOME gives an empty string, because std::string must not be built from null.
    return home ? std::string(home) : std::string();
  });
  r.add("test_answer_file_dialog", ipc::Mode::Sync, [&sh](ipc::Call& c) -> nlohmann::ordered_json {
    return sh.answer_file_dialog(c.args.opt<std::vector<std::string>>("paths"));
  });
  r.add("test_answer_print_dialog", ipc::Mode::Sync, [&sh](ipc::Call& c) -> nlohmann::ordered_json {
    return sh.answer_print_dialog(c.args.get<std::string>("path"));
  });
  r.add("test_click", ipc::Mode::Sync, [&sh](ipc::Call& c) -> nlohmann::ordered_json {
    auto label = c.args.get<std::string>("label");
    auto x = c.args.get<int>("x");
    auto y = c.args.get<int>("y");
    auto modifiers = c.args.opt<std::vector<std::string>>("modifiers").value_or(std::vector<std::string>{});
    return sh.click_view(label, x, y, modifiers);
  });
  r.add("test_print_outcomes", ipc::Mode::Sync, [&sh](ipc::Call&) -> nlohmann::ordered_json { return sh.print_outcomes(); });
}

}  // namespace e2e
