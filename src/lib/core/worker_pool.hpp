#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora {

// A few threads for short tasks: tray cycles and page updates.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Waits for the tasks already running; tasks not yet started are dropped.
  ~WorkerPool();

  void submit(std::function<void()> task);

 private:
  void work(std::stop_token stop);

  std::mutex lock_;
  std::condition_variable_any ready_;
  std::deque<std::function<void()>> tasks_;  // guarded by lock_
  std::vector<std::jthread> threads_;
};

}  // namespace velmora
