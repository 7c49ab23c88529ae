#pragma once

#include <functional>
#include <string>

#include "core/pass_report.hpp"

namespace velmora {

// What the core asks of a desktop, or of whatever stands in for one. The core says what
// happened; each shell decides how to show it (the tray through core/tray_texts.hpp, the
// service in lines of its own). The GTK shell implements it on Linux; tests record calls.
class Shell {
 public:
  // Safe from any thread; a shell applies what it shows on its main thread.
  virtual void pass_began(PassKind kind) = 0;
  // When end.stopped, automatic updates wait for new settings: a desktop also says so in a
  // notification that shows the settings window when chosen.
  virtual void pass_ended(const PassEnd& end) = 0;
  // New settings ended a stop after a fatal reply; a notification about it is withdrawn.
  virtual void updates_resumed() = 0;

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
