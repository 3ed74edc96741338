// A process killed (SIGKILL) in the middle of a migration: the next opening finishes the
// migrations and no row is lost. The crash trials kill the opening at random moments.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "store/maintenance.h"
#include "store/open.h"
#include "store/schema.h"
#include "store_test_util.h"
#include "support/crash_trial.h"

namespace {

using store_test::TempDir;
using store_test::test_key;

constexpr int kMessages = 3000;

// A store at version 14 holding messages, files and settings.
void make_v14_store(const std::filesystem::path& path, const std::array<std::uint8_t, 32>& key) {
  auto db = store::open(path, key);  // a current store, then taken back to the old shape
  db.exec("DROP TRIGGER messages_fts_ai; DROP TRIGGER messages_fts_ad; DROP TRIGGER messages_fts_au;"
          "DROP TABLE messages_fts; DROP TABLE deletion_log; DROP TABLE doc_edits;"
          "DROP TABLE share_wraps; DROP TABLE pinned_keys;"
          "ALTER TABLE messages DROP COLUMN server_purged_at; ALTER TABLE accounts DROP COLUMN suspended;"
          "PRAGMA user_version = 14;");
  store::ensure_quorvelle_account(db);
  db.transaction([&] {
    auto st = db.prepare(
        "INSERT INTO messages(id,account_id,folder_id,received_at,from_email,subject,body_plaintext) "
        "VALUES(?1,'quorvelle','inbox',?2,'a@example.org',?3,?4)");
    for (int i = 0; i < kMessages; ++i) {
      st.reset();
      st.bind_all("m" + std::to_string(i), std::to_string(1000000 + i), "subject word" + std::to_string(i % 97),
                  "body text number " + std::to_string(i));
      st.run();
    }
  });
  db.exec("INSERT INTO kv(key,value) VALUES('session','s'), ('sync_cursor','9')");
}

// Runs the opening in a child process that kills itself inside migration `version`,
// after the step's work and before its commit.
void open_and_die_in(const std::filesystem::path& path, const std::array<std::uint8_t, 32>& key,
                     std::int64_t version) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    store::OpenOptions opts;
    opts.before_migration_commit = [version](std::int64_t v) {
      if (v == version) ::raise(SIGKILL);
    };
    try {
      store::open(path, key, opts);
    } catch (...) {
    }
    ::_exit(3);  // not reached when the kill happened
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited normally";
  ASSERT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(StoreKill, KilledMidMigrationResumesWithoutLosingRows) {
  for (std::int64_t version : {15, 18, 26, 30}) {
    SCOPED_TRACE(version);
    TempDir dir;
    auto key = test_key();
    make_v14_store(dir / "s.db", key);
    open_and_die_in(dir / "s.db", key, version);

    auto db = store::open(dir / "s.db", key);
    EXPECT_EQ(store::user_version(db), 30);
    EXPECT_EQ(db.query_int("SELECT count(*) FROM messages"), kMessages);
    EXPECT_EQ(db.query_int("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'body'"), kMessages);
    EXPECT_EQ(db.query_opt_text("SELECT value FROM kv WHERE key='sync_cursor'"), "9");
    auto report = store::check_integrity(db);
    EXPECT_TRUE(report.ok) << report.detail;
  }
}

// Killed at random points of the migrations from version 14: the next opening always ends
// at the current version with every row, every setting and a sound file.
TEST(StoreKill, CrashTrials) {
  TempDir dir;
  auto key = test_key();
  make_v14_store(dir / "template.db", key);
  std::filesystem::path path;
  crash_trial::run(
      "store_migration",
      [&](int i) {
        path = dir / ("trial-" + std::to_string(i) + ".db");
        std::filesystem::copy_file(dir / "template.db", path);
      },
      [&](const crash_trial::Acker& ack) {
        auto db = store::open(path, key);
        ack.ack("version " + std::to_string(store::user_version(db)));
      },
      [&](const crash_trial::Outcome& o) -> std::size_t {
        if (!o.killed) EXPECT_EQ(o.acked, std::vector<std::string>{"version 30"});
        auto db = store::open(path, key);
        EXPECT_EQ(store::user_version(db), 30);
        EXPECT_EQ(db.query_int("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'body'"), kMessages);
        EXPECT_EQ(db.query_opt_text("SELECT value FROM kv WHERE key='sync_cursor'"), "9");
        auto report = store::check_integrity(db);
        EXPECT_TRUE(report.ok) << report.detail;
        return static_cast<std::size_t>(kMessages - db.query_int("SELECT count(*) FROM messages"));
      });
}

}  // namespace
