/*
 * Turns a tray status into raw pixels: the status selects a resource path, the PNG stored there is
 * decoded in memory, and the caller gets the picture or a text saying what failed.
 */
#include "gtk/tray_picture.hpp"

#include <png.h>

#include <cstring>

#include "gtk/gobject.hpp"

namespace velmora::gtk {

std::variant<ArgbPicture, std::string> decode_png_argb(std::span<const std::uint8_t> png) {
  png_image image;
  // libpng requires a zeroed struct with its version set before the first read call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    return std::string(image.message);  // begin_read frees the image when it fails
  }
  // Byte order A, R, G, B per pixel, straight alpha: exactly what IconPixmap expects.
  image.format = PNG_FORMAT_ARGB;
  ArgbPicture picture;
  picture.width = static_cast<int>(image.width);
  picture.height = static_cast<int>(image.height);
  // The size macro depends on the format set above: at four bytes per pixel, 22 x 22 needs 1936
  // bytes.
  picture.argb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, picture.argb.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return message;
  }
  return picture;
}

const char* tray_picture_resource(TrayStatus status) {
  switch (status) {
    case TrayStatus::Green:
      return "/velmora/tray/green.png";
    case TrayStatus::Red:
      return "/velmora/tray/red.png";
    case TrayStatus::Amber:
      return "/velmora/tray/amber.png";
    case TrayStatus::NewerRelease:
      return "/velmora/tray/newer.png";
    // Shares the final return with any value outside the enumerators, so the result is never null.
    case TrayStatus::Plain:
      break;
  }
  return "/velmora/tray/plain.png";
}

std::variant<ArgbPicture, std::string> load_tray_picture(TrayStatus status) {
  const char* path = tray_picture_resource(status);
  BytesPtr bytes = lookup_resource(path);
  if (!bytes) return std::string("no built-in picture ") + path;
  gsize size = 0;
  // The data belongs to `bytes`, which must outlive the decoding; the picture holds its own
  // pixels.
  const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes.get(), &size));
  return decode_png_argb({data, size});
}

}  // namespace velmora::gtk
