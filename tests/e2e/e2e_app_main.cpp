// The app built for end-to-end tests: the real start-up, shell and dispatcher, plus a few
// test-only commands ("test_*") through which a test page reports what it saw. Never
// shipped: the app target has none of this.
//
//   quorvelle-e2e --page-dir DIR --report FILE [--scenario NAME] [--fail-context] [--close-grace-ms N]
//   quorvelle-e2e --service-port PORT --service-ca PEM_FILE [--web-cert PEM_FILE]   (WebDriver runs)
//   quorvelle-e2e --demo --service-port PORT --service-ca PEM_FILE   (scripts/demo: no driver)
//
// --service-port/--service-ca send the service and web host names to the fake service on
// 127.0.0.1:PORT and trust its CA, through the HTTP client's test options; --web-cert lets
// the web views accept the fake's server certificate for 127.0.0.1 (images it serves).
// WebKitWebDriver adds --automation when it starts the program; it is ignored.
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>

#include "shell/lifecycle.h"
#include "desktop_commands.h"
#include "ipc/task_pool.h"
#include "net/hosts.h"
#include "shell/shell.h"

namespace {

std::string g_report, g_scenario = "basic";
std::mutex g_mu;
std::condition_variable g_cv;
bool g_released = false;

}  // namespace

int main(int argc, char** argv) {
  shell::RunOptions options;
  options.automation = true;
  std::uint16_t service_port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--page-dir") options.page_dir = value();
    else if (a == "--report") g_report = value();
    else if (a == "--scenario") g_scenario = value();
    else if (a == "--fail-context") options.fail_context = true;
    else if (a == "--close-grace-ms") options.main_close_grace_ms = static_cast<unsigned>(std::stoul(value()));
    else if (a == "--demo") options.automation = false;
    else if (a == "--service-port") service_port = static_cast<std::uint16_t>(std::stoi(value()));
    else if (a == "--web-cert") {
      std::ifstream in(value(), std::ios::binary);
      shell::set_web_test_certificate(std::string(std::istreambuf_iterator<char>(in), {}));
    } else if (a == "--service-ca") {
      std::ifstream in(value(), std::ios::binary);
      options.root.http_trust_anchor_pem.assign(std::istreambuf_iterator<char>(in), {});
    }
  }
  // The test page's foreign frame runs an inline script: its runs get a looser policy. The
  // embedded page always runs under the app's own policy.
  if (options.page_dir)
    options.content_security_policy =
        "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
        "img-src 'self' data: blob:; connect-src 'self'; frame-src 'self' data:; object-src 'none'";
  if (service_port) {
    for (auto host : net::kServiceHosts) options.root.http_host_map.push_back({std::string(host), 443, service_port});
    options.root.http_host_map.push_back({std::string(net::kWebsiteHost), 443, service_port});
  }
  options.extra_commands = [](ipc::Registry& r, shell::Shell& sh) {
    r.add("test_scenario", ipc::Mode::Sync, [](ipc::Call&) -> nlohmann::ordered_json { return g_scenario; });
    // A large answer made on the task pool (late, after the message was handled): `bytes`
    // characters of text.
    r.add("test_large_answer", ipc::Mode::Async, [](ipc::Call& c) -> nlohmann::ordered_json {
      const auto n = c.args.get<std::uint64_t>("bytes");
      if (c.args.opt<bool>("binary").value_or(false))
        return nlohmann::ordered_json::binary(std::vector<std::uint8_t>(n, 0xab));
      return std::string(n, 'q');
    });
    // The native side's monotonic time in microseconds as the command runs: sequential calls
    // of it time each round trip on the native clock (the IPC bench).
    r.add("test_now_us", ipc::Mode::Sync, [](ipc::Call&) -> nlohmann::ordered_json {
      return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
    });
    r.add("test_report", ipc::Mode::Sync, [](ipc::Call& c) -> nlohmann::ordered_json {
      std::lock_guard lk(g_mu);
      std::ofstream(g_report, std::ios::app) << c.args.get<std::string>("line") << "\n";
      return nullptr;
    });
    // Waits (on the blocking runner) until test_release runs: the loop must stay free.
    r.add("test_block", ipc::Mode::Async, [](ipc::Call& c) -> nlohmann::ordered_json {
      auto done = ipc::submit(c.blocking_runner(), [] {
        std::unique_lock lk(g_mu);
        g_cv.wait(lk, [] { return g_released; });
        return true;
      });
      return done.get();
    });
    r.add("test_release", ipc::Mode::Sync, [](ipc::Call&) -> nlohmann::ordered_json {
      std::lock_guard lk(g_mu);
      g_released = true;
      g_cv.notify_all();
      return nullptr;
    });
    r.add("test_emit", ipc::Mode::Sync, [](ipc::Call& c) -> nlohmann::ordered_json {
      c.services.events->emit_all(c.args.get<std::string>("event"), c.args.get<nlohmann::ordered_json>("payload"));
      return nullptr;
    });
    r.add("test_binary", ipc::Mode::Sync, [](ipc::Call&) -> nlohmann::ordered_json {
      return nlohmann::ordered_json::binary({0, 1, 127, 128, 255});
    });
    r.add("test_windows", ipc::Mode::Sync, [&sh](ipc::Call&) -> nlohmann::ordered_json { return sh.window_labels(); });
    r.add("test_geometry", ipc::Mode::Sync, [&sh](ipc::Call& c) -> nlohmann::ordered_json {
      auto g = sh.window_geometry(c.args.get<std::string>("label"));
      return g ? nlohmann::ordered_json(*g) : nlohmann::ordered_json(nullptr);
    });
    r.add("test_answer_dialog", ipc::Mode::Sync, [&sh](ipc::Call& c) -> nlohmann::ordered_json {
      return sh.answer_open_dialog(c.args.get<bool>("ok"));
    });
  };
  auto own_commands = options.extra_commands;
  options.extra_commands = [own_commands](ipc::Registry& r, shell::Shell& sh) {
    own_commands(r, sh);
    e2e::add_desktop_test_commands(r, sh);
  };
  shell::run(options);
}
