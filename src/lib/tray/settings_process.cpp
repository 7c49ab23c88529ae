#include "tray/settings_process.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>
#include <utility>

#include "glib/channel.hpp"

namespace velmora::tray {
namespace {

using glib::CharPtr;
using glib::ErrorSlot;
using glib::ObjectPtr;

pid_t g_tray_pid = 0;  // read by the child between fork and exec

// Runs in the child between fork and exec: the settings process must not outlive the tray
// process, even when the tray process is killed before the two have connected.
void end_with_parent(gpointer) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != g_tray_pid) _exit(1);
}

GDBusInterfaceInfo* tray_interface_info() {
  static GDBusInterfaceInfo* info = glib::parse_interface(channel::kTrayIntrospection);
  return info;
}

void complain(std::string_view what) {
  std::cerr << "velmora-client: settings window: " << what << std::endl;
}

// Failed starts in a row: a pause of 1 s, 2 s, 4 s before each next one; after this many the
// tray waits for the user to ask again. A display that cannot be opened would otherwise start
// the process again and again.
constexpr int kMaxFailedStarts = 4;
constexpr guint kFirstRetryMs = 1000;

}  // namespace

struct SettingsProcess::Child {
  ObjectPtr<GSubprocess> process;
  ObjectPtr<GCancellable> cancellable{g_cancellable_new()};
  ObjectPtr<GDBusConnection> connection;
  guint object_id = 0;
  guint connect_timer = 0;
  bool answered = false;  // the process has answered a Show: it started well
};

SettingsProcess::SettingsProcess(Options options) : options_(std::move(options)) {}

SettingsProcess::~SettingsProcess() {
  if (retry_timer_) g_source_remove(retry_timer_);
  stop({}, Ending::Quiet);
}

void SettingsProcess::show(std::string activation_token) {
  wanted_ = true;
  token_ = std::move(activation_token);
  if (retry_timer_) return;  // a start is due after a failed one; it shows the window
  if (gave_up_) {
    // The user asks again: a new series of starts.
    gave_up_ = false;
    failed_starts_ = 0;
  }
  start();
  // A process still connecting shows the window once it has connected.
  if (child_ && child_->connection) send_show();
}

void SettingsProcess::start() {
  if (child_) return;
  launch();
  if (!child_) ended(true);  // could not even be started
}

void SettingsProcess::ended(bool failed) {
  failed_starts_ = failed ? failed_starts_ + 1 : 0;
  if (!wanted_) return;
  if (!failed) {
    // Ended on its own (its idle time ran out) as the request went: a new one shows the window.
    show(std::exchange(token_, {}));
    return;
  }
  if (failed_starts_ >= kMaxFailedStarts) {
    wanted_ = false;
    gave_up_ = true;
    token_.clear();
    complain("gave up after " + std::to_string(failed_starts_) +
             " failed starts; the next request for the window tries again");
    return;
  }
  const guint pause = kFirstRetryMs << (failed_starts_ - 1);
  retry_timer_ = g_timeout_add(
      pause,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<SettingsProcess*>(data);
        self->retry_timer_ = 0;
        if (self->wanted_) self->show(std::exchange(self->token_, {}));
        return G_SOURCE_REMOVE;
      },
      this);
}

void SettingsProcess::end_startup(const std::string& activation_token) const {
  ObjectPtr<GSubprocessLauncher> launcher(g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE));
  g_subprocess_launcher_setenv(launcher.get(), "DESKTOP_STARTUP_ID", activation_token.c_str(),
                               TRUE);
  ErrorSlot error;
  ObjectPtr<GSubprocess> process(g_subprocess_launcher_spawn(
      launcher.get(), error.out(), options_.executable.c_str(), "--end-startup", nullptr));
  if (!process) {
    complain("cannot end the launcher's startup sequence: " + error.message());
    return;
  }
  // Reaped whenever it ends; nothing waits for it.
  g_subprocess_wait_async(process.get(), nullptr, nullptr, nullptr);
}

