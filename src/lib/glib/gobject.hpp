#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>

namespace velmora::glib {

// Owning pointers for GLib values, so that every early return releases what it took.
struct ObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
template <typename T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct Free {
  void operator()(gpointer memory) const { g_free(memory); }
};
using CharPtr = std::unique_ptr<char, Free>;

struct ErrorFree {
  void operator()(GError* error) const {
    if (error) g_error_free(error);
  }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct BytesUnref {
  void operator()(GBytes* bytes) const {
    if (bytes) g_bytes_unref(bytes);
  }
};
using BytesPtr = std::unique_ptr<GBytes, BytesUnref>;

struct SourceUnref {
  void operator()(GSource* source) const {
    if (source) g_source_unref(source);
  }
};
using SourcePtr = std::unique_ptr<GSource, SourceUnref>;

// Fills a GError out-parameter and takes ownership of it afterwards.
class ErrorSlot {
 public:
  ErrorSlot() = default;
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  ~ErrorSlot() {
    if (error_) g_error_free(error_);
  }
  GError** out() { return &error_; }
  explicit operator bool() const { return error_ != nullptr; }
  std::string message() const { return error_ ? error_->message : std::string(); }

 private:
  GError* error_ = nullptr;
};

// The resource's bytes, or null when the program carries no such resource.
BytesPtr lookup_resource(const char* path);

}  // namespace velmora::glib
