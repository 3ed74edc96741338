// The drive's life through the page's commands: attach with a real FUSE mount in the home
// folder of a temporary user environment (real store, real key, the fake service), the
// ticker, detaches, the app lock and resume, removal, stale mounts and the command table.
// Needs /dev/fuse and root; skips otherwise.
//
// The process runs on one clock whose sleeps wait for the test (`pass`): the ticker ticks
// only when a test lets it, and idleness is a matter of moving the clock.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/commands.h"
#include "crypto/encrypt.h"
#include "files/content.h"
#include "app/drive_app.h"
#include "app/fakes.h"
#include "drive/mod.h"
#include "ipc/dispatcher.h"
#include "ipc/task_pool.h"
#include "store/offline_queue.h"
#include "store/outbox.h"
#include "store_fixture.h"
#include "support/fake_login_manager.h"
#include "support/private_bus.h"
#include "util/clock.h"
#include "fuse_check.h"

namespace {

namespace fs = std::filesystem;
using drive_store_test::Json;
using ::testing::HasSubstr;

// Real time plus an offset the test moves; every sleep waits until the test passes it.
class TickClock final : public util::Clock {
 public:
  std::chrono::system_clock::time_point now() override {
    std::lock_guard l(mu_);
    return std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(offset_);
  }
  std::chrono::steady_clock::time_point steady_now() override {
    std::lock_guard l(mu_);
    return std::chrono::steady_clock::now() + offset_;
  }
  void sleep_for(std::chrono::milliseconds) override {
    std::unique_lock l(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(l, [&] { return permits_ > 0; });
    --permits_;
    --waiting_;
    ++passed_;
    cv_.notify_all();
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard l(mu_);
    offset_ += d;
  }
  // Ticks until `done` holds (at most `n` ticks).
  template <typename Fn>
  bool pass_until(int n, Fn&& done) {
    for (int i = 0; i < n; ++i) {
      if (done()) return true;
      if (!pass(1)) return false;
    }
    return done();
  }
  // Lets `n` sleeps end, one at a time as they begin, and waits until the sleeper is back
  // asleep (its tick done); false when no sleeper came.
  bool pass(int n) {
    std::unique_lock l(mu_);
    for (int i = 0; i < n; ++i) {
      if (!cv_.wait_for(l, std::chrono::seconds(10), [&] { return waiting_ > permits_; })) return false;
      std::uint64_t before = passed_;
      ++permits_;
      cv_.notify_all();
      if (!cv_.wait_for(l, std::chrono::seconds(10), [&] { return passed_ > before; })) return false;
    }
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return waiting_ > permits_; });
  }
  // Lets every sleeper waiting now go: tickers of detached drives end on waking.
  void drain() {
    std::unique_lock l(mu_);
    while (waiting_ > permits_) {
      std::uint64_t before = passed_;
      ++permits_;
      cv_.notify_all();
      cv_.wait_for(l, std::chrono::seconds(10), [&] { return passed_ > before; });
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::nanoseconds offset_{0};
  int waiting_ = 0;
  int permits_ = 0;
  std::uint64_t passed_ = 0;
};

// Installed once and never freed: a ticker of an earlier test may still wait in it.
TickClock& tick_clock() {
  static auto* keep = new std::shared_ptr<TickClock>(std::make_shared<TickClock>());
  static bool installed = (util::set_clock(*keep), true);
  (void)installed;
  return **keep;
}

using drive_test::fuse_unusable;

// Whether `p` is a mount point now, by the mount table (spaces escaped as there).
bool mounted(const fs::path& p) {
  std::string escaped;
  for (char c : p.string()) escaped += c == ' ' ? std::string("\\040") : std::string(1, c);
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    if (point == escaped) return true;
  }
  return false;
}

// Waits (up to 10 s) for something another thread does.
template <typename Fn>
bool eventually(Fn&& fn) {
  for (int i = 0; i < 2000; ++i) {
    if (fn()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return fn();
}

// A mount whose server is gone, as a killed process leaves it: the kernel answers
// ENOTCONN for the path until it is unmounted.
void leave_dead_mount(const fs::path& p) {
  fs::create_directories(p);
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string opts = "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=0,group_id=0";
  ASSERT_EQ(::mount("quorvelle", p.c_str(), "fuse.quorvelle", MS_NOSUID | MS_NODEV, opts.c_str()), 0)
      << std::strerror(errno);
  ::close(fd);
  struct stat st {};
  ASSERT_NE(::stat(p.c_str(), &st), 0);
  ASSERT_EQ(errno, ENOTCONN);
}

// Tests run in this process so far (the sleep watcher starts once per process).
int g_runs = 0;

class DriveAppTest : public drive_store_test::ServiceBackendTest {
 protected:
  void SetUp() override {
    if (auto why = fuse_unusable(); !why.empty()) GTEST_SKIP() << why;
    ++g_runs;
    tick_clock().drain();
    ServiceBackendTest::SetUp();
    home = std::make_unique<files_test::TempDir>();
    setenv("HOME", home->path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home->path() / "data").c_str(), 1);
    const std::string key = own_key();
    add_folder_row("p", std::nullopt, seal(Json{{"name", "Work"}}, key));
    add_file_row("svc1", "p", sealed_file("doc.txt", key), 5, "2025-01-01T00:00:00Z", 3);
    files::put_file_content(db(), "svc1", crypto::encrypt_binary(std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}, {key}));
    set_kv("drive_folders", R"(["p"])");
    services = {&drive_state, &crypto, &state, &spool, nullptr, http.get(), &events};
    mp = home->path() / "Quorvelle (dee)";
  }
  void TearDown() override {
    if (services.drive) {
      drive::detach_all(app());
      drive::wait_detached();
      (void)drive::take_resume_label();
      EXPECT_TRUE(eventually([&] { return !mounted(mp); }));
      tick_clock().drain();
    }
    ServiceBackendTest::TearDown();
  }

  drive::App app() { return app::drive_app(services, &shell); }
  ipc::Answer call(const std::string& name, const Json& args = Json::object()) {
    return dispatcher.call(name, args, &shell, nullptr);
  }
  Json ok(const std::string& name, const Json& args = Json::object()) {
    ipc::Answer a = call(name, args);
    EXPECT_TRUE(a.ok) << name << ": " << a.value;
    return a.value;
  }
  std::string err(const std::string& name, const Json& args = Json::object()) {
    ipc::Answer a = call(name, args);
    EXPECT_FALSE(a.ok) << name << " answered " << a.value;
    return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
  }
  // The drive-state events sent so far, in order.
  std::vector<bool> states() {
    std::lock_guard l(events.mu);
    std::vector<bool> out;
    for (auto& s : events.sent)
      if (s.event == "quorvelle://drive-state") out.push_back(s.payload.get<bool>());
    return out;
  }
  bool attached() {
    std::lock_guard l(drive_state.mutex);
    return drive_state.attached.has_value();
  }
  std::shared_ptr<drive::core::DriveCore> core() {
    std::lock_guard l(drive_state.mutex);
    return drive_state.attached ? drive_state.attached->core : nullptr;
  }
  std::vector<std::string> queued() {
    std::vector<std::string> out;
    for (const auto& e : store::list_outbox(db())) out.push_back(e.kind);
    return out;
  }
  void queue_upload(const std::string& id) {
    store::enqueue_op(db(), nullptr, "file_upload", Json{{"id", id}}.dump());
  }

  std::unique_ptr<files_test::TempDir> home;
  fs::path mp;
  drive::DriveState drive_state;
  ipc::Services services;
  app_test::FakeApp shell;
  ipc::Registry registry = app::build_registry();
  ipc::TaskPool tasks{"drive-t", 2};
  ipc::TaskPool blocking{"drive-b", 2};
  ipc::Dispatcher dispatcher{registry, services, tasks, &blocking};
};

TEST_F(DriveAppTest, AttachMountsInTheHomeFolderOnceAndDetachUnmounts) {
  const Json path = ok("drive_attach", {{"label", " dee "}});
  EXPECT_EQ(path, mp.string());
  EXPECT_TRUE(mounted(mp));
  EXPECT_TRUE(fs::exists(mp / "doc.txt"));
  EXPECT_EQ(states(), std::vector<bool>{true});
  EXPECT_EQ(shell.listener_count(), 1u);  // files-synced

  // A second attach answers the same path, whatever its label, and changes nothing.
  EXPECT_EQ(ok("drive_attach", {{"label", "other"}}), mp.string());
  EXPECT_EQ(states(), std::vector<bool>{true});
  const Json status = ok("drive_status");
  EXPECT_EQ(status.dump(),
            R"({"supported":true,"attached":true,"mountpoint":")" + mp.string() +
                R"(","warned":false,"copiesOnDisk":false,"leftOnDisk":false})");

  EXPECT_EQ(ok("drive_detach"), nullptr);
  EXPECT_FALSE(attached());
  EXPECT_EQ(states(), (std::vector<bool>{true, false}));
  EXPECT_EQ(shell.listener_count(), 0u);
  EXPECT_TRUE(eventually([&] { return !mounted(mp) && !fs::exists(mp); }));
}

