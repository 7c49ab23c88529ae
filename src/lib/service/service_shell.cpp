/*
 * Turns the end of a pass into journal lines and skips a set equal to the one written just before.
 * The remembered set and the announced version are read and changed under lock_.
 * settings_read_again empties only the set, so a version already announced is not announced again.
 */
#include "service/service_shell.hpp"

#include <utility>

#include "core/pass_lines.hpp"
#include "glib/gobject.hpp"

namespace velmora::service {

ServiceShell::ServiceShell(Journal& journal, GMainLoop* loop, std::string after_refusal,
                           std::string download_url)
    : journal_(journal),
      loop_(loop),
      after_refusal_(std::move(after_refusal)),
      download_url_(std::move(download_url)) {}

void ServiceShell::settings_read_again() {
  std::lock_guard guard(lock_);
  last_written_.clear();
}

// A pass that has begun is no outcome; its lines come when it ends.
void ServiceShell::pass_began(PassKind) {}

void ServiceShell::pass_ended(const PassEnd& end) {
  std::lock_guard guard(lock_);
  const Secrets secrets = journal_.secrets();
  std::vector<Line> lines;
  if (end.stopped) {
    lines.push_back(refusal_line(end.report, after_refusal_, secrets));
  } else {
    lines = pass_lines(end.report, secrets);
  }
  // Only the latest set is remembered: outcomes A, A, B, A are written as A, B, A.
  if (lines != last_written_) {
    journal_.lines(lines);
    last_written_ = std::move(lines);
  }
  // Compared for difference, not order: a change to any other version is announced, even to a
  // lower one.
  if (end.newer_release && *end.newer_release != announced_version_) {
    announced_version_ = *end.newer_release;
    journal_.line(newer_release_line(announced_version_, download_url_));
  }
}

void ServiceShell::updates_resumed() {
  journal_.line(Journal::Priority::Info, "automatic updates resume with the settings read again");
}

void ServiceShell::relabel_tray_menu(const std::string&) {}

void ServiceShell::show_settings_window() {}

void ServiceShell::quit() {
  if (loop_) g_main_loop_quit(loop_);
}

void ServiceShell::run_on_main(std::function<void()> task) {
  glib::post_to_main(std::move(task));
}

}  // namespace velmora::service
