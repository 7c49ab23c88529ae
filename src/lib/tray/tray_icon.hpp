#pragma once

#include <gio/gio.h>
#include <libdbusmenu-glib/server.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/tray_texts.hpp"
#include "glib/gobject.hpp"

namespace velmora::tray {

using glib::ObjectPtr;

// The tray icon as a StatusNotifierItem on the session bus, with its menu served by
// libdbusmenu. Main thread only.
class TrayIcon {
 public:
  struct Handlers {
    std::function<void()> activate;             // a click on the icon
    std::function<void(MenuItem item)> choose;  // a menu item
    // The host's activation token for the action that follows; empty: drop the one held.
    std::function<void(std::string token)> activation_token;
  };

  TrayIcon(GDBusConnection* bus, TrayStatus status, std::string tooltip, const TrayLabels& labels,
           Handlers handlers);
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;
  ~TrayIcon();

  void set_status(TrayStatus status);
  void set_tooltip(std::string text);
  void set_labels(const TrayLabels& labels);

  // True once a tray host has taken the item: registered with a watcher that has a host.
  bool shown_by_host() const { return shown_by_host_; }

 private:
  static void on_method_call(GDBusConnection*, const char* sender, const char* path,
                             const char* interface, const char* method, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get_property(GDBusConnection*, const char* sender, const char* path,
                                   const char* interface, const char* property, GError** error,
                                   gpointer self);
  static void on_name_acquired(GDBusConnection*, const char* name, gpointer self);
  static void on_watcher_appeared(GDBusConnection*, const char* name, const char* owner,
                                  gpointer self);
  static void on_watcher_vanished(GDBusConnection*, const char* name, gpointer self);
  static void on_registered(GObject* bus, GAsyncResult* result, gpointer self);
  static void on_host_property(GObject* bus, GAsyncResult* result, gpointer self);
  static void on_item_activated(DbusmenuMenuitem* item, guint timestamp, gpointer self);
  static gboolean on_listing_check(gpointer self);
  static void on_listing(GObject* bus, GAsyncResult* result, gpointer self);
  static void on_item_unregistered(GDBusConnection*, const char* sender, const char* path,
                                   const char* interface, const char* signal, GVariant* parameters,
                                   gpointer self);

  void register_with_watcher();
  void register_again();
  void stop_timer();
  void settle();
  bool names_this_item(std::string_view entry) const;
  void detach_menu_items();
  void emit(const char* signal);
  GVariant* pixmap_variant() const;

  ObjectPtr<GDBusConnection> bus_;
  TrayStatus status_;
  std::string tooltip_;
  Handlers handlers_;
  std::string bus_name_;
  guint object_id_ = 0;
  guint name_id_ = 0;
  guint watch_id_ = 0;
  guint unregistered_id_ = 0;
  guint timer_ = 0;  // the listing check, or the next registration after a drop
  bool name_owned_ = false;
  std::string watcher_owner_;
  bool registered_ = false;  // the current watcher has answered the registration
  bool settled_ = false;     // ... and still lists the item a little later
  bool missed_signals_ = false;
  int registrations_again_ = 0;
  bool shown_by_host_ = false;
  ObjectPtr<DbusmenuServer> menu_;
  ObjectPtr<DbusmenuMenuitem> root_;
  // Cancels replies still in flight when the icon goes, so no callback sees a dead object.
  ObjectPtr<GCancellable> cancellable_;
};

}  // namespace velmora::tray
