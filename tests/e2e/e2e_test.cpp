// The real app under Xvfb, driven by the test page of tests/e2e/page, which reports what it
// saw through the test-only command test_report. Each test starts its own X server.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "util/random.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// What is left of a finished run, read into memory. Unlike the report and log, files that a test
// wants to inspect itself stay in its TempDir.
struct AppRun {
  int status = -1;  // exit status, or -1
  std::vector<json> reports;
  std::string log;     // app.log
  std::string stderr_text;

  // An empty window matches only reports that carry no window name: step("event") does not find
  // one sent by "main", which needs step("event", "main"). Returns null when nothing matches; the
  // pointer leads into reports.
  const json* step(const std::string& name, const std::string& window = "") const {
    for (const auto& r : reports)
      if (r.value("step", "") == name && r.value("window", "") == window) return &r;
    return nullptr;
  }
};

// Gives an empty string for a missing file, which the callers then treat as no reports or no log.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The directory a run keeps its files in. Declare it before the run and keep it to the end of the
// test, because the destructor removes everything in it.
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("qv-e2e-" + util::random_hex_id());
  TempDir() { fs::create_directories(path); }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code does not throw on a failed removal, which would end the test
    // program if it left a destructor.
    fs::remove_all(path, ec);
  }
};

// Starts the app through the shell, waits for it to end and collects its reports, app.log and
// standard error. Nothing is asserted here, so a crash or timeout shows up as a missing step or a
// status other than the expected one.
AppRun run_app(const TempDir& dir, const std::string& scenario, const std::string& extra = "", bool xvfb = true) {
  fs::path report = dir.path / "report.jsonl";
  fs::path err = dir.path / "stderr.txt";
  // HOME and the XDG directories all point into dir, so each test starts as a fresh install and
  // leaves the user's own data alone. Rendering in software needs no graphics card.
  std::string env = "env XDG_DATA_HOME='" + (dir.path / "data").string() + "' XDG_CACHE_HOME='" +
                    (dir.path / "cache").string() + "' XDG_CONFIG_HOME='" + (dir.path / "config").string() +
                    "' HOME='" + dir.path.string() + "' GDK_BACKEND=x11 LIBGL_ALWAYS_SOFTWARE=1 ";
  // extra is added unquoted so that it can hold several arguments: "--close-grace-ms 1000" reaches
  // the app as two.
  std::string app = std::string(QV_E2E_APP) + " --page-dir '" + QV_E2E_PAGE + "' --report '" + report.string() +
                    "' --scenario " + scenario + " " + extra;
  // The umask most desktops have: a directory made with the default mode is then open to all.
  std::string cmd = "umask 022; timeout -k 5 90 " + std::string(xvfb ? "xvfb-run -a -s '-screen 0 1600x1200x24' " : "") + env +
                    app + " 2>'" + err.string() + "' >/dev/null";
  AppRun r;
  int rc = std::system(cmd.c_str());
  // system() returns a wait status, not an exit code. Only a normal exit is decoded; otherwise
  // status stays -1. When the 90 seconds run out, timeout itself exits with 124.
  if (rc != -1 && WIFEXITED(rc)) r.status = WEXITSTATUS(rc);
  std::istringstream lines(slurp(report));
  std::string line;
  while (std::getline(lines, line))
    if (!line.empty()) r.reports.push_back(json::parse(line, nullptr, false));
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir.path / "data", ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().filename() == "app.log") r.log = slurp(it->path());
  r.stderr_text = slurp(err);
  return r;
}

// Positions of `needles` in `hay`, in order; -1 when missing.
std::vector<long> positions(const std::string& hay, const std::vector<std::string>& needles) {
  std::vector<long> out;
  // The search goes on behind the last match, and a missing needle does not move it. In "a b a",
  // the needles b, a, b give 2, 4, -1: the second b would have to come after position 4. A needle
  // listed twice must therefore occur twice.
  std::size_t from = 0;
  for (const auto& n : needles) {
    auto at = hay.find(n, from);
    out.push_back(at == std::string::npos ? -1 : static_cast<long>(at));
    if (at != std::string::npos) from = at + n.size();
  }
  return out;
}

