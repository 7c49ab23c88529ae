// macOS: Application Support, a launch agent, and a monotonic clock that counts time asleep.
#include <mach-o/dyld.h>
#include <time.h>

#include <cstdint>
#include <string>

#include "core/autostart.hpp"
#include "core/boot_clock.hpp"
#include "core/config.hpp"
#include "core/platform.hpp"

namespace velmora {
namespace fs = std::filesystem;

std::string_view platform::system_name() {
  return "macos";
}

fs::path platform::running_executable() {
  std::uint32_t size = 0;
  // With no room given, this call fails and stores the needed size, terminator included, in size;
  // its return value is therefore ignored.
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return {};
  // Drops the terminator and any padding, which would otherwise count as part of the path.
  path.resize(path.find('\0'));
  std::error_code error;
  // Resolves symbolic links. The error_code form reports a failure without throwing, and it
  // becomes the empty path.
  fs::path self = fs::canonical(path, error);
  return error ? fs::path() : self;
}

fs::path configuration_folder() {
  if (auto home = platform::home_folder()) return *home / "Library" / "Application Support";
  return fs::path(".");
}

LaunchAtLogin LaunchAtLogin::for_current_user() {
  // With no home folder, the path is relative to the working directory.
  return LaunchAtLogin(
      Kind::LaunchAgent,
      platform::home_folder().value_or(".") / "Library" / "LaunchAgents" / "Velmora Client.plist",
      platform::running_executable());
}

// The monotonic clock keeps counting while the Mac sleeps.
BootClock::time_point BootClock::now() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // 5 s and 250000000 ns make 5.25 s.
  return time_point(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
}

}  // namespace velmora
