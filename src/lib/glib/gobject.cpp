#include "glib/gobject.hpp"

#include <unistd.h>

#include <cstdio>

namespace velmora::glib {

VariantPtr finish_call(GObject* connection, GAsyncResult* result, ErrorSlot& error) {
  return VariantPtr(
      g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, error.out()));
}

GDBusInterfaceInfo* parse_interface(const char* xml) {
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
  if (!node || !node->interfaces || !node->interfaces[0]) return nullptr;
  // The node goes on holding the interface: neither is ever freed.
  return g_dbus_interface_info_ref(node->interfaces[0]);
}

void return_unknown_method(GDBusMethodInvocation* invocation) {
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                             "no such method");
}

BytesPtr lookup_resource(const char* path) {
  return BytesPtr(g_resources_lookup_data(path, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
}

void end_process(int status) {
  std::fflush(nullptr);
  _exit(status);
}

void scrub_inspector_variables() {
  for (const char* name :
       {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER", "GTK_DEBUG"}) {
    g_unsetenv(name);
  }
}

}  // namespace velmora::glib
