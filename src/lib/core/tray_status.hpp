#pragma once

#include <cstdint>

#include "core/identity.hpp"

namespace velmora {

// What the tray icon shows; each state has its own picture.
enum class TrayStatus : std::uint8_t { Plain = 0, Green = 1, Red = 2, Amber = 3, NewerRelease = 4 };

}  // namespace velmora
