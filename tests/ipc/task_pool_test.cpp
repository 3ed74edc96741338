/*
 * Checks that two tasks of one pool can overlap and that a task which throws does not cost the
 * pool its worker. Results and waits go through the futures of submit, while the throws of spawned
 * tasks are looked for in the captured log.
 */
#include "ipc/task_pool.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "ipc/log_capture.h"
#include "util/error.h"

namespace {

TEST(TaskPool, RunsTasksInParallel) {
  ipc::TaskPool pool("p", 2);
  std::promise<void> first_started, release;
  auto rel = release.get_future().share();
  auto a = ipc::submit(pool, [&] {
    first_started.set_value();
    rel.wait();
    return 1;
  });
  first_started.get_future().wait();
  // The second task runs while the first still waits.
  auto b = ipc::submit(pool, [] { return 2; });
  // With a single worker this would hang: b would queue behind a, which waits for the release that
  // comes only on the next line.
  EXPECT_EQ(b.get(), 2);
  release.set_value();
  EXPECT_EQ(a.get(), 1);
}

TEST(TaskPool, AThrowOfAnyKindIsLoggedAndTheWorkerGoesOn) {
  ipc_test::LogCapture log;
  {
    ipc::TaskPool pool("qv-one", 1);
    pool.spawn([] { throw util::Error("root cause").context("outer step"); });
    pool.spawn([] { throw std::runtime_error("plain"); });
    pool.spawn([] { throw 42; });
    // The single worker survived all three and still runs work.
    EXPECT_EQ(ipc::submit(pool, [] { return 3; }).get(), 3);
  }
  const std::string text = log.text();
  for (const char* line : {"task on qv-one failed: outer step: root cause", "task on qv-one failed: plain",
                           "task on qv-one failed: a throw that is no exception"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

}  // namespace
