#include "core/boot_clock.hpp"

#include <time.h>

namespace velmora {

BootClock::time_point BootClock::now() noexcept {
  timespec now{};
#ifdef CLOCK_BOOTTIME
  clock_gettime(CLOCK_BOOTTIME, &now);
#else
  // Elsewhere (macOS) the monotonic clock already counts time asleep.
  clock_gettime(CLOCK_MONOTONIC, &now);
#endif
  return time_point(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
}

}  // namespace velmora
