// Opening an account's store from its key file, with a stand-in for the OpenPGP seal:
// first opening, reopening, the recovery from unusable key files (set aside, never
// deleted), a database whose key file is gone, unreadable key files, and the restore of
// the saved cookie session.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "store/account_store.h"
#include "store/kv.h"
#include "store_test_util.h"

namespace {

namespace fs = std::filesystem;
using store_test::TempDir;

// "SEALED:<owner>:<hex of the plaintext>"; opens only for the same owner.
class FakeSealer : public store::KeySealer {
 public:
  explicit FakeSealer(std::string owner) : owner_(std::move(owner)) {}
  std::string seal(std::span<const std::uint8_t> key) override {
    // The context becomes the outer message, which is what SealFailureWritesNoKeyFile compares.
    if (fail_seal) throw util::Error("engine down").context("encrypt store key");
    ++seals;
    return "SEALED:" + owner_ + ":" + hex(key);
  }
  // Checks the owner but not the length: 62 digits unseal to 31 bytes without complaint, so
  // rejecting a key of the wrong size is left to open_account_store.
  util::SecretBuffer unseal(std::string_view content) override {
    const std::string prefix = "SEALED:" + owner_ + ":";
    if (content.substr(0, prefix.size()) != prefix) throw util::Error("no matching key");
    std::string_view h = content.substr(prefix.size());
    util::SecretBuffer out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
      auto b = static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
      out.append(&b, 1);
    }
    return out;
  }
  static std::string hex(std::span<const std::uint8_t> b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (auto x : b) {
      s += d[x >> 4];
      s += d[x & 15];
    }
    return s;
  }
  bool fail_seal = false;
  // Counts successful seals only, which shows whether an opening made a new key.
  int seals = 0;

 private:
  std::string owner_;
};

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// The temporary stream is closed at the end of the statement, so the content is in the file on
// return.
void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
unsigned mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type, which st_mode also holds.
  return st.st_mode & 0777;
}
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted to make two listings comparable.
  std::sort(out.begin(), out.end());
  return out;
}

class AccountStore : public ::testing::Test {
 protected:
  // The clock stands at 1750000000, which is why the names of files set aside end in that number.
  AccountStore() : clock_(1750000000), files_(store::account_files(dir_.path(), "ab")), sealer_("alice") {}

  // Opens, writes one marker row, closes.
  void first_open_with_marker() {
    auto s = store::open_account_store(files_, sealer_);
    store::set_kv(s.db, "marker", "kept");
    // Moves the write-ahead log into the database file and empties it, so later comparisons of
    // that file's bytes cover the marker too.
    s.db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }

  // Declared before files_, because members are initialised in this order and files_ is built from
  // its path.
  TempDir dir_;
  test_clock::Scope<> clock_;
  store::AccountFiles files_;
  FakeSealer sealer_;
};

// The identifier is the lower-case hex of the name's bytes: `ab` is 61 62, and the two bytes of a
// non-ASCII letter give four digits. No character of the name itself reaches a path, not even a
// slash. An empty name gives an empty identifier, and its files still have usable names.
TEST(AccountFiles, NamesFollowThePerAccountIdentifier) {
  EXPECT_EQ(store::vault_id("ab"), "6162");
  EXPECT_EQ(store::vault_id("Zo\xc3\xab"), "5a6fc3ab");
  EXPECT_EQ(store::vault_id(""), "");
  auto f = store::account_files("/d", "ab");
  EXPECT_EQ(f.db, "/d/quorvelle-6162.db");
  EXPECT_EQ(f.wal(), "/d/quorvelle-6162.db-wal");
  EXPECT_EQ(f.shm(), "/d/quorvelle-6162.db-shm");
  EXPECT_EQ(f.blobs(), "/d/quorvelle-6162.blobs");
  EXPECT_EQ(f.key_file, "/d/store-6162.key");
  EXPECT_EQ(f.cached_key, "/d/key-6162.asc");
  EXPECT_EQ(f.trusted, "/d/trusted-6162");
  EXPECT_EQ(f.spool, "/d/spool-6162.db");
  auto e = store::account_files("/d", "");
  EXPECT_EQ(e.db, "/d/quorvelle-.db");
  EXPECT_EQ(e.key_file, "/d/store-.key");
  EXPECT_EQ(store::set_aside_name("/d/store-6162.key", 42), "/d/store-6162.key.set-aside-42");
}

