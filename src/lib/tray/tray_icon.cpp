#include "tray/tray_icon.hpp"

#include <unistd.h>

#include <array>
#include <utility>

#include "core/identity.hpp"
#include "tray/tray_pixmaps.hpp"

namespace velmora::tray {

using glib::ErrorSlot;
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/StatusNotifierItem/Menu";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kIdProperty = "x-velmora-id";
constexpr int kCallTimeoutMs = 5000;
// A host may drop an item it had accepted (GNOME's extension does when its proxy of the item
// fails to initialise). Looked at once, a little after each registration; drops that the
// watcher announces are seen at once.
constexpr guint kListingCheckMs = 3000;
// Registrations again after drops, in a row: 0.5 s, 1 s, 2 s ... between them, then no more
// until the watcher comes back or keeps the item.
constexpr int kMaxRegistrationsAgain = 5;
constexpr guint kFirstBackOffMs = 500;

constexpr const char kIntrospection[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Category" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <method name="ProvideXdgActivationToken"><arg name="token" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

GDBusInterfaceInfo* item_interface_info() {
  static GDBusInterfaceInfo* info = glib::parse_interface(kIntrospection);
  return info;
}

GVariant* empty_pixmaps() {
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

// A fresh menu: one item per id, in menu order, each carrying its id for the handlers and tests.
ObjectPtr<DbusmenuMenuitem> build_menu(const TrayLabels& labels) {
  ObjectPtr<DbusmenuMenuitem> root(dbusmenu_menuitem_new());
  for (const MenuItem choice : kMenuItems) {
    ObjectPtr<DbusmenuMenuitem> item(dbusmenu_menuitem_new());
    dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_LABEL,
                                   menu_label(labels, choice).c_str());
    dbusmenu_menuitem_property_set(item.get(), kIdProperty,
                                   std::string(menu_item_id(choice)).c_str());
    dbusmenu_menuitem_child_append(root.get(), item.get());
  }
  return root;
}

}  // namespace

TrayIcon::TrayIcon(GDBusConnection* bus, TrayStatus status, std::string tooltip,
                   const TrayLabels& labels, Handlers handlers)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
      status_(status),
      tooltip_(std::move(tooltip)),
      handlers_(std::move(handlers)),
      bus_name_("org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1"),
      cancellable_(g_cancellable_new()) {
  // Order matters: the object and the menu exist before the name is owned, and the watcher
  // hears of the item only once the name is ours, so a host never finds half an item.
  static const GDBusInterfaceVTable vtable{
      &TrayIcon::on_method_call, &TrayIcon::on_get_property, nullptr, {}};
  object_id_ = g_dbus_connection_register_object(bus_.get(), kItemPath, item_interface_info(),
                                                 &vtable, this, nullptr, nullptr);
  menu_.reset(dbusmenu_server_new(kMenuPath));
  set_labels(labels);
  name_id_ =
      g_bus_own_name_on_connection(bus_.get(), bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                   &TrayIcon::on_name_acquired, nullptr, this, nullptr);
  watch_id_ = g_bus_watch_name_on_connection(
      bus_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, &TrayIcon::on_watcher_appeared,
      &TrayIcon::on_watcher_vanished, this, nullptr);
  // The well-known name as sender: the bus delivers only what the watcher itself sends.
  unregistered_id_ = g_dbus_connection_signal_subscribe(
      bus_.get(), kWatcherName, kWatcherName, "StatusNotifierItemUnregistered", kWatcherPath,
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &TrayIcon::on_item_unregistered, this, nullptr);
}

TrayIcon::~TrayIcon() {
  g_cancellable_cancel(cancellable_.get());
  stop_timer();
  if (unregistered_id_) g_dbus_connection_signal_unsubscribe(bus_.get(), unregistered_id_);
  if (watch_id_) g_bus_unwatch_name(watch_id_);
  if (name_id_) g_bus_unown_name(name_id_);
  if (object_id_) g_dbus_connection_unregister_object(bus_.get(), object_id_);
  detach_menu_items();
}

void TrayIcon::set_status(TrayStatus status) {
  status_ = status;
  emit("NewIcon");
}

void TrayIcon::set_tooltip(std::string text) {
  tooltip_ = std::move(text);
  emit("NewToolTip");
}

void TrayIcon::set_labels(const TrayLabels& labels) {
  ObjectPtr<DbusmenuMenuitem> root = build_menu(labels);
  GList* children = dbusmenu_menuitem_get_children(root.get());
  for (GList* child = children; child; child = child->next) {
    g_signal_connect(child->data, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                     G_CALLBACK(&TrayIcon::on_item_activated), this);
  }
  detach_menu_items();
  dbusmenu_server_set_root(menu_.get(), root.get());
  root_ = std::move(root);
}

void TrayIcon::detach_menu_items() {
  if (!root_) return;
  GList* children = dbusmenu_menuitem_get_children(root_.get());
  for (GList* child = children; child; child = child->next) {
    g_signal_handlers_disconnect_by_data(child->data, this);
  }
}

void TrayIcon::emit(const char* signal) {
  // While the host takes the item in, it reads the properties, which already hold the state; a
  // change signal in that window makes some hosts drop the item. What changed meanwhile is
  // signalled once the host has kept the item.
  if (!settled_) {
    missed_signals_ = true;
    return;
  }
  g_dbus_connection_emit_signal(bus_.get(), nullptr, kItemPath, kItemInterface, signal, nullptr,
                                nullptr);
}

GVariant* TrayIcon::pixmap_variant() const {
  GVariantBuilder pixmaps;
  g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
  for (const TrayPixmap& pixmap : tray_pixmaps(status_)) {
    // The pixels are built into the program: the variant refers to them without a copy.
    GVariant* bytes = g_variant_new_from_data(
        G_VARIANT_TYPE_BYTESTRING, pixmap.argb,
        static_cast<gsize>(pixmap.size) * static_cast<gsize>(pixmap.size) * 4, TRUE, nullptr,
        nullptr);
    g_variant_builder_add(&pixmaps, "(ii@ay)", pixmap.size, pixmap.size, bytes);
  }
  return g_variant_builder_end(&pixmaps);
}

void TrayIcon::on_method_call(GDBusConnection*, const char*, const char*, const char*,
                              const char* method, GVariant* parameters,
                              GDBusMethodInvocation* invocation, gpointer self) {
  auto* tray = static_cast<TrayIcon*>(self);
  const std::string_view name = method;
  std::string token;
  if (name == "ProvideXdgActivationToken") {
    const char* given = nullptr;
    g_variant_get(parameters, "(&s)", &given);
    token = given;
  }
  // Reply first: the handler may show a window, and the host should not wait for that.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  const Handlers& handlers = tray->handlers_;
  // A host without menus (swaybar) sends ContextMenu: the window holds every function but Quit.
  if ((name == "Activate" || name == "ContextMenu") && handlers.activate) handlers.activate();
  if (name == "ProvideXdgActivationToken" && handlers.activation_token) {
    handlers.activation_token(std::move(token));
  }
  // Nothing for a middle click, but a token that came with it is not for a later action.
  if (name == "SecondaryActivate" && handlers.activation_token) handlers.activation_token({});
}

GVariant* TrayIcon::on_get_property(GDBusConnection*, const char*, const char*, const char*,
                                    const char* property, GError** error, gpointer self) {
  auto* tray = static_cast<TrayIcon*>(self);
  const std::string_view name = property;
  if (name == "Id") return g_variant_new_string(std::string(kProgramName).c_str());
  if (name == "Title") return g_variant_new_string(std::string(kProductName).c_str());
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconPixmap") return tray->pixmap_variant();
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return empty_pixmaps();
  if (name == "IconName" || name == "IconThemePath" || name == "OverlayIconName" ||
      name == "AttentionIconName" || name == "AttentionMovieName") {
    return g_variant_new_string("");
  }
  if (name == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), tray->tooltip_.c_str(), "");
  }
  // A left click is Activate, which shows the window; hosts open the menu on their menu gesture.
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (name == "Menu") return g_variant_new_object_path(kMenuPath);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