TEST_F(DriveAppTest, FailedAttachLeavesNoFolderNoMountAndNoEvent) {
  // Locked: refused before anything else.
  crypto::wipe(crypto);
  EXPECT_EQ(err("drive_attach", {{"label", "dee"}}), "Unlock Quorvelle first.");
  unlock();
  // The first fill of the tree fails with a closed store: the folder made for it goes.
  store::Db open_db = std::move(*state.db);
  state.db.reset();
  EXPECT_EQ(err("drive_attach", {{"label", "dee"}}), "store not open");
  EXPECT_FALSE(fs::exists(mp));
  state.install(std::move(open_db));
  // A folder with a hidden file is refused and left as it was.
  fs::create_directories(mp);
  std::ofstream(mp / ".keep") << "x";
  EXPECT_EQ(err("drive_attach", {{"label", "dee"}}),
            "The folder " + mp.string() + " already exists and isn't empty. Rename or move it, then attach again.");
  EXPECT_TRUE(fs::exists(mp / ".keep"));
  EXPECT_FALSE(mounted(mp));
  EXPECT_TRUE(states().empty());
  fs::remove_all(mp);
}

TEST_F(DriveAppTest, TheTickerNoticesAnOutsideUnmountWithinOneTick) {
  ok("drive_attach", {{"label", "dee"}});
  ASSERT_EQ(std::system(("fusermount3 -u -- '" + mp.string() + "'").c_str()), 0);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(drive_state.mutex);
    return drive_state.attached && drive_state.attached->session->finished();
  }));
  // One tick of this drive's ticker (a ticker of an earlier test may take a pass first).
  EXPECT_TRUE(tick_clock().pass_until(3, [&] { return !attached(); }));
  EXPECT_EQ(states(), (std::vector<bool>{true, false}));
}

