#pragma once

#include <glib.h>

#include <memory>
#include <mutex>
#include <string>

#include "core/app_state.hpp"
#include "core/shell.hpp"
#include "service/journal.hpp"

namespace velmora::service {

// The journal's level for what a tray picture stands for.
Journal::Priority priority_of(TrayStatus status);

// The seam for a machine without a desktop: what the tray would show becomes lines. A pass's
// outcome is written in the tooltip's words when it differs from the last one written (a
// server that updates every few minutes would otherwise fill its journal with the same line),
// a stop after a refused login once, a newer release once per version. No window, no menu;
// quitting ends the main loop.
class ServiceShell final : public Shell {
 public:
  // loop: the main loop that quit() ends; null when the program runs no loop (one pass).
  ServiceShell(Journal& journal, GMainLoop* loop);

  // Where the release check leaves a newer version, which the tray's picture stands for.
  void watch_release(std::shared_ptr<const VersionSlot> version);
  // Settings were read again: the next outcome is written even if it reads as the last one,
  // so whoever sent the signal sees what the new settings gave.
  void settings_read_again();

  void set_tray_icon(TrayStatus status) override;
  void set_tooltip(const std::string& text) override;
  void notify_updates_stopped(const std::string& text) override;
  void withdraw_updates_stopped() override;
  void relabel_tray_menu(const std::string& lang) override;
  void show_settings_window() override;
  void quit() override;
  void run_on_main(std::function<void()> task) override;

 private:
  std::mutex lock_;  // guards everything below: the scheduler and the main loop both call
  Journal& journal_;
  GMainLoop* loop_;
  std::shared_ptr<const VersionSlot> version_;
  TrayStatus status_ = TrayStatus::Plain;
  std::string last_outcome_;
  std::string announced_version_;
};

}  // namespace velmora::service