void SettingsProcess::launch() {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    complain(std::string("cannot make the channel: ") + g_strerror(errno));
    return;
  }
  auto child = std::make_unique<Child>();

  ObjectPtr<GSubprocessLauncher> launcher(g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE));
  g_subprocess_launcher_take_fd(launcher.get(), ends[1], channel::kSettingsFd);
  g_tray_pid = getpid();
  g_subprocess_launcher_set_child_setup(launcher.get(), &end_with_parent, nullptr, nullptr);
  std::vector<const char*> argv{options_.executable.c_str()};
  for (const std::string& argument : options_.arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  ErrorSlot error;
  child->process.reset(g_subprocess_launcher_spawnv(launcher.get(), argv.data(), error.out()));
  if (!child->process) {
    close(ends[0]);
    complain("cannot start " + options_.executable + ": " + error.message());
    return;
  }
  g_subprocess_wait_async(child->process.get(), child->cancellable.get(),
                          &SettingsProcess::on_exited, this);

  ErrorSlot socket_error;
  ObjectPtr<GSocket> socket(g_socket_new_from_fd(ends[0], socket_error.out()));
  if (!socket) {
    close(ends[0]);
    child_ = std::move(child);
    complain("cannot use the channel: " + socket_error.message());
    stop({}, Ending::Quiet);  // the caller counts the failed start
    return;
  }
  ObjectPtr<GSocketConnection> stream(g_socket_connection_factory_create_connection(socket.get()));
  CharPtr guid(g_dbus_generate_guid());
  // Only a peer of this user may connect; the socket pair admits none other anyway.
  g_dbus_connection_new(
      G_IO_STREAM(stream.get()), guid.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_SERVER |
                                        G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_REQUIRE_SAME_USER |
                                        G_DBUS_CONNECTION_FLAGS_DELAY_MESSAGE_PROCESSING),
      nullptr, child->cancellable.get(), &SettingsProcess::on_connected, this);
  child->connect_timer = g_timeout_add(static_cast<guint>(options_.connect_limit.count()),
                                       &SettingsProcess::on_connect_limit, this);
  child_ = std::move(child);
}

void SettingsProcess::stop(std::string_view why, Ending ending) {
  if (!child_) return;
  std::unique_ptr<Child> child = std::move(child_);
  if (!why.empty()) complain(why);
  g_cancellable_cancel(child->cancellable.get());
  if (child->connect_timer) g_source_remove(child->connect_timer);
  if (child->connection) {
    g_signal_handlers_disconnect_by_data(child->connection.get(), this);
    if (child->object_id) {
      g_dbus_connection_unregister_object(child->connection.get(), child->object_id);
    }
    g_dbus_connection_close(child->connection.get(), nullptr, nullptr, nullptr);
  }
  // GSubprocess reaps the process whenever it ends; a process that lost its channel, or hangs,
  // has nothing left to do (SIGKILL).
  g_subprocess_force_exit(child->process.get());
  if (ending == Ending::Quiet) return;
  ended(ending == Ending::Failed || !child->answered);
}

void SettingsProcess::send_show() {
  g_dbus_connection_call(child_->connection.get(), nullptr, channel::kSettingsPath,
                         channel::kSettingsInterface, "Show", g_variant_new("(s)", token_.c_str()),
                         nullptr, G_DBUS_CALL_FLAGS_NONE,
                         static_cast<int>(options_.show_limit.count()), child_->cancellable.get(),
                         &SettingsProcess::on_show_sent, this);
}

