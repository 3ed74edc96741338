// Runners of work off the calling thread: the command runner that carries out
// asynchronous commands, and a separate blocking runner for work that waits (a dialog's
// answer, key generation), so that waiting never starves the command workers.
//
// `TaskPool` is the default runner: a fixed set of named worker threads. A task that
// throws never ends its worker nor the process: the pool logs the throw and goes on (the
// dispatcher has already turned a command's throw into its error answer).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ipc {

class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  virtual void spawn(std::function<void()> task) = 0;
};

// Runs `f` on `runner` and answers a future of its result (or of what it threw).
template <typename F>
auto submit(TaskRunner& runner, F f) -> std::future<decltype(f())> {
  auto p = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
  auto fut = p->get_future();
  runner.spawn([p] { (*p)(); });
  return fut;
}

class TaskPool final : public TaskRunner {
 public:
  // `threads` 0 picks the number of processors (at least 2).
  explicit TaskPool(std::string name, std::size_t threads = 0);
  ~TaskPool() override;  // finishes queued tasks, then joins
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void spawn(std::function<void()> task) override;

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

}  // namespace ipc