TEST_F(AccountStore, FirstOpeningWritesAPrivateKeyFileAndAPlaceholderMailbox) {
  auto s = store::open_account_store(files_, sealer_);
  EXPECT_EQ(s.outcome, store::KeyOutcome::NewStore);
  EXPECT_EQ(mode_of(files_.key_file), 0600u);
  EXPECT_EQ(mode_of(files_.db), 0600u);
  // rfind from position 0 can match only at the start, so this means "begins with".
  EXPECT_EQ(read(files_.key_file).rfind("SEALED:alice:", 0), 0u);
  // 64 hex digits are a key of 32 bytes.
  EXPECT_EQ(read(files_.key_file).size(), std::string("SEALED:alice:").size() + 64);
  EXPECT_EQ(s.db.query_int("PRAGMA user_version"), 30);
  EXPECT_EQ(s.db.query_int("SELECT count(*) FROM folders WHERE account_id='quorvelle'"), 7);
  EXPECT_FALSE(fs::exists(files_.key_file.string() + ".tmp"));
}

TEST_F(AccountStore, ReopeningUsesTheSameKeyAndContent) {
  first_open_with_marker();
  const std::string key_file = read(files_.key_file);
  auto s = store::open_account_store(files_, sealer_);
  EXPECT_EQ(s.outcome, store::KeyOutcome::Existing);
  EXPECT_EQ(store::get_kv(s.db, "marker"), "kept");
  EXPECT_EQ(read(files_.key_file), key_file);
  // The one seal is from the first opening; reopening only unseals.
  EXPECT_EQ(sealer_.seals, 1);
}

