#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/expected.hpp"

namespace velmora {

// Launch at login through a per-user entry file: an XDG autostart desktop entry on Linux, a
// launch-agent property list on macOS.
class LaunchAtLogin {
 public:
  enum class Kind { XdgAutostart, LaunchAgent };

  LaunchAtLogin(Kind kind, std::filesystem::path entry, std::filesystem::path executable);

  // The entry for the current user and the running executable, of this platform's kind
  // (defined in the platform's file).
  static LaunchAtLogin for_current_user();

  // Reads the entry back, so an entry removed or disabled by the user reads as off.
  Expected<bool> is_enabled() const;
  Expected<> enable() const;
  Expected<> disable() const;

  const std::filesystem::path& entry() const { return entry_; }

 private:
  Kind kind_;
  std::filesystem::path entry_;
  std::filesystem::path executable_;
};

std::string desktop_entry_text(const std::filesystem::path& executable);
std::string launch_agent_text(const std::filesystem::path& executable);

// Whether a desktop entry's text asks desktops to start the program at login.
bool desktop_entry_enabled(std::string_view text);

}  // namespace velmora
