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
#include <string>
#include <string_view>
#include <vector>

#include "build_settings.hpp"
#include "core/application.hpp"
#include "core/identity.hpp"
#include "core/tray_texts.hpp"
#include "core/update.hpp"
#include "glib/gobject.hpp"
#include "service/journal.hpp"
#include "service/service_shell.hpp"
#include "tray/desktop_events.hpp"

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
         "                 the login, the account or the client, or the settings name no host\n"
         "                 or no login\n"
         "  --config PATH  read this settings file instead of the desktop program's\n"
         "                 (" +
         config_path().string() +
         ")\n"
         "  --help         show this text and exit\n"
         "  --version      show the version and exit\n"
         "\n"
         "Without --once it runs until SIGTERM or SIGINT: an update at once, then one per\n"
         "interval and one soon after the machine wakes or its network changes. SIGHUP reads\n"
         "the settings file again. The file is never written.\n";
}

// Whether a pass would send anything: host names and a login.
bool can_update(const Config& settings) {
  return !prepare_hosts(settings.hosts).empty() && !settings.username.empty();
}

std::string nothing_to_update(const fs::path& path) {
  return "the settings file " + path.string() +
         " names no host or no login: there is nothing to update";
}

// The settings as the file gives them; a file that cannot be used reads as the defaults and its
// line says why. Its password is kept out of every line from now on.
Config read_settings(const fs::path& path, Journal& journal) {
  SettingsFile read = read_config_file(path);
  if (read.problem) journal.line(Priority::Warning, *read.problem);
  journal.keep_secret(read.config.password);
  return std::move(read.config);
}

// The service offers no launch at login (systemd starts it): an entry that names no file.
LaunchAtLogin no_launch_at_login() {
  return {LaunchAtLogin::Kind::XdgAutostart, {}, {}};
}

int run_once(const fs::path& path, Journal& journal) {
  const Config settings = read_settings(path, journal);
  if (!can_update(settings)) {
    journal.line(Priority::Error, nothing_to_update(path));
    return kCannotUpdate;
  }
  ServiceShell shell(journal, nullptr);
  auto created =
      Application::create(shell, build::application_options(), no_launch_at_login(), settings);
  if (!created) {
    journal.line(Priority::Error, created.error());
    return kSomeNotUpdated;
  }
  const std::vector<HostResult> results = (*created)->update_once();
  const auto fatal =
      std::find_if(results.begin(), results.end(), [](const HostResult& r) { return r.fatal; });
  if (fatal != results.end()) {
    journal.line(Priority::Error, fatal_tooltip(fatal_description(reply_code(fatal->message))));
    return kCannotUpdate;
  }
  journal.line(priority_of(summary_status(results)), format_tooltip(results));
  // The tooltip counts the names; a person at the console also wants to know which failed.
  if (results.size() > 1) {
    for (const HostResult& result : results) {
      journal.line(result.ok ? Priority::Info : Priority::Warning,
                   result.hostname + ": " + result.message.str());
    }
  }
  const bool all_updated =
      !results.empty() &&
      std::all_of(results.begin(), results.end(), [](const HostResult& r) { return r.ok; });
  return all_updated ? kAllUpdated : kSomeNotUpdated;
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

// As storing settings in the desktop program's window: a stop after a refused login ends and a
// pass runs at once.
gboolean on_reload_signal(gpointer data) {
  auto& service = *static_cast<Service*>(data);
  if (!service.application) return G_SOURCE_CONTINUE;
  service.journal.line(Priority::Info, "reading the settings again from " + service.path.string());
  Config settings = read_settings(service.path, service.journal);
  if (!can_update(settings))
    service.journal.line(Priority::Warning, nothing_to_update(service.path));
  service.shell.settings_read_again();
  service.application->use_settings(std::move(settings));
  return G_SOURCE_CONTINUE;
}

[[noreturn]] void run_until_stopped(const fs::path& path, Journal& journal) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  ServiceShell shell(journal, loop);
  Service service{path, journal, shell, loop};
  // Before any thread exists: a signal that comes during start-up waits for the loop instead
  // of ending the process with the system's default action.
  g_unix_signal_add(SIGTERM, &on_stop_signal, &service);
  g_unix_signal_add(SIGINT, &on_stop_signal, &service);
  g_unix_signal_add(SIGHUP, &on_reload_signal, &service);

  const Config settings = read_settings(path, journal);
  journal.line(Priority::Info, std::string(kProgram) + " " + std::string(kAppVersion) + ": " +
                                   std::to_string(settings.hosts.size()) + " host name(s) from " +
                                   path.string() + ", every " + std::to_string(settings.interval) +
                                   " minute(s)");
  if (!can_update(settings)) {
    journal.line(Priority::Warning,
                 nothing_to_update(path) + " until the file is read again (SIGHUP)");
  }
  auto created =
      Application::create(shell, build::application_options(), no_launch_at_login(), settings);
  if (!created) {
    journal.line(Priority::Error, created.error());
    glib::end_process(kSomeNotUpdated);
  }
  Application& application = **created;
  service.application = &application;
  shell.watch_release(application.context().state.update_version);
  application.start();
  // Waking from suspend and network changes, when logind and the network monitor can be
  // reached; without a system bus nothing comes and the interval alone sets the passes.
  const tray::DesktopEvents events([&application] { application.wake_up(); });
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
