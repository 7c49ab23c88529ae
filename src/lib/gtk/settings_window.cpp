#include "gtk/settings_window.hpp"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "core/content_types.hpp"
#include "core/identity.hpp"
#include "core/links.hpp"
#include "core/tray_status.hpp"

namespace velmora::gtk {
namespace {

using glib::BytesPtr;
using glib::CharPtr;
using glib::ErrorSlot;
using glib::lookup_resource;

constexpr const char* kScheme = "app";
constexpr std::string_view kPageOrigin = "app://localhost/";
constexpr const char* kPageAddress = "app://localhost/index.html";
constexpr const char* kBridgeWorld = "velmora-bridge";
constexpr const char* kBridgeHandler = "velmora";
// Reloads after the web process ended, at most this many a minute.
constexpr std::size_t kMaxReloadsInWindow = 3;
constexpr gint64 kCrashWindowUs = gint64{60} * G_USEC_PER_SEC;

std::string resource_text(const char* path) {
  BytesPtr bytes = lookup_resource(path);
  if (!bytes) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  return std::string(data, size);
}

void replace_all(std::string& text, std::string_view word, const std::string& value) {
  for (auto at = text.find(word); at != std::string::npos;
       at = text.find(word, at + value.size())) {
    text.replace(at, word.size(), value);
  }
}

// A fresh event name per process, so that no page script can join the bridge's handshake.
std::string random_handshake_name() {
  std::random_device entropy;
  std::string name = "velmora-";
  constexpr char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) name += kDigits[entropy() % 16];
  return name;
}

std::string js_string(const std::string& text) {
  return nlohmann::json(text).dump();
}

std::filesystem::path user_folder(const char* base) {
  return std::filesystem::path(base) / kProgramName;
}

bool is_page_address(const char* uri) {
  return uri && std::string_view(uri).substr(0, kPageOrigin.size()) == kPageOrigin;
}

// Editing actions only: anything that would navigate, reload or open a window stays out.
bool keeps_context_action(WebKitContextMenuAction action, bool developer) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION:  // separators and custom items
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
      return true;
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
      return developer;
    default:
      return false;
  }
}

// A source expression that lets exactly this inline text run or style the page.
std::string sha256_source(std::string_view text) {
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(text.data()),
                    static_cast<gssize>(text.size()));
  guint8 digest[32];
  gsize length = sizeof digest;
  g_checksum_get_digest(checksum, digest, &length);
  g_checksum_free(checksum);
  CharPtr encoded(g_base64_encode(digest, length));
  return "'sha256-" + std::string(encoded.get()) + "'";
}

// The sources for the inline <tag> elements of the markup, hashed over the text between start
// and end tag as the browser hashes it; an element that names a file in src needs none.
// 'none' when there is no such element, since an empty list would read as no directive.
std::string inline_sources(std::string_view markup, std::string_view tag) {
  const std::string start = "<" + std::string(tag);
  const std::string end = "</" + std::string(tag) + ">";
  std::string sources;
  for (auto at = markup.find(start); at != std::string_view::npos; at = markup.find(start, at)) {
    const auto text_at = markup.find('>', at);
    const auto text_end = text_at == std::string_view::npos ? text_at : markup.find(end, text_at);
    if (text_end == std::string_view::npos) break;
    const std::string_view attributes =
        markup.substr(at + start.size(), text_at - at - start.size());
    const bool whole_name = attributes.empty() || g_ascii_isspace(attributes.front());
    if (whole_name && attributes.find("src=") == std::string_view::npos) {
      sources += " " + sha256_source(markup.substr(text_at + 1, text_end - text_at - 1));
    }
    at = text_end + end.size();
  }
  return sources.empty() ? " 'none'" : sources;
}

// The page's own files, its one inline script and style, and nothing else: no connection of
// any kind (connect-src falls back to 'none'), no frame, form target, plugin or base address.
// Worked out once from the page that is served, so that an edited page needs no new hash.
const std::string& page_policy() {
  static const std::string policy = [] {
    const std::string markup = resource_text("/velmora/page/index.html");
    return "default-src 'none'; script-src 'self'" + inline_sources(markup, "script") +
           "; style-src" + inline_sources(markup, "style") +
           "; img-src 'self'; form-action 'none'; frame-src 'none'; child-src 'none'; "
           "frame-ancestors 'none'; base-uri 'none'; object-src 'none'";
  }();
  return policy;
}

