// container/internal/worker_pool.h: a small pool of threads for the bulk copies, which code
// and check blocks on several cores while the calling thread reads, writes and reports in chain
// order. Internal to container/.
#pragma once

#ifndef AUTOUPDATER_CONTAINER_INTERNAL
#error "container/internal/worker_pool.h belongs to container/; include its door header instead"
#endif

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace container {

class WorkerPool {
 public:
  explicit WorkerPool(std::int32_t threads) {
    for (std::int32_t i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
  }
  // Tasks not started yet are dropped (their futures report a broken promise); running ones
  // finish first, so nothing they use may go away before the pool does.
  ~WorkerPool() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      queue_.clear();
    }
    ready_.notify_all();
    for (auto& worker : workers_) worker.join();
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a worker; its result, or what it threw, comes back through the future.
  template <typename Task>
  std::future<std::invoke_result_t<Task>> Submit(Task task) {
    auto job = std::make_shared<std::packaged_task<std::invoke_result_t<Task>()>>(std::move(task));
    auto result = job->get_future();
    {
      std::lock_guard lock(mutex_);
      queue_.emplace_back([job] { (*job)(); });
    }
    ready_.notify_one();
    return result;
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace container
