/*
 * Runs queued tasks on a fixed set of threads that share one queue, one mutex and one condition
 * variable. Tasks start in the order they were queued, but with several workers they may finish in
 * another.
 */
#include "ipc/task_pool.h"

#include <algorithm>

#include "applog/applog.h"
#include "util/error.h"
#include "util/panic.h"

namespace ipc {

TaskPool::TaskPool(std::string name, std::size_t threads) : name_(std::move(name)) {
  if (threads == 0) threads = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  // Threads start in the constructor's body, once all members are initialized, because `work`
  // reads `name_`, which is declared after `workers_`.
  for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : workers_) t.join();
}

void TaskPool::spawn(std::function<void()> task) {
  {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void TaskPool::work() {
  util::set_thread_name(name_);
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
      // An empty queue here means stopping; while tasks remain, workers keep draining them even
      // after `stopping_` is set.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (const util::Error& e) {
      applog::log("task on " + name_ + " failed: " + e.chain());
    } catch (const std::exception& e) {
      applog::log("task on " + name_ + " failed: " + e.what());
    } catch (...) {
      applog::log("task on " + name_ + " failed: a throw that is no exception");
    }
  }
}

}  // namespace ipc
