// A pull killed while it applies a large batch: after reopening, the store holds the earlier
// batch with its cursor and nothing of the interrupted one. A pull killed just after it
// reported the batch applied keeps that batch and its cursor.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <unistd.h>

#include <csignal>

#include "syncing/fixture.h"
#include "syncing/pull.h"
#include "support/crash_trial.h"

namespace {

using namespace sync_test;
namespace qs = syncing;

qs::DeltaResponse make_batch(const std::string& prefix, int n, const std::string& blob, std::int64_t next) {
  qs::DeltaResponse b;
  for (int i = 0; i < n; ++i) {
    qs::DeltaMessage m;
    m.id = prefix + std::to_string(i);
    m.folder = "inbox";
    m.mailbox_id = "acct";
    m.received_at = "2025-06-01T10:00:00Z";
    m.headers_blob = blob;
    b.changes.push_back(std::move(m));
  }
  b.tombstones.push_back({prefix + "0"});
  b.next_seq = next;
  return b;
}

int g_rows_left = 0;

void kill_after_rows(void*, int, const char*, const char* table, sqlite3_int64) {
  if (std::string_view(table) == "messages" && --g_rows_left == 0) std::raise(SIGKILL);
}

int kill_at_commit(void*) {
  std::raise(SIGKILL);
  return 0;
}

enum class KillAt { MidBatch, Commit, AfterAck };

class PullKillTest : public ::testing::TestWithParam<KillAt> {};

TEST_P(PullKillTest, TheBatchStandsOrFallsWhole) {
  store_test::TempDir dir;
  GpgKey key;
  const std::string blob = key.encrypt(R"({"from":[{"email":"bulk@example.org"}],"subject":"bulk"})");
  const auto path = dir / "store.db";
  {
    auto db = store::open(path, store_test::test_key());
    db.run("INSERT INTO accounts(id,label,address,kind) VALUES('acct','Work','me@example.org','quorvelle_box')");
    auto session = key.unlock();
    qs::apply_batch(db, session, make_batch("first-", 40, blob, 100));
  }

  int ack[2];
  ASSERT_EQ(::pipe(ack), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ack[0]);
    auto db = store::open(path, store_test::test_key());
    auto session = key.unlock();
    if (GetParam() == KillAt::MidBatch) {
      g_rows_left = 300;
      sqlite3_update_hook(db.handle(), kill_after_rows, nullptr);
    } else if (GetParam() == KillAt::Commit) {
      sqlite3_commit_hook(db.handle(), kill_at_commit, nullptr);
    }
    qs::apply_batch(db, session, make_batch("second-", 600, blob, 200));
    if (GetParam() != KillAt::AfterAck) std::_Exit(3);  // not reached: the kill comes first
    // Tell the parent the batch is applied, then wait for the kill with the store open.
    if (::write(ack[1], "A", 1) != 1) std::_Exit(4);
    for (;;) ::pause();
  }
  ::close(ack[1]);
  char got = 0;
  bool acknowledged = ::read(ack[0], &got, 1) == 1;
  ::close(ack[0]);
  if (acknowledged) ::kill(pid, SIGKILL);
  EXPECT_EQ(acknowledged, GetParam() == KillAt::AfterAck);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  const bool kept = GetParam() == KillAt::AfterAck;
  auto db = store::open(path, store_test::test_key());
  EXPECT_EQ(db.query_int("SELECT count(*) FROM messages WHERE id LIKE 'first-%'"), 40);
  EXPECT_EQ(db.query_int("SELECT count(*) FROM messages WHERE id LIKE 'second-%'"), kept ? 600 : 0);
  EXPECT_EQ(db.query_int("SELECT count(*) FROM messages WHERE server_purged_at IS NOT NULL"), kept ? 2 : 1);
  EXPECT_EQ(store::get_kv(db, "sync_cursor"), kept ? "200" : "100");
  EXPECT_EQ(db.query_opt_text("PRAGMA quick_check"), "ok");
}

INSTANTIATE_TEST_SUITE_P(Points, PullKillTest, ::testing::Values(KillAt::MidBatch, KillAt::Commit, KillAt::AfterAck),
                         [](const auto& info) {
                           return info.param == KillAt::MidBatch ? "MidBatch"
                                  : info.param == KillAt::Commit ? "AtCommit"
                                                                 : "AfterAck";
                         });

// Killed at random points of a run of batches: every batch whose apply_batch returned is
// there with its rows, each batch is whole or absent, the applied ones are a prefix of the
// run, and the cursor is that of the last one applied.
TEST(PullCrash, CrashTrials) {
  store_test::TempDir dir;
  GpgKey key;
  const std::string blob = key.encrypt(R"({"from":[{"email":"bulk@example.org"}],"subject":"bulk"})");
  constexpr int kBatches = 12, kRows = 40;
  std::filesystem::path path;
  crash_trial::run(
      "feed_apply",
      [&](int i) {
        path = dir / ("trial-" + std::to_string(i) + ".db");
        auto db = store::open(path, store_test::test_key());
        db.run("INSERT INTO accounts(id,label,address,kind) VALUES('acct','Work','me@example.org','quorvelle_box')");
      },
      [&](const crash_trial::Acker& ack) {
        auto db = store::open(path, store_test::test_key());
        auto session = key.unlock();
        for (int b = 0; b < kBatches; ++b) {
          qs::apply_batch(db, session, make_batch("b" + std::to_string(b) + "-", kRows, blob, (b + 1) * 10));
          ack.ack(std::to_string(b));
        }
      },
      [&](const crash_trial::Outcome& o) -> std::size_t {
        auto db = store::open(path, store_test::test_key());
        EXPECT_EQ(db.query_opt_text("PRAGMA quick_check"), "ok");
        int applied = 0;  // the length of the prefix of whole batches
        for (int b = 0; b < kBatches; ++b) {
          auto rows = db.query_int("SELECT count(*) FROM messages WHERE id LIKE 'b" + std::to_string(b) + "-%'");
          EXPECT_TRUE(rows == 0 || rows == kRows) << "batch " << b << " half-written: " << rows;
          if (rows == kRows && applied == b) ++applied;
          else EXPECT_EQ(rows, 0) << "batch " << b << " applied after a missing one";
        }
        auto cursor = store::get_kv(db, "sync_cursor");
        EXPECT_EQ(cursor.value_or(""), applied ? std::to_string(applied * 10) : "");
        if (!o.killed) EXPECT_EQ(applied, kBatches);
        std::size_t lost = 0;
        for (const auto& b : o.acked)
          if (std::stoi(b) >= applied) ++lost;
        return lost;
      });
}

}  // namespace
