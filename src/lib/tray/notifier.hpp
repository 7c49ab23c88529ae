#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>

#include "glib/gobject.hpp"

namespace velmora::tray {

// One desktop notification at a time through org.freedesktop.Notifications. Every call is
// sent without waiting: a missing, failing or silent notification server holds up nothing and
// is no failure of the program's. Main thread only.
class Notifier {
 public:
  // `chosen` runs when the notification is clicked, with the server's activation token for the
  // window it shows (empty when the server gave none).
  Notifier(GDBusConnection* bus, std::function<void(std::string token)> chosen);
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  ~Notifier();

  // Shows the notification, replacing the one shown before, if any.
  void show(const std::string& title, const std::string& body);
  void withdraw();

 private:
  static void on_notified(GObject* bus, GAsyncResult* result, gpointer self);
  static void on_signal(GDBusConnection*, const char* sender, const char* path,
                        const char* interface, const char* signal, GVariant* parameters,
                        gpointer self);

  glib::ObjectPtr<GDBusConnection> bus_;
  std::function<void(std::string)> chosen_;
  std::string token_;  // from ActivationToken, which the server sends just before ActionInvoked
  glib::ObjectPtr<GCancellable> cancellable_{g_cancellable_new()};
  guint subscription_ = 0;
  guint32 shown_id_ = 0;  // the server's id of the notification on screen, 0 for none
};

}  // namespace velmora::tray
