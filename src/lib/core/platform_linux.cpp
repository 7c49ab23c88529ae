// Linux: XDG folders, an XDG autostart entry, and a clock that counts time asleep.
#include <time.h>

#include <cstdlib>

#include "core/autostart.hpp"
#include "core/boot_clock.hpp"
#include "core/config.hpp"
#include "core/platform.hpp"

namespace velmora {
namespace fs = std::filesystem;

std::string_view platform::system_name() {
  return "linux";
}

fs::path platform::running_executable() {
  std::error_code error;
  fs::path self = fs::canonical("/proc/self/exe", error);
  return error ? fs::path() : self;
}

fs::path configuration_folder() {
  // Relative values are invalid by the XDG rules and are ignored.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return fs::path(xdg);
  if (auto home = platform::home_folder()) return *home / ".config";
  return fs::path(".");
}

LaunchAtLogin LaunchAtLogin::for_current_user() {
  return LaunchAtLogin(Kind::XdgAutostart,
                       configuration_folder() / "autostart" / "velmora-client.desktop",
                       platform::running_executable());
}

// CLOCK_BOOTTIME, since CLOCK_MONOTONIC stops while the machine is suspended.
BootClock::time_point BootClock::now() noexcept {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return time_point(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
}

}  // namespace velmora
