// Worker pools: the multi-threaded pool that runs asynchronous commands and a separate
// blocking pool for work that waits (a dialog's answer, a long file operation), so that
// waiting never starves the command workers. Tasks that throw are reported as panics.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatcher.h"

namespace shell {

class TaskPool final : public app::TaskRunner {
 public:
  // `threads` 0 picks the number of processors (at least 2).
  explicit TaskPool(std::string name, std::size_t threads = 0);
  ~TaskPool() override;  // finishes queued tasks, then joins
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void spawn(std::function<void()> task) override;

  // Runs `f` on the pool and answers a future of its result.
  template <typename F>
  auto submit(F f) -> std::future<decltype(f())> {
    auto p = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
    auto fut = p->get_future();
    spawn([p] { (*p)(); });
    return fut;
  }

  std::size_t size() const { return workers_.size(); }

 private:
  void work();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::string name_;
};

// The process-wide blocking pool (made on first use).
TaskPool& blocking_pool();

}  // namespace shell
