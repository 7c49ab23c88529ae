#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "gtk/gobject.hpp"

namespace velmora::gtk {

// The one settings window: a web view showing the built-in page, with the command bridge.
// Main thread only.
class SettingsWindow {
 public:
  struct Options {
    Endpoints endpoints;
    bool automation = false;  // test builds only: lets WebDriver drive the view
    std::function<Dispatch(std::string_view name, std::string_view args_json, ReplyFn reply)>
        dispatch;
    std::function<void()> page_loaded;
  };

  SettingsWindow(GtkApplication* application, Options options);
  SettingsWindow(const SettingsWindow&) = delete;
  SettingsWindow& operator=(const SettingsWindow&) = delete;
  ~SettingsWindow();

  void show();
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
};

}  // namespace velmora::gtk
