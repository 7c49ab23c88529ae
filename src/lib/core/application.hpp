#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/app.hpp"
#include "core/page_commands.hpp"
#include "core/pass_report.hpp"
#include "core/tray_texts.hpp"

namespace velmora {

// The program's core as one object that a desktop shell drives through the seam: the settings
// as loaded at start, the HTTPS client, the workers, the scheduler, the release check, the
// page commands and what each tray action does. The shell only builds its tray and window and
// forwards what the user does.
class Application {
 public:
  struct Options {
    Endpoints endpoints;
    std::string trust_roots;  // the built-in root table, or a PEM bundle (tests)
    Timing timing;
    // Automatic passes wait for a host name that is not blank and a password as well.
    bool usable_settings_required = false;
  };

  // Loads the settings and builds the HTTPS client; yields the reason when the client cannot
  // be built, which leaves the program nothing to do.
  static Expected<std::unique_ptr<Application>> create(Shell& shell, Options options,
                                                       LaunchAtLogin autostart);
  // The same with settings the caller has read (from a file of its choice): nothing is read.
  static Expected<std::unique_ptr<Application>> create(Shell& shell, Options options,
                                                       LaunchAtLogin autostart, Config settings);
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;
  ~Application();

  // The settings as they were when the program started: the menu's first language.
  const Config& initial_settings() const { return initial_; }

  // Once the shell's tray exists: starts the scheduler and the release check, and shows the
  // window when no host name is stored, since the user has set nothing up yet.
  void start();

  // A tray menu item. The action runs through the main loop, after the menu's own handler has
  // returned, since it may replace the menu or end the program.
  void choose(MenuItem item);
  // A click on the icon, or another start of the program in the same session.
  void activate();

  // The machine woke from suspend or the network came up: a pass soon, unless one ran less
  // than a minute ago or updates cannot run. Safe from any thread.
  void wake_up();

  // Settings from elsewhere (a file read again): reach the scheduler as a save from the page
  // does, so a stop after a refused login ends and a pass runs at once; nothing is written.
  void use_settings(Config settings);
  // The settings file was read again (velmora-update's reload): a pass follows only when what a
  // request sends changed or a stop after a fatal reply is to end, and never more than one extra
  // pass a minute; otherwise the new interval counts from the last pass.
  void reload_settings(Config settings);

  // A page command; see dispatch_command.
  Dispatch dispatch(std::string_view name, std::string_view args_json, const ReplyFn& reply);

  // One update of the stored host names, on the calling thread (velmora-update --once).
  PassReport update_once();

  App& context() { return app_; }

 private:
  Application(Shell& shell, Config initial,
              std::pair<Publisher<Config>, Subscription<Config>> channel,
              std::shared_ptr<HttpClient> client, Options options, LaunchAtLogin autostart);

  Config initial_;
  AppState state_;
  std::optional<Subscription<Config>> config_rx_;
  const LaunchAtLogin autostart_;
  WorkerPool workers_;
  App app_;
  // Declared last: stopped and joined first, while everything they use still exists.
  std::jthread scheduler_;
  std::jthread release_check_;
};

}  // namespace velmora
