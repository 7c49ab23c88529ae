#pragma once

#include <chrono>

namespace velmora {

// A monotonic clock that keeps counting while the machine is suspended: the scheduler's
// interval is time that passed for the user, and std::chrono::steady_clock stops during
// suspend on Linux.
struct BootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept;
};

}  // namespace velmora
