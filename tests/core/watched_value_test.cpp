/*
 * Checks the sender and receiver pair from make_watched: a wait ends at a publication not yet
 * seen, at its deadline or at a stop request.
 */
#include "core/watched_value.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace velmora {
namespace {

using namespace std::chrono_literals;

TEST(WatchedValue, PublicationsAreNeverLostAndSeveralEndOneWait) {
  auto [tx, rx] = make_watched(1);
  // A function, so that each wait gets a fresh 50 ms.
  const auto soon = [] { return std::chrono::steady_clock::now() + 50ms; };
  EXPECT_FALSE(rx.wait_until(soon())) << "the initial value counts as seen";
  tx.publish(2);
  EXPECT_EQ(rx.current(), 2);
  EXPECT_EQ(rx.current(), 2) << "reading does not move the mark";
  tx.publish(3);
  EXPECT_TRUE(rx.wait_until(soon())) << "published while nobody waited";
  EXPECT_EQ(rx.current(), 3);
  EXPECT_FALSE(rx.wait_until(soon())) << "two publications end one wait";
}

TEST(WatchedValue, WaitEndsAtAPublicationFromAnotherThread) {
  auto [tx, rx] = make_watched(std::string("a"));
  std::jthread publisher([&tx] {
    std::this_thread::sleep_for(100ms);
    tx.publish("b");
  });
  // The publication comes after about 100 ms; the 10 s only bound a failing run.
  EXPECT_TRUE(rx.wait_until(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(rx.current(), "b");
}

TEST(WatchedValue, StopEndsAnEndlessWait) {
  auto [tx, rx] = make_watched(0);
  std::stop_source stop;
  std::jthread stopper([&stop] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  // False tells a stop from a publication, which would give true.
  EXPECT_FALSE(rx.wait_changed(stop.get_token()));
  EXPECT_EQ(tx.current(), 0);
}

}  // namespace
}  // namespace velmora
