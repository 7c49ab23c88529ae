#pragma once

#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "core/app.hpp"
#include "core/pass_report.hpp"

namespace velmora {

// The background scheduler: a pass at once, then one per interval, an extra one soon after a
// wake-up or a network change, none after a rejected login until new settings arrive. Runs
// until stop is requested.
void update_loop(App& app, Subscription<Config> config_rx, const std::stop_token& stop);
std::jthread start_update_loop(App& app, Subscription<Config> config_rx);

// The tray menu's update cycle (runs on the calling thread).
void tray_update_now(App& app);

inline constexpr std::string_view kNotConfigured =
    "Brak konfiguracji. Wypelnij ustawienia i zapisz.";
// The page's update cycle: results, or the refusal when settings are incomplete.
Expected<PassReport> page_update(App& app);

}  // namespace velmora
