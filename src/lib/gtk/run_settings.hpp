#pragma once

#include <chrono>

namespace velmora::gtk {

// What differs between the release settings executable and the test build's.
struct SettingsBuild {
  bool automation = false;      // lets WebDriver drive the view
  bool test_overrides = false;  // reads VELMORA_TEST_SETTINGS_IDLE_MS
};

// The settings window's process: connects to the tray process over the channel it was given,
// shows the page when asked and ends when the tray process goes, or after a while hidden.
[[noreturn]] void run_settings(int argc, char** argv, SettingsBuild build);

}  // namespace velmora::gtk
