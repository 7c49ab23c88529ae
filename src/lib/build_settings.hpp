#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/app_state.hpp"
#include "core/application.hpp"

// Values fixed at build time; each executable links its own definition.
namespace velmora::build {

Endpoints endpoints();
// The roots the program trusts, as the root table made at build time (core/trust_roots.hpp).
std::string_view trust_roots();
// Lets WebDriver drive the program; only test builds answer true.
bool automation_allowed();
// The length of the settings' interval unit: 60 s, shortened only by test builds so that
// end-to-end tests can watch several scheduler cycles.
std::chrono::milliseconds minute();
// Where the settings window's executable is installed, relative to the program's folder.
std::string_view settings_executable_from_bindir();
// The name the program owns on the session bus, one instance per session; the same reverse-DNS
// name is the package's AppStream id.
std::string_view application_id();

// What the tray program and velmora-update give the core alike: this build's service, roots and
// length of a minute.
inline Application::Options application_options() {
  Timing timing;
  timing.minute = minute();
  return {endpoints(), std::string(trust_roots()), timing};
}

}  // namespace velmora::build
