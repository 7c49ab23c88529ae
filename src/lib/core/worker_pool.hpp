#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "core/expected.hpp"

namespace velmora {

// Threads for short tasks: tray cycles and page updates. A task never waits for another: when
// every thread is busy a new one starts. Up to `resident` threads stay once started; the others
// end after `linger` without work, so an idle pool holds no timer and wakes no thread.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t resident,
                      std::chrono::milliseconds linger = std::chrono::seconds(30));
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Waits for the tasks already running; tasks not yet started are dropped.
  ~WorkerPool();

  // Refuses the task only when no thread can be started and none exists to take it later: the
  // caller says so where it can, rather than an exception crossing a main loop's callback.
  Expected<> submit(std::function<void()> task);

  // Threads that exist now, running a task or waiting for one.
  std::size_t threads() const;

 private:
  using Threads = std::list<std::thread>;
  void work(Threads::iterator self);
  void join_finished();

  const std::size_t resident_;
  const std::chrono::milliseconds linger_;
  mutable std::mutex lock_;
  std::condition_variable ready_;
  // All guarded by lock_.
  std::deque<std::function<void()>> tasks_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  Threads threads_;
  Threads finished_;  // ended by themselves, not yet joined
};

}  // namespace velmora
