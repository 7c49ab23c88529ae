// Start-up of the Linux program: the tray icon over D-Bus on the GLib main loop. Neither GTK nor
// the web engine is linked here; the settings window is a process of its own, started when it
// must be shown.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "build_settings.hpp"
#include "core/application.hpp"
#include "core/identity.hpp"
#include "core/platform.hpp"
#include "events/desktop_events.hpp"
#include "glib/gobject.hpp"
#include "run.hpp"
#include "tray/settings_process.hpp"
#include "tray/single_instance.hpp"
#include "tray/tray_icon.hpp"
#include "tray/tray_shell.hpp"

namespace velmora {
namespace {

using glib::ObjectPtr;

// How long a tray host gets to take the icon before the window is shown instead. A program
// started with the login session often starts before the panel does: a young session gives
// the panel longer, so the window does not pop up at every login.
constexpr gint64 kTrayHostGraceSeconds = 5;
constexpr gint64 kYoungSessionGraceSeconds = 30;
constexpr gint64 kYoungSessionSeconds = 60;

[[noreturn]] void fail(std::string_view message) {
  std::cerr << message << std::endl;
  glib::end_process(kFatalStatus);
}

// The settings executable: in the private folder of an installed program, or beside the program
// in a build folder.
std::string settings_executable() {
  const std::filesystem::path self = platform::running_executable();
  const std::filesystem::path folder =
      self.empty() ? std::filesystem::path(".") : self.parent_path();
  std::error_code error;
  const std::filesystem::path installed =
      (folder / build::settings_executable_from_bindir()).lexically_normal();
  const std::filesystem::path built = folder / "libexec" / kProgramName / kSettingsProgramName;
  if (!std::filesystem::exists(installed, error) && std::filesystem::exists(built, error)) {
    return built.string();
  }
  return installed.string();
}

// Everything the main loop's handlers reach; lives until the process ends.
struct Program {
  GDBusConnection* bus;
  tray::TrayShell& shell;
  Application& application;
  std::unique_ptr<tray::SettingsProcess> settings;
  std::unique_ptr<tray::Notifier> notifier;
  std::unique_ptr<tray::TrayIcon> icon;
  std::unique_ptr<events::DesktopEvents> events;
  gint64 started_at = 0;  // g_get_monotonic_time() at set-up
  bool set_up = false;
};

gboolean check_tray_host(gpointer data) {
  auto& program = *static_cast<Program*>(data);
  if (program.icon->shown_by_host()) return G_SOURCE_REMOVE;
  const std::optional<gint64> session_start =
      program.events ? program.events->session_start() : std::nullopt;
  const bool young_session =
      session_start && g_get_real_time() - *session_start < kYoungSessionSeconds * G_USEC_PER_SEC;
  const gint64 waited = g_get_monotonic_time() - program.started_at;
  const gint64 grace =
      (young_session ? kYoungSessionGraceSeconds : kTrayHostGraceSeconds) * G_USEC_PER_SEC;
  if (waited < grace) {
    g_timeout_add(static_cast<guint>((grace - waited) / 1000 + 1), &check_tray_host, data);
    return G_SOURCE_REMOVE;
  }
  // Without a tray host the icon is invisible: the window is then the only way in.
  program.shell.show_settings_window();
  return G_SOURCE_REMOVE;
}

void set_up(Program& program) {
  Application& application = program.application;
  const Endpoints& endpoints = application.context().state.endpoints;
  tray::SettingsProcess::Options options;
  options.executable = settings_executable();
  options.arguments = {"--service-domain=" + endpoints.service_domain,
                       "--download-url=" + endpoints.download_url};
  options.dispatch = [&application](std::string_view name, std::string_view args,
                                    const ReplyFn& reply) {
    return application.dispatch(name, args, reply);
  };
  program.settings = std::make_unique<tray::SettingsProcess>(std::move(options));

  tray::TrayIcon::Handlers handlers;
  tray::TrayShell& shell = program.shell;
  handlers.activate = [&application] { application.activate(); };
  handlers.choose = [&application, &shell](MenuItem item) {
    // Only Settings shows a window: a token the host gave for another item is not kept.
    if (item != MenuItem::Settings) shell.offer_activation_token({});
    application.choose(item);
  };
  handlers.activation_token = [&shell](std::string token) {
    shell.offer_activation_token(std::move(token));
  };
  program.icon = std::make_unique<tray::TrayIcon>(
      program.bus, TrayStatus::Plain, std::string(kProductName),
      tray_labels(application.initial_settings().lang), std::move(handlers));
  program.notifier =
      std::make_unique<tray::Notifier>(program.bus, [&application, &shell](std::string token) {
        shell.offer_activation_token(std::move(token));
        application.activate();
      });
  program.shell.attach(program.icon.get(), program.settings.get(), program.notifier.get());

  application.start();
  // Test builds: WebDriver starts this program and then waits for a web view to drive.
  if (build::automation_allowed() && g_getenv("WEBKIT_INSPECTOR_SERVER")) program.settings->start();
  program.started_at = g_get_monotonic_time();
  g_timeout_add_seconds(kTrayHostGraceSeconds, &check_tray_host, &program);
  // Once the icon is out: the system bus and the network monitor need not delay it.
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto& program = *static_cast<Program*>(data);
        program.shell.end_unused_startup();
        program.events = std::make_unique<events::DesktopEvents>(
            [&application = program.application] { application.wake_up(); });
        return G_SOURCE_REMOVE;
      },
      &program);
}

