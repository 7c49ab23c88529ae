/*
 * Checks that the pool grows while its tasks block, shrinks to its resident threads once idle, and
 * hands back an error when no thread can be started. The last check runs in a child process,
 * because it caps the address space of the whole process.
 */
#include "core/worker_pool.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "sanitized.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, ExtraThreadsEndWhenIdleAndResidentOnesStay) {
  WorkerPool pool(1, 50ms);
  std::mutex lock;
  std::condition_variable changed;
  std::size_t started = 0;
  bool go = false;
  // Each task holds its thread until go is set, so all four can only have started if four threads
  // exist at once. Waiting releases the lock, which lets the next task count itself.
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
  // Extra threads leave in their own time after 50 ms idle, so the count is polled.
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

// Runs in a process of its own: it leaves the process no room for another thread's stack.
[[noreturn]] void submit_without_room_for_a_thread() {
  WorkerPool pool(1);
  std::ifstream status("/proc/self/status");
  rlim_t used = 0;
  for (std::string line; std::getline(status, line);) {
    // The kernel gives VmSize in kB, hence the factor 1024.
    if (line.starts_with("VmSize:")) used = std::stoul(line.substr(7)) * 1024;
  }
  // 1 MiB above present use, too little for a thread stack of the usual default size.
  const rlimit room{used + (1 << 20), used + (1 << 20)};
  ::setrlimit(RLIMIT_AS, &room);
  // Should the task run after all, the process ends with 3 and the test fails.
  const Expected<> submitted = pool.submit([] { std::_Exit(3); });
  std::fprintf(stderr, "%s\n", submitted ? "accepted" : submitted.error().c_str());
  // Success also needs VmSize to have been read; otherwise the limit would not have been tied to
  // real use.
  std::_Exit(used > 0 && !submitted && pool.threads() == 0 ? 0 : 1);
}

TEST(WorkerPool, RefusesATaskWhenNoThreadCanStart) {
  if (VELMORA_SANITIZED) GTEST_SKIP() << "the sanitizers reserve address space of their own";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(submit_without_room_for_a_thread(), ::testing::ExitedWithCode(0),
              "no thread to run it: ");
}

}  // namespace
}  // namespace velmora
