// Crash trials: a workload runs in a forked child and reports every item it has been
// answered for ("acknowledged") on a pipe, one line each; the parent kills it with SIGKILL
// at a random moment, and the suite then reopens what the child left and checks that every
// acknowledged item is there and nothing is half-written.
//
// The first trial runs to the end unkilled and measures how long the workload takes; each
// later trial kills after a uniformly drawn delay within that time, so the kills spread
// over the whole run (and a few land after it ended). A test runs `trials()` trials: a
// handful by default, QV_CRASH_TRIALS=n in the environment for the long runs of
// bench/reliability/crash_trials. QV_CRASH_SEED=s repeats a run's kill points; the seed is
// printed with the figures.
//
// Only the forking thread lives on in the child: the workload opens its own store and
// clients there, and ends with _exit (no destructors, no leak check of the parent's heap).
// A killed child never cleans up after itself, so each child gets a temporary folder of
// its own (TMPDIR, which std::filesystem::temp_directory_path follows) that the parent
// removes once the child is gone.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace crash_trial {

// The child's side of the pipe: `ack` once an item is durable by the workload's promise.
class Acker {
 public:
  explicit Acker(int fd) : fd_(fd) {}
  void ack(std::string_view item) const {
    std::string line(item);
    line += '\n';  // lines stay under PIPE_BUF, so each arrives whole or not at all
    if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(3);
  }

 private:
  int fd_;
};

struct Outcome {
  bool killed = false;  // false: the workload ran to its end
  std::vector<std::string> acked;
};

// Runs `work` in a child and kills it after `delay` (none: lets it finish, up to `limit`),
// or as soon as `kill_at_acks` items (when not 0) were acknowledged.
inline Outcome run_once(const std::function<void(const Acker&)>& work, std::optional<std::chrono::microseconds> delay,
                        std::chrono::seconds limit = std::chrono::seconds(120), std::size_t kill_at_acks = 0) {
  Outcome out;
  std::string tmp = (std::filesystem::temp_directory_path() / "qv-crash-child-XXXXXX").string();
  if (!::mkdtemp(tmp.data())) {
    ADD_FAILURE() << "mkdtemp";
    return out;
  }
  struct RemoveTmp {
    const std::string& dir;
    ~RemoveTmp() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remove_tmp{tmp};
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe";
    return out;
  }
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork";
    return out;
  }
  if (pid == 0) {
    ::close(fds[0]);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    try {
      work(Acker(fds[1]));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "crash trial workload failed: %s\n", e.what());
      ::_exit(2);
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + (delay ? std::chrono::duration_cast<clock::duration>(*delay)
                                              : std::chrono::duration_cast<clock::duration>(limit));
  std::string buf;
  char piece[4096];
  bool eof = false;
  while (!eof) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left < 0) break;
    pollfd p{fds[0], POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    ssize_t n = ::read(fds[0], piece, sizeof piece);
    if (n <= 0) eof = true;
    else buf.append(piece, static_cast<std::size_t>(n));
    if (kill_at_acks && static_cast<std::size_t>(std::count(buf.begin(), buf.end(), '\n')) >= kill_at_acks) break;
  }
  if (!eof) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (ssize_t n; (n = ::read(fds[0], piece, sizeof piece)) > 0;) buf.append(piece, static_cast<std::size_t>(n));
  ::close(fds[0]);
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), SIGKILL) << "the workload died of another signal";
    out.killed = true;
  } else {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the workload failed: status " << status;
    if (!delay && !kill_at_acks) {
      EXPECT_TRUE(eof) << "the workload ran past its limit";
    }
  }
  std::size_t start = 0;
  for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1)
    out.acked.push_back(buf.substr(start, nl - start));
  return out;
}

inline int trials(int by_default = 4) {
  const char* v = std::getenv("QV_CRASH_TRIALS");
  return v && std::atoi(v) > 0 ? std::atoi(v) : by_default;
}

struct Figures {
  int trials = 0;
  int killed = 0;
  std::size_t acked = 0;
  std::size_t lost = 0;  // counted by the check
};

// Runs `trials()` trials of one workload. `prepare(i)` makes the starting state in the
// parent, `work` runs in the child, `check(outcome)` reopens and checks in the parent and
// answers how many acknowledged items were missing (it records its own failures too).
inline Figures run(const char* name, const std::function<void(int)>& prepare,
                   const std::function<void(const Acker&)>& work,
                   const std::function<std::size_t(const Outcome&)>& check) {
  std::uint64_t seed = std::random_device{}();
  if (const char* s = std::getenv("QV_CRASH_SEED")) seed = std::strtoull(s, nullptr, 10);
  std::mt19937_64 rng(seed);
  Figures f;
  const int n = trials();
  std::chrono::microseconds span{0};
  for (int i = 0; i < n && !::testing::Test::HasFatalFailure(); ++i) {
    SCOPED_TRACE(std::string(name) + " trial " + std::to_string(i) + " seed " + std::to_string(seed));
    prepare(i);
    std::optional<std::chrono::microseconds> delay;
    auto t0 = std::chrono::steady_clock::now();
    if (i > 0) delay = std::chrono::microseconds(std::uniform_int_distribution<long long>(0, span.count())(rng));
    Outcome o = run_once(work, delay);
    if (i == 0) {
      span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
      span += span / 10;
    }
    ++f.trials;
    f.killed += o.killed ? 1 : 0;
    f.acked += o.acked.size();
    f.lost += check(o);
  }
  std::printf("crash trials %s: %d trials, %d killed, %zu acknowledged items, %zu lost (seed %llu, run %.0f ms)\n", name,
              f.trials, f.killed, f.acked, f.lost, static_cast<unsigned long long>(seed), span.count() / 1000.0);
  ::testing::Test::RecordProperty(std::string(name) + "_lost", static_cast<int>(f.lost));
  EXPECT_EQ(f.lost, 0u);
  return f;
}

}  // namespace crash_trial
