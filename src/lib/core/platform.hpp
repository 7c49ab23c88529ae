#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

// What differs between operating systems. Each system has one file that defines all of it
// (platform_linux.cpp, platform_macos.cpp; CMake picks one), together with the other
// system-specific definitions declared beside their callers: configuration_folder (config.hpp),
// LaunchAtLogin::for_current_user (autostart.hpp) and BootClock::now (boot_clock.hpp).
namespace velmora::platform {

// This system's name as the service knows it: the User-Agent ends with it, and the release
// manifest names the version published for this system under a member of that name (the
// general "version" member serves when it is absent).
std::string_view system_name();

// The running program's file, or an empty path when the system does not say.
std::filesystem::path running_executable();

// HOME, else the user database's home of the current user; nullopt when neither names one.
// Shared by the POSIX systems (platform_posix.cpp).
std::optional<std::filesystem::path> home_folder();

}  // namespace velmora::platform