// Follows one session from the first command to the exit: errors and binary answers, a blocked
// command, the foreign frame, events between two windows, and then the log and files left behind.
TEST(EndToEnd, PageCallsCommandsAndWindowsTalk) {
  TempDir dir;
  AppRun r = run_app(dir, "basic");
  ASSERT_NE(r.step("done"), nullptr) << r.stderr_text << "\n" << r.log;
  // The message is evaluated only when the check fails, that is, when the pointer is not null, so
  // dereferencing it here is fine.
  EXPECT_EQ(r.step("failed"), nullptr) << *r.step("failed");

  const json& calls = (*r.step("calls"))["r"];
  EXPECT_TRUE(calls["device"]["ok"].get<std::string>().ends_with("(Linux)"));
  // In the order in which the page makes the failing calls, since they are compared by index. The
  // texts must match to the letter, including the backquotes and type names.
  const std::vector<json> errors = {
      "Command no_such_command not found",
      "invalid args `username` for command `store_open`: command store_open missing required key username",
      "invalid args `json` for command `handoff_set`: invalid type: integer `5`, expected a string",
      "invalid args `seconds` for command `secret_clipboard_copy`: invalid type: floating point `2.5`, expected u64",
      "invalid args `accountId` for command `smtp_send`: command smtp_send missing required key accountId",
      "store not open",
  };
  ASSERT_EQ(calls["errors"].size(), errors.size());
  for (std::size_t i = 0; i < errors.size(); ++i) EXPECT_EQ(calls["errors"][i]["err"], errors[i]) << i;
  // A binary answer reaches the page as bytes, not as JSON.
  EXPECT_EQ(calls["binary"], json({{"isBytes", true}, {"values", {0, 1, 127, 128, 255}}}));

  const json* async = r.step("async");
  ASSERT_NE(async, nullptr);
  // test_block returns true only after test_release has run. Both answers being there shows that
  // the loop still handled a command while the other one was waiting.
  EXPECT_EQ((*async)["released"], json({{"ok", nullptr}}));
  EXPECT_EQ((*async)["blocked"], true);

  // The foreign frame ran but had no handler, and its forged request was dropped.
  ASSERT_NE(r.step("foreign"), nullptr);
  EXPECT_EQ((*r.step("foreign"))["saw"], "foreign:undefined");
  EXPECT_EQ(r.step("foreign-called"), nullptr);

  EXPECT_EQ((*r.step("chat-ready"))["from"], "chat");
  // An emitted event reaches both windows, and each reports it under its own name. The page-event
  // checked further down must arrive in chat alone.
  ASSERT_NE(r.step("event", "main"), nullptr);
  EXPECT_EQ((*r.step("event", "main"))["payload"], json({{"n", 42}}));
  ASSERT_NE(r.step("event", "chat"), nullptr);
  EXPECT_EQ((*r.step("event", "chat"))["payload"], json({{"n", 42}}));
  ASSERT_NE(r.step("page-event", "chat"), nullptr);
  EXPECT_EQ((*r.step("page-event", "chat"))["payload"], "hi");
  EXPECT_EQ(r.step("page-event", "main"), nullptr);

  // Closing the main window ran the quit path once, destroyed chat and ended cleanly.
  EXPECT_EQ(r.status, 0) << r.stderr_text;
  // The quit line stands here twice, so the log must hold it again after "exit requested
  // code=None". The newline in the last entry keeps a longer line that merely begins with "exit"
  // from matching.
  auto at = positions(r.log, {"window close requested: main", "quit: detaching the drive, wiping the key",
                              "drive detach forced=true background=false", "window destroyed: chat",
                              "window destroyed: main", "exit requested code=None",
                              "quit: detaching the drive, wiping the key", "exit\n"});
  for (std::size_t i = 0; i < at.size(); ++i) EXPECT_GE(at[i], 0) << i << "\n" << r.log;
  // Chat goes down with the main window: it is destroyed without ever being asked to close.
  EXPECT_EQ(r.log.find("window close requested: chat"), std::string::npos);

  // A fresh install: the data directory the web engine, the log and the store write into is
  // the owner's alone from the start.
  std::vector<fs::path> made;
  for (const auto& e : fs::directory_iterator(dir.path / "data")) made.push_back(e.path());
  // Exactly one directory may appear under data; the check is fatal because made[0] is read next.
  ASSERT_EQ(made.size(), 1u);
  // The run's umask of 022 would turn a default mode of 0777 into 0755, which fails here; only
  // 0700 passes. The mask drops the set-id and sticky bits before the comparison.
  EXPECT_EQ(fs::status(made[0]).permissions() & fs::perms::all, fs::perms::owner_all) << made[0];
}

