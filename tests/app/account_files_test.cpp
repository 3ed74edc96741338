// The account's files as a whole: names, modes, the trusted-device marker, the wipe and
// the set-aside, including a step that fails half-way.
#include <chrono>
#include <sstream>

#include "applog/applog.h"
#include "drive/mod.h"
#include "support/account_keys_fixture.h"
#include "support/test_clock.h"
#include "net/http_client.h"
#include "store/db.h"
#include "util/clock.h"

namespace account_keys_test {
namespace {

namespace fs = std::filesystem;
using testing_gpg::read_file;
using testing_gpg::write_file;

// The time given to the test clock; the set-aside tests expect this very number at the end of the
// renamed files' names.
constexpr std::int64_t kT = 1750000000;


// One stored cookie, enough to make has_cookies() true before the wipe, so that the test can see
// it cleared.
const char* kCookie =
    "{\"raw_cookie\":\"sid=abc; Path=/; Secure\",\"path\":[\"/\",true],"
    "\"domain\":{\"HostOnly\":\"api.quorvelle.com\"},\"expires\":\"SessionEnd\"}\n";

// Adds an HTTP client and a set clock to the shared command fixture, with helpers that fill and
// list the data folder.
class AccountFiles : public Commands {
 protected:
  // The services get only the client's address, so the client is a fixture member and lasts for
  // the whole test.
  AccountFiles() { services.http = &http; }

  test_clock::Scope<> clock_{kT};

