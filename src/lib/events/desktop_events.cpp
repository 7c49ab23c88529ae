/*
 * Feeds two sources, logind on the system bus and GIO's network monitor, into the one woke_
 * callback, and asks logind once when the login session began. The constructor only starts this:
 * the bus arrives in on_system_bus, which subscribes to the sleep signal and then asks for the
 * session's path, whose reply leads to the request for its timestamp. A failure ends that chain
 * where it happens and leaves session_start_ empty, while the sleep subscription and the network
 * handler go on working.
 */
#include "events/desktop_events.hpp"

#include <unistd.h>

namespace velmora::events {
namespace {

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
constexpr int kCallTimeoutMs = 5000;

}  // namespace

DesktopEvents::DesktopEvents(std::function<void()> woke) : woke_(std::move(woke)) {
  // The object goes along as a bare pointer with no reference behind it, so the destructor has to
  // cancel whatever is still pending.
  g_bus_get(G_BUS_TYPE_SYSTEM, cancellable_.get(), &DesktopEvents::on_system_bus, this);
  monitor_ = g_network_monitor_get_default();
  g_signal_connect(monitor_, "network-changed", G_CALLBACK(&DesktopEvents::on_network_changed),
                   this);
}

DesktopEvents::~DesktopEvents() {
  // Pending calls then finish with an error, but their callbacks may still run after this object
  // is gone. That is why each of them returns on a null result before it touches its data pointer.
  g_cancellable_cancel(cancellable_.get());
  g_signal_handlers_disconnect_by_data(monitor_, this);
  if (sleep_subscription_) {
    // Zero is never a valid subscription id: it means that the bus has not arrived and system_bus_
    // is still null.
    g_dbus_connection_signal_unsubscribe(system_bus_.get(), sleep_subscription_);
  }
}

void DesktopEvents::on_system_bus(GObject*, GAsyncResult* result, gpointer data) {
  glib::ErrorSlot error;
  glib::ObjectPtr<GDBusConnection> bus(g_bus_get_finish(result, error.out()));
  if (!bus) return;  // cancelled, or no system bus: no wake-up events, nothing else lost
  auto* self = static_cast<DesktopEvents*>(data);
  self->system_bus_ = std::move(bus);
  // Naming logind's well-known name as the sender makes the bus deliver only what its
  // current owner sends: nobody else can fake a wake-up.
  self->sleep_subscription_ = g_dbus_connection_signal_subscribe(
      self->system_bus_.get(), kLogindName, kManagerInterface, "PrepareForSleep", kLogindPath,
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &DesktopEvents::on_prepare_for_sleep, self, nullptr);
  // NO_AUTO_START keeps this question from launching logind where it is not running; the call then
  // fails and the session start stays unknown.
  g_dbus_connection_call(self->system_bus_.get(), kLogindName, kLogindPath, kManagerInterface,
                         "GetSessionByPID", g_variant_new("(u)", static_cast<guint32>(getpid())),
                         G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs,
                         self->cancellable_.get(), &DesktopEvents::on_session_path, self);
}

void DesktopEvents::on_session_path(GObject* bus, GAsyncResult* result, gpointer data) {
  glib::ErrorSlot error;
  glib::VariantPtr reply = glib::finish_call(bus, result, error);
  if (!reply) return;  // cancelled, no logind, or not started within a login session
  auto* self = static_cast<DesktopEvents*>(data);
  const char* path = nullptr;
  // "&o" borrows the string from the reply instead of copying it, so path must not be used after
  // reply is released.
  g_variant_get(reply.get(), "(&o)", &path);
  g_dbus_connection_call(self->system_bus_.get(), kLogindName, path,
                         "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kSessionInterface, "Timestamp"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs,
                         self->cancellable_.get(), &DesktopEvents::on_session_timestamp, self);
}

void DesktopEvents::on_session_timestamp(GObject* bus, GAsyncResult* result, gpointer data) {
  glib::ErrorSlot error;
  glib::VariantPtr reply = glib::finish_call(bus, result, error);
  if (!reply) return;
  glib::VariantPtr value = glib::property_value(reply.get());
  // The getter demands exactly a uint64, hence the type check first. A zero counts as unknown, so
  // session_start() stays nullopt instead of naming 1970.
  if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT64) &&
      g_variant_get_uint64(value.get()) > 0) {
    static_cast<DesktopEvents*>(data)->session_start_ =
        static_cast<gint64>(g_variant_get_uint64(value.get()));
  }
}

void DesktopEvents::on_prepare_for_sleep(GDBusConnection*, const char*, const char*, const char*,
                                         const char*, GVariant* parameters, gpointer data) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean going_to_sleep = TRUE;
  g_variant_get(parameters, "(b)", &going_to_sleep);
  // logind sends true before suspending and false after resuming, so one sleep cycle calls woke_
  // once.
  if (!going_to_sleep) static_cast<DesktopEvents*>(data)->woke_();
}

void DesktopEvents::on_network_changed(GNetworkMonitor* monitor, gboolean available,
                                       gpointer data) {
  // A network can be available without reaching the internet, for example behind a login portal,
  // so the connectivity level must be full as well. The signal may repeat while the network stays
  // up, and woke_ then runs each time.
  if (available && g_network_monitor_get_connectivity(monitor) == G_NETWORK_CONNECTIVITY_FULL) {
    static_cast<DesktopEvents*>(data)->woke_();
  }
}

}  // namespace velmora::events
