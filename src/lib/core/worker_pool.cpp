#include "worker_pool.hpp"

#include <system_error>

namespace velmora {

WorkerPool::WorkerPool(std::size_t resident, std::chrono::milliseconds linger)
    : resident_(resident), linger_(linger) {}

WorkerPool::~WorkerPool() {
  Threads running;
  Threads finished;
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
    tasks_.clear();
    running.swap(threads_);
    finished.swap(finished_);
  }
  ready_.notify_all();
  for (auto& thread : running) thread.join();
  for (auto& thread : finished) thread.join();
}

Expected<> WorkerPool::submit(std::function<void()> task) {
  join_finished();
  std::lock_guard guard(lock_);
  tasks_.push_back(std::move(task));
  if (idle_ >= tasks_.size()) {
    ready_.notify_one();
    return {};
  }
  // The thread takes the lock first thing, so it sees its own handle in place.
  const auto self = threads_.emplace(threads_.end());
  try {
    *self = std::thread([this, self] { work(self); });
  } catch (const std::system_error& error) {
    threads_.erase(self);
    // Out of threads: the task waits for a busy one, unless there is none at all.
    if (threads_.empty()) {
      tasks_.pop_back();
      return failure(std::string("no thread to run it: ") + error.what());
    }
  }
  return {};
}

std::size_t WorkerPool::threads() const {
  std::lock_guard guard(lock_);
  return threads_.size();
}

void WorkerPool::join_finished() {
  Threads finished;
  {
    std::lock_guard guard(lock_);
    finished.swap(finished_);
  }
  // These threads have left work() already or are about to; joining takes no time.
  for (auto& thread : finished) thread.join();
}

void WorkerPool::work(Threads::iterator self) {
  std::unique_lock guard(lock_);
  for (;;) {
    ++idle_;
    const auto has_work = [&] { return stopping_ || !tasks_.empty(); };
    // The first `resident` threads wait without a deadline, the rest end when it passes.
    bool woken = true;
    if (threads_.size() <= resident_) {
      ready_.wait(guard, has_work);
    } else {
      woken = ready_.wait_for(guard, linger_, has_work);
    }
    --idle_;
    if (stopping_) return;  // the destructor holds this thread's handle and joins it
    if (!woken) {
      if (threads_.size() > resident_) {
        finished_.splice(finished_.end(), threads_, self);
        return;
      }
      continue;  // others ended meanwhile: this one is resident now
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    guard.unlock();
    task();
    task = nullptr;  // the task's captures go before the lock is taken again
    guard.lock();
  }
}

}  // namespace velmora