void SettingsProcess::on_show_sent(GObject* connection, GAsyncResult* result, gpointer data) {
  ErrorSlot error;
  glib::VariantPtr reply = glib::finish_call(connection, result, error);
  // Cancelled: the child was given up and `data` may be gone.
  if (!reply && error.cancelled()) return;
  auto* self = static_cast<SettingsProcess*>(data);
  if (reply) {
    self->child_->answered = true;
    self->wanted_ = false;
    self->failed_starts_ = 0;
    self->token_.clear();
    return;
  }
  if (error.matches(G_IO_ERROR, G_IO_ERROR_CLOSED)) {
    // The process is ending; how it ended decides what follows.
    self->stop({}, Ending::AsItWas);
  } else if (error.matches(G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    self->stop("the settings process did not answer within " +
                   std::to_string(self->options_.show_limit.count()) + " ms; ended",
               Ending::Failed);
  } else {
    // It answered, if not as asked: a process that speaks is no failed start.
    self->wanted_ = false;
    self->token_.clear();
    complain("the settings process did not show its window: " + error.message());
  }
}

void SettingsProcess::on_connected(GObject*, GAsyncResult* result, gpointer data) {
  ErrorSlot error;
  ObjectPtr<GDBusConnection> connection(g_dbus_connection_new_finish(result, error.out()));
  // Cancelled: the child was given up and `data` may be gone.
  if (error.cancelled()) return;
  auto* self = static_cast<SettingsProcess*>(data);
  if (!connection) {
    self->stop("the settings process did not connect: " + error.message(), Ending::Failed);
    return;
  }
  Child& child = *self->child_;
  g_source_remove(child.connect_timer);
  child.connect_timer = 0;
  static const GDBusInterfaceVTable vtable{&SettingsProcess::on_method_call, nullptr, nullptr, {}};
  child.object_id = g_dbus_connection_register_object(
      connection.get(), channel::kTrayPath, tray_interface_info(), &vtable, self, nullptr, nullptr);
  g_signal_connect(connection.get(), "closed", G_CALLBACK(&SettingsProcess::on_closed), self);
  g_dbus_connection_start_message_processing(connection.get());
  child.connection = std::move(connection);
  // A show asked for while the process was starting.
  if (self->wanted_) self->send_show();
}

void SettingsProcess::on_exited(GObject* process, GAsyncResult* result, gpointer data) {
  ErrorSlot error;
  const bool waited = g_subprocess_wait_finish(G_SUBPROCESS(process), result, error.out());
  if (!waited) return;  // cancelled: the child was given up and `data` may be gone
  auto* self = static_cast<SettingsProcess*>(data);
  if (!self->child_ || self->child_->process.get() != G_SUBPROCESS(process)) return;
  auto* subprocess = G_SUBPROCESS(process);
  if (g_subprocess_get_if_signaled(subprocess)) {
    self->stop("the settings process was ended by signal " +
                   std::to_string(g_subprocess_get_term_sig(subprocess)),
               Ending::Failed);
  } else if (g_subprocess_get_exit_status(subprocess) != 0) {
    self->stop("the settings process failed with status " +
                   std::to_string(g_subprocess_get_exit_status(subprocess)),
               Ending::Failed);
  } else {
    self->stop({}, Ending::AsItWas);
  }
}

void SettingsProcess::on_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
  // The settings process ended or let go of its window: the next show starts a new one. Its
  // exit status is not known yet: a process that never answered a Show failed to start.
  static_cast<SettingsProcess*>(data)->stop({}, Ending::AsItWas);
}

gboolean SettingsProcess::on_connect_limit(gpointer data) {
  auto* self = static_cast<SettingsProcess*>(data);
  self->child_->connect_timer = 0;
  self->stop("the settings process did not connect within " +
                 std::to_string(self->options_.connect_limit.count()) + " ms",
             Ending::Failed);
  return G_SOURCE_REMOVE;
}

void SettingsProcess::on_method_call(GDBusConnection*, const char*, const char*, const char*,
                                     const char* method, GVariant* parameters,
                                     GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<SettingsProcess*>(data);
  if (!g_str_equal(method, "Invoke")) {
    glib::return_unknown_method(invocation);
    return;
  }
  const char* name = nullptr;
  const char* args = nullptr;
  g_variant_get(parameters, "(&s&s)", &name, &args);
  // The invocation is answered exactly once, possibly later on the main thread: it stays alive
  // until then.
  ReplyFn reply = [invocation](CommandReply outcome) {
    if (!outcome) {
      g_dbus_method_invocation_return_dbus_error(invocation, channel::kRefusedError,
                                                 outcome.error().c_str());
      return;
    }
    const std::string text = outcome->dump();
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", text.c_str()));
  };
  if (self->options_.dispatch(name, args, reply) == Dispatch::NotFound) {
    // No such command is the caller's fault, not a refusal: answered as D-Bus answers a method
    // it does not know. The page still reads the text.
    const std::string text = "command " + std::string(name) + " not found";
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", text.c_str());
  }
}

}  // namespace velmora::tray
