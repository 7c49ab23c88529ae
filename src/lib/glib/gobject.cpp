#include "glib/gobject.hpp"

namespace velmora::glib {

BytesPtr lookup_resource(const char* path) {
  return BytesPtr(g_resources_lookup_data(path, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
}

}  // namespace velmora::glib
