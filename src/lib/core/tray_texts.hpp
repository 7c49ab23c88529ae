#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pass_report.hpp"
#include "core/tray_status.hpp"
#include "core/update.hpp"

namespace velmora {

inline constexpr std::string_view kTooltipUpdating = "Velmora: aktualizowanie...";

// Green when every result is ok, Amber when some are, Red when none (or no results).
TrayStatus summary_status(const std::vector<HostResult>& results);

std::string format_tooltip(const std::vector<HostResult>& results);
std::string fatal_tooltip(std::string_view description);
std::string newer_release_tooltip(std::string_view version, std::string_view summary);

// What the tray shows: a picture, and a tooltip when the tooltip changes too.
struct TrayView {
  TrayStatus status = TrayStatus::Plain;
  std::optional<std::string> tooltip;

  bool operator==(const TrayView&) const = default;
};

// While a pass runs: amber; the scheduler's pass also says so in the tooltip, while the menu's
// keeps the last outcome's words.
TrayView tray_view_began(PassKind kind);
// When it has ended: the refusal that stopped automatic updates, else the summary, with a newer
// release over it when one is known.
TrayView tray_view(const PassEnd& end);

struct TrayLabels {
  std::string settings;
  std::string update;
  std::string quit;

  bool operator==(const TrayLabels&) const = default;
};

// Exact, case-sensitive match; every code without labels of its own gets English.
TrayLabels tray_labels(std::string_view lang);

// The tray menu's items, in menu order.
enum class MenuItem : std::uint8_t { Settings, Update, Quit };
inline constexpr std::array kMenuItems{MenuItem::Settings, MenuItem::Update, MenuItem::Quit};

// The item's label in the language of `labels`.
const std::string& menu_label(const TrayLabels& labels, MenuItem item);
// A stable name for the item, whatever the language: the menu carries it so that the item is
// found again in any language (also by tests through a host).
std::string_view menu_item_id(MenuItem item);

}  // namespace velmora