  // Every file of the set for `user`, each holding its own name; the blob folder with a file.
  void make_all(const std::string& user) {
    // Makes ten entries in the data folder: nine files and the blob folder. The counts and name
    // lists in the tests below rest on this.
    auto f = files(user);
    fs::create_directories(data_dir());
    for (const fs::path& p : {f.db, f.wal(), f.shm(), f.key_file, f.cached_key, f.trusted, f.spool,
                              fs::path(f.spool.string() + "-wal"), fs::path(f.spool.string() + "-shm")})
      write_file(p, p.filename().string());
    fs::create_directories(f.blobs() / "ab");
    write_file(f.blobs() / "ab" / "blob", "x");
  }
  // Sorted, because a directory iterator gives its entries in no set order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(data_dir())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  net::HttpClient http;
};

// The id in a file name is the user name's bytes in lower-case hex: "ab" gives 6162, and the two
// UTF-8 bytes of "ë" give c3ab. An empty name gives an empty id, and its files still work.
TEST_F(AccountFiles, NamesComeFromTheUserNameBytes) {
  struct Case {
    std::string user, id;
  } cases[] = {{"ab", "6162"}, {"Zoë", "5a6fc3ab"}, {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    ASSERT_TRUE(call("set_trusted", {{"username", c.user}, {"trusted", true}}).ok);
    ASSERT_TRUE(call("cache_key", {{"username", c.user}, {"blob", "k"}}).ok);
    EXPECT_EQ(read_file(data_dir() / ("trusted-" + c.id)), "1");
    EXPECT_TRUE(fs::exists(data_dir() / ("key-" + c.id + ".asc")));
    EXPECT_EQ(call("is_trusted", {{"username", c.user}}).value, true);
  }
  // Taking trust away twice succeeds both times, so a marker that is already gone is no error. A
  // user never seen is simply not trusted.
  ASSERT_TRUE(call("set_trusted", {{"username", "ab"}, {"trusted", false}}).ok);
  EXPECT_EQ(call("is_trusted", {{"username", "ab"}}).value, false);
  EXPECT_TRUE(call("set_trusted", {{"username", "ab"}, {"trusted", false}}).ok);
  EXPECT_EQ(call("is_trusted", {{"username", "nobody"}}).value, false);
}

// Everything is first opened up to 0755 and 0644, so the strict modes seen afterwards can only
// come from the call. That call merely asks whether a cached key is there, which shows that a
// plain lookup is enough to tighten them.
TEST_F(AccountFiles, KeyFilesGetMode0600AndTheDirectory0700OnEveryLookup) {
  auto f = files("ab");
  fs::create_directories(data_dir());
  ::chmod(data_dir().c_str(), 0755);
  for (const fs::path& p : {f.db, f.key_file, f.cached_key, f.trusted}) {
    write_file(p, "x");
    ::chmod(p.c_str(), 0644);
  }
  ASSERT_TRUE(call("cached_key_present", {{"username", "ab"}}).ok);
  EXPECT_EQ(mode_of(data_dir()), 0700u);
  for (const fs::path& p : {f.db, f.key_file, f.cached_key}) EXPECT_EQ(mode_of(p), 0600u) << p;
  EXPECT_EQ(mode_of(f.trusted), 0644u) << "the marker keeps its mode";
}

// Two accounts lie side by side, and the session, store and cookies are live, so the test sees
// both that all of the first account goes and that nothing of the second does.
TEST_F(AccountFiles, WipeDropsEveryStateAndDeletesEveryFileOfTheAccount) {
  make_all("ab");
  make_all("cd");
  unlock_ann();
  http.import_cookies(kCookie);
  ASSERT_TRUE(http.has_cookies());

  auto a = call("wipe_account", {{"username", "ab"}, {"revoked", nullptr}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value, nullptr);
  EXPECT_FALSE(crypto.session.has_value());
  EXPECT_FALSE(stores.is_open());
  EXPECT_FALSE(http.has_cookies());
  EXPECT_TRUE(events.sent.empty()) << "no lock-state event";
  auto left = names();
  // 6162 is the hex id of "ab"; the files of "cd" carry 6364 and cannot match by chance.
  for (const auto& n : left) EXPECT_EQ(n.find("6162"), std::string::npos) << n;
  EXPECT_EQ(left.size(), 10u) << "the other account's files stay";

  // With only some files there, and nothing held: still null.
  write_file(files("ab").key_file, "k");
  EXPECT_TRUE(call("wipe_account", {{"username", "ab"}, {"revoked", true}}).ok);
  EXPECT_FALSE(fs::exists(files("ab").key_file));
}

// Seven entries remain of the ten: the three spool files are deleted rather than renamed, and the
// blob folder keeps its plain name.
TEST_F(AccountFiles, SetAsideRenamesWithOneTimeStampAndLeavesTheBlobFolder) {
  make_all("ab");
  unlock_ann();
  ASSERT_TRUE(call("set_aside_account", {{"username", "ab"}}).ok);
  EXPECT_FALSE(crypto.session.has_value());
  const std::string t = ".set-aside-" + std::to_string(kT);
  EXPECT_THAT(names(), ::testing::UnorderedElementsAre("key-6162.asc" + t, "quorvelle-6162.blobs", "quorvelle-6162.db" + t,
                                              "quorvelle-6162.db-shm" + t, "quorvelle-6162.db-wal" + t,
                                              "store-6162.key" + t, "trusted-6162" + t));
  // make_all wrote each file's own name into it, so the old name inside proves a rename with the
  // content kept.
  EXPECT_EQ(read_file(data_dir() / ("store-6162.key" + t)), "store-6162.key");
  EXPECT_TRUE(fs::exists(files("ab").blobs() / "ab" / "blob"));
}

// A user name of 109 bytes: the database's name still takes the set-aside suffix, the
// write-ahead log's name (four characters longer) no longer fits in a file name.
const std::string kLongUser(109, 'u');

// The 109 bytes become 218 hex digits, so the database's name has 10 + 218 + 3 = 231 characters.
// The suffix adds 21, giving 252, within the usual limit of 255. The log's name starts at 235 and
// would reach 256.
TEST_F(AccountFiles, SetAsideStopsAtTheFirstFailingRename) {
  make_all(kLongUser);
  auto f = files(kLongUser);
  std::string err = error_of("set_aside_account", {{"username", kLongUser}});
  EXPECT_EQ(err, "File name too long");
  const std::string t = ".set-aside-" + std::to_string(kT);
  // The three renamed files show the order: database, store key and cached key come before the
  // write-ahead log. Nothing is rolled back after the failure.
  for (const fs::path& p : {f.db, f.key_file, f.cached_key}) {
    EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(p.string() + t)) << p;
  }
  for (const fs::path& p : {f.wal(), f.shm(), f.trusted}) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_FALSE(fs::exists(f.spool)) << "the spool went before the renames";

  // A retry goes on from where it stopped and fails at the same file.
  EXPECT_EQ(error_of("set_aside_account", {{"username", kLongUser}}), "File name too long");
}

// What is gone and what is left fixes the order of deletion: blob folder and database first, then
// the store key, and the rest only after it. A change of that order breaks this test.
TEST_F(AccountFiles, WipeStopsAtTheFirstFileThatWillNotGo) {
  make_all("ab");
  auto f = files("ab");
  // The store key "file" is a directory with content: deleting it as a file fails.
  fs::remove(f.key_file);
  fs::create_directories(f.key_file / "inside");
  EXPECT_EQ(error_of("wipe_account", {{"username", "ab"}}), "Is a directory");
  EXPECT_FALSE(fs::exists(f.blobs()));
  EXPECT_FALSE(fs::exists(f.db));
  for (const fs::path& p : {f.cached_key, f.wal(), f.shm(), f.trusted}) EXPECT_TRUE(fs::exists(p)) << p;
}

// The text of each log line after its first space, which drops the leading field; a line without a
// space is left out.
std::vector<std::string> log_texts(const fs::path& dir) {
  std::vector<std::string> out;
  std::istringstream in(read_file(dir / "app.log"));
  for (std::string line; std::getline(in, line);)
    if (auto sp = line.find(' '); sp != std::string::npos) out.push_back(line.substr(sp + 1));
  return out;
}

// The drive goes first: removed (not forced) by the wipe, which records "drive_left" in
// the still open store and tells the windows (the detach and the removal each once); only
// detached by the set-aside.
TEST_F(AccountFiles, DriveHooksAndLogLines) {
  const std::string logs = testing_gpg::make_temp_dir("qv-account-logs");
  applog::init_in(logs);
  drive::DriveState drives;
  services.drive = &drives;
  // The store lies in the log folder, outside the account's files, so the wipe does not delete it
  // and the test can open it again to see what was recorded.
  const fs::path side = fs::path(logs) / "side.db";
  auto attach_and_open = [&] {
    drives.attached.emplace();
    drives.attached->label = "Quorvelle";
    auto db = store::Db::open(side);
    db.run("CREATE TABLE IF NOT EXISTS kv(key TEXT PRIMARY KEY, value TEXT)");
    // Clears the mark left by the case before, so that "drive_left" can only come from the call
    // under test.
    db.run("DELETE FROM kv");
    stores.install(std::move(db));
  };
  // An absent member and a null one must both be logged as None; only a real boolean shows as
  // Some.
  struct Case {
    nlohmann::ordered_json revoked;  // null member: absent
    bool present;
    std::string line;
  } cases[] = {{nullptr, false, "wipe account revoked=None"},
               {nullptr, true, "wipe account revoked=None"},
               {false, true, "wipe account revoked=Some(false)"},
               {true, true, "wipe account revoked=Some(true)"}};
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    attach_and_open();
    events.sent.clear();
    nlohmann::ordered_json args{{"username", "ab"}};
    if (c.present) args["revoked"] = c.revoked;
    ASSERT_TRUE(call("wipe_account", args).ok);
    EXPECT_FALSE(drives.attached.has_value());
    EXPECT_FALSE(stores.is_open());
    ASSERT_EQ(events.sent.size(), 2u);
    for (const auto& e : events.sent)
      EXPECT_EQ(e, std::make_pair(std::string("quorvelle://drive-state"), nlohmann::ordered_json(false)));
    // An empty string means that the row exists with an empty value; a missing row would give
    // nullopt, as after the set-aside below.
    EXPECT_EQ(store::Db::open(side).query_opt_text("SELECT value FROM kv WHERE key='drive_left'"), "");
    expected.insert(expected.end(), {c.line, "drive detach forced=false background=false"});
  }
  attach_and_open();
  events.sent.clear();
  ASSERT_TRUE(call("set_aside_account", {{"username", "ab"}}).ok);
  EXPECT_FALSE(drives.attached.has_value());
  EXPECT_EQ(events.sent.size(), 1u);
  EXPECT_EQ(store::Db::open(side).query_opt_text("SELECT value FROM kv WHERE key='drive_left'"), std::nullopt);
  expected.push_back("drive detach forced=true background=false");
  auto lines = log_texts(logs);
  // Needed before the next line, which steps back from the end by expected.size() and would leave
  // the vector if there were fewer lines.
  ASSERT_GE(lines.size(), expected.size());
  // Only the tail is compared, so lines logged earlier do not matter, but the order and text of
  // these must match exactly.
  EXPECT_EQ(std::vector<std::string>(lines.end() - expected.size(), lines.end()), expected);
  applog::reset_for_tests();
  fs::remove_all(logs);
}

}  // namespace
}  // namespace account_keys_test
