#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/tray_status.hpp"
#include "core/update.hpp"

namespace velmora {

inline constexpr std::string_view kTooltipUpdating = "Velmora: aktualizowanie...";

// Green when every result is ok, Amber when some are, Red when none (or no results).
TrayStatus summary_status(const std::vector<HostResult>& results);

std::string format_tooltip(const std::vector<HostResult>& results);
std::string fatal_tooltip(std::string_view description);
std::string newer_release_tooltip(std::string_view version, std::string_view summary);

struct TrayLabels {
  std::string settings;
  std::string update;
  std::string quit;

  bool operator==(const TrayLabels&) const = default;
};

// Exact, case-sensitive match; every code without labels of its own gets English.
TrayLabels tray_labels(std::string_view lang);

}  // namespace velmora
