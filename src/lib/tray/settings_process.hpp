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
    // How long a process gets to answer a Show before it is taken for hung and replaced.
    std::chrono::milliseconds show_limit{std::chrono::seconds(5)};
  };

  explicit SettingsProcess(Options options);
  SettingsProcess(const SettingsProcess&) = delete;
  SettingsProcess& operator=(const SettingsProcess&) = delete;
  ~SettingsProcess();

  // Shows the window, starting the process first when none runs. The window appears once its
  // page has loaded. The desktop's activation token for the request, if it gave one, lets the
  // window come to the front; without one the desktop may leave it behind others.
  //
  // A process that ends or hangs before it answered a Show is a failed start: the next start
  // follows after 1 s, 2 s, 4 s; after four failed starts in a row the tray stops trying until
  // the window is asked for again.
  void show(std::string activation_token = {});
  // Starts the process, if none runs, without showing the window.
  void start();
  // Ends the launcher's startup sequence (a busy cursor) for a start that shows no window: the
  // settings executable does it for the tray, which has no display connection of its own.
  void end_startup(const std::string& activation_token) const;

 private:
  struct Child;
  enum class Ending {
    AsItWas,  // a failed start if the process never answered a Show
    Failed,   // crashed, hung, refused or never connected
    Quiet,    // the tray itself let go: nothing follows
  };

  void launch();
  void stop(std::string_view why, Ending ending);
  // What follows a process's end: a retry, giving up, or (if the window is still wanted and the
  // process ended on its own) a new process at once.
  void ended(bool failed);
  void send_show();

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
  bool wanted_ = false;           // the window was asked for and not yet shown
  std::string token_;             // the activation token for that request
  int failed_starts_ = 0;         // in a row
  guint retry_timer_ = 0;         // the next start after a failed one
  bool gave_up_ = false;
};

}  // namespace velmora::tray