// Web features that would reach out or that the page never uses; a name this WebKit does not
// know is passed over.
void turn_off_features(WebKitSettings* settings) {
  constexpr auto kUnused = std::to_array<std::string_view>({
      "LinkDNSPrefetch",
      "LinkPreconnect",
      "LinkPreload",
      "ManagedMediaSource",
      "ServiceWorkers",
      "SharedWorker",
      "Notifications",
      "GeolocationAPI",
      "Gamepads",
  });
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    const std::string_view name = webkit_feature_get_identifier(feature);
    if (std::ranges::find(kUnused, name) != kUnused.end()) {
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
  }
  webkit_feature_list_unref(features);
}

}  // namespace

SettingsWindow::SettingsWindow(Options options) : options_(std::move(options)) {
  const std::string data_dir = user_folder(g_get_user_data_dir()).string();
  const std::string cache_dir = user_folder(g_get_user_cache_dir()).string();
  ObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  context_.reset(webkit_web_context_new_with_website_data_manager(data.get()));
  webkit_web_context_register_uri_scheme(context_.get(), kScheme, &SettingsWindow::serve_page_file,
                                         this, nullptr);
  // Secure, so that the page counts as a secure context and keeps its local storage.
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context_.get()), kScheme);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_.get(), TRUE);
    g_signal_connect(context_.get(), "automation-started",
                     G_CALLBACK(&SettingsWindow::on_automation_started), this);
  }

  content_.reset(webkit_user_content_manager_new());
  install_bridge();

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, options_.automation);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Off: all the page never uses, so that nothing in it can reach for it. Plugins and DNS
  // prefetching have only deprecated switches here (the first gone from WebKit, the second a
  // feature below).
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_enable_webrtc(settings, FALSE);
  webkit_settings_set_enable_mediasource(settings, FALSE);
  webkit_settings_set_enable_encrypted_media(settings, FALSE);
  webkit_settings_set_enable_media_capabilities(settings, FALSE);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_html5_database(settings, FALSE);  // IndexedDB; local storage stays
  webkit_settings_set_enable_fullscreen(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_top_navigation_to_data_urls(settings, FALSE);
  webkit_settings_set_enable_site_specific_quirks(settings, FALSE);
  turn_off_features(settings);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW,                    //
                                       "web-context", context_.get(),           //
                                       "user-content-manager", content_.get(),  //
                                       "settings", settings,                    //
                                       "is-controlled-by-automation",
                                       static_cast<gboolean>(options_.automation), nullptr));
  g_object_unref(settings);  // the view holds its own reference
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&SettingsWindow::on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&SettingsWindow::on_create), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(&SettingsWindow::on_permission_request),
                   this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(&SettingsWindow::on_context_menu), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&SettingsWindow::on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(&SettingsWindow::on_web_process_terminated), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), std::string(kProductName).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), 480, 740);
  if (BytesPtr icon = lookup_resource("/velmora/window/icon.png")) {
    ObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(icon.get()));
    ObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_stream(stream.get(), nullptr, nullptr));
    if (pixbuf) gtk_window_set_icon(GTK_WINDOW(window_), pixbuf.get());
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // The view is shown but not the window: the page loads while nobody sees it.
  gtk_widget_show(GTK_WIDGET(view_));
  load_page();
}

SettingsWindow::~SettingsWindow() {
  g_signal_handlers_disconnect_by_data(content_.get(), this);
  g_signal_handlers_disconnect_by_data(context_.get(), this);
  g_signal_handlers_disconnect_by_data(view_, this);
  gtk_widget_destroy(window_);
}

