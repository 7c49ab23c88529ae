#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>

#include "core/shell.hpp"
#include "core/tray_texts.hpp"
#include "glib/gobject.hpp"
#include "tray/notifier.hpp"
#include "tray/settings_process.hpp"
#include "tray/tray_icon.hpp"

namespace velmora::tray {

// The core's view of the desktop on Linux: the tray icon in this process, the settings window
// in another. Both are attached once they exist; until then the calls that need them do
// nothing.
class TrayShell final : public Shell {
 public:
  explicit TrayShell(GDBusConnection* bus) : bus_(bus) {}
  TrayShell(const TrayShell&) = delete;
  TrayShell& operator=(const TrayShell&) = delete;

  void attach(TrayIcon* tray, SettingsProcess* settings, Notifier* notifier) {
    tray_ = tray;
    settings_ = settings;
    notifier_ = notifier;
  }

  void pass_began(PassKind kind) override;
  void pass_ended(const PassEnd& end) override;
  void updates_resumed() override;
  void relabel_tray_menu(const std::string& lang) override;
  void show_settings_window() override;
  void quit() override;
  void run_on_main(std::function<void()> task) override { glib::post_to_main(std::move(task)); }

  // The desktop's activation token for the action that follows (a click, a menu item, a second
  // start, a notification): the next window shown within a few seconds presents itself with
  // it. An empty token drops the one held. Main thread only.
  void offer_activation_token(std::string token);
  // A token still held (the launcher's, when start-up showed no window) ends its startup
  // sequence, so that the launcher's busy cursor stops.
  void end_unused_startup();

 private:
  std::string take_activation_token();
  // Safe from any thread.
  void show(TrayView view);

  GDBusConnection* bus_;
  std::string token_;
  gint64 token_offered_at_ = 0;  // g_get_monotonic_time()
  // Touched on the main thread only; workers reach them through post_to_main.
  TrayIcon* tray_ = nullptr;
  SettingsProcess* settings_ = nullptr;
  Notifier* notifier_ = nullptr;
};

}  // namespace velmora::tray
