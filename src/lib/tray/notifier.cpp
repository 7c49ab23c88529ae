/*
 * Sends Notify and CloseNotification calls to the desktop's notification server and turns a click
 * it reports into a call of chosen_. shown_id_ links the two directions: on_notified stores the id
 * from the server's reply, show passes it back to replace that notification, and on_signal
 * compares a signal's id with it. An activation token waits in token_ until an action signal takes
 * it.
 */
#include "tray/notifier.hpp"

#include <utility>

#include "core/identity.hpp"

namespace velmora::tray {
namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

}  // namespace

Notifier::Notifier(GDBusConnection* bus, std::function<void(std::string)> chosen)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))), chosen_(std::move(chosen)) {
  // The well-known name as sender: the bus delivers only what the server itself sends.
  subscription_ = g_dbus_connection_signal_subscribe(bus_.get(), kName, kInterface, nullptr, kPath,
                                                     nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                     &Notifier::on_signal, this, nullptr);
}

Notifier::~Notifier() {
  // A Notify call still under way now ends without a reply, so on_notified returns before it uses
  // its pointer to this object.
  g_cancellable_cancel(cancellable_.get());
  g_dbus_connection_signal_unsubscribe(bus_.get(), subscription_);
}

void Notifier::show(const std::string& title, const std::string& body) {
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&actions, "s", "default");  // a click on the notification itself
  g_variant_builder_add(&actions, "s", "");
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  const std::string program(kProgramName);
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(program.c_str()));
  // An id of 0 asks for a new notification, while 7, say, replaces number 7. The -1 inside the
  // tuple leaves the display time to the server.
  g_dbus_connection_call(bus_.get(), kName, kPath, kInterface, "Notify",
                         g_variant_new("(susssasa{sv}i)", title.c_str(), shown_id_, program.c_str(),
                                       title.c_str(), body.c_str(), &actions, &hints, -1),
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable_.get(),
                         &Notifier::on_notified, this);
}

void Notifier::withdraw() {
  if (shown_id_ == 0) return;
  g_dbus_connection_call(bus_.get(), kName, kPath, kInterface, "CloseNotification",
                         g_variant_new("(u)", shown_id_), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                         nullptr, nullptr, nullptr);
  // Cleared without waiting for the server, so its later NotificationClosed for the old id no
  // longer matches.
  shown_id_ = 0;
}

void Notifier::on_notified(GObject* bus, GAsyncResult* result, gpointer data) {
  glib::ErrorSlot error;
  glib::VariantPtr reply = glib::finish_call(bus, result, error);
  if (!reply) return;  // cancelled, or no server to show it: nothing to do either way
  g_variant_get(reply.get(), "(u)", &static_cast<Notifier*>(data)->shown_id_);
}

void Notifier::on_signal(GDBusConnection*, const char*, const char*, const char*,
                         const char* signal, GVariant* parameters, gpointer data) {
  auto* self = static_cast<Notifier*>(data);
  if (self->shown_id_ == 0) return;
  if (g_str_equal(signal, "ActivationToken") &&
      g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const char* token = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &token);
    // The &s format only borrows the text from parameters; this assignment copies it so that it
    // outlives the call.
    if (id == self->shown_id_) self->token_ = token;
  } else if (g_str_equal(signal, "ActionInvoked") &&
             g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const char* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    // Taken before the checks: whichever action arrives empties token_, so a token is passed on at
    // most once.
    std::string token = std::exchange(self->token_, {});
    if (id == self->shown_id_ && g_str_equal(action, "default")) self->chosen_(std::move(token));
  } else if (g_str_equal(signal, "NotificationClosed") &&
             g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0;
    guint32 reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    // From here the next show asks for a new notification, not a replacement.
    if (id == self->shown_id_) self->shown_id_ = 0;
  }
}

}  // namespace velmora::tray
