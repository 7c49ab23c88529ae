#pragma once

#include <functional>
#include <string>

#include "core/tray_status.hpp"

namespace velmora {

// What the core asks of a desktop. The GTK shell implements it on Linux; tests record calls.
class Shell {
 public:
  // Safe from any thread; the shell applies the change on its main thread.
  virtual void set_tray_icon(TrayStatus status) = 0;
  virtual void set_tooltip(const std::string& text) = 0;
  // A desktop notification that automatic updates stopped, with the tooltip's text; choosing it
  // shows the settings window. Withdrawn once updates run again.
  virtual void notify_updates_stopped(const std::string& text) = 0;
  virtual void withdraw_updates_stopped() = 0;

  // Main thread only.
  virtual void relabel_tray_menu(const std::string& lang) = 0;
  virtual void show_settings_window() = 0;
  // Ends the program at once; running cycles are abandoned.
  virtual void quit() = 0;

  // Safe from any thread: runs the task on the main thread, after the caller returns.
  virtual void run_on_main(std::function<void()> task) = 0;

 protected:
  ~Shell() = default;
};

}  // namespace velmora
