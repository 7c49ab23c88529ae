#pragma once

#include <functional>
#include <string>

#include "gtk/settings_window.hpp"
#include "gtk/tray.hpp"
#include "shell.hpp"

namespace velmora::gtk {

// Queues a task on the main loop from any thread. An idle source attached to the main context
// is used rather than g_main_context_invoke, which would run the task on the caller's thread
// while the loop is not running yet.
void post_to_main(std::function<void()> task);

// The core's view of the desktop. The tray and the window are attached once they exist; until
// then, and should they never come, the calls that need them do nothing.
class GtkShell final : public Shell {
 public:
  GtkShell() = default;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  void attach(TrayIcon* tray, SettingsWindow* window) {
    tray_ = tray;
    window_ = window;
  }

  void set_tray_icon(TrayStatus status) override;
  void set_tooltip(const std::string& text) override;
  void relabel_tray_menu(const std::string& lang) override;
  void show_settings_window() override;
  void run_on_main(std::function<void()> task) override { post_to_main(std::move(task)); }

 private:
  // Touched on the main thread only; workers reach them through post_to_main.
  TrayIcon* tray_ = nullptr;
  SettingsWindow* window_ = nullptr;
};

}  // namespace velmora::gtk
