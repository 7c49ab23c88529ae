#pragma once

#include <cstdint>
#include <string_view>

namespace velmora {

// What the tray icon shows; each state has its own picture.
enum class TrayStatus : std::uint8_t { Plain = 0, Green = 1, Red = 2, Amber = 3, NewerRelease = 4 };

// The tray's title, the settings window's and the notifications' sender.
inline constexpr std::string_view kProductName = "Velmora Client";

}  // namespace velmora
