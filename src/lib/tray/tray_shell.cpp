#include "tray/tray_shell.hpp"

#include <utility>

#include "glib/gobject.hpp"

namespace velmora::tray {
namespace {

// A token belongs to the action that follows it at once; one left unused (a menu opened and
// closed, a second start during a window's own start) must not bring the window forward later.
constexpr gint64 kTokenLifetimeUs = gint64{10} * G_USEC_PER_SEC;

}  // namespace

void TrayShell::set_tray_icon(TrayStatus status) {
  glib::post_to_main([this, status] {
    if (tray_) tray_->set_status(status);
  });
}

void TrayShell::set_tooltip(const std::string& text) {
  glib::post_to_main([this, text] {
    if (tray_) tray_->set_tooltip(text);
  });
}

void TrayShell::notify_updates_stopped(const std::string& text) {
  glib::post_to_main([this, text] {
    if (notifier_) notifier_->show(std::string(kProductName), text);
  });
}

void TrayShell::withdraw_updates_stopped() {
  glib::post_to_main([this] {
    if (notifier_) notifier_->withdraw();
  });
}

void TrayShell::relabel_tray_menu(const std::string& lang) {
  if (tray_) tray_->set_labels(tray_labels(lang));
}

void TrayShell::show_settings_window() {
  std::string token = take_activation_token();
  if (settings_) settings_->show(std::move(token));
}

void TrayShell::offer_activation_token(std::string token) {
  token_ = std::move(token);
  token_offered_at_ = g_get_monotonic_time();
}

void TrayShell::end_unused_startup() {
  std::string token = take_activation_token();
  if (!token.empty() && settings_) settings_->end_startup(token);
}

std::string TrayShell::take_activation_token() {
  std::string token = std::exchange(token_, {});
  if (g_get_monotonic_time() - token_offered_at_ > kTokenLifetimeUs) return {};
  return token;
}

void TrayShell::quit() {
  // The tray host still gets its answer to the click that asked for this.
  g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  glib::end_process(0);
}

}  // namespace velmora::tray
