#include "tray/single_instance.hpp"

#include <memory>
#include <utility>

namespace velmora::tray {
namespace {

// Platform-data keys, as GTK's own applications send them, so another launcher's request
// reads the same.
constexpr const char* kTokenKey = "activation-token";
constexpr const char* kStartupIdKey = "desktop-startup-id";

using TokenSink = std::function<void(std::string)>;

struct SingleInstance {
  GApplication parent;
  TokenSink* token;           // owned; null once finalized
  std::string* launch_token;  // owned: this start's own token, sent if it is a second start
};

struct SingleInstanceClass {
  GApplicationClass parent_class;
};

G_DEFINE_TYPE(SingleInstance, single_instance_app, G_TYPE_APPLICATION)

void single_instance_app_init(SingleInstance* self) {
  self->token = nullptr;
  self->launch_token = nullptr;
}

void finalize(GObject* object) {
  auto* self = reinterpret_cast<SingleInstance*>(object);
  std::unique_ptr<TokenSink> token(std::exchange(self->token, nullptr));
  std::unique_ptr<std::string> launch_token(std::exchange(self->launch_token, nullptr));
  G_OBJECT_CLASS(single_instance_app_parent_class)->finalize(object);
}

// Runs in the second start: what it sends along with its request to the first.
void add_platform_data(GApplication* application, GVariantBuilder* builder) {
  G_APPLICATION_CLASS(single_instance_app_parent_class)->add_platform_data(application, builder);
  auto* self = reinterpret_cast<SingleInstance*>(application);
  if (self->launch_token && !self->launch_token->empty()) {
    g_variant_builder_add(builder, "{sv}", kTokenKey,
                          g_variant_new_string(self->launch_token->c_str()));
  }
}

// Runs in the first process, before it handles the second start's request.
void before_emit(GApplication* application, GVariant* platform_data) {
  G_APPLICATION_CLASS(single_instance_app_parent_class)->before_emit(application, platform_data);
  auto* self = reinterpret_cast<SingleInstance*>(application);
  if (!self->token) return;
  const char* token = nullptr;
  if (!g_variant_lookup(platform_data, kTokenKey, "&s", &token)) {
    g_variant_lookup(platform_data, kStartupIdKey, "&s", &token);
  }
  (*self->token)(token ? token : "");
}

void single_instance_app_class_init(SingleInstanceClass* type) {
  G_OBJECT_CLASS(type)->finalize = &finalize;
  G_APPLICATION_CLASS(type)->add_platform_data = &add_platform_data;
  G_APPLICATION_CLASS(type)->before_emit = &before_emit;
}

}  // namespace

glib::ObjectPtr<GApplication> single_instance(const char* id, std::string launch_token,
                                              TokenSink token) {
  auto* application =
      static_cast<SingleInstance*>(g_object_new(single_instance_app_get_type(), "application-id",
                                                id, "flags", G_APPLICATION_DEFAULT_FLAGS, nullptr));
  application->token = std::make_unique<TokenSink>(std::move(token)).release();
  application->launch_token = std::make_unique<std::string>(std::move(launch_token)).release();
  return glib::ObjectPtr<GApplication>(G_APPLICATION(application));
}

std::string take_launch_token() {
  // Before any thread exists: the environment is changed. Wayland's name first: a launcher that
  // sets both means the same activation.
  std::string token;
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* value = g_getenv(name);
    if (token.empty() && value) token = value;
    g_unsetenv(name);
  }
  return token;
}

}  // namespace velmora::tray