// Asking again for a window that is already open also succeeds with null, but adds none: the
// labels are compared as a whole array, so a duplicate or a different order would fail.
TEST(EndToEnd, SecondaryWindowsOpenOnceWithTheirSizes) {
  TempDir dir;
  AppRun r = run_app(dir, "windows");
  const json* w = r.step("windows");
  ASSERT_NE(w, nullptr) << r.stderr_text << "\n" << r.log;
  const json& v = (*w)["r"];
  EXPECT_EQ(v["first"], json({{"ok", nullptr}}));
  EXPECT_EQ(v["second"], json({{"ok", nullptr}}));
  EXPECT_EQ(v["labels"], json({"chat", "docs", "files", "main"}));
  EXPECT_EQ(v["docs"], json({1150, 800, 720, 480}));
  EXPECT_EQ(v["filesGeometry"], json({1150, 800, 720, 480}));
  EXPECT_EQ(v["chatGeometry"], json({1000, 720, 640, 480}));
  EXPECT_EQ(r.status, 0);
  // The secondary windows are ended by the app's quit, so the log shows them destroyed but holds
  // no close request for them.
  for (const char* l : {"docs", "files", "chat"}) {
    EXPECT_NE(r.log.find(std::string("window destroyed: ") + l), std::string::npos) << l;
    EXPECT_EQ(r.log.find(std::string("window close requested: ") + l), std::string::npos) << l;
  }
}

// Dismissing the dialog is an ordinary answer, false, and not an error. Only an unknown kind is
// refused, with a message that lists the accepted ones.
TEST(EndToEnd, ConfirmDialogAnswersOkAndDismiss) {
  TempDir dir;
  AppRun r = run_app(dir, "dialogs");
  const json* d = r.step("dialogs");
  ASSERT_NE(d, nullptr) << r.stderr_text << "\n" << r.log;
  EXPECT_EQ((*d)["yes"], json({{"ok", true}}));
  EXPECT_EQ((*d)["no"], json({{"ok", false}}));
  EXPECT_EQ((*d)["bad"]["err"],
            "invalid args `kind` for command `native_confirm`: unknown variant `fatal`, expected one of `info`, "
            "`warning`, `error`");
  EXPECT_EQ(r.status, 0);
}

// A page that holds the main window's close is asked first; one that never lets go doesn't
// keep the app from quitting (the shell's wait, shortened here to 1 s).
TEST(EndToEnd, AHeldMainCloseAsksThePageAndQuitsAnywayWhenItNeverLetsGo) {
  TempDir dir;
  // One second of grace keeps the wait far below the 90 seconds after which run_app would end the
  // app, so a status of 0 means that it quit by itself.
  AppRun r = run_app(dir, "heldClose", "--close-grace-ms 1000");
  ASSERT_NE(r.step("held"), nullptr) << r.stderr_text << "\n" << r.log;
  ASSERT_NE(r.step("done"), nullptr);
  EXPECT_NE(r.step("close-asked"), nullptr);
  EXPECT_EQ(r.status, 0) << r.stderr_text;
  // The order matters: the shell first gives up on the page, and only then does the usual close
  // and quit sequence run.
  auto at = positions(r.log, {"window close: the main window's page did not let go in time", "window close requested: main",
                              "quit: detaching the drive, wiping the key", "window destroyed: main", "exit\n"});
  for (std::size_t i = 0; i < at.size(); ++i) EXPECT_GE(at[i], 0) << i << "\n" << r.log;
}

// Runs without xvfb-run, because the app is expected to end while its context is being created. No
// page report is needed: timeout passes the app's own exit status through, and the reason is
// looked up in standard error.
TEST(EndToEnd, FailingContextThreadExitsWith101) {
  TempDir dir;
  AppRun r = run_app(dir, "basic", "--fail-context", /*xvfb=*/false);
  EXPECT_EQ(r.status, 101);
  EXPECT_NE(r.stderr_text.find("the generated application context failed during creation"), std::string::npos)
      << r.stderr_text;
}

}  // namespace