void SettingsWindow::install_bridge() {
  const std::string handshake = js_string(random_handshake_name());
  std::string page = resource_text("/velmora/bridge/page.js");
  replace_all(page, "__HANDSHAKE__", handshake);
  replace_all(page, "__SERVICE_DOMAIN__", js_string(options_.service_domain));
  replace_all(page, "__DOWNLOAD_URL__", js_string(options_.download_url));
  std::string relay = resource_text("/velmora/bridge/relay.js");
  replace_all(relay, "__HANDSHAKE__", handshake);

  // Top frame only: no frame inside the page gets either half.
  WebKitUserScript* page_script =
      webkit_user_script_new(page.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  WebKitUserScript* relay_script = webkit_user_script_new_for_world(
      relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_.get(), page_script);
  webkit_user_content_manager_add_script(content_.get(), relay_script);
  webkit_user_script_unref(page_script);
  webkit_user_script_unref(relay_script);

  // The handler lives only in the bridge's world, so the page's own window.webkit has none.
  g_signal_connect(content_.get(), "script-message-with-reply-received::velmora",
                   G_CALLBACK(&SettingsWindow::on_bridge_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content_.get(), kBridgeHandler, kBridgeWorld);
}

void SettingsWindow::load_page() {
  webkit_web_view_load_uri(view_, kPageAddress);
}

void SettingsWindow::show(const std::string& activation_token) {
  // The desktop's token for the user's request lets the window come to the front and ends a
  // launcher's startup sequence. Set once the window is mapped: GTK then hands it to the display
  // at once (xdg-activation on Wayland, _NET_STARTUP_ID on X11); set before the first map it
  // only ends the startup sequence.
  gtk_widget_show(window_);
  if (!activation_token.empty()) {
    gtk_window_set_startup_id(GTK_WINDOW(window_), activation_token.c_str());
    gtk_window_present(GTK_WINDOW(window_));
    return;
  }
#ifdef GDK_WINDOWING_X11
  // Without a token (Plasma on X11 hands over an empty one), GTK would present with the time of
  // this process's last input event, which it never had: the window manager's focus-stealing
  // prevention then keeps a covered window behind. The server's time now stands for the
  // user's request, which came just before.
  GdkWindow* surface = gtk_widget_get_window(window_);
  if (surface != nullptr && GDK_IS_X11_WINDOW(surface)) {
    gtk_window_present_with_time(GTK_WINDOW(window_), gdk_x11_get_server_time(surface));
    return;
  }
#endif
  gtk_window_present(GTK_WINDOW(window_));
}

void SettingsWindow::hide_on_close() {
  g_signal_connect(window_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  g_signal_connect(window_, "hide", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* window = static_cast<SettingsWindow*>(self);
                     if (window->options_.hidden) window->options_.hidden();
                   }),
                   this);
}

void SettingsWindow::serve_page_file(WebKitURISchemeRequest* request, gpointer) {
  // Called again for the same file at times: answer from the resources, change nothing.
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const std::string path = webkit_uri_scheme_request_get_path(request);
  BytesPtr bytes;
  if (is_page_address(uri) && path.find("..") == std::string::npos) {
    bytes = lookup_resource(("/velmora/page" + path).c_str());
  }
  if (!bytes) {
    ErrorSlot error(
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s is not part of the page", uri));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  const gint64 size = static_cast<gint64>(g_bytes_get_size(bytes.get()));
  ObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  ObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(response.get(), content_type_for(path));
  // Every file carries the policy, so a file shown as a document of its own is held to it too.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_set_content_type(headers, content_type_for(path), nullptr);
  soup_message_headers_append(headers, "Content-Security-Policy", page_policy().c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes them
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean SettingsWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (is_page_address(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      // Only the page itself loads into a frame: a frame inside it never gets a document of
      // its own, so no script in a frame can reach the page's bridge object.
      if (webkit_response_policy_decision_is_main_frame_main_resource(
              WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
    default:
      webkit_policy_decision_ignore(decision);
      return TRUE;
  }
}

GtkWidget* SettingsWindow::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // window.open never opens a window
}

gboolean SettingsWindow::on_permission_request(WebKitWebView*, WebKitPermissionRequest* request,
                                               gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

gboolean SettingsWindow::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                         WebKitHitTestResult*, gpointer self) {
  const bool developer = static_cast<SettingsWindow*>(self)->options_.automation;
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* entry = items; entry; entry = entry->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(entry->data);
    if (!keeps_context_action(webkit_context_menu_item_get_stock_action(item), developer)) {
      webkit_context_menu_remove(menu, item);
    }
  }
  g_list_free(items);
  return webkit_context_menu_get_n_items(menu) == 0;  // TRUE: show no menu at all
}

void SettingsWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* window = static_cast<SettingsWindow*>(self);
  if (event == WEBKIT_LOAD_FINISHED && window->options_.page_loaded) window->options_.page_loaded();
}

void SettingsWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                               gpointer self) {
  auto* window = static_cast<SettingsWindow*>(self);
  // Without its web process the window would stay blank for the rest of the session; a page
  // that takes it down again and again is given up instead of reloaded in a loop.
  const gint64 now = g_get_monotonic_time();
  auto& crashes = window->crashes_;
  std::erase_if(crashes, [now](gint64 at) { return now - at > kCrashWindowUs; });
  crashes.push_back(now);
  if (crashes.size() > kMaxReloadsInWindow) {
    if (window->options_.gave_up) window->options_.gave_up();
    return;
  }
  window->load_page();
}

gboolean SettingsWindow::on_bridge_message(WebKitUserContentManager*, JSCValue* message,
                                           WebKitScriptMessageReply* reply, gpointer self) {
  auto* window = static_cast<SettingsWindow*>(self);
  auto part = [message](guint index) {
    ObjectPtr<JSCValue> value(jsc_value_object_get_property_at_index(message, index));
    CharPtr text(value && jsc_value_is_string(value.get()) ? jsc_value_to_string(value.get())
                                                           : nullptr);
    return text ? std::string(text.get()) : std::string();
  };
  if (!jsc_value_is_array(message)) {
    webkit_script_message_reply_return_error_message(reply, "malformed bridge message");
    return TRUE;
  }
  const std::string kind = part(0);
  const std::string name = part(1);
  if (kind == "open") {
    window->open_link(name, jsc_value_get_context(message), reply);
    return TRUE;
  }
  if (kind != "invoke") {
    webkit_script_message_reply_return_error_message(reply, "malformed bridge message");
    return TRUE;
  }
  // The reply outlives this handler when a command answers later; the closure keeps it.
  std::shared_ptr<WebKitScriptMessageReply> kept(webkit_script_message_reply_ref(reply),
                                                 &webkit_script_message_reply_unref);
  // Values for the page are made in the message's own context: a context of our own would
  // start a second JavaScript engine in this process, which stalls the web view's loads.
  std::shared_ptr<JSCContext> js(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))),
                                 &g_object_unref);
  window->options_.invoke(name, part(2), [kept, js](const Expected<std::string>& answer) {
    if (!answer) {
      webkit_script_message_reply_return_error_message(kept.get(), answer.error().c_str());
      return;
    }
    ObjectPtr<JSCValue> value(jsc_value_new_string(js.get(), answer->c_str()));
    webkit_script_message_reply_return_value(kept.get(), value.get());
  });
  return TRUE;
}

void SettingsWindow::open_link(const std::string& address, JSCContext* js,
                               WebKitScriptMessageReply* reply) {
  if (!is_openable_link(address)) {
    webkit_script_message_reply_return_error_message(
        reply, ("refused to open " + address + ": not a web, mail or telephone address").c_str());
    return;
  }
  ErrorSlot error;
  if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, error.out())) {
    webkit_script_message_reply_return_error_message(reply, error.message().c_str());
    return;
  }
  ObjectPtr<JSCValue> value(jsc_value_new_string(js, "null"));
  webkit_script_message_reply_return_value(reply, value.get());
}

void SettingsWindow::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                           gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(kProgramName).c_str());
  webkit_application_info_set_version(info, kVersionMajor, kVersionMinor, kVersionPatch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(&SettingsWindow::on_automation_create_view), self);
}

WebKitWebView* SettingsWindow::on_automation_create_view(WebKitAutomationSession*, gpointer self) {
  auto* window = static_cast<SettingsWindow*>(self);
  window->show();
  if (window->options_.shown) window->options_.shown();
  return window->view_;
}

}  // namespace velmora::gtk
