// velmora-update: the same core as the tray program, for a home server, a NAS or a small board
// without a desktop. What the tray would show becomes lines on standard error (journald keeps
// them under systemd); the settings file is the desktop program's, or the one named, and is
// only ever read.
#include "service/run_service.hpp"

#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "build_settings.hpp"
#include "core/application.hpp"
#include "core/identity.hpp"
#include "core/pass_lines.hpp"
#include "core/update.hpp"
#include "events/desktop_events.hpp"
#include "glib/gobject.hpp"
#include "service/journal.hpp"
#include "service/service_shell.hpp"

namespace velmora::service {
namespace {

namespace fs = std::filesystem;
using Priority = Journal::Priority;

constexpr std::string_view kProgram = kServiceProgramName;

// Exit statuses of one pass; the command line's mistakes share the last one, as for most tools.
constexpr int kAllUpdated = 0;
constexpr int kSomeNotUpdated = 1;
constexpr int kCannotUpdate = 2;  // refused login, blocked account or client; nothing to update

struct CommandLine {
  bool once = false;
  bool help = false;
  bool version = false;
  fs::path config;
};

Expected<CommandLine> parse_command_line(int argc, char** argv) {
  CommandLine line;
  line.config = config_path();
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--once") {
      line.once = true;
    } else if (argument == "--help" || argument == "-h") {
      line.help = true;
    } else if (argument == "--version") {
      line.version = true;
    } else if (argument == "--config") {
      if (i + 1 >= argc) return failure("--config needs the settings file's path");
      line.config = argv[++i];
    } else if (argument.starts_with("--config=")) {
      line.config = std::string(argument.substr(std::string_view("--config=").size()));
    } else {
      return failure("unknown argument '" + std::string(argument) + "'");
    }
  }
  if (line.config.empty()) return failure("--config needs the settings file's path");
  return line;
}

std::string usage() {
  return "Usage: " + std::string(kProgram) +
         " [--once] [--config PATH]\n"
         "Keeps the host names of a Velmora DNS account pointed at this machine, without a "
         "desktop.\n"
         "\n"
         "  --once         run one update and exit: 0 when every host name was updated or\n"
         "                 needed no change, 1 when some were not, 2 when the service refused\n"
         "                 the login, the account or the client, or the settings name no host,\n"
         "                 no login or no password; SIGTERM or SIGINT end it with 0\n"
         "  --config PATH  read this settings file instead of the desktop program's\n"
         "                 (" +
         config_path().string() +
         ")\n"
         "  --help         show this text and exit\n"
         "  --version      show the version and exit\n"
         "\n"
         "Without --once it runs until SIGTERM or SIGINT: an update at once, then one per\n"
         "interval and one soon after the machine wakes or its network changes. SIGHUP reads\n"
         "the settings file again; a pass follows when the host names, login or password\n"
         "changed, or to end a stop after a refusal, at most one extra a minute. The file is\n"
         "never written.\n";
}

// What keeps a pass from being sent: no host name, no login or no password (which the service
// would only refuse). Nothing when the settings are complete.
std::optional<std::string> missing(const Config& settings) {
  if (prepare_hosts(settings.hosts).empty()) return "no host name";
  if (settings.username.empty()) return "no login (`username`)";
  if (settings.password.empty()) return "an empty password";
  return std::nullopt;
}

std::string nothing_to_update(const fs::path& path, std::string_view what) {
  return "the settings file " + path.string() + " names " + std::string(what) +
         ": there is nothing to update";
}

// The settings as the file gives them; a file that cannot be used reads as the defaults and its
// line says why. Its password is kept out of every line from now on.
Config read_settings(const fs::path& path, Journal& journal) {
  SettingsFile read = read_config_file(path);
  journal.keep_secret(read.config.password);
  if (read.problem) journal.line(Priority::Warning, *read.problem);
  for (const std::string& warning : read.warnings) {
    journal.line(Priority::Warning, path.string() + ": " + warning);
  }
  return std::move(read.config);
}

// The service offers no launch at login (systemd starts it): an entry that names no file.
LaunchAtLogin no_launch_at_login() {
  return {LaunchAtLogin::Kind::XdgAutostart, {}, {}};
}

std::string after_refusal(const fs::path& path, bool running) {
  std::string text = "correct the settings in " + path.string();
  if (running) {
    text = "automatic updates stopped until the settings are read again: " + text +
           ", then reload the service (SIGHUP) or restart it";
  }
  return text;
}

// One pass ends the process: a stop signal ends it at once with 0, also while a request waits
// for the service, as if the pass had not been asked for.
extern "C" void end_once(int) {
  _exit(kAllUpdated);
}

