#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"
#include "glib/gobject.hpp"

namespace velmora::gtk {

using glib::ObjectPtr;

// The one settings window: a web view showing the built-in page, with the command bridge.
// Main thread only.
class SettingsWindow {
 public:
  // A command's outcome: the reply as JSON text, or the refusal that the page shows.
  using Answer = std::function<void(Expected<std::string> reply)>;

  struct Options {
    std::string service_domain;  // shown in the page's host-name placeholder
    std::string download_url;    // the newer-release banner's link
    bool automation = false;     // test builds only: lets WebDriver drive the view
    // Runs a page command elsewhere and answers once, on the main thread.
    std::function<void(std::string_view name, std::string_view args_json, Answer answer)> invoke;
    std::function<void()> page_loaded;
    std::function<void()> hidden;  // the window left the screen
    std::function<void()> shown;   // WebDriver showed the window itself
    // The web process ended more often than the page may be reloaded: the window is useless.
    std::function<void()> gave_up;
  };

  explicit SettingsWindow(Options options);
  SettingsWindow(const SettingsWindow&) = delete;
  SettingsWindow& operator=(const SettingsWindow&) = delete;
  ~SettingsWindow();

  // Shows and raises the window; with the desktop's activation token when it gave one.
  void show(const std::string& activation_token = {});
  // Closing the window from then on only hides it, keeping the page and its unsaved input.
  void hide_on_close();

 private:
  static void serve_page_file(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                  WebKitHitTestResult*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                        gpointer self);
  static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self);

  void install_bridge();
  void load_page();
  void open_link(const std::string& address, JSCContext* js, WebKitScriptMessageReply* reply);

  Options options_;
  ObjectPtr<WebKitWebContext> context_;
  ObjectPtr<WebKitUserContentManager> content_;
  GtkWidget* window_ = nullptr;    // owned by GTK's toplevel list; destroyed in the destructor
  WebKitWebView* view_ = nullptr;  // owned by the window
  std::vector<gint64> crashes_;    // when the web process ended, within the last minute
};

}  // namespace velmora::gtk
