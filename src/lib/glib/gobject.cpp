/*
 * Wraps GLib calls so that their results land in owning pointers, and adds helpers for the main
 * loop, the process's end and its environment. Failures come back as null pointers; only
 * finish_call also passes on the error.
 */
#include "glib/gobject.hpp"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <utility>

namespace velmora::glib {

VariantPtr finish_call(GObject* connection, GAsyncResult* result, ErrorSlot& error) {
  return VariantPtr(
      g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, error.out()));
}

GDBusInterfaceInfo* parse_interface(const char* xml) {
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
  // XML that parses but describes no interface gives null too; of several interfaces only the
  // first is returned.
  if (!node || !node->interfaces || !node->interfaces[0]) return nullptr;
  // The node goes on holding the interface: neither is ever freed.
  return g_dbus_interface_info_ref(node->interfaces[0]);
}

void return_unknown_method(GDBusMethodInvocation* invocation) {
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                             "no such method");
}

VariantPtr property_value(GVariant* reply) {
  // Both getters return a new reference, so the inner value outlives the box and the reply.
  VariantPtr boxed(g_variant_get_child_value(reply, 0));
  return VariantPtr(g_variant_get_variant(boxed.get()));
}

BytesPtr lookup_resource(const char* path) {
  return BytesPtr(g_resources_lookup_data(path, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
}

void post_to_main(std::function<void()> task) {
  using Task = std::function<void()>;
  SourcePtr source(g_idle_source_new());
  // Idle sources start at a lower priority, where busy event sources could hold the task back.
  g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source.get(),
      [](gpointer data) -> gboolean {
        (*static_cast<Task*>(data))();
        // Removing the source makes each task run once and triggers the destroy callback, which
        // frees the heap copy.
        return G_SOURCE_REMOVE;
      },
      std::make_unique<Task>(std::move(task)).release(),
      [](gpointer data) { std::unique_ptr<Task> owned(static_cast<Task*>(data)); });
  g_source_attach(source.get(), g_main_context_default());
}

void end_process(int status) {
  // _exit skips the flushing of stdio buffers, so output still held there would be lost.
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