int run_once(const fs::path& path, Journal& journal) {
  struct sigaction stop {};
  stop.sa_handler = &end_once;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);

  const Config settings = read_settings(path, journal);
  if (const std::optional<std::string> what = missing(settings)) {
    journal.line(Priority::Error, nothing_to_update(path, *what));
    return kCannotUpdate;
  }
  ServiceShell shell(journal, nullptr, after_refusal(path, false), build::endpoints().download_url);
  auto created =
      Application::create(shell, build::application_options(), no_launch_at_login(), settings);
  if (!created) {
    journal.line(Priority::Error, created.error());
    return kSomeNotUpdated;
  }
  const PassReport report = (*created)->update_once();
  if (report.first_fatal()) {
    journal.line(refusal_line(report, after_refusal(path, false), journal.secrets()));
    return kCannotUpdate;
  }
  journal.lines(pass_lines(report, journal.secrets()));
  return report.all_updated() ? kAllUpdated : kSomeNotUpdated;
}

// What the signal handlers reach.
struct Service {
  fs::path path;
  Journal& journal;
  ServiceShell& shell;
  GMainLoop* loop;
  Application* application = nullptr;
};

gboolean on_stop_signal(gpointer data) {
  g_main_loop_quit(static_cast<Service*>(data)->loop);
  return G_SOURCE_CONTINUE;
}

// The file is read again; a pass follows only when what a request sends changed or a stop after
// a refusal is to end, at most one extra a minute however many signals come.
gboolean on_reload_signal(gpointer data) {
  auto& service = *static_cast<Service*>(data);
  if (!service.application) return G_SOURCE_CONTINUE;
  service.journal.line(Priority::Info, "reading the settings again from " + service.path.string());
  Config settings = read_settings(service.path, service.journal);
  if (const std::optional<std::string> what = missing(settings)) {
    service.journal.line(Priority::Warning, nothing_to_update(service.path, *what));
  }
  service.shell.settings_read_again();
  service.application->reload_settings(std::move(settings));
  return G_SOURCE_CONTINUE;
}

[[noreturn]] void run_until_stopped(const fs::path& path, Journal& journal) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  ServiceShell shell(journal, loop, after_refusal(path, true), build::endpoints().download_url);
  Service service{path, journal, shell, loop};
  // Before any thread exists: a signal that comes during start-up waits for the loop instead
  // of ending the process with the system's default action.
  g_unix_signal_add(SIGTERM, &on_stop_signal, &service);
  g_unix_signal_add(SIGINT, &on_stop_signal, &service);
  g_unix_signal_add(SIGHUP, &on_reload_signal, &service);

  const Config settings = read_settings(path, journal);
  journal.line(Priority::Info, std::string(kProgram) + " " + std::string(kAppVersion) + ": " +
                                   std::to_string(prepare_hosts(settings.hosts).size()) +
                                   " host name(s) from " + path.string() + ", every " +
                                   std::to_string(settings.interval) + " minute(s)");
  if (const std::optional<std::string> what = missing(settings)) {
    journal.line(Priority::Warning,
                 nothing_to_update(path, *what) + " until the file is read again (SIGHUP)");
  }
  Application::Options options = build::application_options();
  options.usable_settings_required = true;
  auto created = Application::create(shell, std::move(options), no_launch_at_login(), settings);
  if (!created) {
    journal.line(Priority::Error, created.error());
    glib::end_process(kSomeNotUpdated);
  }
  Application& application = **created;
  service.application = &application;
  application.start();
  // Waking from suspend and network changes, when logind and the network monitor can be
  // reached; without a system bus nothing comes and the interval alone sets the passes.
  const events::DesktopEvents events([&application] { application.wake_up(); });
  g_main_loop_run(loop);
  // A pass may be waiting for the service: its threads are abandoned rather than joined, so a
  // stop takes no longer than the signal's delivery.
  glib::end_process(0);
}

}  // namespace

int run(int argc, char** argv) {
  const Expected<CommandLine> line = parse_command_line(argc, argv);
  if (!line) {
    std::cerr << kProgram << ": " << line.error() << "\nTry '" << kProgram << " --help'.\n";
    return kCannotUpdate;
  }
  if (line->help) {
    std::cout << usage();
    return 0;
  }
  if (line->version) {
    std::cout << kProgram << ' ' << kAppVersion << '\n';
    return 0;
  }
  Journal journal(STDERR_FILENO);
  if (line->once) return run_once(line->config, journal);
  run_until_stopped(line->config, journal);
}

}  // namespace velmora::service
