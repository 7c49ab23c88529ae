#include "core/worker_pool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace velmora {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, ExtraThreadsEndWhenIdleAndResidentOnesStay) {
  WorkerPool pool(1, 50ms);
  std::mutex lock;
  std::condition_variable changed;
  std::size_t started = 0;
  bool go = false;
  const auto blocking_task = [&] {
    std::unique_lock guard(lock);
    ++started;
    changed.notify_all();
    changed.wait_for(guard, 10s, [&] { return go; });
  };
  for (int i = 0; i < 4; ++i) pool.submit(blocking_task);
  {
    std::unique_lock guard(lock);
    EXPECT_TRUE(changed.wait_for(guard, 10s, [&] { return started == 4; }));
    EXPECT_EQ(pool.threads(), 4u) << "four tasks, four threads";
    go = true;
    changed.notify_all();
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pool.threads() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(pool.threads(), 1u);

  // The resident thread takes the next task without starting another.
  std::promise<void> ran;
  pool.submit([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pool.threads(), 1u);
}

}  // namespace
}  // namespace velmora
