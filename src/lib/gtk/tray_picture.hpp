#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/tray_status.hpp"

namespace velmora::gtk {

// A picture as StatusNotifierItem's IconPixmap carries it: ARGB32 in network byte order.
struct ArgbPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> argb;
};

// Decodes PNG bytes; yields the picture or libpng's description of what is wrong.
std::variant<ArgbPicture, std::string> decode_png_argb(std::span<const std::uint8_t> png);

// Where the built-in picture of a status lives in the program's resources.
const char* tray_picture_resource(TrayStatus status);

// Decodes the built-in picture of a status.
std::variant<ArgbPicture, std::string> load_tray_picture(TrayStatus status);

}  // namespace velmora::gtk
