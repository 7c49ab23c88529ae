#pragma once

#include <string_view>

#include "core/app_state.hpp"

// Values fixed at build time; each executable links its own definition.
namespace velmora::build {

Endpoints endpoints();
std::string_view trust_roots_pem();
// Lets WebDriver drive the program; only test builds answer true.
bool automation_allowed();

}  // namespace velmora::build
