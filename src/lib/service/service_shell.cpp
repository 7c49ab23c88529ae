#include "service/service_shell.hpp"

#include <utility>

#include "core/tray_texts.hpp"
#include "glib/gobject.hpp"

namespace velmora::service {

Journal::Priority priority_of(TrayStatus status) {
  switch (status) {
    case TrayStatus::Red:
      return Journal::Priority::Error;
    case TrayStatus::Amber:
      return Journal::Priority::Warning;
    case TrayStatus::NewerRelease:
      return Journal::Priority::Notice;
    case TrayStatus::Plain:
    case TrayStatus::Green:
      break;
  }
  return Journal::Priority::Info;
}

ServiceShell::ServiceShell(Journal& journal, GMainLoop* loop) : journal_(journal), loop_(loop) {}

void ServiceShell::watch_release(std::shared_ptr<const VersionSlot> version) {
  std::lock_guard guard(lock_);
  version_ = std::move(version);
}

void ServiceShell::settings_read_again() {
  std::lock_guard guard(lock_);
  last_outcome_.clear();
}

void ServiceShell::set_tray_icon(TrayStatus status) {
  std::lock_guard guard(lock_);
  status_ = status;
}

void ServiceShell::set_tooltip(const std::string& text) {
  std::lock_guard guard(lock_);
  // A pass that has begun is no outcome; the line comes when it ends.
  if (text == kTooltipUpdating) return;
  if (status_ == TrayStatus::NewerRelease) {
    // The tray shows the release over the pass's outcome, which has had its own line.
    const std::optional<std::string> newer = version_ ? version_->get() : std::nullopt;
    if (!newer || *newer == announced_version_) return;
    announced_version_ = *newer;
    journal_.line(Journal::Priority::Notice, text);
    return;
  }
  if (text == last_outcome_) return;
  last_outcome_ = text;
  journal_.line(priority_of(status_), text);
}

void ServiceShell::notify_updates_stopped(const std::string&) {
  // The tooltip's text, which says why, has just been written as the pass's outcome.
  journal_.line(Journal::Priority::Error,
                "automatic updates stopped until the settings are read again (SIGHUP, or a "
                "restart of the service)");
}

void ServiceShell::withdraw_updates_stopped() {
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
