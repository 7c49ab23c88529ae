/* The floor for the tray process's figures: a GIO-only program that registers one
 * StatusNotifierItem with a 32x32 picture and does nothing else. Measured beside the program in
 * the same run by process_figures.py. */
#include <gio/gio.h>
#include <unistd.h>

/* Answers a tray host over the session bus from static data. main exports the object and requests
   a bus name, then everything runs as callbacks in its main loop: on_name starts watching for the
   watcher, on_watcher registers the item, and get_property and method_call serve what the host
   asks. The name buffer must be filled before the loop starts, since on_watcher sends it. */
static const char introspection[] =
    "<node><interface name='org.kde.StatusNotifierItem'>"
    "<property name='Id' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='IconPixmap' type='a(iiay)' access='read'/>"
    "<property name='ToolTip' type='(sa(iiay)ss)' access='read'/>"
    "<method name='Activate'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>"
    "</interface></node>";

static guchar pixels[32 * 32 * 4];
static char name[64];

static GVariant* get_property(GDBusConnection* c, const char* sender, const char* path,
                              const char* iface, const char* property, GError** error,
                              gpointer data) {
  (void)c, (void)sender, (void)path, (void)iface, (void)error, (void)data;
  if (g_str_equal(property, "IconPixmap")) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    /* The @ay slot takes a ready-made byte array: 32 * 32 * 4 = 4096 elements of one byte each. */
    g_variant_builder_add(&b, "(ii@ay)", 32, 32,
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixels, sizeof pixels, 1));
    return g_variant_builder_end(&b);
  }
  if (g_str_equal(property, "ToolTip"))
    return g_variant_new("(s@a(iiay)ss)", "",
                         g_variant_new_array(G_VARIANT_TYPE("(iiay)"), NULL, 0), "floor", "");
  /* Of the four declared properties only Status and Id get this far, so Id reads as "floor". */
  return g_variant_new_string(g_str_equal(property, "Status") ? "Active" : "floor");
}

static void method_call(GDBusConnection* c, const char* sender, const char* path, const char* iface,
                        const char* method, GVariant* params, GDBusMethodInvocation* invocation,
                        gpointer data) {
  (void)c, (void)sender, (void)path, (void)iface, (void)method, (void)params, (void)data;
  /* Activate declares no output, so an empty reply completes the call; without one the caller
     would wait for its timeout. */
  g_dbus_method_invocation_return_value(invocation, NULL);
}

static void on_watcher(GDBusConnection* bus, const char* watcher, const char* owner,
                       gpointer data) {
  (void)watcher, (void)data;
  /* Runs again whenever the watcher gets a new owner, so a restarted watcher learns of the item
     too. With no callback, the outcome of the call is ignored. */
  g_dbus_connection_call(bus, owner, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                         "RegisterStatusNotifierItem", g_variant_new("(s)", name), NULL,
                         G_DBUS_CALL_FLAGS_NONE, 5000, NULL, NULL, NULL);
}

static void on_name(GDBusConnection* bus, const char* owned, gpointer data) {
  (void)owned, (void)data;
  g_bus_watch_name_on_connection(bus, "org.kde.StatusNotifierWatcher",
                                 G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher, NULL, NULL, NULL);
}

int main(void) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, NULL);
  if (!bus) return 1;
  static const GDBusInterfaceVTable vtable = {method_call, get_property, NULL, {0}};
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, NULL);
  /* Exported before the name is requested, so whoever finds the name can already read the
     properties. */
  g_dbus_connection_register_object(bus, "/StatusNotifierItem", node->interfaces[0], &vtable, NULL,
                                    NULL, NULL);
  /* Process 4321 gets org.kde.StatusNotifierItem-4321-1. */
  g_snprintf(name, sizeof name, "org.kde.StatusNotifierItem-%d-1", (int)getpid());
  g_bus_own_name_on_connection(bus, name, G_BUS_NAME_OWNER_FLAGS_NONE, on_name, NULL, NULL, NULL);
  g_main_loop_run(g_main_loop_new(NULL, FALSE));
  return 0;
}
