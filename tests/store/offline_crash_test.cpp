// A process killed while it queues operations: after reopening, every operation id it had
// been answered is in the outbox, and no row is half-written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include "store/offline_queue.h"
#include "store/open.h"
#include "store/outbox.h"
#include "store/store_test_util.h"
#include "support/crash_trial.h"

namespace {

// The child: queue operations forever, reporting each answered id on `fd` as "<n> <id>\n".
[[noreturn]] void enqueue_forever(const std::filesystem::path& path, int fd) {
  try {
    auto db = store::open(path, store_test::test_key());
    for (long n = 0; n < 10'000'000; ++n) {
      std::string payload = R"({"id":"msg-)" + std::to_string(n) + R"(","flag":"red","pad":")" +
                            std::string(static_cast<std::size_t>(n % 700), 'x') + "\"}";
      std::string id = store::enqueue_op(db, nullptr, "flag", payload);
      std::string line = std::to_string(n) + " " + id + "\n";
      if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(3);
    }
  } catch (...) {
    ::_exit(2);
  }
  ::_exit(0);
}

TEST(OutboxCrash, EveryAcknowledgedOperationSurvivesSigkill) {
  store_test::TempDir dir;
  const auto path = dir / "crash.db";
  { store::open(path, store_test::test_key()); }  // created before the child starts

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    enqueue_forever(path, fds[1]);
  }
  ::close(fds[1]);

  std::string acked;
  auto lines = [&] { return std::count(acked.begin(), acked.end(), '\n'); };
  char buf[4096];
  while (lines() < 400) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    ASSERT_GT(n, 0) << "child stopped early";
    acked.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // Lines the child finished writing before it died were acknowledged too.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) acked.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  acked.erase(acked.rfind('\n') + 1);

  std::map<long, std::string> expected;  // n -> op id
  std::istringstream in(acked);
  long n;
  std::string id;
  while (in >> n >> id) expected[n] = id;
  ASSERT_GE(expected.size(), 400u);

  auto db = store::open(path, store_test::test_key());
  EXPECT_EQ(db.query_opt_text("PRAGMA integrity_check"), "ok");
  auto rows = store::list_outbox(db);
  ASSERT_GE(rows.size(), expected.size());
  const std::regex hex("[0-9a-f]{32}");
  std::map<std::string, long> seen;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    // Rows are whole: the payload the child wrote for the i-th operation, byte for byte.
    std::string want = R"({"id":"msg-)" + std::to_string(i) + R"(","flag":"red","pad":")" +
                       std::string(i % 700, 'x') + "\"}";
    EXPECT_EQ(r.payload_json, want) << "row " << i;
    EXPECT_EQ(r.kind, "flag");
    EXPECT_EQ(r.attempts, 0);
    EXPECT_TRUE(std::regex_match(r.op_id, hex)) << r.op_id;
    EXPECT_TRUE(seen.emplace(r.op_id, static_cast<long>(i)).second) << "repeated op id " << r.op_id;
    if (i > 0) {
      EXPECT_GT(r.id, rows[i - 1].id);
    }
  }
  for (const auto& [k, op] : expected) {
    auto it = seen.find(op);
    ASSERT_NE(it, seen.end()) << "acknowledged operation " << k << " lost";
    EXPECT_EQ(it->second, k) << "operation " << k << " out of order";
  }
}

}  // namespace

namespace {

std::string trial_payload(long n) {
  return R"({"id":"msg-)" + std::to_string(n) + R"(","flag":"red","pad":")" +
         std::string(static_cast<std::size_t>(n % 300), 'x') + "\"}";
}

// Killed at random points while it queues: every answered id is in the outbox once, whole
// and in order; an unkilled run holds all of them.
TEST(OutboxCrash, CrashTrials) {
  store_test::TempDir dir;
  constexpr long kOps = 800;
  std::filesystem::path path;
  crash_trial::run(
      "outbox_enqueue",
      [&](int i) {
        path = dir / ("trial-" + std::to_string(i) + ".db");
        store::open(path, store_test::test_key());
      },
      [&](const crash_trial::Acker& ack) {
        auto db = store::open(path, store_test::test_key());
        for (long n = 0; n < kOps; ++n) ack.ack(std::to_string(n) + " " + store::enqueue_op(db, nullptr, "flag", trial_payload(n)));
      },
      [&](const crash_trial::Outcome& o) -> std::size_t {
        auto db = store::open(path, store_test::test_key());
        EXPECT_EQ(db.query_opt_text("PRAGMA integrity_check"), "ok");
        auto rows = store::list_outbox(db);
        std::map<std::string, std::size_t> at;
        for (std::size_t i = 0; i < rows.size(); ++i) {
          EXPECT_EQ(rows[i].payload_json, trial_payload(static_cast<long>(i))) << "row " << i;
          EXPECT_TRUE(at.emplace(rows[i].op_id, i).second) << "repeated op id " << rows[i].op_id;
        }
        if (!o.killed) EXPECT_EQ(rows.size(), static_cast<std::size_t>(kOps));
        std::size_t lost = 0;
        for (const auto& line : o.acked) {
          auto sp = line.find(' ');
          auto it = at.find(line.substr(sp + 1));
          if (it == at.end() || std::to_string(it->second) != line.substr(0, sp)) ++lost;
        }
        return lost;
      });
}

}  // namespace
