#pragma once

#include <gio/gio.h>

#include <functional>
#include <optional>

#include "glib/gobject.hpp"

namespace velmora::events {

// What the desktop tells about the machine: it woke from suspend (logind's PrepareForSleep
// with false, from the owner of logind's name only) or the network came up or changed with
// full connectivity (GIO's network monitor). Each calls `woke`, on the main thread. Set up
// after the tray icon exists: asking the system bus and the network monitor costs time that
// start-up need not wait for.
class DesktopEvents {
 public:
  explicit DesktopEvents(std::function<void()> woke);
  DesktopEvents(const DesktopEvents&) = delete;
  DesktopEvents& operator=(const DesktopEvents&) = delete;
  ~DesktopEvents();

  // When the user's login session began, in microseconds of the real-time clock, once logind
  // has told; nullopt while it has not or cannot.
  std::optional<gint64> session_start() const { return session_start_; }

 private:
  static void on_system_bus(GObject*, GAsyncResult* result, gpointer self);
  static void on_session_path(GObject* bus, GAsyncResult* result, gpointer self);
  static void on_session_timestamp(GObject* bus, GAsyncResult* result, gpointer self);
  static void on_prepare_for_sleep(GDBusConnection*, const char* sender, const char* path,
                                   const char* interface, const char* signal, GVariant* parameters,
                                   gpointer self);
  static void on_network_changed(GNetworkMonitor* monitor, gboolean available, gpointer self);

  std::function<void()> woke_;
  glib::ObjectPtr<GCancellable> cancellable_{g_cancellable_new()};
  glib::ObjectPtr<GDBusConnection> system_bus_;
  guint sleep_subscription_ = 0;
  GNetworkMonitor* monitor_ = nullptr;  // GIO's, not ours to free
  std::optional<gint64> session_start_;
};

}  // namespace velmora::events