TEST_F(DriveAppTest, StaleMountOfAKilledRunIsClearedByTheAttachAndWhenTheStoreOpens) {
  leave_dead_mount(mp);
  EXPECT_EQ(ok("drive_attach", {{"label", "dee"}}), mp.string());
  EXPECT_TRUE(fs::exists(mp / "doc.txt"));
  drive::detach_all(app());
  // The unmount's thread removes the folder after the mount is gone: a dead mount made
  // before that would lose its folder under it.
  ASSERT_TRUE(eventually([&] { return !mounted(mp) && !fs::exists(mp); }));

  leave_dead_mount(mp);
  ok("store_open", {{"username", "dee"}});
  EXPECT_FALSE(mounted(mp));
  EXPECT_FALSE(fs::exists(mp));
}

TEST_F(DriveAppTest, DetachCommitsWrittenFilesFirstAndNotesOpenFilesOnlyWhenForced) {
  ok("drive_attach", {{"label", "dee"}});
  // Written and closed just now: not yet quiet for two seconds, and the ticker is held.
  std::ofstream(mp / "new.txt") << "fresh";
  ASSERT_TRUE(eventually([&] { return core()->with_data([](auto& d) { return d.handles.empty(); }); }));
  EXPECT_TRUE(queued().empty());
  ok("drive_detach");
  EXPECT_EQ(queued(), std::vector<std::string>{"file_upload"});  // committed before the unmount
  EXPECT_EQ(kv("drive_notice"), std::nullopt);                   // not forced

  // A forced detach with a file open notes it, with the program's name (attaching again
  // at once: the attach waits for the folder's unmount still at work).
  ok("drive_attach", {{"label", "dee"}});
  int fd = ::open((mp / "doc.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  drive::detach_all(app());
  ::close(fd);
  const Json notice = ok("drive_take_notice");
  ASSERT_EQ(notice["files"].size(), 1u);
  EXPECT_EQ(notice["files"][0]["path"], "doc.txt");
  EXPECT_FALSE(notice["files"][0]["program"].get<std::string>().empty());
  EXPECT_EQ(ok("drive_take_notice").dump(), R"({"files":[]})");

  // Forced again with nothing open: an earlier notice would stay; none is written.
  ok("drive_attach", {{"label", "dee"}});
  drive::detach_all(app());
  EXPECT_EQ(kv("drive_notice"), "");
}

TEST_F(DriveAppTest, LockDetachesInTheBackgroundAndResumeAttachesTheSameFolder) {
  ok("drive_attach", {{"label", "dee"}});
  ok("crypto_lock");
  drive::wait_detached();
  EXPECT_FALSE(attached());
  EXPECT_EQ(states(), (std::vector<bool>{true, false}));
  EXPECT_EQ(err("drive_resume"), "Unlock Quorvelle first.");  // the label is gone with it
  unlock();

  ok("drive_attach", {{"label", "dee"}});
  ok("crypto_lock");
  drive::wait_detached();
  unlock();
  EXPECT_EQ(ok("drive_resume"), mp.string());
  EXPECT_TRUE(mounted(mp));
  EXPECT_EQ(ok("drive_resume"), nullptr);  // taken once
  EXPECT_EQ(states(), (std::vector<bool>{true, false, true, false, true}));
}

TEST_F(DriveAppTest, IdleDriveDetachesAfterTheChosenHoursUnlessAFileIsOpen) {
  ok("drive_attach", {{"label", "dee"}});
  set_kv("drive_idle_hours", "2");
  tick_clock().advance(std::chrono::hours(1) + std::chrono::minutes(59));
  ASSERT_TRUE(tick_clock().pass(60));
  EXPECT_TRUE(attached());
  int fd = ::open((mp / "doc.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  tick_clock().advance(std::chrono::hours(3));  // the open itself was no change
  ASSERT_TRUE(tick_clock().pass(60));
  EXPECT_TRUE(attached());
  ::close(fd);
  ASSERT_TRUE(core());
  ASSERT_TRUE(eventually([&] { return core()->open_files().empty(); }));

  // Never for 0 hours, an unset or a broken setting.
  for (const char* never : {"0", "", "two", "-2"}) {
    set_kv("drive_idle_hours", never);
    drive::detach_if_idle(app(), *core());
    EXPECT_TRUE(attached()) << never;
  }
  set_kv("drive_idle_hours", "+2");
  EXPECT_TRUE(tick_clock().pass_until(70, [&] { return !attached(); }));
  EXPECT_EQ(states(), (std::vector<bool>{true, false}));
}

TEST_F(DriveAppTest, RemovalRefusesWhileFilesAreNotInTheServiceYet) {
  ok("drive_attach", {{"label", "dee"}});
  queue_upload("svc1");
  EXPECT_EQ(ok("drive_unsent").dump(), R"({"files":["doc.txt"],"pending":1})");
  EXPECT_EQ(err("drive_remove"), "1 file is not in Quorvelle yet, so the drive stays on this computer.");
  queue_upload("elsewhere-1");
  queue_upload("elsewhere-2");
  EXPECT_EQ(err("drive_remove"), "3 files are not in Quorvelle yet, so the drive stays on this computer.");
  EXPECT_TRUE(attached());

  // The quit answer "remove" with files unsent detaches by force and exits with 0.
  EXPECT_EQ(ok("drive_quit", {{"removeDrive", true}}), nullptr);
  EXPECT_FALSE(attached());
  EXPECT_EQ(shell.exit_code, std::optional<std::optional<int>>(0));
  EXPECT_FALSE(crypto.is_unlocked());
  EXPECT_EQ(kv("drive_left"), std::nullopt);
}

TEST_F(DriveAppTest, RemovalWithNothingUnsentDetachesAndTellsTwice) {
  // Nothing attached: success, no event, nothing written.
  EXPECT_EQ(ok("drive_remove"), nullptr);
  EXPECT_TRUE(states().empty());
  EXPECT_EQ(kv("drive_left"), std::nullopt);

  ok("drive_attach", {{"label", "dee"}});
  EXPECT_EQ(ok("drive_remove"), nullptr);
  EXPECT_FALSE(attached());
  EXPECT_EQ(kv("drive_left"), "");
  EXPECT_EQ(states(), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(ok("drive_resume"), nullptr);
}

TEST_F(DriveAppTest, TheMachineGoingToSleepDetachesWhenTheUserAskedForIt) {
  if (g_runs != 1) GTEST_SKIP() << "the sleep watcher starts with the first attach of a process: run this test alone";
  files_test::TempDir dir;
  test_bus::PrivateBus bus(dir.path());
  test_bus::FakeLoginManager login(bus.address(), "/org/freedesktop/login1/session/c2");
  setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
  set_kv("drive_detach_sleep", "1");
  ok("drive_attach", {{"label", "dee"}});
  ok("crypto_lock");  // a label to forget
  drive::wait_detached();
  unlock();
  ok("drive_attach", {{"label", "dee"}});
  // The watcher subscribes on a thread of its own: the signal is sent until it is heard.
  EXPECT_TRUE(eventually([&] {
    login.emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
               g_variant_new("(b)", TRUE));
    return !attached();
  }));
  EXPECT_EQ(ok("drive_resume"), nullptr);  // the label went with the forced detach
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST_F(DriveAppTest, FilesSyncedRebuildsTheMountedTree) {
  ok("drive_attach", {{"label", "dee"}});
  add_file_row("svc2", "p", sealed_file("later.txt", own_key()), 3, "2025-01-02T00:00:00Z", 1);
  set_kv("files_walk", "after the sync");  // what the page's sync leaves behind
  shell.page_emit("quorvelle://files-synced");
  EXPECT_TRUE(eventually([&] { return fs::exists(mp / "later.txt"); }));
}

}  // namespace

namespace {

// The command table without a mount: decoding, validation texts and the getters' defaults.
class DriveCommandsTest : public drive_store_test::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    services = {&drive_state, &crypto, &state, &spool, nullptr, nullptr, &events};
  }
  ipc::Answer call(const std::string& name, const Json& args = Json::object()) {
    return dispatcher.call(name, args, &shell, nullptr);
  }
  drive::DriveState drive_state;
  ipc::Services services;
  app_test::FakeApp shell;
  ipc::Registry registry = app::build_registry();
  ipc::TaskPool tasks{"drive-t", 2};
  ipc::TaskPool blocking{"drive-b", 2};
  ipc::Dispatcher dispatcher{registry, services, tasks, &blocking};
};

TEST_F(DriveCommandsTest, EveryCommandAnswersForReal) {
  const std::vector<std::string> names = {
      "drive_activity", "drive_activity_clear", "drive_activity_update", "drive_attach", "drive_detach",
      "drive_domain", "drive_get_auto", "drive_get_folders", "drive_get_quit", "drive_home_folder",
      "drive_open_files", "drive_quit", "drive_remove", "drive_resume", "drive_set_auto", "drive_set_folders",
      "drive_set_quit", "drive_set_warned", "drive_status", "drive_take_notice", "drive_unlock_from_app",
      "drive_unsent"};
  std::size_t listed = 0;
  for (const std::string& n : registry.names()) listed += n.starts_with("drive_");
  EXPECT_EQ(listed, names.size());
  for (const std::string& n : names) {
    const ipc::Registry::Entry* e = registry.find(n);
    ASSERT_TRUE(e) << n;
    EXPECT_FALSE(e->stub) << n;
  }
}

TEST_F(DriveCommandsTest, ArgumentsValidationAndDefaults) {
  struct Case {
    std::string cmd;
    Json args;
    bool ok;
    std::string answer;  // the result's JSON, or the error text
  } cases[] = {
      {"drive_get_auto", {}, true, R"({"sleep":false,"idleHours":0})"},
      {"drive_get_quit", {}, true, R"("ask")"},
      {"drive_get_folders", {}, true, "[]"},
      {"drive_take_notice", {}, true, R"({"files":[]})"},
      {"drive_open_files", {}, true, "[]"},
      {"drive_unsent", {}, true, R"({"files":[],"pending":0})"},
      {"drive_activity", {}, true, "[]"},
      {"drive_home_folder", {}, true, "null"},
      {"drive_resume", {}, true, "null"},
      {"drive_detach", {}, true, "null"},
      {"drive_status", {}, true,
       R"({"supported":true,"attached":false,"mountpoint":null,"warned":false,"copiesOnDisk":false,"leftOnDisk":false})"},
      {"drive_set_auto", {{"auto", {{"sleep", true}, {"idleHours", 3}}}}, false, "Choose 1, 2, 4 or 8 hours."},
      {"drive_set_auto", {{"auto", {{"sleep", true}}}}, false,
       "invalid args `auto` for command `drive_set_auto`: missing field `idleHours`"},
      {"drive_set_quit", {{"choice", "Keep"}}, false, "Choose ask, remove or keep."},
      {"drive_quit", {}, false, "invalid args `removeDrive` for command `drive_quit`: command drive_quit missing required key removeDrive"},
      {"drive_attach", {{"label", 5}}, false, ""},
      {"drive_domain", {{"on", true}}, true, "null"},
      {"drive_unlock_from_app", {{"blob", "b"}, {"secret", "s"}, {"username", "u"}}, true, "null"},
      {"drive_set_auto", {{"auto", {{"sleep", true}, {"idleHours", 0}}}}, true, "null"},
      {"drive_set_quit", {{"choice", "keep"}}, true, "null"},
      {"drive_set_folders", {{"ids", {"b", "a", "b"}}}, true, "null"},
      {"drive_get_folders", {}, true, R"(["b","a","b"])"},
      {"drive_get_auto", {}, true, R"({"sleep":true,"idleHours":0})"},
      {"drive_get_quit", {}, true, R"("keep")"},
      {"drive_set_warned", {}, true, "null"},
      {"drive_activity_update", {{"updates", {{{"id", "x"}, {"state", "sent"}}}}}, true, "null"},
      {"drive_activity", {}, true, "[]"},  // no entry for that id: nothing changes
      {"drive_activity_clear", {}, true, "null"},
  };
  for (const Case& c : cases) {
    ipc::Answer a = call(c.cmd, c.args.is_null() ? Json::object() : c.args);
    EXPECT_EQ(a.ok, c.ok) << c.cmd << " " << c.args << ": " << a.value;
    if (c.answer.empty()) continue;
    EXPECT_EQ(a.ok ? a.value.dump() : a.value.get<std::string>(), c.answer) << c.cmd << " " << c.args;
  }
  EXPECT_EQ(kv("drive_idle_hours"), "0");
  EXPECT_EQ(kv("drive_activity"), "[]");
  set_kv("drive_idle_hours", "+4");
  set_kv("drive_on_quit", "");
  set_kv("drive_warned", "");
  EXPECT_EQ(call("drive_get_auto").value.dump(), R"({"sleep":true,"idleHours":4})");
  EXPECT_EQ(call("drive_get_quit").value, "ask");
  EXPECT_EQ(call("drive_status").value["warned"], true);

  // A closed store: the getters answer their defaults, the others "store not open".
  state.close();
  EXPECT_EQ(call("drive_get_auto").value.dump(), R"({"sleep":false,"idleHours":0})");
  EXPECT_EQ(call("drive_status").value["warned"], false);
  for (const char* cmd : {"drive_get_folders", "drive_set_warned", "drive_unsent", "drive_activity", "drive_remove"})
    EXPECT_EQ(call(cmd).value, "store not open") << cmd;
}

}  // namespace