// The first activation is this process's own start; later ones come from another start of the
// program in the same session, which wants the running one's window.
void on_activate(GApplication*, gpointer data) {
  auto& program = *static_cast<Program*>(data);
  if (program.set_up) {
    program.application.activate();
    return;
  }
  program.set_up = true;
  set_up(program);
}

void on_startup(GApplication* gapplication, gpointer) {
  g_application_hold(gapplication);  // a tray icon is no window: nothing else keeps it running
}

// GLib's option parser, as GLib programs answer: --help (and --help-all) print and end the
// process with 0, --version prints the version, anything else is a mistake (status 2). Before
// anything touches the session or the settings.
void read_command_line(int argc, char** argv) {
  gboolean version = FALSE;
  const GOptionEntry entries[] = {
      {"version", 0, 0, G_OPTION_ARG_NONE, &version, "Show the version and exit", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  const std::unique_ptr<GOptionContext, decltype(&g_option_context_free)> context(
      g_option_context_new(nullptr), &g_option_context_free);
  g_option_context_set_summary(
      context.get(),
      "Keeps the host names of a Velmora DNS account pointed at this computer, from the\n"
      "desktop's status area. Without options it starts, or shows the settings window of\n"
      "the one already running in this session.");
  g_option_context_add_main_entries(context.get(), entries, nullptr);
  glib::ErrorSlot error;
  if (!g_option_context_parse(context.get(), &argc, &argv, error.out()) || argc > 1) {
    const std::string why =
        error ? error.message() : "unexpected argument '" + std::string(argv[1]) + "'";
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", kProgramName.data(), why.c_str(),
                 kProgramName.data());
    std::exit(2);
  }
  if (version) {
    std::printf("%s %s\n", kProgramName.data(), kAppVersion.data());
    std::exit(0);
  }
}

}  // namespace

void run(int argc, char** argv) {
  read_command_line(argc, argv);
  // Test builds let WebDriver in through this variable, which the settings process inherits;
  // elsewhere a password-holding program must not open a remote-inspector port for whoever set
  // it. Done before any thread exists.
  if (!build::automation_allowed()) glib::scrub_inspector_variables();
  // Taken out of the environment, which the settings process inherits: GTK would otherwise use
  // a stale token for whatever window it shows first, perhaps much later.
  std::string launch_token = tray::take_launch_token();

  glib::ErrorSlot error;
  ObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!bus) fail("no D-Bus session bus, which the tray icon needs: " + error.message());

  tray::TrayShell shell(bus.get());
  // The launcher's token: used if this start shows the window at once (no host names yet), and
  // handed to the running program if this is a second start.
  shell.offer_activation_token(launch_token);
  auto created =
      Application::create(shell, build::application_options(), LaunchAtLogin::for_current_user());
  if (!created) fail(created.error());
  Application& application = **created;

  Program program{.bus = bus.get(),
                  .shell = shell,
                  .application = application,
                  .settings = {},
                  .notifier = {},
                  .icon = {},
                  .events = {},
                  .started_at = 0,
                  .set_up = false};
  // A domain that makes no valid bus name (too long, say) still gets one instance per session.
  std::string id(build::application_id());
  if (!g_application_id_is_valid(id.c_str())) id = "org.velmora.Client";
  ObjectPtr<GApplication> gapplication = tray::single_instance(
      id.c_str(), std::move(launch_token),
      [&shell](std::string token) { shell.offer_activation_token(std::move(token)); });
  g_signal_connect(gapplication.get(), "startup", G_CALLBACK(&on_startup), &program);
  g_signal_connect(gapplication.get(), "activate", G_CALLBACK(&on_activate), &program);
  // Returns at once in a second instance, after asking the running one to show its window.
  const int status = g_application_run(gapplication.get(), 0, nullptr);
  if (status != 0) fail("running the application failed with status " + std::to_string(status));
  glib::end_process(0);
}

}  // namespace velmora
