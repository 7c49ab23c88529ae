/*
 * Picks the picture table for a status; the tables come from the include inside the unnamed
 * namespace, so they stay private to this file.
 */
#include "tray/tray_pixmaps.hpp"

namespace velmora::tray {
namespace {
#include "tray_pixmaps_data.inc"
}  // namespace

std::span<const TrayPixmap> tray_pixmaps(TrayStatus status) {
  switch (status) {
    case TrayStatus::Green:
      return kTrayPixmaps_green;
    case TrayStatus::Red:
      return kTrayPixmaps_red;
    case TrayStatus::Amber:
      return kTrayPixmaps_amber;
    case TrayStatus::NewerRelease:
      return kTrayPixmaps_newer;
    case TrayStatus::Plain:
      break;
  }
  // Plain lands here, and so would a value outside the enumerators, so each call returns a table.
  return kTrayPixmaps_plain;
}

}  // namespace velmora::tray
