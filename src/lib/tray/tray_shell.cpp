#include "tray/tray_shell.hpp"

#include <utility>

#include "glib/gobject.hpp"

namespace velmora::tray {
namespace {

// A token belongs to the action that follows it at once; one left unused (a menu opened and
// closed, a second start during a window's own start) must not bring the window forward later.
constexpr gint64 kTokenLifetimeUs = gint64{10} * G_USEC_PER_SEC;

}  // namespace

void TrayShell::show(TrayView view) {
  glib::post_to_main([this, view = std::move(view)] {
    if (!tray_) return;
    tray_->set_status(view.status);
    if (view.tooltip) tray_->set_tooltip(*view.tooltip);
  });
}

void TrayShell::pass_began(PassKind kind) {
  show(tray_view_began(kind));
}

void TrayShell::pass_ended(const PassEnd& end) {
  const TrayView view = tray_view(end);
  show(view);
  // The notification says what the tooltip says: why updates stopped.
  if (end.stopped && view.tooltip) {
    glib::post_to_main([this, text = *view.tooltip] {
      if (notifier_) notifier_->show(std::string(kProductName), text);
    });
  }
}

void TrayShell::updates_resumed() {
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