TEST_F(AccountStore, UnusableKeyFilesAreSetAsideAndANewStoreFollows) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& good)> content;
  };
  // The first two rows miss the 32 bytes of a key by one on either side. The third keeps a good
  // key but changes the owner: `SEALED:alice:` is 13 characters, so substr(13) is the hex alone.
  const Case cases[] = {
      {"31 bytes", [](const std::string&) { return "SEALED:alice:" + std::string(62, 'a'); }},
      {"33 bytes", [](const std::string&) { return "SEALED:alice:" + std::string(66, 'a'); }},
      {"another account's key", [](const std::string& good) { return "SEALED:bob:" + good.substr(13); }},
      {"not UTF-8", [](const std::string&) { return std::string("SEALED:alice:\xff\xfe"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case, because the clock stands still and the names set aside would
    // otherwise collide with those of the case before.
    TempDir dir;
    auto files = store::account_files(dir.path(), "ab");
    {
      // The inner scope closes the store before its files are read and replaced.
      auto s = store::open_account_store(files, sealer_);
      store::set_kv(s.db, "marker", "kept");
    }
    const std::string db_bytes = read(files.db);
    // Closing the last connection folds the write-ahead log back; leave stand-ins so that
    // their fate is visible.
    write(files.wal(), "wal bytes");
    write(files.shm(), "shm bytes");
    write(files.key_file, c.content(read(files.key_file)));
    const std::string bad_key = read(files.key_file);

    auto s = store::open_account_store(files, sealer_);
    EXPECT_EQ(s.outcome, store::KeyOutcome::RecoveredUnusableKeyFile);
    EXPECT_FALSE(store::get_kv(s.db, "marker"));  // a new, empty store
    const std::string suffix = ".set-aside-1750000000";
    // Nothing was deleted: the old key file, database and write-ahead file are kept aside.
    EXPECT_EQ(read(files.key_file.string() + suffix), bad_key);
    // Equal bytes show that the old database was moved as it was, not opened and changed first.
    EXPECT_EQ(read(files.db.string() + suffix), db_bytes);
    EXPECT_EQ(read(files.wal().string() + suffix), "wal bytes");
    EXPECT_EQ(read(files.shm().string() + suffix), "shm bytes");
    EXPECT_EQ(read(files.key_file).rfind("SEALED:alice:", 0), 0u);
  }
}

TEST_F(AccountStore, DatabaseWithoutItsKeyFileIsSetAsideBeforeANewKey) {
  first_open_with_marker();
  const std::string db_bytes = read(files_.db);
  // A newly made key could not decrypt the old database, so the database has to make way before
  // the new store is created.
  fs::remove(files_.key_file);

  auto s = store::open_account_store(files_, sealer_);
  EXPECT_EQ(s.outcome, store::KeyOutcome::RecoveredMissingKeyFile);
  EXPECT_FALSE(store::get_kv(s.db, "marker"));
  EXPECT_EQ(read(files_.db.string() + ".set-aside-1750000000"), db_bytes);
  // And the next opening is an ordinary one.
  s.db.close();
  // The recovery has to leave a key file and a database that belong together.
  EXPECT_EQ(store::open_account_store(files_, sealer_).outcome, store::KeyOutcome::Existing);
}

TEST_F(AccountStore, SetAsideNeverOverwritesAnEarlierSetAside) {
  first_open_with_marker();
  write(files_.key_file, "garbage");
  store::open_account_store(files_, sealer_).db.close();
  write(files_.key_file, "garbage again");
  // The clock has not moved, so this second recovery wants the name the first one took and gets
  // `-2` appended.
  store::open_account_store(files_, sealer_).db.close();
  EXPECT_EQ(read(files_.key_file.string() + ".set-aside-1750000000"), "garbage");
  EXPECT_EQ(read(files_.key_file.string() + ".set-aside-1750000000-2"), "garbage again");
}

TEST_F(AccountStore, KeyFileThatCannotBeReadTouchesNothing) {
  first_open_with_marker();
  // A directory in place of the key file: its metadata reads, its content does not.
  fs::remove(files_.key_file);
  // A key file that exists but cannot be read may still be good, so it is not treated as unusable.
  // A directory makes the read fail for root as well, whom permission bits would not stop.
  fs::create_directory(files_.key_file);
  const auto before = names_in(dir_.path());
  try {
    store::open_account_store(files_, sealer_);
    // FAIL returns from the test and does not throw, so the catch below cannot swallow it.
    FAIL();
  } catch (const util::Error& e) {
    EXPECT_EQ(e.outer(), "read store key file");
  }
  EXPECT_EQ(names_in(dir_.path()), before);
}

TEST_F(AccountStore, SealFailureWritesNoKeyFile) {
  sealer_.fail_seal = true;
  try {
    store::open_account_store(files_, sealer_);
    FAIL();
  } catch (const util::Error& e) {
    EXPECT_EQ(e.outer(), "encrypt store key");
  }
  // Sealing has to succeed before either file is created; a database left without its key file
  // would be set aside at the next opening.
  EXPECT_FALSE(fs::exists(files_.key_file));
  EXPECT_FALSE(fs::exists(files_.db));
}

TEST_F(AccountStore, WrongKeyLeavesKeyFileAndDatabase) {
  first_open_with_marker();
  // A key file that opens but to another store's key (say, restored from another backup).
  std::array<std::uint8_t, 32> other{};
  // 32 bytes under the right owner unseal without error, so the mistake shows only when the
  // database is opened. Nothing is set aside then, as the matching key file may still turn up.
  other.fill(9);
  write(files_.key_file, "SEALED:alice:" + FakeSealer::hex(other));
  const std::string db_bytes = read(files_.db);
  try {
    store::open_account_store(files_, sealer_);
    FAIL();
  } catch (const util::Error& e) {
    EXPECT_EQ(e.outer(), "open encrypted database (wrong key?)");
  }
  EXPECT_EQ(read(files_.db), db_bytes);
  EXPECT_TRUE(fs::exists(files_.key_file));
}

// When the saved session goes into the jar is the service client's rule (net's tests);
// the opening hands over the row as it is, or none.
TEST_F(AccountStore, TheSavedSessionRowIsHandedToTheRestore) {
  std::vector<std::optional<std::string>> handed;
  const store::SessionRestore restore = [&](const std::optional<std::string>& saved) { handed.push_back(saved); };
  // Opens without a restore callback, so it adds nothing to handed.
  first_open_with_marker();
  {
    auto s = store::open_account_store(files_, sealer_, restore);
    store::set_kv(s.db, "session", "{\"name\":\"sid\"}\n");
  }
  // The row written during the previous opening is handed over only now. That opening itself saw
  // no row, hence the nullopt in first place.
  store::open_account_store(files_, sealer_, restore);
  EXPECT_EQ(handed, (std::vector<std::optional<std::string>>{std::nullopt, std::string("{\"name\":\"sid\"}\n")}));
}

// An empty string is valid, as are sequences of two, three and four bytes. The rejected ones
// include `c0 af`, a two-byte spelling of the slash 2f, and `f4 90 80 80`, which would decode to
// 110000 in hex, one past the last code point.
TEST(Utf8, Validation) {
  EXPECT_TRUE(store::is_utf8(""));
  EXPECT_TRUE(store::is_utf8("plain -----BEGIN PGP MESSAGE-----"));
  EXPECT_TRUE(store::is_utf8("Zo\xc3\xab \xe2\x82\xac \xf0\x9f\x98\x80"));
  EXPECT_FALSE(store::is_utf8("\xff"));
  EXPECT_FALSE(store::is_utf8("\xc3"));              // truncated
  EXPECT_FALSE(store::is_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(store::is_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(store::is_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
}

}  // namespace