void TrayIcon::on_name_acquired(GDBusConnection*, const char*, gpointer self) {
  auto* tray = static_cast<TrayIcon*>(self);
  tray->name_owned_ = true;
  tray->register_with_watcher();
}

void TrayIcon::on_watcher_appeared(GDBusConnection*, const char*, const char* owner,
                                   gpointer self) {
  auto* tray = static_cast<TrayIcon*>(self);
  tray->watcher_owner_ = owner;
  tray->registrations_again_ = 0;
  tray->register_with_watcher();
}

void TrayIcon::on_watcher_vanished(GDBusConnection*, const char*, gpointer self) {
  auto* tray = static_cast<TrayIcon*>(self);
  tray->watcher_owner_.clear();
  tray->shown_by_host_ = false;
  tray->registered_ = false;
  tray->settled_ = false;
  tray->stop_timer();
}

void TrayIcon::stop_timer() {
  if (timer_) g_source_remove(timer_);
  timer_ = 0;
}

void TrayIcon::register_with_watcher() {
  stop_timer();
  registered_ = false;
  settled_ = false;
  if (!name_owned_ || watcher_owner_.empty()) return;
  // By the connection's unique name: GNOME's extension watches a well-known name it is given,
  // and when that watch reports in after its first read of the item it forgets the item's Id
  // and Menu and soon drops the item. Every watcher takes a unique name as well.
  const char* unique = g_dbus_connection_get_unique_name(bus_.get());
  g_dbus_connection_call(bus_.get(), watcher_owner_.c_str(), kWatcherPath, kWatcherName,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", unique), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, cancellable_.get(),
                         &TrayIcon::on_registered, this);
}

