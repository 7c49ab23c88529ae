#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/page_commands.hpp"
#include "glib/gobject.hpp"

namespace velmora::tray {

// The settings window lives in a process of its own, started when the window must be shown
// and talked to over a private peer-to-peer D-Bus connection on a socket pair. The tray
// process answers the page's commands; the settings process only shows the page. Main thread
// only.
class SettingsProcess {
 public:
  struct Options {
    std::string executable;              // the settings executable's absolute path
    std::vector<std::string> arguments;  // after the executable's name
    // Runs a page command and replies on the main thread, as dispatch_command does.
    std::function<Dispatch(std::string_view name, std::string_view args_json, const ReplyFn& reply)>
        dispatch;
    // How long a started process gets to connect before it is given up.
    std::chrono::milliseconds connect_limit{std::chrono::seconds(10)};
  };

  explicit SettingsProcess(Options options);
  SettingsProcess(const SettingsProcess&) = delete;
  SettingsProcess& operator=(const SettingsProcess&) = delete;
  ~SettingsProcess();

  // Shows the window, starting the process first when none runs. The window appears once its
  // page has loaded. The desktop's activation token for the request, if it gave one, lets the
  // window come to the front; without one the desktop may leave it behind others.
  void show(std::string activation_token = {});
  // Starts the process, if none runs, without showing the window.
  void start();

 private:
  struct Child;

  void launch();
  void stop(std::string_view why);
  void send_show(const std::string& activation_token);

  static void on_connected(GObject*, GAsyncResult* result, gpointer self);
  static void on_show_sent(GObject* connection, GAsyncResult* result, gpointer self);
  static void on_exited(GObject* process, GAsyncResult* result, gpointer self);
  static void on_closed(GDBusConnection*, gboolean remote_peer_vanished, GError* error,
                        gpointer self);
  static gboolean on_connect_limit(gpointer self);
  static void on_method_call(GDBusConnection*, const char* sender, const char* path,
                             const char* interface, const char* method, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer self);

  Options options_;
  std::unique_ptr<Child> child_;  // the running settings process, if any
};

}  // namespace velmora::tray
