#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// Which of the page's two looks the desktop asks for. Pure decisions, apart from GTK.
namespace velmora::gtk {

enum class ColorScheme { none, dark, light };

// org.freedesktop.appearance color-scheme as the settings portal gives it.
constexpr ColorScheme portal_color_scheme(std::uint32_t value) {
  switch (value) {
    case 1:
      return ColorScheme::dark;
    case 2:
      return ColorScheme::light;
    default:
      return ColorScheme::none;
  }
}

// GTK 3 knows no light-or-dark setting of its own; desktops pick a dark variant of a theme by
// name, as "Adwaita-dark" or, in GTK_THEME, "Adwaita:dark".
constexpr bool is_dark_theme_name(std::string_view name) {
  return name.ends_with("-dark") || name.ends_with("-Dark") || name.ends_with(":dark");
}

// The portal's answer where one came and states a preference, else what GTK's settings say.
constexpr ColorScheme desktop_color_scheme(std::optional<ColorScheme> portal, ColorScheme gtk) {
  return portal && *portal != ColorScheme::none ? *portal : gtk;
}

// The page was dark before it had a light look: without a preference it stays so.
constexpr bool page_is_dark(ColorScheme scheme) {
  return scheme != ColorScheme::light;
}

}  // namespace velmora::gtk
