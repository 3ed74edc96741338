#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include <sys/stat.h>

#include "app/command_table.h"
#include "app/commands.h"
#include "app/desktop_info.h"
#include "app/fakes.h"
#include "support/test_clock.h"
#include "app/secret_clipboard.h"
#include "app/services_root.h"
#include "ipc/handoff.h"
#include "ipc/task_pool.h"
#include "util/error.h"
#include "util/random.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using app_test::FakeApp;
using app_test::FakeWindow;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("qv-shell-commands-" + util::random_hex_id());
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  void write(const std::string& rel, const std::string& data) {
    fs::create_directories((path / rel).parent_path());
    std::ofstream(path / rel, std::ios::binary) << data;
  }
};

struct Harness {
  util::NullEvents events;
  app::ServicesRoot root{events};
  ipc::Registry registry = app::build_registry();
  ipc::TaskPool tasks{"t", 2};
  ipc::TaskPool blocking{"b", 2};
  ipc::Dispatcher dispatcher{registry, root.services(), tasks, &blocking};
  FakeApp app;
  FakeWindow window{"main"};
  ipc::Answer call(const std::string& name, const json& args = json::object(), bool with_window = true) {
    return dispatcher.call(name, args, with_window ? &app : nullptr, with_window ? &window : nullptr);
  }
};

