#pragma once

#include <glib.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/safe_line.hpp"
#include "core/shell.hpp"
#include "service/journal.hpp"

namespace velmora::service {

// The seam for a machine without a desktop: what happened becomes lines in English. A pass's
// lines are written when they differ from the last ones written (a server that updates every
// few minutes would otherwise fill its journal with the same lines), a stop after a refusal
// once, a newer release once per version. No window, no menu; quitting ends the main loop.
class ServiceShell final : public Shell {
 public:
  // loop: the main loop that quit() ends; null when the program runs no loop (one pass).
  // after_refusal: what to do once a refusal stopped automatic updates. download_url: where a
  // newer release is.
  ServiceShell(Journal& journal, GMainLoop* loop, std::string after_refusal,
               std::string download_url);

  // Settings were read again: the next outcome is written even if it reads as the last one,
  // so whoever sent the signal sees what the new settings gave.
  void settings_read_again();

  void pass_began(PassKind kind) override;
  void pass_ended(const PassEnd& end) override;
  void updates_resumed() override;
  void relabel_tray_menu(const std::string& lang) override;
  void show_settings_window() override;
  void quit() override;
  void run_on_main(std::function<void()> task) override;

 private:
  std::mutex lock_;  // guards everything below: the scheduler and the main loop both call
  Journal& journal_;
  GMainLoop* loop_;
  const std::string after_refusal_;
  const std::string download_url_;
  std::vector<Line> last_written_;
  std::string announced_version_;
};

}  // namespace velmora::service
