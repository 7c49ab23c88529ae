// What Linux and macOS share of the platform: both are POSIX systems with a user database.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/platform.hpp"

namespace velmora::platform {

namespace fs = std::filesystem;

std::optional<fs::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace velmora::platform