void TrayIcon::on_registered(GObject* bus, GAsyncResult* result, gpointer self) {
  ErrorSlot error;
  // Cancelled (self may be gone) or refused: no host shows the item.
  if (!glib::finish_call(bus, result, error)) return;
  auto* tray = static_cast<TrayIcon*>(self);
  tray->registered_ = true;
  tray->stop_timer();
  tray->timer_ = g_timeout_add(kListingCheckMs, &TrayIcon::on_listing_check, tray);
  // A watcher without a host would keep the item out of sight; ask before trusting it.
  g_dbus_connection_call(tray->bus_.get(), tray->watcher_owner_.c_str(), kWatcherPath,
                         "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                         tray->cancellable_.get(), &TrayIcon::on_host_property, tray);
}

void TrayIcon::on_host_property(GObject* bus, GAsyncResult* result, gpointer self) {
  ErrorSlot error;
  glib::VariantPtr reply = glib::finish_call(bus, result, error);
  if (!reply) {
    if (error.cancelled()) return;
    // A watcher that does not tell is trusted: it accepted the item.
    static_cast<TrayIcon*>(self)->shown_by_host_ = true;
    return;
  }
  glib::VariantPtr shown = glib::property_value(reply.get());
  static_cast<TrayIcon*>(self)->shown_by_host_ =
      g_variant_is_of_type(shown.get(), G_VARIANT_TYPE_BOOLEAN) &&
      g_variant_get_boolean(shown.get());
}

bool TrayIcon::names_this_item(std::string_view entry) const {
  // Watchers list an item by the name it registered or its unique name, either of them alone
  // or followed by its object path (GNOME's extension: "@/path").
  const std::string_view unique = g_dbus_connection_get_unique_name(bus_.get());
  for (const std::string_view name : {std::string_view(bus_name_), unique}) {
    if (entry == name || (entry.size() > name.size() && entry.substr(0, name.size()) == name &&
                          (entry[name.size()] == '/' || entry[name.size()] == '@'))) {
      return true;
    }
  }
  return false;
}

void TrayIcon::register_again() {
  registered_ = false;
  settled_ = false;
  stop_timer();
  if (registrations_again_ >= kMaxRegistrationsAgain || watcher_owner_.empty()) return;
  const guint delay = kFirstBackOffMs << registrations_again_;
  ++registrations_again_;
  timer_ = g_timeout_add(
      delay,
      [](gpointer self) -> gboolean {
        auto* tray = static_cast<TrayIcon*>(self);
        tray->timer_ = 0;
        tray->register_with_watcher();
        return G_SOURCE_REMOVE;
      },
      this);
}

gboolean TrayIcon::on_listing_check(gpointer self) {
  auto* tray = static_cast<TrayIcon*>(self);
  tray->timer_ = 0;
  g_dbus_connection_call(tray->bus_.get(), tray->watcher_owner_.c_str(), kWatcherPath,
                         "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kWatcherName, "RegisteredStatusNotifierItems"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                         tray->cancellable_.get(), &TrayIcon::on_listing, tray);
  return G_SOURCE_REMOVE;
}

void TrayIcon::on_listing(GObject* bus, GAsyncResult* result, gpointer self) {
  ErrorSlot error;
  glib::VariantPtr reply = glib::finish_call(bus, result, error);
  if (!reply) {
    if (error.cancelled()) return;  // self is gone
    // A watcher that does not tell keeps the item.
    static_cast<TrayIcon*>(self)->settle();
    return;
  }
  auto* tray = static_cast<TrayIcon*>(self);
  glib::VariantPtr value = glib::property_value(reply.get());
  bool listed = !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING_ARRAY);
  if (!listed) {
    gsize count = 0;
    std::unique_ptr<const gchar*, glib::Releaser<g_free>> entries(
        g_variant_get_strv(value.get(), &count));
    for (gsize i = 0; i < count && !listed; ++i) listed = tray->names_this_item(entries.get()[i]);
  }
  if (!listed) {
    tray->register_again();
    return;
  }
  tray->settle();
}

void TrayIcon::settle() {
  if (!registered_ || settled_) return;  // registering again already
  registrations_again_ = 0;
  settled_ = true;
  if (missed_signals_) {
    missed_signals_ = false;
    emit("NewIcon");
    emit("NewToolTip");
  }
}

void TrayIcon::on_item_unregistered(GDBusConnection*, const char*, const char*, const char*,
                                    const char*, GVariant* parameters, gpointer self) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)"))) return;
  auto* tray = static_cast<TrayIcon*>(self);
  const char* entry = nullptr;
  g_variant_get(parameters, "(&s)", &entry);
  if (tray->names_this_item(entry)) tray->register_again();
}

void TrayIcon::on_item_activated(DbusmenuMenuitem* item, guint, gpointer self) {
  auto* tray = static_cast<TrayIcon*>(self);
  const char* id = dbusmenu_menuitem_property_get(item, kIdProperty);
  if (!id || !tray->handlers_.choose) return;
  for (const MenuItem choice : kMenuItems) {
    if (menu_item_id(choice) == id) tray->handlers_.choose(choice);
  }
}

}  // namespace velmora::tray