TEST(DesktopInfo, PackageFormatFromEnvironmentAndReleaseFiles) {
  struct Case {
    std::vector<std::string> files;
    bool appimage;
    std::optional<std::string> expected;
  } cases[] = {
      {{}, false, std::nullopt},
      {{"etc/debian_version"}, false, "deb"},
      {{"etc/debian_version"}, true, "appimage"},
      {{"etc/debian_version", "etc/fedora-release"}, false, "deb"},
      {{"etc/rocky-release"}, false, "rpm"},
      {{"etc/SuSE-release"}, false, "rpm"},
      {{"etc/redhat-release"}, false, "rpm"},
      {{"etc/os-release"}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir root;
    for (const auto& f : c.files) root.write(f, "x\n");
    if (c.appimage) setenv("APPIMAGE", "", 1);
    else unsetenv("APPIMAGE");
    EXPECT_EQ(app::package_format(root.path), c.expected);
  }
  unsetenv("APPIMAGE");
}

TEST(DesktopInfo, DeviceNameFromHostname) {
  struct Case {
    std::optional<std::string> hostname;
    std::string expected;
  } cases[] = {
      {"nova\n", "nova (Linux)"},
      {"\u00a0 nova\u2003\n", "nova (Linux)"},
      {" \t\n", "A computer (Linux)"},
      {std::nullopt, "A computer (Linux)"},
      {"bad\xff\n", "A computer (Linux)"},
  };
  for (const auto& c : cases) {
    TempDir root;
    fs::create_directories(root.path / "etc");
    if (c.hostname) root.write("etc/hostname", *c.hostname);
    EXPECT_EQ(app::device_name(root.path), c.expected);
  }
}

TEST(ShellCommands, FileCommands) {
  Harness h;
  TempDir dir;
  std::string file = (dir.path / "out.bin").string();
  auto a = h.call("write_file", {{"path", file}, {"contentsB64", "aGk="}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(h.call("read_text_file", {{"path", file}}).value, "hi");
  a = h.call("write_file", {{"path", file}, {"contentsB64", "a!b"}});
  EXPECT_EQ(a.value, "bad base64");
  EXPECT_EQ(h.call("read_text_file", {{"path", file}}).value, "hi");  // unchanged

  std::string missing = (dir.path / "nope" / "x.txt").string();
  a = h.call("write_text_file", {{"path", missing}, {"contents", "x"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir.path / "nope"));
  a = h.call("read_text_file", {{"path", missing}});
  EXPECT_EQ(a.value, "No such file or directory (os error 2)");

  dir.write("bad.txt", "ok\xc3(");
  a = h.call("read_text_file", {{"path", (dir.path / "bad.txt").string()}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "stream did not contain valid UTF-8");

  a = h.call("write_text_file", {{"path", file}, {"contents", "h\u00e9"}});
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(h.call("read_text_file", {{"path", file}}).value, "h\u00e9");
  a = h.call("write_file", {{"path", file}});
  EXPECT_EQ(a.value, "invalid args `contentsB64` for command `write_file`: command write_file missing required key contentsB64");

  // A new file holding a private key is its owner's alone, whatever the umask; other new
  // files follow the umask; an existing file keeps its permissions.
  const std::string key = "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nxVgE\n-----END PGP PRIVATE KEY BLOCK-----\n";
  const mode_t old_mask = ::umask(022);
  auto mode_of = [](const std::string& p) { return fs::status(p).permissions() & fs::perms::all; };
  const std::string key_file = (dir.path / "key.asc").string();
  ASSERT_TRUE(h.call("write_text_file", {{"path", key_file}, {"contents", "public part\n" + key}}).ok);
  EXPECT_EQ(mode_of(key_file), fs::perms::owner_read | fs::perms::owner_write);
  const std::string plain = (dir.path / "plain.txt").string();
  ASSERT_TRUE(h.call("write_text_file", {{"path", plain}, {"contents", "x"}}).ok);
  EXPECT_EQ(mode_of(plain), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(h.call("write_text_file", {{"path", plain}, {"contents", key}}).ok);
  EXPECT_EQ(mode_of(plain), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // Kept as they are, also where the umask would narrow them: a file shared with its
  // group stays writable by the group, a private one stays private.
  for (const fs::perms kept : {fs::perms(0664), fs::perms(0600), fs::perms(0755)}) {
    fs::permissions(plain, kept);
    ASSERT_TRUE(h.call("write_file", {{"path", plain}, {"contentsB64", "aGk="}}).ok);
    EXPECT_EQ(mode_of(plain), kept);
    EXPECT_EQ(h.call("read_text_file", {{"path", plain}}).value, "hi");
  }
  ::umask(old_mask);
}

// Paths and files the page names: a NUL inside a path would have the system act on the
// file named by the part before it; a read takes only a regular file within its bound.
TEST(ShellCommands, FilePathsAndReadsAreRefusedWhereTheyWouldActOnSomethingElse) {
  Harness h;
  TempDir dir;
  dir.write("ten.txt", "0123456789");
  const std::string ten = (dir.path / "ten.txt").string();
  const std::string fifo = (dir.path / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string nul_write = (dir.path / "victim.txt").string() + std::string("\0.bak", 5);
  const struct {
    const char* name;
    const char* command;
    json args;
    std::string answer;  // the text read, or the error
    bool ok;
  } cases[] = {
      {"read with a NUL", "read_text_file", {{"path", ten + std::string("\0/etc/passwd", 12)}},
       "path contains a NUL byte", false},
      {"write with a NUL", "write_text_file", {{"path", nul_write}, {"contents", "x"}}, "path contains a NUL byte",
       false},
      {"binary write with a NUL", "write_file", {{"path", nul_write}, {"contentsB64", "eA=="}},
       "path contains a NUL byte", false},
      {"a folder", "read_text_file", {{"path", dir.path.string()}}, "not a regular file", false},
      {"a device", "read_text_file", {{"path", "/dev/zero"}}, "not a regular file", false},
      {"a FIFO nobody writes", "read_text_file", {{"path", fifo}}, "not a regular file", false},
      {"at the page's bound", "read_text_file", {{"path", ten}, {"maxBytes", 10}}, "0123456789", true},
      {"past the page's bound", "read_text_file", {{"path", ten}, {"maxBytes", 9}}, "file is larger than 9 bytes",
       false},
      {"a bound past the native one", "read_text_file", {{"path", ten}, {"maxBytes", 1ull << 40}}, "0123456789",
       true},
      {"no bound given", "read_text_file", {{"path", ten}}, "0123456789", true},
  };
  for (const auto& c : cases) {
    auto a = h.call(c.command, c.args);
    EXPECT_EQ(a.ok, c.ok) << c.name << ": " << a.value;
    EXPECT_EQ(a.value, c.answer) << c.name;
  }
  EXPECT_FALSE(fs::exists(dir.path / "victim.txt"));
  EXPECT_EQ(h.call("read_text_file", {{"path", ten}, {"maxBytes", -1}}).ok, false);
  // The native bound holds without the page's: a larger (sparse) file is refused unread.
  const fs::path big = dir.path / "big.txt";
  std::ofstream(big, std::ios::binary).put('x');
  fs::resize_file(big, app::kReadTextFileMax + 1);
  auto a = h.call("read_text_file", {{"path", big.string()}});
  EXPECT_EQ(a.value, "file is larger than 104857600 bytes");
  fs::resize_file(big, 3);
  EXPECT_EQ(h.call("read_text_file", {{"path", big.string()}}).value, std::string("x\0\0", 3));
}

TEST(ShellCommands, HandoffIsTakenOnce) {
  Harness h;
  EXPECT_EQ(h.call("handoff_take", {{"key", "k"}}).value, nullptr);
  ASSERT_TRUE(h.call("handoff_set", {{"key", "k"}, {"json", "{\"a\":1}"}}).ok);
  ASSERT_TRUE(h.call("handoff_set", {{"key", "k"}, {"json", "[2]"}}).ok);
  EXPECT_EQ(h.call("handoff_take", {{"key", "k"}}).value, "[2]");
  EXPECT_EQ(h.call("handoff_take", {{"key", "k"}}).value, nullptr);
  EXPECT_EQ(h.call("handoff_set", {{"key", "k"}, {"json", 1}}).value,
            "invalid args `json` for command `handoff_set`: invalid type: integer `1`, expected a string");
}

TEST(ShellCommands, WindowCommandsCreateOnceThenFocus) {
  Harness h;
  ASSERT_TRUE(h.call("open_chat_window").ok);
  ASSERT_TRUE(h.call("open_chat_window").ok);
  ASSERT_TRUE(h.call("open_docs_window").ok);
  ASSERT_TRUE(h.call("open_files_window").ok);
  ASSERT_EQ(h.app.created.size(), 3u);
  const auto& chat = h.app.created[0];
  EXPECT_EQ(chat.label, "chat");
  EXPECT_EQ(chat.path, "index.html#chatwindow");
  EXPECT_EQ(chat.title, "Quorvelle Chat");
  EXPECT_EQ(std::tie(chat.width, chat.height, chat.min_width, chat.min_height), std::make_tuple(1000, 720, 640, 480));
  const auto& docs = h.app.created[1];
  EXPECT_EQ(docs.path, "index.html#docwindow");
  EXPECT_EQ(docs.title, "Quorvelle Documents");
  EXPECT_EQ(std::tie(docs.width, docs.height, docs.min_width, docs.min_height), std::make_tuple(1150, 800, 720, 480));
  EXPECT_EQ(h.app.created[2].title, "Quorvelle Files");
  EXPECT_EQ(h.app.focused, std::vector<std::string>{"chat"});
}

TEST(ShellCommands, WindowCommandsNeedAWindowWhenHeadless) {
  Harness h;
  for (const char* name : {"open_docs_window", "webview_print", "native_confirm", "secret_clipboard_copy"}) {
    auto a = h.call(name, {{"title", "t"}, {"message", "m"}, {"text", "x"}, {"seconds", 1}}, false);
    EXPECT_EQ(a.value, std::string(name) + " needs a window");
  }
}

TEST(ShellCommands, PrintGoesToTheCallingWindowAndAnswersNull) {
  Harness h;
  ipc::Answer a = h.call("webview_print");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.value, nullptr);
  EXPECT_EQ(h.window.prints, 1);
  h.window.print_error = "window closed";
  a = h.call("webview_print");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "window closed");
  EXPECT_EQ(h.window.prints, 1);
}

TEST(ShellCommands, PrintTakesAnOptionalPageSetup) {
  Harness h;
  EXPECT_TRUE(h.call("webview_print").ok);
  EXPECT_EQ(h.window.last_page, std::nullopt);
  EXPECT_TRUE(h.call("webview_print", {{"size", "letter"}, {"marginMm", 25}}).ok);
  EXPECT_EQ(h.window.last_page, (ipc::PageSetup{"letter", 25}));
  EXPECT_TRUE(h.call("webview_print", {{"marginMm", 0}}).ok);
  EXPECT_EQ(h.window.last_page, (ipc::PageSetup{"a4", 0}));
  // A document of its own instead of the window's page, with or without a set-up.
  EXPECT_TRUE(h.call("webview_print", {{"size", "letter"}, {"marginMm", 25}, {"html", "<p>A</p>"}}).ok);
  EXPECT_EQ(h.window.last_page, (ipc::PageSetup{"letter", 25}));
  EXPECT_TRUE(h.call("webview_print", {{"html", "<p>B</p>"}}).ok);
  EXPECT_EQ(h.window.last_page, std::nullopt);
  EXPECT_EQ(h.window.printed_documents, (std::vector<std::string>{"<p>A</p>", "<p>B</p>"}));
  struct Bad {
    json args;
    const char* error;
  } bad[] = {
      {{{"size", "A4"}}, "unknown page size \"A4\""},
      {{{"size", "a4"}, {"marginMm", 101}}, "page margin must be 0 to 100 mm"},
      {{{"size", "a4"}, {"marginMm", -1}}, "page margin must be 0 to 100 mm"},
  };
  for (const auto& b : bad) {
    auto a = h.call("webview_print", b.args, false);
    EXPECT_FALSE(a.ok) << b.args.dump();
    EXPECT_EQ(a.value, b.error) << b.args.dump();
  }
  EXPECT_EQ(h.window.prints, 3);
}

TEST(ShellCommands, ConfirmDecodesItsKind) {
  Harness h;
  struct Case {
    json kind;
    bool ok;
    ipc::ConfirmKind expected;
  } cases[] = {
      {nullptr, true, ipc::ConfirmKind::Info},       {"info", true, ipc::ConfirmKind::Info},
      {"warning", true, ipc::ConfirmKind::Warning},  {"error", true, ipc::ConfirmKind::Error},
      {{{"warning", nullptr}}, true, ipc::ConfirmKind::Warning}, {"fatal", false, ipc::ConfirmKind::Info},
  };
  for (const auto& c : cases) {
    h.app.confirms.clear();
    json args{{"title", "T"}, {"message", "M"}, {"kind", c.kind}};
    auto a = h.call("native_confirm", args);
    ASSERT_EQ(a.ok, c.ok) << c.kind << " " << a.value;
    if (!c.ok) {
      EXPECT_EQ(a.value,
                "invalid args `kind` for command `native_confirm`: unknown variant `fatal`, expected one of `info`, "
                "`warning`, `error`");
      EXPECT_TRUE(h.app.confirms.empty());
      continue;
    }
    EXPECT_EQ(a.value, true);
    ASSERT_EQ(h.app.confirms.size(), 1u);
    EXPECT_EQ(h.app.confirms[0].kind, c.expected);
    EXPECT_EQ(h.app.confirms[0].parent, "main");
    EXPECT_EQ(h.app.confirms[0].title, "T");
  }
  h.app.confirm_answer = false;
  EXPECT_EQ(h.call("native_confirm", {{"title", "T"}, {"message", "M"}}).value, false);
}

// Each clearer reports here when it ends.
struct ClearerWatch {
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  ClearerWatch() {
    app::set_secret_clipboard_done_hook([this] {
      std::lock_guard l(mu);
      ++done;
      cv.notify_all();
    });
  }
  ~ClearerWatch() { app::set_secret_clipboard_done_hook(nullptr); }
  void wait(int n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return done >= n; });
  }
};

using ClockScope = test_clock::Scope<test_clock::GatedClock>;

TEST(SecretClipboard, ClearsUnchangedTextAfterTheDelay) {
  ClockScope cs;
  ClearerWatch w;
  Harness h;
  ASSERT_TRUE(h.call("secret_clipboard_copy", {{"text", "s3cret"}, {"seconds", 0}}).ok);
  EXPECT_EQ(h.app.clipboard, "s3cret");
  EXPECT_EQ(cs.clock->wait_sleepers(1)[0], std::chrono::milliseconds(1000));  // 0 counts as 1
  cs.clock->release(0);
  w.wait(1);
  EXPECT_EQ(h.app.clipboard, std::nullopt);
  EXPECT_EQ(h.app.clears, 1);
}

TEST(SecretClipboard, LeavesOtherContentAlone) {
  ClockScope cs;
  ClearerWatch w;
  Harness h;
  ASSERT_TRUE(h.call("secret_clipboard_copy", {{"text", "s3cret"}, {"seconds", 30}}).ok);
  EXPECT_EQ(cs.clock->wait_sleepers(1)[0], std::chrono::milliseconds(30000));
  h.app.clipboard_set_text("user copied this");
  cs.clock->release(0);
  w.wait(1);
  EXPECT_EQ(h.app.clipboard, "user copied this");
  EXPECT_EQ(h.app.clears, 0);
}

TEST(SecretClipboard, ANewerCopySupersedesTheEarlierClear) {
  ClockScope cs;
  ClearerWatch w;
  Harness h;
  ASSERT_TRUE(h.call("secret_clipboard_copy", {{"text", "A"}, {"seconds", 30}}).ok);
  cs.clock->wait_sleepers(1);
  ASSERT_TRUE(h.call("secret_clipboard_copy", {{"text", "B"}, {"seconds", 30}}).ok);
  cs.clock->wait_sleepers(2);
  h.app.clipboard_set_text("A");  // even if A is back, its clearer no longer acts
  cs.clock->release(0);
  w.wait(1);
  EXPECT_EQ(h.app.clipboard, "A");
  EXPECT_EQ(h.app.clears, 0);
  h.app.clipboard_set_text("B");
  cs.clock->release(1);
  w.wait(2);
  EXPECT_EQ(h.app.clears, 1);
}

// The app quits while a copied password waits for its clear: the desktop's clipboard
// manager takes what the clipboard holds as the app exits, so the secret goes first, and
// its clearer then does nothing more. Text the user copied after it stays.
TEST(SecretClipboard, QuittingClearsAPendingSecretAtOnce) {
  ClockScope cs;
  ClearerWatch w;
  Harness h;
  ASSERT_TRUE(h.call("secret_clipboard_copy", {{"text", "s3cret"}, {"seconds", 30}}).ok);
  cs.clock->wait_sleepers(1);
  app::secret_clipboard_forget(h.app);
  EXPECT_EQ(h.app.clipboard, std::nullopt);
  EXPECT_EQ(h.app.clears, 1);
  h.app.clipboard_set_text("s3cret");
  cs.clock->release(0);
  w.wait(1);
  EXPECT_EQ(h.app.clears, 1);

  ASSERT_TRUE(h.call("secret_clipboard_copy", {{"text", "other"}, {"seconds", 30}}).ok);
  cs.clock->wait_sleepers(2);
  h.app.clipboard_set_text("user copied this");
  app::secret_clipboard_forget(h.app);
  app::secret_clipboard_forget(h.app);
  EXPECT_EQ(h.app.clipboard, "user copied this");
  EXPECT_EQ(h.app.clears, 1);
  cs.clock->release(1);
  w.wait(2);
}

TEST(SecretClipboard, AFailedWriteAnswersItsErrorAndSupersedes) {
  ClockScope cs;
  ClearerWatch w;
  Harness h;
  ASSERT_TRUE(h.call("secret_clipboard_copy", {{"text", "A"}, {"seconds", 5}}).ok);
  cs.clock->wait_sleepers(1);
  h.app.clipboard_fails = true;
  EXPECT_EQ(h.call("secret_clipboard_copy", {{"text", "B"}, {"seconds", 5}}).value, "clipboard unavailable");
  cs.clock->release(0);
  w.wait(1);
  EXPECT_EQ(h.app.clipboard, "A");
  EXPECT_EQ(h.app.clears, 0);
  auto a = h.call("secret_clipboard_copy", {{"text", "C"}, {"seconds", -1}});
  EXPECT_EQ(a.value, "invalid args `seconds` for command `secret_clipboard_copy`: invalid value: integer `-1`, expected u64");
}

}  // namespace
