#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>

// Where the program meets GLib: owning pointers, the one GError owner, and the few helpers every
// D-Bus peer of the program repeats.
namespace velmora::glib {

// Owning pointers for GLib values, so that every early return releases what it took.
template <auto Release>
struct Releaser {
  template <typename T>
  void operator()(T* value) const {
    if (value) Release(value);
  }
};
template <typename T>
using ObjectPtr = std::unique_ptr<T, Releaser<g_object_unref>>;
using CharPtr = std::unique_ptr<char, Releaser<g_free>>;
using BytesPtr = std::unique_ptr<GBytes, Releaser<g_bytes_unref>>;
using SourcePtr = std::unique_ptr<GSource, Releaser<g_source_unref>>;
using VariantPtr = std::unique_ptr<GVariant, Releaser<g_variant_unref>>;

// The one owner of a GError: filled through out(), or adopting one made by hand.
class ErrorSlot {
 public:
  ErrorSlot() = default;
  explicit ErrorSlot(GError* error) : error_(error) {}
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  ~ErrorSlot() {
    if (error_) g_error_free(error_);
  }
  GError** out() { return &error_; }
  GError* get() const { return error_; }
  explicit operator bool() const { return error_ != nullptr; }
  bool matches(GQuark domain, int code) const { return g_error_matches(error_, domain, code); }
  // The call was cancelled: its owner let go, and the callback's data may be gone.
  bool cancelled() const { return matches(G_IO_ERROR, G_IO_ERROR_CANCELLED); }
  std::string message() const { return error_ ? error_->message : std::string(); }

 private:
  GError* error_ = nullptr;
};

// The reply to g_dbus_connection_call, in its callback; null with `error` set on failure.
VariantPtr finish_call(GObject* connection, GAsyncResult* result, ErrorSlot& error);

// The value inside the "(v)" reply of org.freedesktop.DBus.Properties.Get.
VariantPtr property_value(GVariant* reply);

// An interface description from introspection XML, parsed once by each caller's static and
// kept for the life of the process; null only for malformed XML.
GDBusInterfaceInfo* parse_interface(const char* xml);

// The standard refusal of a method that the object does not have.
void return_unknown_method(GDBusMethodInvocation* invocation);

// The resource's bytes, or null when the program carries no such resource.
BytesPtr lookup_resource(const char* path);

// Queues a task on the main loop from any thread. An idle source attached to the main context
// is used rather than g_main_context_invoke, which would run the task on the caller's thread
// while the loop is not running yet.
void post_to_main(std::function<void()> task);

// Ends the process at once with the status. Worker threads may be running, so no destructor
// must run after them.
[[noreturn]] void end_process(int status);

// Release builds: debugging switches (WebKit's remote inspector, GTK's inspector) that would open
// the password-holding page to whoever set them are taken out of the environment, which child
// processes inherit. Call before any thread starts.
void scrub_inspector_variables();

}  // namespace velmora::glib
