#pragma once

#include <cstdint>
#include <span>

#include "core/tray_status.hpp"

namespace velmora::tray {

// One square picture as StatusNotifierItem's IconPixmap carries it: size x size pixels of
// ARGB32 in network byte order.
struct TrayPixmap {
  int size;
  const std::uint8_t* argb;
};

// The picture of a status in every size the program carries, smallest first, so that a panel
// of any scale picks a sharp one.
std::span<const TrayPixmap> tray_pixmaps(TrayStatus status);

}  // namespace velmora::tray
